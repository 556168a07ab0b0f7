// Reacting through the emoji picker on the fake adapter: a long press on a bubble opens the picker
// as a bottom sheet; choosing an emoji closes it with that emoji and reacts through the engine;
// closing it without a choice reacts with nothing; the search and category filters, and a deleted
// letter that widens the search in the grid's own cells.
import QtQuick
import QtTest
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

    TestCase {
        name: "Reactions"
        when: windowShown

        function make(language) {
            const ctx = harness.makeContext(language || "en", "warm", "ChatScreen")
            ctx.engine.update({
                ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                activeGroup: {groupId: "g1", storageId: "s1", name: "Weekend", canSend: true,
                              left: false},
                members: [{}, {}], activeOnlineCount: 1, participationAllowed: true,
                messages: [{messageId: "m1", groupId: "g1", senderId: "d-1",
                            sender: "临时·sender", text: "first", createdAt: 1760002200000,
                            state: "stored", replyTo: "", readByOthers: false,
                            aliasExpired: false, voiceDurationMs: 0,
                            reactions: [{emoji: "😂", count: 1, mine: false}]}]
            })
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
                if (calls[i].name !== "setChatVisibility" && calls[i].name !== "markMessagesVisible")
                    out.push(Object.assign({index: i}, calls[i]))
            }
            return out
        }
        // Holds the card until the picker's route is pushed; the route's map.
        function longPress(screen) {
            const card = findChild(screen, "message-card-m1")
            verify(card !== null)
            mousePress(card, card.width / 2, 20)
            tryCompare(screen.ctx.routes, "depth", 2, 5000)
            mouseRelease(card, card.width / 2, 20)
            const route = screen.ctx.routes.routes[1]
            compare(route.page, "ReactionPicker")
            compare(route.kind, "sheet")
            compare(route.properties.insertMode, false)
            return route
        }
        // The picker as the navigator shows the route.
        function showPicker(screen, route) {
            const picker = createTemporaryObject(pickerComponent, top,
                                                 {ctx: screen.ctx, routeId: route.id})
            verify(picker !== null)
            waitForRendering(picker)
            return picker
        }

        function test_aLongPressPicksAReactionThroughTheEngine() {
            const screen = make()
            const picker = showPicker(screen, longPress(screen))
            picker.field.text = "  HEART "
            compare(picker.model.query, "heart")
            const grid = findChild(picker, "emojiGrid")
            tryVerify(() => grid.itemAtIndex(0) !== null)
            const cell = grid.itemAtIndex(0)
            const emoji = cell.emoji
            compare(cell.Accessible.name, picker.model.cellLabel(emoji, true, false))
            mouseClick(cell)
            tryCompare(screen.ctx.routes, "depth", 1)
            tryVerify(() => ops(screen.ctx.engine).length === 1)
            const call = ops(screen.ctx.engine)[0]
            compare(call.name, "react")
            compare(call.args, ["m1", emoji, "s1"])
            screen.ctx.engine.resolve(call.index)
            // The choice is remembered: a new picker lists it first among the recents.
            const again = showPicker(screen, longPress(screen))
            tryCompare(again.model, "showRecents", true)
            compare(again.model.recents[0], emoji)
            verify(findChild(again, "emojiCell-" + emoji) !== null)
            again.finish("")
            tryCompare(screen.ctx.routes, "depth", 1)
        }

        function test_aChipIsNamedAfterItsEmojiAndCount() {
            const names = {en: "face with tears of joy, 1 reaction", zh: "笑哭了，1 人回应"}
            for (const language of ["en", "zh"]) {
                const screen = make(language)
                const chip = findChild(findChild(screen, "message-reactions-m1"), "reaction-😂")
                compare(chip.Accessible.name, names[language])
            }
        }

        // The composer's emoji button: the picker in insert mode, the emoji in place of the
        // selection the composer had at the press, or of the current one once the text changed.
        function test_theEmojiButtonInsertsWhereTheSelectionWas() {
            const screen = make()
            const field = findChild(screen, "dataComposerField")
            const button = findChild(screen, "emojiButton")
            const cases = [
                {name: "remembered selection", before: "ab cd", select: [1, 2], meanwhile: null,
                 chosen: "😀", after: "a😀 cd", cursor: 3},
                {name: "text changed: the current caret", before: "ab", select: [2, 2],
                 meanwhile: {text: "xyz", cursor: 1}, chosen: "👍", after: "x👍yz", cursor: 3},
                {name: "dismissed", before: "ab", select: [0, 0], meanwhile: null, chosen: "",
                 after: "ab", cursor: -1},
            ]
            for (const c of cases) {
                field.text = c.before
                field.select(c.select[0], c.select[1])
                mouseClick(button)
                tryCompare(screen.ctx.routes, "depth", 2)
                const route = screen.ctx.routes.routes[1]
                compare(route.page, "ReactionPicker", c.name)
                compare(route.properties.insertMode, true, c.name)
                verify(!button.enabled, c.name)
                if (c.meanwhile) {
                    field.text = c.meanwhile.text
                    field.cursorPosition = c.meanwhile.cursor
                }
                showPicker(screen, route).finish(c.chosen)
                tryCompare(screen.ctx.routes, "depth", 1)
                tryVerify(() => button.enabled, 2000, c.name)
                compare(field.text, c.after, c.name)
                if (c.cursor >= 0)
                    compare(field.cursorPosition, c.cursor, c.name)
            }
            compare(ops(screen.ctx.engine).length, 0)
        }

        function test_closingWithoutAChoiceReactsWithNothing() {
            const screen = make()
            const picker = showPicker(screen, longPress(screen))
            mouseClick(findChild(picker, "emojiPickerClose"))
            tryCompare(screen.ctx.routes, "depth", 1)
            wait(0)
            compare(ops(screen.ctx.engine).length, 0)
        }

        // Deleting letters brings back rows all over the catalogue: the grid shows them in the
        // cells it has (it makes none), and each cell shows what the same query showed when it
        // was typed.
        function test_aDeletedLetterKeepsTheGridsCellsAndShowsTheWidenedResults() {
            const screen = make()
            const picker = showPicker(screen, longPress(screen))
            const grid = findChild(picker, "emojiGrid")
            const shown = () => {
                grid.forceLayout()
                const cells = []
                for (let i = 0; i < grid.count && grid.itemAtIndex(i) !== null; ++i)
                    cells.push(grid.itemAtIndex(i))
                return cells
            }
            const typed = {}
            for (const query of ["h", "he", "hea", "hear", "heart"]) {
                picker.field.text = query
                typed[query] = shown().map(cell => cell.emoji)
                verify(typed[query].length > 0, query)
            }
            for (const query of ["hear", "hea", "he", "h"]) {
                const before = shown()
                picker.field.text = query
                const after = shown()
                compare(after.map(cell => cell.emoji), typed[query], query)
                for (const cell of after)
                    verify(before.indexOf(cell) >= 0, query + ": a new cell for " + cell.emoji)
            }
            picker.finish("")
            tryCompare(screen.ctx.routes, "depth", 1)
        }

        function test_theClearButtonAndTheCategoriesFilter() {
            const screen = make()
            const picker = showPicker(screen, longPress(screen))
            const clear = findChild(picker, "emojiSearchClear")
            verify(!clear.visible)
            picker.field.text = "heart"
            verify(clear.visible)
            const all = picker.model.count
            mouseClick(findChild(picker, "emojiCategory-ball"))
            compare(picker.model.category, "活动与运动")
            verify(picker.model.count < all && picker.model.count > 0)
            mouseClick(clear)
            compare(picker.field.text, "")
            compare(picker.model.query, "")
            compare(picker.model.category, "活动与运动")  // the category stays
            mouseClick(findChild(picker, "emojiCategory-grid"))
            compare(picker.model.category, "")
            picker.field.text = "zzzz-no-such-emoji"
            compare(picker.model.count, 0)
            verify(findChild(picker, "emojiNotFound").visible)
            picker.finish("")
            tryCompare(screen.ctx.routes, "depth", 1)
        }
    }
}
