// The home screen before a connection is set up: the logo, the headline, what the app is for,
// the connection notice when there is one, "Set up Lumavine" and "I have an invite code".
import QtQuick
import Lumavine.Ui 1.0

Item {
    id: face

    required property ScreenContext ctx
    required property HomeFlows flows
    readonly property var view: flows.view
    readonly property var theme: ctx.appearance.theme
    readonly property var colors: theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    HomeAppBar {
        id: bar
        ctx: face.ctx
        width: parent.width
    }

    Flickable {
        id: scroller
        anchors.top: bar.bottom
        anchors.bottom: parent.bottom
        width: parent.width
        contentHeight: Math.max(content.implicitHeight + 48, height)
        boundsBehavior: Flickable.StopAtBounds
        clip: true

        Column {
            id: content
            x: (scroller.width - width) / 2
            y: Math.max(16, (scroller.height - implicitHeight - 48) / 2)
            width: Math.min(scroller.width - 48, face.theme.readingWidth)
            spacing: 14

            BrandMark {
                size: 76
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                text: face.tr("换个名字，\n自在开聊。", "A fresh ID.\nA freer chat.")
                color: face.colors.onSurface
                font.pixelSize: face.theme.textStyles.headlineLarge.size
                               * face.ctx.desktop.textScale
                font.weight: face.theme.textStyles.headlineLarge.weight
                font.letterSpacing: face.theme.textStyles.headlineLarge.letterSpacing
                lineHeight: face.theme.textStyles.headlineLarge.lineHeight
            }
            Column {
                width: parent.width
                spacing: 2
                Text {
                    text: "Lumavine"
                    color: face.colors.primary
                    font.pixelSize: 18 * face.ctx.desktop.textScale
                    font.weight: Font.Bold
                }
                Text {
                    text: face.tr("爱咋聊，就咋聊", "Chat your way")
                    color: face.colors.onSurfaceVariant
                    font.pixelSize: 15 * face.ctx.desktop.textScale
                }
            }
            Item { width: 1; height: 4 }
            InfoCard {
                ctx: face.ctx
                width: parent.width
                icon: "info"
                title: face.tr("10～50 人的邀请制聊天空间",
                                            "Invite-only spaces for 10–50 people")
                body: face.tr("通过邀请码加入，与朋友自在聊天。",
                                           "Join with an invite code and chat with friends.")
            }
            InfoCard {
                objectName: "homeConnectionNotice"
                ctx: face.ctx
                width: parent.width
                visible: face.view.connectionNotice
                highlighted: true
                icon: "warning"
                title: face.tr("连接提示", "Connection notice")
                body: face.ctx.engine.error
            }
            Item { width: 1; height: 4 }
            HomeButton {
                objectName: "homeSetupButton"
                ctx: face.ctx
                width: parent.width
                text: face.tr("设置 Lumavine", "Set up Lumavine")
                onClicked: face.flows.openSettings(true)
            }
            HomeButton {
                objectName: "homeInviteButton"
                ctx: face.ctx
                kind: "text"
                anchors.horizontalCenter: parent.horizontalCenter
                text: face.tr("我已经有邀请码", "I have an invite code")
                onClicked: face.flows.join()
            }
        }
    }
}
