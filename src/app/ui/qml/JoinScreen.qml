// The join screen: the user pastes an invitation and joins its group. A join closes the route with
// the joined group; leaving by the back button closes it with nothing. What waits is JoinFlow's.
import QtQuick
import QtQuick.Controls.Basic
import Lumavine.Ui

Rectangle {
    id: screen

    required property ScreenContext ctx
    // The route this screen is shown in, when the navigator gives it.
    property var routeId: undefined
    readonly property var colors: ctx.appearance.theme.colors
    readonly property var theme: ctx.appearance.theme
    readonly property alias flow: flow

    function tr(chinese, english) { return AppLanguageContext.tr(screen.ctx, chinese, english) }

    color: theme.background

    JoinFlow {
        id: flow
        ctx: screen.ctx
        routeId: screen.routeId
    }

    SettingsBar {
        id: bar
        ctx: screen.ctx
        routeId: screen.routeId
        title: screen.tr("邀请码入群", "Join with an invite code")
    }

    Flickable {
        id: scroller

        anchors.top: bar.bottom
        anchors.left: parent.left
        anchors.right: parent.right
        anchors.bottom: parent.bottom
        contentWidth: width
        contentHeight: content.height + 40
        clip: true
        boundsBehavior: Flickable.StopAtBounds

        // In a wide window the form keeps the reading measure, centred.
        Column {
            id: content

            x: (scroller.width - width) / 2
            y: 12
            width: Math.min(scroller.width - 40, screen.ctx.appearance.theme.readingWidth)
            spacing: 16

            AppIcon {
                anchors.horizontalCenter: parent.horizontalCenter
                name: "chat"
                size: 64
                color: screen.colors.primary
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: screen.tr("朋友已经在等你", "Your friends are waiting")
                font.pixelSize: 22 * screen.ctx.desktop.textScale
                font.weight: Font.Bold
                color: screen.colors.onSurface
            }
            Text {
                width: parent.width
                horizontalAlignment: Text.AlignHCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: screen.tr("粘贴朋友发来的邀请码。", "Paste the invite code shared by a friend.")
                font.pixelSize: 15 * screen.ctx.desktop.textScale
                color: screen.colors.onSurfaceVariant
            }

            Column {
                width: parent.width
                spacing: 4

                Text {
                    text: screen.tr("邀请码", "Invite code")
                    textFormat: Text.PlainText
                    font.pixelSize: 12 * screen.ctx.desktop.textScale
                    color: field.activeFocus ? screen.colors.primary
                                             : screen.colors.onSurfaceVariant
                }
                TextArea {
                    id: field

                    objectName: "dataInviteField"
                    width: parent.width
                    // One to three lines; longer texts scroll inside the field.
                    height: Math.min(Math.max(implicitHeight, 48),
                                     3 * font.pixelSize * 1.4 + topPadding + bottomPadding)
                    wrapMode: TextEdit.WrapAnywhere
                    textFormat: TextEdit.PlainText
                    inputMethodHints: Qt.ImhNoAutoUppercase | Qt.ImhNoPredictiveText
                    placeholderText: screen.tr("粘贴邀请码", "Paste an invite code")
                    placeholderTextColor: screen.colors.onSurfaceVariant
                    color: screen.colors.onSurface
                    font.pixelSize: 16 * screen.ctx.desktop.textScale
                    leftPadding: screen.theme.textField.paddingHorizontal
                    rightPadding: screen.theme.textField.paddingHorizontal
                    topPadding: screen.theme.textField.paddingVertical
                    bottomPadding: screen.theme.textField.paddingVertical
                    background: Rectangle {
                        radius: screen.theme.textField.radius
                        color: screen.theme.textField.fill
                        border.color: field.activeFocus ? screen.colors.primary
                                                        : screen.theme.textField.outline
                        border.width: field.activeFocus ? 2 : 1
                    }
                }
            }

            ScreenButton {
                objectName: "pasteButton"
                anchors.right: parent.right
                colors: screen.colors
                textScale: screen.ctx.desktop.textScale
                kind: "text"
                icon: "paste"
                text: screen.tr("从剪贴板粘贴", "Paste from clipboard")
                onClicked: {
                    const pasted = flow.clipboardText()
                    if (pasted.length > 0)
                        field.text = pasted
                }
            }

            Column {
                objectName: "resolvedInvite"
                visible: flow.invite !== null && flow.invite !== undefined
                width: parent.width
                spacing: 4

                DataText {
                    objectName: "dataInviteName"
                    width: parent.width
                    wrapMode: Text.Wrap
                    text: flow.invite ? flow.invite.name : ""
                    font.pixelSize: 20 * screen.ctx.desktop.textScale
                    font.weight: Font.Bold
                    color: screen.colors.onSurface
                }
                DataText {
                    objectName: "dataInviteServer"
                    width: parent.width
                    wrapMode: Text.WrapAnywhere
                    text: flow.invite ? flow.invite.server : ""
                    font.pixelSize: 14 * screen.ctx.desktop.textScale
                    color: screen.colors.onSurfaceVariant
                }
            }

            ScreenButton {
                objectName: "joinButton"
                width: parent.width
                colors: screen.colors
                textScale: screen.ctx.desktop.textScale
                icon: "login"
                enabled: !flow.busy
                text: flow.busy ? screen.tr("正在加入…", "Joining…")
                                : screen.tr("验证并加入", "Verify and join")
                onClicked: flow.join(field.text)
            }

            InfoCard {
                width: parent.width
                ctx: screen.ctx
                icon: "key"
                title: screen.tr("邀请码包含访问密钥", "Invite codes include an access key")
                body: screen.tr("只从信任的人那里获取邀请码，不要公开发布。你的群密钥会保存在本机安全存储中。",
                                "Only accept invite codes from people you trust, and do not share them publicly. Your group keys are kept in secure storage on this device.")
            }
        }
    }
}
