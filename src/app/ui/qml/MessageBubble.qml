// One message in the chat list, centred: the sender's temporary ID, the quoted message, the text,
// the reactions, the time with the delivery label, and a copy button under the card. Double tap
// sends a heart, a swipe to the left starts a reply, a chip toggles its reaction; none of these
// act unless the bubble is interactive (the message is of the open group and it can send). The
// same reply, reaction and copy are in the card's menu, for a mouse (right click) and for the
// keyboard (the card takes the focus; Enter, Space or the menu key open it), and the reply for
// assistive technology as a named action.
import QtQuick
import QtQuick.Controls.Basic
import Lumavine.Ui

Item {
    id: bubble

    required property ScreenContext ctx
    required property var flow
    required property var message
    property string storageId
    property bool highlighted: false
    // Brings the quoted message into view (the list's locating); null: the preview is not a button.
    property var openReply: null
    // The widest the bubble may be: 0.88 of the window, at most 720.
    property real maxWidth: 360
    // Read with the flow's group state, so that it follows a group that stops being able to send.
    readonly property bool interactive: flow.canSend && flow.storageId.length > 0
                                        && flow.interactive(message)
    readonly property bool canReply: interactive && storageId.length > 0
    readonly property bool compact: maxWidth < 275 || message.state === "retired"
                                    || ctx.desktop.textScale > 1.3
    readonly property var colors: ctx.appearance.theme.colors
    readonly property color orange: "#F37021"
    readonly property string messageId: message.messageId
    readonly property bool isVoice: message.voiceDurationMs > 0
    property bool copied: false
    property real swipeOffset: 0
    // Frames of the reaction motion come from the window (tests pump `motion` themselves).
    property bool motionFrames: true
    readonly property alias motion: motion
    // The card's menu, made when it first opens (null before).
    readonly property alias menu: menuLoader.item
    // The motion generation when this bubble's last reaction and heart began.
    property int reactGeneration: -1
    property int likeGeneration: -1
    property var shownMessage: null

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    function deliveryLabel() {
        const state = message.state
        if (message.readByOthers)
            return tr("已读取", "Read")
        if (state === "pending")
            return tr("等待发送", "Waiting to send")
        if (state === "retired")
            return tr("旧密钥待发 · 未自动重发", "Old key · not resent")
        if (state === "stored" || state === "p2p")
            return tr("已发送", "Sent")
        return tr("待确认", "Unconfirmed")
    }
    function replied() {
        if (!message.replyTo)
            return null
        const found = flow.localMessage(message.replyTo)
        return found && found.groupId === message.groupId ? found : null
    }
    function copy() {
        flow.copy(message.text)
        copied = true
        copyTimer.restart()
    }
    function endDrag(cancelled) {
        const triggers = !cancelled && canReply && swipeOffset <= -72
        swipeOffset = 0
        if (triggers)
            flow.quote(messageId, storageId)
    }

    // Opens the card's menu: at the pointer for a right click, else at the card's top.
    function openMenu(point) {
        menuLoader.active = true
        const contextMenu = menuLoader.item
        if (point)
            contextMenu.popup(card, point.x, point.y)
        else
            contextMenu.popup(card, 14, 12)
    }
    function react(emoji) {
        if (interactive)
            flow.react(messageId, emoji)
    }
    function quickLike() {
        likeGeneration = motion.generation
        flow.quickLike(messageId)
    }
    // Reactions of others: a count that grew plays the motion of the last such emoji; another
    // message (or a bubble that cannot react) ends any motion.
    function followMessage() {
        const old = shownMessage
        shownMessage = message
        if (old === null)
            return
        if (old.messageId === message.messageId && old.groupId === message.groupId && interactive) {
            const grown = motion.grownEmoji(old.reactions || [], message.reactions || [])
            if (grown.length > 0)
                motion.queue(grown)
        } else {
            motion.stop()
        }
    }

    onCanReplyChanged: if (!canReply) swipeOffset = 0
    onMessageChanged: followMessage()
    Component.onCompleted: shownMessage = message

    ReactionMotion {
        id: motion

        enabled: bubble.interactive && !bubble.ctx.desktop.reducedAnimations
        onStarting: (emoji) => {
            const chip = chips.chipFor(emoji)
            effect.origin = chip ? chip.mapToItem(card, chip.width / 2, chip.height / 2)
                                 : Qt.point(36, Math.max(card.height - 30, 24))
        }
    }
    FrameAnimation {
        running: bubble.motionFrames && motion.needsFrames
        paused: running && bubble.ctx.covered
        onTriggered: motion.advance(frameTime * 1000)
    }
    Connections {
        target: bubble.flow
        function onReactionStarted(messageId) {
            if (messageId === bubble.messageId)
                bubble.reactGeneration = motion.generation
        }
        function onReacted(messageId, emoji) {
            if (messageId === bubble.messageId)
                motion.feedback(emoji, bubble.reactGeneration)
        }
        function onLiked(messageId) {
            if (messageId === bubble.messageId)
                motion.feedback("\u2665\uFE0F", bubble.likeGeneration)
        }
    }
    width: parent ? parent.width : maxWidth
    implicitHeight: column.implicitHeight

    // The body's longest line, unwrapped and measured apart: the wrapped body lays out again when
    // the card's width changes, and the card's width must not wait on that layout.
    Text {
        id: bodyLine
        visible: false
        textFormat: Text.PlainText
        text: body.text
        font: body.font
    }

    Timer {
        id: copyTimer
        interval: 2000
        // Held while the window's content is covered: the 2 s count again once it shows.
        readonly property bool held: bubble.ctx.covered
        onHeldChanged: if (bubble.copied) held ? stop() : restart()
        onTriggered: bubble.copied = false
    }

    Column {
        id: column

        width: card.width
        x: (bubble.width - width) / 2
           + bubble.swipeOffset / (Math.abs(bubble.swipeOffset) / 140 + 1)
        spacing: 2

        Behavior on x {
            enabled: !drag.active && !bubble.ctx.desktop.reducedAnimations
            NumberAnimation {
                duration: 180
                easing.type: Easing.OutCubic
                paused: running && bubble.ctx.covered
            }
        }

        Rectangle {
            id: card

            objectName: "message-card-" + bubble.messageId
            readonly property real contentWidth: Math.max(sender.implicitWidth,
                                                          body.visible ? bodyLine.implicitWidth : 0,
                                                          voiceControl.active
                                                          ? voiceControl.implicitWidth : 0,
                                                          quote.visible ? quote.naturalWidth : 0,
                                                          metaColumn.implicitWidth + 8
                                                          + (bubble.compact ? 0 : chips.naturalWidth))
            width: Math.min(bubble.maxWidth,
                            Math.max(Math.min(bubble.maxWidth, 210), contentWidth + 28))
            height: cardColumn.implicitHeight + 24
            radius: 18
            color: bubble.highlighted ? Qt.tint(bubble.colors.surfaceContainerLowest,
                                                Qt.alpha(bubble.orange, 0.14))
                                      : bubble.colors.surfaceContainerLowest
            border.width: 1
            // Colour changes (the located tint) take 180 ms, at once with reduced animations.
            Behavior on color {
                enabled: !bubble.ctx.desktop.reducedAnimations
                ColorAnimation { duration: 180; paused: running && bubble.ctx.covered }
            }
            Behavior on border.color {
                enabled: !bubble.ctx.desktop.reducedAnimations
                ColorAnimation { duration: 180; paused: running && bubble.ctx.covered }
            }
            border.color: bubble.highlighted ? Qt.alpha(bubble.orange, 0.8)
                                             : Qt.alpha(bubble.colors.outline, 0.7)

            // The reply for assistive technology, as the swipe and the menu give it: a child of
            // the card with the card's name and role. It lies under the card's content, so that a
            // point on a chip or the quote still finds that.
            AccessibleActions {
                objectName: "message-actions-" + bubble.messageId
                anchors.fill: parent
                name: card.Accessible.name
                description: card.Accessible.description
                role: card.Accessible.role
                actions: bubble.canReply ? [bubble.tr("引用消息", "Reply to message")] : []
                onTriggered: bubble.flow.quote(bubble.messageId, bubble.storageId)
            }

            Column {
                id: cardColumn

                x: 14
                y: 12
                width: card.width - 28
                spacing: 6

                DataText {
                    id: sender

                    objectName: "dataSender-" + bubble.messageId
                    width: parent.width
                    elide: Text.ElideRight
                    font.pixelSize: 12 * bubble.ctx.desktop.textScale
                    font.weight: Font.DemiBold
                    color: bubble.colors.primary
                    text: bubble.message.aliasExpired ? bubble.tr("已过期 ID", "Expired ID")
                                                      : bubble.flow.displayId(bubble.message.sender)
                }
                // The quoted message, made only for a message that quotes one (most do not).
                Loader {
                    id: quote

                    readonly property real naturalWidth:
                        item ? (item as MessageReplyPreview).naturalWidth : 0

                    active: !!bubble.message.replyTo
                    visible: active
                    width: parent.width
                    sourceComponent: MessageReplyPreview {
                        objectName: "message-reply-" + bubble.messageId
                        ctx: bubble.ctx
                        flow: bubble.flow
                        message: bubble.replied()
                        tapAction: message && bubble.storageId.length > 0 ? bubble.openReply : null
                    }
                }
                DataText {
                    id: body

                    objectName: "dataBody-" + bubble.messageId
                    visible: !bubble.isVoice
                    width: parent.width
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignJustify
                    font.pixelSize: 15 * bubble.ctx.desktop.textScale
                    lineHeight: 1.2
                    color: bubble.colors.onSurface
                    text: bubble.isVoice ? "" : bubble.message.text
                }
                // A voice message: its play control, with its own player for this message.
                Loader {
                    id: voiceControl

                    active: bubble.isVoice
                    visible: active
                    width: parent.width
                    sourceComponent: VoiceBubbleButton {
                        ctx: bubble.ctx
                        messageId: bubble.messageId
                        storageId: bubble.storageId
                        durationMs: bubble.message.voiceDurationMs
                    }
                }
                Item {
                    width: parent.width
                    height: bubble.compact || chips.count === 0
                            ? (chips.count > 0 ? chips.height + 4 : 0) + metaColumn.height
                            : Math.max(chips.height, metaColumn.height)

                    MessageReactions {
                        id: chips

                        objectName: "message-reactions-" + bubble.messageId
                        width: bubble.compact ? parent.width
                                              : parent.width - metaColumn.width - 8
                        ctx: bubble.ctx
                        reactions: bubble.message.reactions || []
                        interactive: bubble.interactive
                        animatingEmoji: motion.animatingEmoji
                        badgeScale: motion.badgeScale
                        anchors.bottom: bubble.compact ? undefined : parent.bottom
                        onToggled: (emoji) => bubble.react(emoji)
                    }
                    Column {
                        id: metaColumn

                        objectName: "message-metadata-" + bubble.messageId
                        anchors.right: parent.right
                        anchors.bottom: parent.bottom
                        spacing: 0

                        Text {
                            anchors.right: parent.right
                            text: bubble.flow.clockTime(bubble.message.createdAt)
                            textFormat: Text.PlainText
                            font.pixelSize: 11 * bubble.ctx.desktop.textScale
                            color: bubble.colors.onSurfaceVariant
                        }
                        Text {
                            objectName: "deliveryLabel"
                            anchors.right: parent.right
                            text: bubble.deliveryLabel()
                            textFormat: Text.PlainText
                            font.pixelSize: 11 * bubble.ctx.desktop.textScale
                            color: bubble.message.readByOthers ? bubble.colors.primary
                                                               : bubble.colors.onSurfaceVariant
                        }
                    }
                }
            }

            // Double tap anywhere but on the reactions and the voice control sends a heart: two
            // taps within the platform's double-click interval and distance, neither on a chip.
            TapHandler {
                property real lastTap: 0
                property point lastPoint

                enabled: bubble.interactive
                // A long press opens the emoji picker for a reaction.
                onLongPressed: if (bubble.interactive) bubble.flow.pickReaction(bubble.messageId)
                onTapped: (point) => {
                    const p = chips.mapFromItem(card, point.position.x, point.position.y)
                    if (p.x >= 0 && p.y >= 0 && p.x < chips.width && p.y < chips.height) {
                        lastTap = 0
                        return
                    }
                    // Nor on the voice control, whose taps play and stop.
                    const v = voiceControl.mapFromItem(card, point.position.x, point.position.y)
                    if (voiceControl.active && v.x >= 0 && v.y >= 0 && v.x < voiceControl.width
                            && v.y < voiceControl.height) {
                        lastTap = 0
                        return
                    }
                    const now = Date.now()
                    const near = Math.abs(point.position.x - lastPoint.x) < 24
                                 && Math.abs(point.position.y - lastPoint.y) < 24
                    if (lastTap > 0 && now - lastTap <= Qt.styleHints.mouseDoubleClickInterval
                            && near) {
                        lastTap = 0
                        bubble.quickLike()
                        return
                    }
                    lastTap = now
                    lastPoint = point.position
                }
            }
            DragHandler {
                id: drag

                objectName: "reply-swipe-" + bubble.messageId
                enabled: bubble.canReply
                target: null
                xAxis.enabled: true
                yAxis.enabled: false
                onTranslationChanged: {
                    if (active)
                        bubble.swipeOffset = Math.max(-200, Math.min(0, translation.x))
                }
                onActiveChanged: if (!active) bubble.endDrag(false)
                onCanceled: bubble.endDrag(true)
            }
            ReactionBurst {
                id: effect

                objectName: "reaction-effect-" + bubble.messageId
                anchors.fill: parent
                visible: motion.animatingEmoji.length > 0
                emoji: motion.animatingEmoji
                progress: motion.value
            }
            // A right click opens the menu of the message.
            TapHandler {
                acceptedButtons: Qt.RightButton
                onTapped: (point) => bubble.openMenu(point.position)
            }
            FocusRing {
                colors: bubble.colors
            }
            activeFocusOnTab: true
            Keys.onPressed: (event) => {
                const menuKey = event.key === Qt.Key_Menu
                                || (event.key === Qt.Key_F10
                                    && (event.modifiers & Qt.ShiftModifier))
                const enter = event.key === Qt.Key_Return || event.key === Qt.Key_Enter
                              || (event.key === Qt.Key_Space && !event.isAutoRepeat)
                if (!menuKey && !enter)
                    return
                event.accepted = true
                bubble.openMenu(null)
            }
            Accessible.role: Accessible.ListItem
            Accessible.description: bubble.interactive
                ? bubble.tr("长按选择表情回应，双击送爱心，左滑引用",
                            "Hold to react, double-tap for a heart, swipe left to reply") : ""
        }

        IconButton {
            id: copyButton

            objectName: "copy-message-" + bubble.messageId
            visible: !bubble.isVoice
            anchors.horizontalCenter: parent.horizontalCenter
            width: 32
            height: visible ? 28 : 0
            radius: 8
            ctx: bubble.ctx
            icon: bubble.copied ? "check" : "copy"
            iconSize: 16
            iconColor: bubble.copied ? bubble.colors.primary : bubble.colors.onSurfaceVariant
            tip: bubble.copied ? bubble.tr("已复制", "Copied") : bubble.tr("复制消息", "Copy message")
            onClicked: bubble.copy()
        }
    }

    // The card's menu: reply and react as the swipe and the long press do, and copy as the copy
    // button does (a voice message has nothing to copy). Made when it first opens: a chat makes
    // many bubbles and opens few menus, and the menu was about a third of what a bubble cost.
    Loader {
        id: menuLoader

        active: false
        sourceComponent: Menu {
            id: contextMenu

            objectName: "messageMenu-" + bubble.messageId
            palette.window: bubble.colors.surfaceContainer
            palette.windowText: bubble.colors.onSurface
            palette.text: bubble.colors.onSurface
            palette.highlight: bubble.colors.secondaryContainer
            palette.highlightedText: bubble.colors.onSecondaryContainer
            palette.light: bubble.colors.surfaceContainer
            palette.midlight: bubble.colors.surfaceContainerHigh
            palette.mid: bubble.colors.outlineVariant
            palette.dark: bubble.colors.outline
            font.pixelSize: 14 * bubble.ctx.desktop.textScale

            MenuItem {
                objectName: "menuReply"
                text: bubble.tr("引用消息", "Reply to message")
                enabled: bubble.canReply
                onTriggered: bubble.flow.quote(bubble.messageId, bubble.storageId)
            }
            MenuItem {
                objectName: "menuReact"
                text: bubble.tr("回应", "React")
                enabled: bubble.interactive
                onTriggered: bubble.flow.pickReaction(bubble.messageId)
            }
            MenuItem {
                objectName: "menuCopy"
                text: bubble.tr("复制消息", "Copy message")
                enabled: !bubble.isVoice
                onTriggered: bubble.copy()
            }
        }
    }
}
