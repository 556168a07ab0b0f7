// The invites this device created for the group, as read when the sheet opened (latest expiry
// first), each with its revoke button; a revoke that succeeds closes the sheet.
import QtQuick
import Lumavine.Ui

ChatSheetFrame {
    id: sheet

    required property ScreenContext ctx
    required property var routeId
    property string storageId
    property var rows: []

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    colors: ctx.appearance.theme.colors

    ChatSheetFlow {
        id: sheetFlow
        ctx: sheet.ctx
        routeId: sheet.routeId
    }

    Text {
        width: parent.width
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: sheet.tr("本机创建的邀请", "Invites created here")
        font.pixelSize: 22 * sheet.ctx.desktop.textScale
        font.weight: Font.Bold
        color: sheet.colors.onSurface
    }
    Text {
        objectName: "noInvites"
        visible: sheet.rows.length === 0
        width: parent.width
        textFormat: Text.PlainText
        text: sheet.tr("暂无邀请", "No invites yet")
        font.pixelSize: 15 * sheet.ctx.desktop.textScale
        color: sheet.colors.onSurfaceVariant
    }
    Repeater {
        model: sheet.rows

        delegate: Item {
            id: row

            required property var modelData
            required property int index

            objectName: "inviteRow" + index
            width: parent ? parent.width : 0
            height: 56

            Column {
                anchors.left: parent.left
                anchors.right: revoke.left
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                spacing: 2

                Text {
                    objectName: "dataInviteTitle"
                    width: parent.width
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    text: sheet.tr("邀请", "Invite") + " "
                          + sheetFlow.shortInviteId(row.modelData.inviteId)
                    font.pixelSize: 16 * sheet.ctx.desktop.textScale
                    color: sheet.colors.onSurface
                }
                Text {
                    objectName: "inviteExpiry"
                    width: parent.width
                    elide: Text.ElideRight
                    textFormat: Text.PlainText
                    text: sheet.tr("到期", "Expires") + " "
                          + sheetFlow.expiryText(row.modelData.expiresAt)
                    font.pixelSize: 13 * sheet.ctx.desktop.textScale
                    color: sheet.colors.onSurfaceVariant
                }
            }
            ScreenButton {
                id: revoke
                objectName: "revokeInvite"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                colors: sheet.colors
                textScale: sheet.ctx.desktop.textScale
                kind: "text"
                enabled: !sheetFlow.revoking
                text: sheet.tr("撤销", "Revoke")
                onClicked: sheetFlow.revoke(sheet.storageId, row.modelData.inviteId)
            }
        }
    }
    Text {
        width: parent.width
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: sheet.tr("撤销仅阻止新成员使用该邀请，不会移除已加入成员或撤销已经分享的群密钥。",
                       "Revoking an invite stops new joins. It does not remove existing members "
                       + "or recall shared group keys.")
        font.pixelSize: 12 * sheet.ctx.desktop.textScale
        color: sheet.colors.onSurfaceVariant
    }
}
