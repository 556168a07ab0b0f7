// The chat screen and the emoji picker without a touch screen: every icon button shows its tooltip
// on hover, in both languages; Tab walks the chat's controls in reading order (Shift+Tab back),
// Enter and Space run the focused one; a right click on a message (or Enter on its focused card)
// opens its menu, whose Reply, React and Copy do what the swipe, the long press and the copy
// button do.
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
    Component {
        id: pickerComponent
        ReactionPicker {}
    }
    Component {
        id: switchComponent
        ToggleSwitch {}
    }
    Component {
        id: segmentsComponent
        SegmentedButtons {}
    }
    SignalSpy { id: spy }
    JoinFlow { id: clipboard }

    TestCase {
        name: "KeyboardAccess"
        when: windowShown

        property var made: []

        // Every call the engine still holds ends, so that nothing waits past the test.
        function cleanup() {
            for (const ctx of made) {
                while (ctx.routes.popRoute()) {}
                const all = ctx.engine.calls
                for (let i = 0; i < all.length; ++i) {
                    if (!all[i].done)
                        ctx.engine.resolve(i)
                }
            }
            made = []
            wait(0)
        }

        function message(id, text, extra) {
            return Object.assign({messageId: id, groupId: "g1", senderId: "d-" + id,
                                  sender: "临时·sender", text: text, createdAt: 1760002200000,
                                  state: "stored", replyTo: "", readByOthers: false,
                                  aliasExpired: false, reactions: [],
                                  voiceDurationMs: 0}, extra || {})
        }
        // An owner's chat with a failure shown and two messages, the first with a reaction.
        function make(language, extra) {
            const ctx = harness.makeContext(language || "en", "warm")
            made.push(ctx)
            ctx.engine.update(Object.assign({
                ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                activeGroup: {groupId: "g1", storageId: "s1", name: "Weekend", canSend: true,
                              left: false},
                members: [{}, {}], activeOnlineCount: 1, participationAllowed: true,
                isOwner: true, error: "请粘贴邀请码",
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
        function item(parent, name) {
            const found = findChild(parent, name)
            verify(found !== null, name)
            return found
        }
        function calls(engine, name) {
            return engine.calls.filter((call) => call.name === name)
        }
        function focusedName() {
            const focused = top.Window.activeFocusItem
            return focused ? focused.objectName : "(none)"
        }

        function test_hoverShowsEachTooltip_data() {
            const rows = [
                {control: "inviteButton", zh: "邀请朋友", en: "Invite friends"},
                {control: "voiceButton", zh: "变声语音", en: "Voice with effects"},
                {control: "emojiButton", zh: "表情", en: "Emoji"},
                {control: "sendButton", zh: "发送", en: "Send"},
                {control: "dismissError", zh: "关闭提示", en: "Dismiss notice"},
                {control: "cancelReply", zh: "取消引用", en: "Cancel reply"},
                {control: "copy-message-m2", zh: "复制消息", en: "Copy message"},
                {control: "emojiSearchClear", zh: "清空搜索", en: "Clear search", picker: true},
                {control: "emojiPickerClose", zh: "关闭表情列表", en: "Close emoji picker",
                 picker: true},
                {control: "emojiCategory-grid", zh: "全部", en: "All", picker: true},
                {control: "emojiCategory-smile", zh: "表情与情感", en: "Smileys & emotion",
                 picker: true},
                {control: "emojiCategory-paw", zh: "动物与自然", en: "Animals & nature",
                 picker: true},
            ]
            const out = []
            for (const language of ["zh", "en"]) {
                for (const row of rows)
                    out.push(Object.assign({tag: row.control + " " + language,
                                            language: language,
                                            text: language === "en" ? row.en : row.zh}, row))
            }
            return out
        }
        function test_hoverShowsEachTooltip(data) {
            const screen = make(data.language)
            screen.flow.quote("m1", "s1")
            waitForRendering(screen)
            let parent = screen
            if (data.picker) {
                parent = createTemporaryObject(pickerComponent, top, {ctx: screen.ctx})
                verify(parent !== null)
                parent.field.text = "cat"
                waitForRendering(parent)
            }
            const button = item(parent, data.control)
            verify(!button.toolTip.visible)
            mouseMove(button)
            tryVerify(() => button.toolTip.visible, 5000)
            compare(button.toolTip.text, data.text)
            mouseMove(top, 1, 1)
            tryVerify(() => !button.toolTip.visible)
        }

        function test_copiedShowsInTheCopyTooltip() {
            const screen = make("en")
            clipboard.ctx = screen.ctx
            const button = item(screen, "copy-message-m2")
            mouseMove(button)
            tryVerify(() => button.toolTip.visible, 5000)
            mouseClick(button)
            compare(clipboard.clipboardText(), "second")
            compare(button.toolTip.text, "Copied")
        }

        // Reading order: the header, the connection row, the notice's close button, each message
        // (its card, its chips, its copy button), then the composer from the reply to the send
        // button.
        function test_tabWalksTheChatInReadingOrder() {
            const screen = make("en")
            screen.flow.quote("m1", "s1")
            waitForRendering(screen)
            const order = ["backButton", "inviteButton", "groupMenuButton", "connectionRow",
                           "dismissError", "message-card-m1", "reaction-😂", "copy-message-m1",
                           "message-card-m2", "copy-message-m2", "composer-reply-preview",
                           "cancelReply", "voiceButton", "emojiButton", "dataComposerField",
                           "sendButton"]
            item(screen, "backButton").forceActiveFocus(Qt.TabFocusReason)
            const walked = [focusedName()]
            for (let i = 1; i < order.length; ++i) {
                keyClick(Qt.Key_Tab)
                walked.push(focusedName())
            }
            compare(walked, order)
            const back = [focusedName()]
            for (let i = 1; i < order.length; ++i) {
                keyClick(Qt.Key_Backtab, Qt.ShiftModifier)
                back.push(focusedName())
            }
            compare(back, order.slice().reverse())
        }

        // A card that the keyboard reaches outside the viewport is scrolled whole into view.
        function test_aCardFocusedOffScreenIsScrolledIntoView() {
            const many = []
            for (let i = 0; i < 30; ++i)
                many.push(message("n" + i, "line " + i))
            const screen = make("en", {error: "", messages: many})
            const view = item(screen, "messageList")
            tryVerify(() => !screen.follower.needsFrames, 5000)
            let card = null
            for (let i = 29; i >= 0 && card === null; --i) {
                const c = findChild(screen, "message-card-n" + i)
                if (c !== null && c.mapToItem(view, 0, c.height).y < 0)
                    card = c
            }
            verify(card !== null, "a built card above the viewport")
            card.forceActiveFocus(Qt.TabFocusReason)
            tryVerify(() => {
                const y = card.mapToItem(view, 0, 0).y
                return y >= 0 && y + card.height <= view.height
            }, 5000)
            verify(!screen.follower.followLatest)
        }

        function test_focusedControlsRunWithEnterAndSpace_data() {
            return [{tag: "enter", key: Qt.Key_Return}, {tag: "space", key: Qt.Key_Space}]
        }
        function test_focusedControlsRunWithEnterAndSpace(data) {
            const screen = make("en")
            const engine = screen.ctx.engine
            screen.flow.quote("m1", "s1")
            // The reply's cancel button.
            item(screen, "cancelReply").forceActiveFocus(Qt.TabFocusReason)
            keyClick(data.key)
            compare(screen.flow.replyTarget, "")
            // The notice's close button.
            item(screen, "dismissError").forceActiveFocus(Qt.TabFocusReason)
            keyClick(data.key)
            compare(calls(engine, "clearError").length, 1)
            // The send button, reached with Tab from the text.
            const field = screen.composer.field
            field.forceActiveFocus()
            field.text = "typed"
            keyClick(Qt.Key_Tab)
            compare(focusedName(), "sendButton")
            keyClick(data.key)
            tryVerify(() => calls(engine, "send").length === 1)
            compare(calls(engine, "send")[0].args, ["typed", "s1", ""])
        }

        function test_theFocusRingShowsOnlyOnTheFocusedControl_data() {
            return [{tag: "warm", palette: "warm"}, {tag: "black", palette: "black"}]
        }
        function test_theFocusRingShowsOnlyOnTheFocusedControl(data) {
            const ctx = harness.makeContext("en", data.palette)
            made.push(ctx)
            ctx.engine.update({ready: true, activeGroup: {groupId: "g1", storageId: "s1",
                                                          name: "Weekend", canSend: true,
                                                          left: false}})
            const screen = createTemporaryObject(chatComponent, top,
                                                 {ctx: ctx, width: top.width, height: top.height})
            waitForRendering(screen)
            const send = item(screen, "sendButton")
            const voice = item(screen, "voiceButton")
            const ring = item(send, "focusRing")
            verify(!ring.visible)
            send.forceActiveFocus(Qt.TabFocusReason)
            verify(ring.visible)
            verify(!item(voice, "focusRing").visible)
            // Around the button, in the palette's primary colour.
            verify(ring.width > send.width)
            verify(Qt.colorEqual(ring.border.color, ctx.appearance.theme.colors.primary))
        }

        function menuOf(screen, id) {
            // The card's bubble holds the menu.
            const menu = item(screen, "message-card-" + id).parent.parent.menu
            compare(menu.objectName, "messageMenu-" + id)
            tryVerify(() => menu.opened, 5000)
            return menu
        }
        function menuItem(menu, name) {
            for (let i = 0; i < menu.count; ++i) {
                const entry = menu.itemAt(i)
                if (entry.objectName === name)
                    return entry
            }
            verify(false, name)
            return null
        }

        function test_rightClickMenuLabels_data() {
            return [{tag: "zh", language: "zh", labels: ["引用消息", "回应", "复制消息"]},
                    {tag: "en", language: "en", labels: ["Reply to message", "React",
                                                         "Copy message"]}]
        }
        function test_rightClickMenuLabels(data) {
            const screen = make(data.language)
            const card = item(screen, "message-card-m2")
            // A bubble makes its menu when the menu first opens.
            compare(card.parent.parent.menu, null)
            mouseClick(card, 30, 20, Qt.RightButton)
            const menu = menuOf(screen, "m2")
            compare([menuItem(menu, "menuReply").text, menuItem(menu, "menuReact").text,
                     menuItem(menu, "menuCopy").text], data.labels)
        }

        function test_rightClickReplyQuotesTheMessage() {
            const screen = make("en")
            const card = item(screen, "message-card-m2")
            mouseClick(card, 30, 20, Qt.RightButton)
            const menu = menuOf(screen, "m2")
            mouseClick(menuItem(menu, "menuReply"))
            tryCompare(screen.flow, "replyTarget", "m2")
            tryVerify(() => screen.composer.field.activeFocus)
            tryVerify(() => !menu.visible)
        }

        function test_rightClickReactOpensThePickerForTheMessage() {
            const screen = make("en")
            const card = item(screen, "message-card-m1")
            mouseClick(card, 30, 20, Qt.RightButton)
            mouseClick(menuItem(menuOf(screen, "m1"), "menuReact"))
            tryCompare(screen.ctx.routes, "depth", 2, 5000)
            const route = screen.ctx.routes.routes[1]
            compare(route.page, "ReactionPicker")
            compare(route.properties.insertMode, false)
            screen.ctx.routes.closeRoute(route.id, "👍")
            tryVerify(() => calls(screen.ctx.engine, "react").length === 1, 5000)
            compare(calls(screen.ctx.engine, "react")[0].args.slice(0, 2), ["m1", "👍"])
        }

        function test_rightClickCopyPutsTheTextOnTheClipboard() {
            const screen = make("en")
            clipboard.ctx = screen.ctx
            const card = item(screen, "message-card-m1")
            mouseClick(card, 30, 20, Qt.RightButton)
            mouseClick(menuItem(menuOf(screen, "m1"), "menuCopy"))
            compare(clipboard.clipboardText(), "first")
            compare(screen.ctx.snacks.text, "Message copied")
        }

        function test_aReadOnlyChatsMenuOnlyCopies() {
            const screen = make("en", {activeGroup: {groupId: "g1", storageId: "s1",
                                                     name: "Weekend", canSend: false,
                                                     left: false}})
            const card = item(screen, "message-card-m1")
            mouseClick(card, 30, 20, Qt.RightButton)
            const menu = menuOf(screen, "m1")
            compare([menuItem(menu, "menuReply").enabled, menuItem(menu, "menuReact").enabled,
                     menuItem(menu, "menuCopy").enabled], [false, false, true])
        }

        // Without a mouse: Enter on the focused card opens its menu, the arrows choose, Enter runs.
        function test_theKeyboardOpensTheMenuAndReplies_data() {
            return [{tag: "enter", key: Qt.Key_Return, modifiers: Qt.NoModifier},
                    {tag: "menu key", key: Qt.Key_Menu, modifiers: Qt.NoModifier},
                    {tag: "shift f10", key: Qt.Key_F10, modifiers: Qt.ShiftModifier}]
        }
        function test_theKeyboardOpensTheMenuAndReplies(data) {
            const screen = make("en")
            item(screen, "message-card-m2").forceActiveFocus(Qt.TabFocusReason)
            keyClick(data.key, data.modifiers)
            const menu = menuOf(screen, "m2")
            keyClick(Qt.Key_Down)
            keyClick(Qt.Key_Return)
            tryCompare(screen.flow, "replyTarget", "m2")
            tryVerify(() => !menu.visible)
        }

        // The group menu from the keyboard: Enter on its button opens it with the first entry
        // focused, and Enter runs that entry as a click does.
        function test_theGroupMenuRunsFromTheKeyboard() {
            const screen = make("en", {error: ""})
            item(screen, "groupMenuButton").forceActiveFocus(Qt.TabFocusReason)
            keyClick(Qt.Key_Return)
            verify(screen.groupMenu.visible)
            const focused = top.Window.activeFocusItem
            const first = screen.menus.menuEntries()[0].value
            compare(focused.parent.objectName, "menu-" + first)
            verify(item(focused, "focusRing").visible)
            const depth = screen.ctx.routes.depth
            const called = screen.ctx.engine.calls.length
            keyClick(Qt.Key_Space)
            verify(!screen.groupMenu.visible)
            tryVerify(() => screen.ctx.routes.depth > depth
                      || screen.ctx.engine.calls.length > called, 5000)
        }

        // The settings' switch and segments: Tab reaches them, Space and Enter choose.
        function test_aSwitchAndSegmentsRunFromTheKeyboard() {
            const ctx = harness.makeContext("en", "warm")
            const colors = ctx.appearance.theme.colors
            const toggle = createTemporaryObject(switchComponent, top, {colors: colors,
                                                                        checked: false})
            const segments = createTemporaryObject(segmentsComponent, top, {
                colors: colors, width: 300, y: 100, selected: "warm",
                options: [{label: "Warm white", value: "warm"}, {label: "Pure black", value: "black"}]
            })
            waitForRendering(segments)
            spy.clear()
            spy.target = toggle
            spy.signalName = "toggled"
            toggle.forceActiveFocus()
            keyClick(Qt.Key_Tab)
            compare(top.Window.activeFocusItem.parent, toggle)
            keyClick(Qt.Key_Space)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], true)

            spy.clear()
            spy.target = segments
            spy.signalName = "activated"
            keyClick(Qt.Key_Tab)  // the selected segment: nothing to choose
            keyClick(Qt.Key_Return)
            compare(spy.count, 0)
            keyClick(Qt.Key_Tab)
            keyClick(Qt.Key_Return)
            compare(spy.count, 1)
            compare(spy.signalArguments[0][0], "black")
        }
    }
}
