// The conversation of the open group: its header, the state of its connection, the messages as
// bubbles and the composer with its reply target. What waits and decides is ChatFlow's.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: screen

    objectName: "chatScreen"

    required property ScreenContext ctx
    // The route this screen is shown in, when the navigator gives it, and the group the route was
    // opened for (what the screen shows follows the engine's open group).
    property var routeId: undefined
    property string storageId
    // The chat is not hidden by its host; with the screen visible, the app active and nothing
    // over it (uncovered), it counts as on screen for read receipts.
    property bool shown: true
    // Nothing lies over the chat: its route is the top one (no dialog, sheet or picker above
    // it), neither its menu nor its voice sheet is open, and the privacy shield is down.
    // qmllint disable type
    readonly property bool uncovered: (routeId === undefined || ctx.routes.currentId === routeId)
                                      && !groupMenu.visible && !voiceOverlay.opened
                                      && !ctx.covered
    // qmllint enable type
    readonly property var colors: ctx.appearance.theme.colors
    readonly property var engine: ctx.engine
    readonly property var group: engine.activeGroup
    readonly property alias flow: flow
    readonly property alias menus: menus
    readonly property alias groupMenu: groupMenu
    readonly property alias composer: composer
    readonly property alias follower: list.follower
    readonly property alias voiceSheet: voiceOverlay

    function tr(chinese, english) { return AppLanguageContext.tr(screen.ctx, chinese, english) }
    function appText(text) { return AppLanguageContext.appText(screen.ctx, text) }
    function memberLine() {
        if (flow.left)
            return tr("已退出", "Left")
        const n = engine.members.length
        const online = engine.activeOnlineCount
        const known = online !== null && online !== undefined
        if (!ctx.language.isEnglish)
            return n + " 位成员 · " + (known ? online + " 人在线" : "在线 —")
        return n + (n === 1 ? " member · " : " members · ") + (known ? online : "—") + " online"
    }
    function connectionText() {
        const report = engine.connectionReport
        if (flow.left)
            return tr("已退出 · 仅浏览本机记录", "Left · local history only")
        if (report.signaling) {
            const d = report.direct || 0
            const r = report.relay || 0
            return tr("直连 " + d + " · 中继 " + r + " · 离线同步已连接",
                      "Direct " + d + " · relay " + r + " · sync connected")
        }
        if (flow.canSend)
            return tr("正在恢复连接 · 本机可继续编辑和排队",
                      "Reconnecting · you can keep drafting and queue messages")
        return tr("只读历史 · 当前不能发送", "Read-only history · sending unavailable")
    }
    function noticeText() {
        if (flow.left)
            return tr("已退出的群 · 本机历史，只读。", "Left group · local history is read-only.")
        if (!engine.participationAllowed)
            return tr("本机历史 · 只读，参与验证完成前不能发送。",
                      "Local history is read-only until participation is verified.")
        if (group && group.rekeyRequired)
            return tr("成员已变更，正在更新群密钥，完成后可继续聊天。",
                      "Membership changed. Chat resumes after the group key is updated.")
        if (group && group.keyEpoch)
            return tr("当前群密钥尚未就绪，请等待群主补发后重新同步。",
                      "The current key is not ready. Sync again after the owner grants it.")
        return tr("本群正在等待群主更新密钥，历史保留。",
                  "Waiting for the owner to update the group key. History is kept.")
    }

    // Back navigation: closes the topmost layer the screen holds over the chat (the group menu,
    // then the voice sheet, which stays while its send runs) and answers whether one was open.
    function closeTopLayer() {
        if (groupMenu.visible) {
            groupMenu.close()
            return true
        }
        if (voiceOverlay.opened) {
            if (!voiceOverlay.sheet || !voiceOverlay.sheet.composer.sending)
                voiceOverlay.close()
            return true
        }
        return false
    }

    // Opens the voice sheet for the open group and its reply target at this moment.
    function recordVoice() {
        if (voiceOverlay.opened || !group || !flow.canSend)
            return
        composer.field.focus = false
        voiceOverlay.open(flow.storageId, flow.replyTarget)
    }

    color: ctx.appearance.theme.background

    ChatFlow {
        id: flow
        ctx: screen.ctx
        follower: list.follower
        onQuoted: composer.focusField()
        onSent: (text) => composer.clearIf(text)
    }

    ChatMenuFlow {
        id: menus
        ctx: screen.ctx
        routeId: screen.routeId === undefined ? null : screen.routeId
    }

    ShellSpinner {
        objectName: "chatLoadingSpinner"
        anchors.centerIn: parent
        visible: !screen.group
        paused: screen.ctx.covered
    }

    Column {
        id: head

        visible: !!screen.group
        width: parent.width

        ChatHeader {
            width: parent.width
            ctx: screen.ctx
            flow: flow
            routeId: screen.routeId
            memberLine: screen.memberLine()
            menus: menus
            onMenuRequested: groupMenu.open(menus.menuEntries())
        }
        Rectangle {
            objectName: "chatNotice"
            visible: !flow.canSend
            width: parent.width
            height: visible ? noticeColumn.implicitHeight + 20 : 0
            color: screen.colors.surfaceContainer

            Column {
                id: noticeColumn
                x: 16
                width: parent.width - 32
                anchors.verticalCenter: parent.verticalCenter

                Text {
                    id: noticeLabel
                    width: parent.width
                    wrapMode: Text.Wrap
                    textFormat: Text.PlainText
                    text: screen.noticeText()
                    font.pixelSize: 13 * screen.ctx.desktop.textScale
                    color: screen.colors.onSurfaceVariant
                }
                ScreenButton {
                    objectName: "noticeUpdateGroupKey"
                    // The owner renews a missing or outdated key from here.
                    visible: screen.engine.isOwner && !flow.left && screen.engine.participationAllowed
                             && !!screen.group && (!screen.group.keyEpoch
                                                   || !!screen.group.rekeyRequired)
                    x: -12
                    colors: screen.colors
                    textScale: screen.ctx.desktop.textScale
                    kind: "text"
                    text: screen.tr("更新原群密钥", "Update group key")
                    onClicked: menus.updateGroupKey()
                }
            }
        }
        Rectangle {
            objectName: "connectionRow"
            width: parent.width
            height: 40
            color: connectionTap.pressed ? screen.colors.surfaceContainer
                                         : screen.colors.surfaceContainerLow
            // Opens the connection sheet; a left group's row only tells its state.
            enabled: !flow.left
            activeFocusOnTab: true
            Keys.onSpacePressed: (event) => {
                if (!event.isAutoRepeat)
                    menus.diagnostics()
            }
            Keys.onReturnPressed: menus.diagnostics()
            Keys.onEnterPressed: menus.diagnostics()
            Accessible.role: flow.left ? Accessible.StaticText : Accessible.Button
            Accessible.name: connectionLabel.text
            Accessible.onPressAction: if (!flow.left) menus.diagnostics()

            // A mouse area, not a tap handler: a click on a sheet or menu above it stays there.
            MouseArea {
                id: connectionTap
                anchors.fill: parent
                hoverEnabled: true
                cursorShape: Qt.PointingHandCursor
                onClicked: menus.diagnostics()
            }
            FocusRing {
                colors: screen.colors
                // The row spans the window: its ring lies inside it.
                gap: -3
            }

            AppIcon {
                id: connectionIcon
                x: 16
                anchors.verticalCenter: parent.verticalCenter
                name: screen.engine.connectionReport.signaling ? "antenna" : "cloud"
                size: 18
                color: screen.colors.onSurfaceVariant
            }
            Text {
                id: connectionLabel
                objectName: "connectionText"
                anchors.left: connectionIcon.right
                anchors.leftMargin: 10
                anchors.right: parent.right
                anchors.rightMargin: 8
                anchors.verticalCenter: parent.verticalCenter
                elide: Text.ElideRight
                textFormat: Text.PlainText
                text: screen.connectionText()
                font.pixelSize: 13 * screen.ctx.desktop.textScale
                color: screen.colors.onSurfaceVariant
            }
        }
        Rectangle {
            objectName: "errorBar"
            visible: screen.engine.error.length > 0
            width: parent.width
            height: visible ? Math.max(44, errorText.implicitHeight + 16) : 0
            color: screen.colors.errorContainer

            Text {
                id: errorText
                objectName: "dataErrorText"
                // Both edges anchored: the text wraps within the bar, whatever its length.
                anchors.left: parent.left
                anchors.leftMargin: 16
                anchors.right: dismiss.left
                anchors.verticalCenter: parent.verticalCenter
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: screen.appText(screen.engine.error)
                font.pixelSize: 13 * screen.ctx.desktop.textScale
                color: screen.colors.onErrorContainer
            }
            IconButton {
                id: dismiss
                objectName: "dismissError"
                anchors.right: parent.right
                anchors.verticalCenter: parent.verticalCenter
                ctx: screen.ctx
                icon: "close"
                iconSize: 18
                iconColor: screen.colors.onErrorContainer
                tip: screen.tr("关闭提示", "Dismiss notice")
                onClicked: flow.clearError()
            }
        }
    }

    ChatMessageList {
        id: list

        visible: !!screen.group
        anchors.top: head.bottom
        anchors.bottom: composer.top
        width: parent.width
        ctx: screen.ctx
        flow: flow
        chatVisible: screen.shown && screen.uncovered && screen.visible && !!screen.group
                     && Qt.application.state === Qt.ApplicationActive // qmllint disable type
    }

    ChatComposer {
        id: composer

        visible: !!screen.group
        anchors.bottom: parent.bottom
        width: parent.width
        ctx: screen.ctx
        flow: flow
        voiceOpen: voiceOverlay.opened
        onVoiceRequested: screen.recordVoice()
    }

    ChatVoiceOverlay {
        id: voiceOverlay

        anchors.fill: parent
        ctx: screen.ctx
        flow: flow
        follower: list.follower
    }

    ChatGroupMenu {
        id: groupMenu

        anchors.fill: parent
        z: 10
        ctx: screen.ctx
        onTriggered: (value) => menus.choose(value)
    }
}
