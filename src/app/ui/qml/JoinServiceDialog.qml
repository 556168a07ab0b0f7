// Asked before an invitation of another service goes any further: its address, a warning that
// the access code of the service in use is not sent to it. "Cancel" answers false, "Review
// connection settings" true.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: dialog

    required property ScreenContext ctx
    required property var routeId
    property string address
    readonly property var colors: ctx.appearance.theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }
    function finish(value) { ctx.routes.closeRoute(routeId, value) }

    implicitWidth: 360
    implicitHeight: column.implicitHeight + 48
    radius: 28
    color: colors.surfaceContainerHigh

    Column {
        id: column

        x: 24
        y: 24
        width: parent.width - 48
        spacing: 16

        Text {
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: dialog.tr("邀请码使用另一个服务", "This invite uses a different service")
            color: dialog.colors.onSurface
            font.pixelSize: 22 * dialog.ctx.desktop.textScale
            font.weight: Font.Bold
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: dialog.tr("目标地址：", "Service address:")
            color: dialog.colors.onSurfaceVariant
            font.pixelSize: 14 * dialog.ctx.desktop.textScale
        }
        DataText {
            objectName: "dataServiceAddress"
            width: parent.width
            wrapMode: Text.WrapAnywhere
            text: dialog.address
            color: dialog.colors.onSurface
            font.pixelSize: 14 * dialog.ctx.desktop.textScale
            font.weight: Font.DemiBold
        }
        Text {
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: dialog.tr("只有信任这个服务时才继续。接下来需要单独填写它的接入码，不会自动发送当前服务的接入码。",
                            "Only continue if you trust this service. You will need to enter its access code separately; the current service’s access code will not be sent automatically.")
            color: dialog.colors.onSurfaceVariant
            font.pixelSize: 14 * dialog.ctx.desktop.textScale
            lineHeight: 1.3
        }
        Flow {
            anchors.right: parent.right
            spacing: 8
            layoutDirection: Qt.RightToLeft
            width: parent.width

            ScreenButton {
                objectName: "reviewSettingsButton"
                colors: dialog.colors
                textScale: dialog.ctx.desktop.textScale
                text: dialog.tr("查看连接设置", "Review connection settings")
                onClicked: dialog.finish(true)
            }
            ScreenButton {
                objectName: "cancelButton"
                colors: dialog.colors
                textScale: dialog.ctx.desktop.textScale
                kind: "text"
                text: dialog.tr("取消", "Cancel")
                onClicked: dialog.finish(false)
            }
        }
    }
}
