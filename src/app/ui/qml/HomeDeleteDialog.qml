// The confirmation before a chat space and its local history are deleted. The texts come in both
// languages (they hold the group's name); "Cancel" answers false, the confirmation true.
import QtQuick
import Lumavine.Ui 1.0

Rectangle {
    id: dialog

    required property ScreenContext ctx
    required property var routeId
    property string bodyZh
    property string bodyEn
    property string confirmZh
    property string confirmEn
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
            text: dialog.tr("删除聊天空间？", "Delete this chat space?")
            color: dialog.colors.onSurface
            font.pixelSize: 22 * dialog.ctx.desktop.textScale
            font.weight: Font.Bold
        }
        Text {
            objectName: "dataDeleteBody"
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: dialog.tr(dialog.bodyZh, dialog.bodyEn)
            color: dialog.colors.onSurfaceVariant
            font.pixelSize: 14 * dialog.ctx.desktop.textScale
            lineHeight: 1.3
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            HomeButton {
                objectName: "homeCancelButton"
                ctx: dialog.ctx
                kind: "text"
                text: dialog.tr("取消", "Cancel")
                onClicked: dialog.finish(false)
            }
            HomeButton {
                objectName: "homeConfirmButton"
                ctx: dialog.ctx
                kind: "filled"
                color: dialog.colors.error
                textColor: dialog.colors.onError
                text: dialog.tr(dialog.confirmZh, dialog.confirmEn)
                onClicked: dialog.finish(true)
            }
        }
    }
}
