// The invite sheet: the new invite's short code to copy and share privately, and revoking it.
// It keeps what it was opened with; a failed revoke leaves it open.
import QtQuick
import Lumavine.Ui

ChatSheetFrame {
    id: sheet

    required property ScreenContext ctx
    required property var routeId
    property string storageId
    property string groupName
    property string inviteId
    property string code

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
        text: sheet.tr("邀请朋友加入", "Invite friends")
        font.pixelSize: 22 * sheet.ctx.desktop.textScale
        font.weight: Font.Bold
        color: sheet.colors.onSurface
    }
    Text {
        // The group's name: a data text.
        objectName: "dataInviteGroup"
        width: parent.width
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: sheet.groupName + sheet.tr(" · 有效期 24 小时", " · valid for 24 hours")
        font.pixelSize: 14 * sheet.ctx.desktop.textScale
        color: sheet.colors.onSurfaceVariant
    }
    Rectangle {
        width: parent.width
        height: codeText.implicitHeight + 28
        radius: 12
        color: sheet.colors.primaryContainer

        TextEdit {
            id: codeText
            objectName: "compact-invite-code"
            x: 16
            y: 14
            width: parent.width - 32
            text: sheet.code
            textFormat: TextEdit.PlainText
            readOnly: true
            selectByMouse: true
            wrapMode: TextEdit.WrapAnywhere
            font.family: "monospace"
            font.pixelSize: 17 * sheet.ctx.desktop.textScale
            font.weight: Font.DemiBold
            color: sheet.colors.onPrimaryContainer
            selectionColor: sheet.colors.primary
            selectedTextColor: sheet.colors.onPrimary
        }
    }
    Text {
        width: parent.width
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: sheet.tr("复制给朋友，粘贴即可加入。", "Copy this code for a friend to paste and join.")
        font.pixelSize: 14 * sheet.ctx.desktop.textScale
        color: sheet.colors.onSurfaceVariant
    }
    InfoCard {
        width: parent.width
        ctx: sheet.ctx
        icon: "key"
        title: sheet.tr("请私下分享", "Share privately")
        body: sheet.tr("任何拿到邀请码的人，都能在有效期内加入并获得群密钥。不要发到公开页面。",
                       "Anyone with this code can join and receive the group key before it "
                       + "expires. Keep it off public pages.")
    }
    ScreenButton {
        objectName: "copyInviteCode"
        width: parent.width
        colors: sheet.colors
        textScale: sheet.ctx.desktop.textScale
        icon: "copy"
        text: sheet.tr("复制邀请码", "Copy invite code")
        onClicked: sheetFlow.copyCode(sheet.code)
    }
    ScreenButton {
        objectName: "revokeThisInvite"
        width: parent.width
        colors: sheet.colors
        textScale: sheet.ctx.desktop.textScale
        kind: "text"
        enabled: !sheetFlow.revoking
        text: sheet.tr("撤销这个邀请", "Revoke this invite")
        onClicked: sheetFlow.revoke(sheet.storageId, sheet.inviteId)
    }
}
