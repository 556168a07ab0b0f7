// Where the keyboard goes around the emoji picker, in the navigator and in the app's shell: the
// picker opened to react starts in its search field, also when the composer or the shell had the
// keyboard; after the composer's emoji button put an emoji into the text, the text has the
// keyboard again and Enter sends it.
import QtQuick
import QtTest
import Lumavine.App

Item {
    id: top

    width: 720
    height: 560

    Component {
        id: navigatorComponent
        RouteNavigator {}
    }
    Component {
        id: shellComponent
        QuillBayApp {}
    }

    TestCase {
        name: "EmojiFocus"
        when: windowShown

        property var made: []

        function cleanup() {
            for (const ctx of made) {
                while (ctx.routes.popRoute()) {}
                const calls = ctx.engine.calls
                for (let i = 0; i < calls.length; ++i) {
                    if (!calls[i].done)
                        ctx.engine.resolve(i)
                }
            }
            made = []
            wait(0)
        }
        function item(parent, name) {
            let found = null
            tryVerify(() => (found = findChild(parent, name)) !== null, 5000, name)
            return found
        }
        function sends(ctx) {
            const out = []
            const all = ctx.engine.calls
            for (let i = 0; i < all.length; ++i) {
                if (all[i].name === "send")
                    out.push(Object.assign({index: i}, all[i]))
            }
            return out
        }
        // The chat as the navigator's second route, with one message.
        function chat(component) {
            const ctx = harness.makeContext("en", "warm", "Blank")
            made.push(ctx)
            ctx.engine.update({
                ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                activeGroup: {groupId: "g1", storageId: "s1", name: "Weekend", canSend: true,
                              left: false},
                members: [{}, {}], participationAllowed: true,
                messages: [{messageId: "m1", groupId: "g1", senderId: "d-1",
                            sender: "临时·sender", text: "first", createdAt: 1760002200000,
                            state: "stored", replyTo: "", readByOthers: false,
                            aliasExpired: false, voiceDurationMs: 0, reactions: []}]
            })
            const host = createTemporaryObject(component || navigatorComponent, top,
                                               {ctx: ctx, width: top.width, height: top.height})
            verify(host !== null)
            harness.push(ctx, "ChatScreen", {storageId: "s1"})
            const screen = item(host, "chatScreen")
            waitForRendering(screen)
            return {ctx: ctx, host: host, screen: screen}
        }

        function test_thePickerOpenedToReactStartsInItsSearchField_data() {
            return [{tag: "navigator", shell: false, typed: false},
                    {tag: "navigator, the composer focused", shell: false, typed: true},
                    {tag: "shell", shell: true, typed: false},
                    {tag: "shell, the composer focused", shell: true, typed: true}]
        }
        function test_thePickerOpenedToReactStartsInItsSearchField(data) {
            const t = chat(data.shell ? shellComponent : navigatorComponent)
            const field = t.screen.composer.field
            if (data.shell)
                t.host.forceActiveFocus()
            if (data.typed) {
                mouseClick(field)
                tryVerify(() => field.activeFocus)
                keyClick(Qt.Key_H)
            }
            const card = item(t.screen, "message-card-m1")
            mousePress(card, card.width / 2, 20)
            tryCompare(t.ctx.routes, "depth", 3, 5000)
            mouseRelease(card, card.width / 2, 20)
            compare(t.ctx.routes.routes[2].properties.insertMode, false)
            const picker = item(t.host, "reactionPicker")
            tryVerify(() => picker.field.activeFocus, 5000)
            // Typing goes to the search.
            keyClick(Qt.Key_C)
            keyClick(Qt.Key_U)
            compare(picker.field.text, "cu")
            compare(picker.model.query, "cu")
            keyClick(Qt.Key_Escape)
            tryCompare(t.ctx.routes, "depth", 2)
        }

        function test_afterAnInsertedEmojiEnterSendsTheText() {
            const t = chat()
            const field = t.screen.composer.field
            mouseClick(field)
            tryVerify(() => field.activeFocus)
            keyClick(Qt.Key_H)
            keyClick(Qt.Key_I)
            compare(field.text, "hi")
            mouseClick(item(t.screen, "emojiButton"))
            tryCompare(t.ctx.routes, "depth", 3, 5000)
            compare(t.ctx.routes.routes[2].properties.insertMode, true)
            const picker = item(t.host, "reactionPicker")
            waitForRendering(picker)
            const grid = item(picker, "emojiGrid")
            tryVerify(() => grid.itemAtIndex(0) !== null)
            const cell = grid.itemAtIndex(0)
            const emoji = cell.emoji
            mouseClick(cell)
            tryCompare(t.ctx.routes, "depth", 2, 5000)
            tryCompare(field, "text", "hi" + emoji)
            tryVerify(() => field.activeFocus, 5000)
            keyClick(Qt.Key_Return)
            tryVerify(() => sends(t.ctx).length === 1)
            compare(sends(t.ctx)[0].args, ["hi" + emoji, "s1", ""])
        }
    }
}
