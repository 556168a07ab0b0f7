// The app's root item. The screens replace its content; for now it shows the engine's start-up
// state. Texts from outside (server, name, error) are plain text.
import QtQuick

Rectangle {
    id: root

    required property QtObject app

    color: "#f7f2ea"

    Column {
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, 560)
        spacing: 12

        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            textFormat: Text.PlainText
            text: root.app.title
            font.pixelSize: 28
            color: "#3b2f25"
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            color: root.app.error.length > 0 ? "#a3322a" : "#5c4d40"
            text: root.app.error.length > 0 ? root.app.language.appText(root.app.error)
                : !root.app.ready ? root.app.language.tr("正在启动…", "Starting…")
                : root.app.server.length > 0
                    ? root.app.language.tr("服务 ", "Relay ") + root.app.server
                        + root.app.language.tr("\n你的名字 ", "\nYou are ") + root.app.displayName
                    : root.app.language.tr("尚未配置服务", "No relay configured")
        }
    }
}
