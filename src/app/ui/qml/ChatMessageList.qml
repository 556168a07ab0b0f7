// The message area: the open group's messages as bubbles, one row per message, kept by the
// ChatMessageModel (rows keyed by group and message, never reset) and placed by the
// ChatListFollower (following the newest message, locating, visibility reports for read receipts);
// without messages a greeting.
import QtQuick
import Lumavine.Ui

Item {
    id: area

    required property ScreenContext ctx
    required property var flow
    // The chat is on screen (the route is shown and the app is active).
    property bool chatVisible: false
    readonly property var colors: ctx.appearance.theme.colors
    readonly property alias view: view
    readonly property alias follower: follower
    readonly property alias messages: messages

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }
    // The view's offset as the follower places it: the anchor row's top as the view laid it out,
    // moved by the follower's delta. The row is first brought into view so that it is built; its
    // place is then read, not taken from the view's clamped position: in a list shorter than the
    // view that position already holds the top margin, and the delta (which holds the same
    // padding) would count it twice.
    function applyOffset() {
        if (view.moving || messages.count === 0 || follower.anchorRow < 0)
            return
        view.positionViewAtIndex(follower.anchorRow, ListView.Beginning)
        const item = view.itemAtIndex(follower.anchorRow)
        if (item !== null)
            view.contentY = item.y + follower.anchorDelta
        else
            view.contentY += follower.anchorDelta
    }
    function reportScroll() {
        if (!view.moving)
            return
        const top = view.contentY
        const row = view.indexAt(0, top + 1)
        const item = row >= 0 ? view.itemAtIndex(row) : null
        if (item !== null)
            follower.userScrollToAnchor(row, top - item.y)
    }

    // A control of a bubble that the keyboard reached is scrolled into view (Tab walks the built
    // bubbles, also those just outside the viewport).
    function revealFocused() {
        let item = Window.activeFocusItem
        while (item !== null && item.parent !== view.contentItem)
            item = item.parent
        if (item !== null && item.model !== undefined && !view.moving) // qmllint disable type
            follower.revealRow(item.model.index)
    }
    Window.onActiveFocusItemChanged: revealFocused()

    clip: true
    // A chat opened before it was laid out catches up with its newest message once it has a
    // height, unless the user scrolled away from it (the follower catches up by itself when a
    // hidden chat shows again).
    function catchUp() {
        if (chatVisible && height > 0)
            follower.scheduleLatestScroll(flow.storageId, follower.scrollGeneration)
    }
    onHeightChanged: catchUp()

    ChatMessageModel {
        id: messages
        engine: area.ctx.engine
    }
    ChatListFollower {
        id: follower

        model: messages
        engine: area.ctx.engine
        viewportHeight: view.height
        spacing: view.spacing
        // The view's margins, one padding for both.
        topPadding: view.topMargin
        bottomPadding: view.bottomMargin
        chatVisible: area.chatVisible
        reducedMotion: area.ctx.desktop.reducedAnimations
        // Placed after the current step: a delegate that reports its height while the view is
        // still creating it must not have the view move (and release it) under its own creation.
        onOffsetChanged: Qt.callLater(area.applyOffset) // qmllint disable type
    }
    FrameAnimation {
        running: follower.needsFrames
        onTriggered: follower.advance(frameTime * 1000)
    }

    ListView {
        id: view

        objectName: "messageList"
        anchors.fill: parent
        topMargin: 12
        bottomMargin: 12
        spacing: 10
        model: messages
        boundsBehavior: Flickable.StopAtBounds
        onMovementStarted: follower.userScrollStarted()
        onMovementEnded: follower.userScrollEnded()
        onContentYChanged: area.reportScroll()

        delegate: MessageBubble {
            required property var model

            width: view.width
            ctx: area.ctx
            flow: area.flow
            message: ({messageId: model.messageId, groupId: model.groupId, sender: model.sender,
                       aliasExpired: model.aliasExpired, text: model.text,
                       createdAt: model.createdAt, state: model.state,
                       readByOthers: model.readByOthers, replyTo: model.replyTo,
                       reactions: model.reactions, voiceDurationMs: model.voiceDurationMs})
            storageId: area.flow.storageId
            highlighted: follower.highlightedId === model.messageId
            maxWidth: Math.min(720, 0.88 * view.width)
            onHeightChanged: follower.setRowHeight(model.messageId, height)
            Component.onCompleted: follower.setRowHeight(model.messageId, height)
            openReply: () => follower.openReply(model.replyTo, area.flow.storageId)
        }
    }

    Column {
        objectName: "emptyChat"
        visible: messages.count === 0
        anchors.centerIn: parent
        width: Math.min(parent.width - 48, area.ctx.appearance.theme.readingWidth)
        spacing: 8

        AppIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "wave"
            size: 48
            color: area.colors.primary
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: area.flow.left ? area.tr("没有本机聊天记录", "No local messages")
                                 : area.tr("来打个招呼吧", "Say hello")
            font.pixelSize: 18 * area.ctx.desktop.textScale
            font.weight: Font.DemiBold
            color: area.colors.onSurface
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: area.flow.left ? area.tr("退出后不再接收本群消息。",
                                           "You no longer receive messages from this group.")
                                 : area.tr("这里的消息会在发送前加密。",
                                           "Messages are encrypted before sending.")
            font.pixelSize: 14 * area.ctx.desktop.textScale
            color: area.colors.onSurfaceVariant
        }
    }
}
