// The home screen's panel while there is no chat space: start with an invitation.
import QtQuick
import Lumavine.Ui 1.0

Rectangle {
    id: panel

    required property ScreenContext ctx
    readonly property var colors: ctx.appearance.theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    implicitHeight: texts.implicitHeight + 48
    radius: 20
    color: colors.surfaceContainerLow
    border.color: colors.outlineVariant
    border.width: 1

    Column {
        id: texts
        anchors.centerIn: parent
        width: parent.width - 40
        spacing: 6
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: panel.tr("第一段对话，从邀请开始", "Start with an invitation")
            color: panel.colors.onSurface
            font.pixelSize: 17 * panel.ctx.desktop.textScale
            font.weight: Font.Bold
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            text: panel.tr("加入朋友的群，或者创建一个新空间。",
                                        "Join a friend’s group or create a new space.")
            color: panel.colors.onSurfaceVariant
            font.pixelSize: 14 * panel.ctx.desktop.textScale
        }
    }
}
