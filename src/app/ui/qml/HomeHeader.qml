// The top of the home screen's list: the temporary ID in use (large), "Chat your way" under it, and
// at the right whether the connection stands.
import QtQuick
import Lumavine.Ui 1.0

Item {
    id: header

    required property ScreenContext ctx
    property string displayId
    property bool online: false
    readonly property var theme: ctx.appearance.theme
    readonly property var colors: theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    implicitHeight: Math.max(texts.implicitHeight, chip.height) + 8

    Column {
        id: texts
        anchors.left: parent.left
        anchors.right: chip.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        Text {
            objectName: "dataDisplayId"
            width: parent.width
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            text: header.displayId
            color: header.colors.onSurface
            font.pixelSize: header.theme.textStyles.headlineMedium.size
                           * header.ctx.desktop.textScale
            font.weight: header.theme.textStyles.headlineMedium.weight
            font.letterSpacing: header.theme.textStyles.headlineMedium.letterSpacing
        }
        Text {
            width: parent.width
            elide: Text.ElideRight
            text: header.tr("爱咋聊，就咋聊", "Chat your way")
            color: header.colors.onSurfaceVariant
            font.pixelSize: 14 * header.ctx.desktop.textScale
        }
    }

    Rectangle {
        id: chip
        objectName: "homeStatusChip"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: chipRow.implicitWidth + 24
        height: 32
        radius: 16
        color: header.online ? header.colors.primaryContainer : header.colors.errorContainer

        Row {
            id: chipRow
            anchors.centerIn: parent
            spacing: 6
            Rectangle {
                anchors.verticalCenter: parent.verticalCenter
                width: 8
                height: 8
                radius: 4
                color: header.online ? header.colors.primary : header.colors.error
            }
            Text {
                anchors.verticalCenter: parent.verticalCenter
                text: header.online ? header.tr("已连接", "Connected")
                                    : header.tr("等待网络", "Waiting for network")
                color: header.online ? header.colors.onPrimaryContainer
                                     : header.colors.onErrorContainer
                font.pixelSize: 13 * header.ctx.desktop.textScale
                font.weight: Font.DemiBold
            }
        }
    }
}
