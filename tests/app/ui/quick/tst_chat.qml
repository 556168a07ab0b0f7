// The chat screen on the fake adapter: sending (Enter, Shift+Enter, blank texts, typing during a
// send), replies (swipe, cancel, the target sent and cleared), copying, the delivery labels, the
// heart of a double tap, a reaction chip, and the header.
import QtQuick
import QtTest
import Lumavine.Ui
import Lumavine.App

Item {
    id: top

    width: 420
    height: 860

    Component {
        id: chatComponent
        ChatScreen {}
    }
    JoinFlow { id: clipboard }

    TestCase {
        name: "Chat"
        when: windowShown

        function message(id, text, extra) {
            return Object.assign({messageId: id, groupId: "g1", senderId: "d-" + id,
                                  sender: "临时·sender", text: text, createdAt: 1760002200000,
                                  state: "stored", replyTo: "", readByOthers: false,
                                  aliasExpired: false, reactions: [],
                                  voiceDurationMs: 0}, extra || {})
        }
        function make(extra, language) {
            const ctx = harness.makeContext(language || "en", "warm")
            ctx.engine.update(Object.assign({
                ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                activeGroup: {groupId: "g1", storageId: "s1", name: "Weekend", canSend: true,
                              left: false},
                members: [{}, {}], activeOnlineCount: 1, participationAllowed: true,
                messages: [message("m1", "first", {reactions: [{emoji: "😂", count: 2,
                                                                mine: false}]}),
                           message("m2", "second")]
            }, extra || {}))
            const screen = createTemporaryObject(chatComponent, top,
                                                 {ctx: ctx, width: top.width, height: top.height})
            verify(screen !== null)
            waitForRendering(screen)
            return screen
        }
        // The engine's calls but the chat's visibility reports, each with its index for resolve.
        function ops(engine) {
            const out = []
            const calls = engine.calls
            for (let i = 0; i < calls.length; ++i) {
                const call = calls[i]
                if (call.name !== "setChatVisibility" && call.name !== "markMessagesVisible")
                    out.push(Object.assign({index: i}, call))
            }
            return out
        }
        function item(screen, name) {
            const found = findChild(screen, name)
            verify(found !== null, name)
            return found
        }
        function type(screen, text) {
            const field = screen.composer.field
            field.forceActiveFocus()
            field.text = text
            field.cursorPosition = text.length
            return field
        }

        function test_enterSendsTheTextAsTypedAndClearsTheComposer() {
            const screen = make()
            const engine = screen.ctx.engine
            const field = type(screen, "  hello")
            keyClick(Qt.Key_Return)
            tryVerify(() => ops(engine).length === 1)
            compare(ops(engine)[0].name, "send")
            compare(ops(engine)[0].args, ["  hello", "s1", ""])
            compare(screen.flow.sending, true)
            compare(item(screen, "sendButton").enabled, false)
            keyClick(Qt.Key_Return)  // a second send waits for the first
            wait(0)
            compare(ops(engine).length, 1)
            engine.resolve(ops(engine)[0].index)
            tryCompare(screen.flow, "sending", false)
            compare(field.text, "")
        }

        function test_blankTextsAndModifiedEnterSendNothing_data() {
            return [
                {tag: "spaces", text: "   ", modifiers: Qt.NoModifier},
                {tag: "control", text: "hi", modifiers: Qt.ControlModifier},
                {tag: "alt", text: "hi", modifiers: Qt.AltModifier},
            ]
        }
        function test_blankTextsAndModifiedEnterSendNothing(data) {
            const screen = make()
            type(screen, data.text)
            keyClick(Qt.Key_Return, data.modifiers)
            wait(0)
            compare(ops(screen.ctx.engine).length, 0)
        }

        function test_shiftEnterBreaksTheLineInPlaceOfTheSelection() {
            const screen = make()
            const field = type(screen, "abcd")
            field.select(1, 3)
            keyClick(Qt.Key_Return, Qt.ShiftModifier)
            compare(field.text, "a\nd")
            compare(field.cursorPosition, 2)
            compare(ops(screen.ctx.engine).length, 0)
        }

        function test_textTypedDuringASendStays() {
            const screen = make()
            const field = type(screen, "first")
            keyClick(Qt.Key_Return)
            tryVerify(() => ops(screen.ctx.engine).length === 1)
            field.text = "typed meanwhile"
            screen.ctx.engine.resolve(ops(screen.ctx.engine)[0].index)
            tryCompare(screen.flow, "sending", false)
            compare(field.text, "typed meanwhile")
        }

        function test_aFailedSendKeepsTheTextAndShowsTheFailure() {
            const screen = make()
            const field = type(screen, "hello")
            keyClick(Qt.Key_Return)
            tryVerify(() => ops(screen.ctx.engine).length === 1)
            screen.ctx.engine.reject(ops(screen.ctx.engine)[0].index, "请粘贴邀请码")
            tryCompare(screen.flow, "sending", false)
            compare(field.text, "hello")
            compare(screen.ctx.snacks.text, "Paste an invitation.")
        }

        function test_swipeLeftRepliesAndTheReplyIsSentThenCleared() {
            const screen = make()
            const engine = screen.ctx.engine
            const card = item(screen, "message-card-m1")
            mouseDrag(card, card.width - 10, card.height / 2, -40, 0)  // too short
            compare(screen.flow.replyTarget, "")
            mouseDrag(card, card.width - 10, card.height / 2, -180, 0)
            tryCompare(screen.flow, "replyTarget", "m1")
            const preview = item(screen, "composer-reply-preview")
            verify(preview.visible)
            compare(item(preview, "dataReplyText").text, "first")
            verify(screen.composer.field.activeFocus)

            type(screen, "answer")
            keyClick(Qt.Key_Return)
            tryVerify(() => ops(engine).length === 1)
            compare(ops(engine)[0].args, ["answer", "s1", "m1"])
            screen.flow.quote("m2", "s1")  // chosen during the send: it survives
            engine.resolve(ops(engine)[0].index)
            tryCompare(screen.flow, "sending", false)
            compare(screen.flow.replyTarget, "m2")
            mouseClick(item(screen, "cancelReply"))
            compare(screen.flow.replyTarget, "")
            verify(!preview.visible)
        }

        function test_replyNeedsTheOpenGroupALoadedMessageAndSending_data() {
            return [
                {tag: "other group", id: "m1", storage: "s2", canSend: true},
                {tag: "not loaded", id: "gone", storage: "s1", canSend: true},
                {tag: "cannot send", id: "m1", storage: "s1", canSend: false},
            ]
        }
        function test_replyNeedsTheOpenGroupALoadedMessageAndSending(data) {
            const screen = make({activeGroup: {groupId: "g1", storageId: "s1", name: "W",
                                               canSend: data.canSend, left: false}})
            screen.flow.quote(data.id, data.storage)
            compare(screen.flow.replyTarget, "")
        }

        function test_switchingTheGroupClearsTheReplyTarget() {
            const screen = make()
            screen.flow.quote("m1", "s1")
            compare(screen.flow.replyTarget, "m1")
            screen.ctx.engine.update({activeGroup: {groupId: "g2", storageId: "s2", name: "Other",
                                                    canSend: true, left: false}})
            compare(screen.flow.replyTarget, "")
        }

        function test_copyPutsTheTextOnTheClipboardAndConfirms() {
            const screen = make()
            clipboard.ctx = screen.ctx
            const button = item(screen, "copy-message-m2")
            mouseClick(button)
            compare(clipboard.clipboardText(), "second")
            compare(screen.ctx.snacks.text, "Message copied")
            compare(button.Accessible.name, "Copied")
            tryCompare(button.Accessible, "name", "Copy message", 3000)
        }

        function test_deliveryLabels_data() {
            return [
                {tag: "read while pending", state: "pending", read: true, label: "Read"},
                {tag: "pending", state: "pending", read: false, label: "Waiting to send"},
                {tag: "retired", state: "retired", read: false, label: "Old key · not resent"},
                {tag: "stored", state: "stored", read: false, label: "Sent"},
                {tag: "p2p", state: "p2p", read: false, label: "Sent"},
                {tag: "locked", state: "locked", read: false, label: "Unconfirmed"},
            ]
        }
        function test_deliveryLabels(data) {
            const screen = make({messages: [message("m1", "x", {state: data.state,
                                                                 readByOthers: data.read})]})
            const meta = item(screen, "message-metadata-m1")
            compare(item(meta, "deliveryLabel").text, data.label)
        }

        function test_doubleTapSendsAHeartButNotOnAReactionChip() {
            const screen = make()
            const engine = screen.ctx.engine
            const card = item(screen, "message-card-m2")
            mouseDoubleClickSequence(card, 20, 12)
            tryVerify(() => ops(engine).length === 1)
            compare(ops(engine)[0].name, "quickLike")
            compare(ops(engine)[0].args, ["m2", "s1"])
            mouseDoubleClickSequence(card, 20, 12)  // one heart at a time per message
            wait(0)
            compare(ops(engine).length, 1)
            engine.resolve(ops(engine)[0].index)
            wait(0)

            const chip = item(item(screen, "message-reactions-m1"), "reaction-😂")
            mouseDoubleClickSequence(chip)
            tryVerify(() => ops(engine).length >= 2)
            for (let i = 1; i < ops(engine).length; ++i) {
                compare(ops(engine)[i].name, "react")
                compare(ops(engine)[i].args, ["m1", "😂", "s1"])
                engine.resolve(ops(engine)[i].index)
            }
            wait(0)
        }

        function test_aFailedHeartIsShown() {
            const screen = make()
            screen.ctx.engine.scriptFailure("quickLike", "不支持这个表情")
            mouseDoubleClickSequence(item(screen, "message-card-m2"), 20, 12)
            tryVerify(() => screen.ctx.snacks.text.length > 0)
            verify(screen.ctx.snacks.text.indexOf("不") < 0)
        }

        function test_aReadOnlyGroupTakesNoGestures() {
            const screen = make({activeGroup: {groupId: "g1", storageId: "s1", name: "W",
                                               canSend: false, left: false},
                                 participationAllowed: false})
            const card = item(screen, "message-card-m2")
            mouseDoubleClickSequence(card, 20, 12)
            mouseClick(item(item(screen, "message-reactions-m1"), "reaction-😂"))
            type(screen, "hi")
            screen.flow.send("hi")
            wait(0)
            compare(ops(screen.ctx.engine).length, 0)
            verify(item(screen, "chatNotice").visible)
        }

        function test_headerLines_data() {
            return [
                {tag: "en, two", language: "en", members: 2, online: 1,
                 line: "2 members · 1 online"},
                {tag: "en, one, unknown", language: "en", members: 1, online: null,
                 line: "1 member · — online"},
                {tag: "zh", language: "zh", members: 3, online: 2, line: "3 位成员 · 2 人在线"},
                {tag: "zh, unknown", language: "zh", members: 3, online: null,
                 line: "3 位成员 · 在线 —"},
            ]
        }
        function test_headerLines(data) {
            const screen = make({members: new Array(data.members).fill({}),
                                 activeOnlineCount: data.online}, data.language)
            tryCompare(item(screen, "chatOnlineCount"), "text", data.line)
            compare(item(screen, "dataChatCurrentId").text, "abcdef")
        }

        function test_theShownChatReportsItsVisibleMessagesAndAHiddenOneNothingMore() {
            const screen = make()
            const engine = screen.ctx.engine
            const seen = () => engine.calls.filter(c => c.name === "markMessagesVisible")
            tryVerify(() => seen().length > 0)
            compare(seen()[0].args[0], "s1")
            verify(seen()[0].args[1].indexOf("m2") >= 0)
            verify(engine.calls.some(c => c.name === "setChatVisibility" && c.args[0] === "s1"
                                          && c.args[1] === true))
            screen.shown = false
            tryVerify(() => engine.calls[engine.calls.length - 1].name === "setChatVisibility"
                            && engine.calls[engine.calls.length - 1].args[1] === false)
            const before = seen().length
            engine.update({messages: engine.messages.concat([message("m3", "third")])})
            wait(50)
            compare(seen().length, before)
        }

        function test_aTapOnAQuoteLocatesAndHighlightsTheOriginal() {
            const screen = make({messages: [message("m1", "first"),
                                            message("m2", "second", {replyTo: "m1"})]})
            const quote = item(screen, "message-reply-m2")
            compare(item(quote, "dataReplyText").text, "first")
            mouseClick(quote)
            tryCompare(screen.follower, "highlightedId", "m1")
            const card = item(screen, "message-card-m1")
            tryVerify(() => card.border.color !== item(screen, "message-card-m2").border.color)
        }

        // The quote over the composer goes to its original as a quote in a bubble does.
        function test_aTapOnTheComposersQuoteLocatesTheOriginal() {
            const many = []
            for (let i = 1; i <= 40; ++i)
                many.push(message("m" + i, "line " + i))
            const screen = make({messages: many})
            const view = item(screen, "messageList")
            tryVerify(() => view.contentY > 0)  // at the newest message, m1 far above
            screen.flow.quote("m1", "s1")
            const preview = item(screen, "composer-reply-preview")
            tryVerify(() => preview.visible && preview.tappable)
            compare(item(preview, "dataReplyText").text, "line 1")
            waitForRendering(screen)  // the composer has grown by the quote
            mouseClick(preview, 20, preview.height / 2)
            tryCompare(screen.follower, "highlightedId", "m1")
            tryVerify(() => {
                const card = findChild(screen, "message-card-m1")
                return card !== null && card.mapToItem(view, 0, 0).y >= 0
                       && card.mapToItem(view, 0, 0).y < view.height
            })
            compare(screen.flow.replyTarget, "m1")  // the reply stays set
        }

        function test_aGroupThatStopsSendingStopsTheGestures() {
            const screen = make()
            const engine = screen.ctx.engine
            engine.update({activeGroup: {groupId: "g1", storageId: "s1", name: "Weekend",
                                         canSend: false, left: false}})
            mouseDoubleClickSequence(item(screen, "message-card-m2"), 20, 12)
            const card = item(screen, "message-card-m1")
            mouseDrag(card, card.width - 10, card.height / 2, -180, 0)
            wait(0)
            compare(ops(engine).length, 0)
            compare(screen.flow.replyTarget, "")
        }
    }
}
