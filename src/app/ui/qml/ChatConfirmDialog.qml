// The chat screen's two confirmations: updating the group key ("rekey") and leaving the group
// ("leave", with the group's name). "Cancel" answers false, the filled button true; the scrim
// dismisses it without an answer.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: dialog

    required property ScreenContext ctx
    required property var routeId
    property string kind: "rekey"
    property string groupName
    readonly property var colors: ctx.appearance.theme.colors
    readonly property bool leave: kind === "leave"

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
            objectName: "confirmTitle"
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: dialog.leave ? dialog.tr("退出群聊？", "Leave group?")
                               : dialog.tr("更新原群密钥", "Update group key")
            color: dialog.colors.onSurface
            font.pixelSize: 22 * dialog.ctx.desktop.textScale
            font.weight: Font.Bold
        }
        Text {
            // Holds the group's name: a data text.
            objectName: "dataConfirmBody"
            width: parent.width
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: dialog.leave
                  ? dialog.tr("退出“" + dialog.groupName + "”后将停止收发消息，未发出的消息不再发送。"
                              + "本机聊天记录会保留在“已退出的群”中。\n\n群主退出后会自动交接；"
                              + "最后一位成员退出时关闭群聊。离线时先停止本机收发，联网后确认退群。",
                              "Leaving “" + dialog.groupName + "” stops incoming and outgoing "
                              + "messages, including queued messages. Local history stays in Left "
                              + "groups.\n\nOwnership transfers automatically when the owner "
                              + "leaves. The group closes when its last member leaves. If "
                              + "offline, messaging stops now and leaving is confirmed when "
                              + "connected.")
                  : dialog.tr("保留本群、成员和历史，生成全新的群密钥。只有已升级并登记加密公钥的成员"
                              + "会获得新密钥；其他成员升级后由群主补发。旧邀请码失效，旧待发消息不会"
                              + "自动重发。",
                              "Create a new group key while keeping this group, its members and "
                              + "history. Upgraded members with registered encryption keys "
                              + "receive it now; the owner can grant it to others after they "
                              + "update. Old invites expire, and pending messages using the old "
                              + "key are not resent automatically.")
            color: dialog.colors.onSurfaceVariant
            font.pixelSize: 14 * dialog.ctx.desktop.textScale
            lineHeight: 1.3
        }
        Row {
            anchors.right: parent.right
            spacing: 8
            ScreenButton {
                objectName: "confirmCancel"
                colors: dialog.colors
                textScale: dialog.ctx.desktop.textScale
                kind: "text"
                text: dialog.tr("取消", "Cancel")
                onClicked: dialog.finish(false)
            }
            ScreenButton {
                objectName: dialog.leave ? "confirm-leave-group" : "confirm-rekey"
                colors: dialog.colors
                textScale: dialog.ctx.desktop.textScale
                color: dialog.leave ? dialog.colors.error : dialog.colors.primary
                text: dialog.leave ? dialog.tr("退出群聊", "Leave group")
                                   : dialog.tr("更新群密钥", "Update group key")
                onClicked: dialog.finish(true)
            }
        }
    }
}
