// The chat screen at the host's smallest window (720×560): the error bar wraps its text inside the
// bar; the bottom sheets stay within the window and scroll what does not fit; Escape closes only
// the topmost layer (menu, voice sheet, sheet, dialog, picker) and goes back only with none open.
import QtQuick
import QtTest
import Lumavine.App

Item {
    id: top

    width: 720
    height: 560

    Component {
        id: chatComponent
        ChatScreen {}
    }
    Component {
        id: navigatorComponent
        RouteNavigator {}
    }
    Component {
        id: shellComponent
        QuillBayApp {}
    }

    TestCase {
        name: "Layers"
        when: windowShown

        readonly property var weekend: ({groupId: "g1", storageId: "s1", name: "Weekend",
                                         canSend: true, left: false})
        readonly property string quota: "服务今日写入额度已用完，消息保存在本机，额度恢复后会自动重试"

        property var made: []

        // Every flow still waiting ends: its dialog or sheet goes, its engine call returns.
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
            top.height = 560
            wait(0)
        }

        function context(language, extra) {
            const ctx = harness.makeContext(language || "en", "warm", "Blank")
            made.push(ctx)
            ctx.engine.update(Object.assign({
                ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                activeGroup: weekend, members: [{}, {}], isOwner: true,
                participationAllowed: true
            }, extra || {}))
            return ctx
        }
        function item(parent, name) {
            let found = null
            tryVerify(() => (found = findChild(parent, name)) !== null, 5000, name)
            return found
        }
        function calls(ctx, name) {
            const out = []
            const all = ctx.engine.calls
            for (let i = 0; i < all.length; ++i) {
                if (all[i].name === name)
                    out.push(Object.assign({index: i}, all[i]))
            }
            return out
        }
        function topRoute(ctx) {
            const routes = ctx.routes.routes
            return routes[routes.length - 1].page
        }
        // The chat screen as the navigator's second route, in the app's shell or a navigator.
        function chatIn(component, extra) {
            const ctx = context("en", extra)
            const host = createTemporaryObject(component, top,
                                               {ctx: ctx, width: top.width, height: top.height})
            verify(host !== null)
            // With the properties the home screen's flow gives the route.
            harness.push(ctx, "ChatScreen", {storageId: "s1"})
            const screen = item(host, "chatScreen")
            compare(screen.storageId, "s1")
            waitForRendering(screen)
            return {ctx: ctx, host: host, screen: screen}
        }
        // The item's rectangle in the window's coordinates.
        function inWindow(target) {
            const p = target.mapToItem(top, 0, 0)
            return {x: p.x, y: p.y, right: p.x + target.width, bottom: p.y + target.height}
        }
        function within(target, area) {
            const r = inWindow(target)
            const a = inWindow(area)
            return r.y >= a.y && r.bottom <= a.bottom + 0.5
        }

        // The home screen's flow opens the chat with its storage id: no QML error.
        function test_chatRouteTakesTheHomeFlowsProperties() {
            const t = chatIn(navigatorComponent)
            compare(t.screen.visible, true)
        }

        function test_errorBarWrapsItsTextWithinTheBar_data() {
            return [{tag: "en", language: "en"}, {tag: "zh", language: "zh"}]
        }
        function test_errorBarWrapsItsTextWithinTheBar(data) {
            const ctx = context(data.language, {error: quota})
            const screen = createTemporaryObject(chatComponent, top,
                                                 {ctx: ctx, width: top.width,
                                                  height: top.height})
            verify(screen !== null)
            waitForRendering(screen)
            const bar = item(screen, "errorBar")
            const text = item(screen, "dataErrorText")
            const dismiss = item(screen, "dismissError")
            if (data.language === "en")
                verify(text.text.indexOf("daily write limit") >= 0, text.text)
            const r = inWindow(text)
            const b = inWindow(bar)
            verify(r.x >= b.x + 16, "starts at " + r.x)
            verify(r.right <= inWindow(dismiss).x, "ends at " + r.right)
            verify(text.contentWidth <= text.width + 0.5)
            // All of it shows: the bar grows with the wrapped lines.
            verify(r.y >= b.y && r.bottom <= b.bottom, "lines " + text.lineCount)
            if (data.language === "en")
                verify(text.lineCount >= 2)
        }

        // Bubbles with a long link, four reactions and a voice clip lay out again when the
        // window's width changes, without a binding loop (a logged warning fails the test).
        function test_bubblesFollowTheWidthWithoutABindingLoop() {
            const four = [{emoji: "♥️", count: 3, mine: true}, {emoji: "😂", count: 2, mine: false},
                          {emoji: "👍", count: 1, mine: false}, {emoji: "🎉", count: 4, mine: false}]
            const link = "https://maps.example.org/routes/weekend-hike/"
                         + "station-to-summit-and-back-again?start=0800&water=yes&sunscreen=yes"
            const base = {groupId: "g1", sender: "临时·k3p9qa", createdAt: 1760002200000,
                          state: "stored", replyTo: "", readByOthers: false, aliasExpired: false,
                          voiceDurationMs: 0}
            const ctx = context("en", {messages: [
                Object.assign({}, base, {messageId: "m1", senderId: "d-1", text: link,
                                         reactions: four}),
                Object.assign({}, base, {messageId: "m2", senderId: "d-2", text: "",
                                         voiceDurationMs: 12000, reactions: four})]})
            const screen = createTemporaryObject(chatComponent, top,
                                                 {ctx: ctx, width: top.width,
                                                  height: top.height})
            verify(screen !== null)
            const card = item(screen, "message-card-m1")
            waitForRendering(screen)
            for (const width of [1280, 420, 300, 720]) {
                screen.width = width
                waitForRendering(screen)
                verify(card.width <= Math.max(width, 300), "card " + card.width)
            }
        }

        function test_sevenInvitesKeepTheSheetInTheWindowAndScroll() {
            const t = chatIn(navigatorComponent)
            const rows = []
            for (let i = 0; i < 7; ++i)
                rows.push({inviteId: i + "0aa00bb-0000-4000-8000-00000000000" + i,
                           expiresAt: 1760090000000 - i * 3600000})
            t.ctx.engine.scriptResult("invitations", rows)
            t.screen.menus.manageInvites()
            tryVerify(() => topRoute(t.ctx) === "ChatInvitesSheet")
            const slot = item(t.host, "route-ChatInvitesSheet")
            const row0 = item(slot, "inviteRow0")
            const row6 = item(slot, "inviteRow6")
            waitForRendering(t.host)
            // The route's screen: what its loader holds.
            let sheet = null
            for (let i = 0; i < slot.children.length; ++i) {
                if (slot.children[i].item !== undefined)
                    sheet = slot.children[i].item
            }
            verify(sheet !== null)
            // At most the window less a margin: the handle, the title and the first rows show.
            verify(sheet.height <= top.height - 48, "sheet " + sheet.height)
            verify(inWindow(sheet).y >= 48, "sheet at " + inWindow(sheet).y)
            verify(inWindow(row0).y >= inWindow(sheet).y && inWindow(row0).bottom <= top.height,
                   "first row at " + inWindow(row0).y)
            const scroller = item(slot, "sheetScroller")
            verify(within(item(slot, "sheetHandle"), sheet))
            verify(within(row0, scroller), "first row")
            verify(!within(row6, scroller), "the last row is below")
            verify(scroller.contentHeight > scroller.height)
            // The wheel scrolls the sheet to its last row and its note.
            for (let i = 0; i < 20 && !scroller.atYEnd; ++i)
                mouseWheel(scroller, scroller.width / 2, scroller.height / 2, 0, -120)
            tryVerify(() => scroller.atYEnd)
            verify(within(row6, scroller), "last row")
            mouseClick(item(row6, "revokeInvite"))
            tryVerify(() => calls(t.ctx, "revokeInvite").length === 1)
            compare(calls(t.ctx, "revokeInvite")[0].args[1], rows[6].inviteId)
        }

        function test_voiceSheetStaysInTheWindowAndScrolls_data() {
            // It fits at 720×560; a window lower than its content makes it scroll.
            return [{tag: "720x560", height: 560, scrolls: false},
                    {tag: "720x240", height: 240, scrolls: true}]
        }
        function test_voiceSheetStaysInTheWindowAndScrolls(data) {
            top.height = data.height
            const ctx = context("en")
            const screen = createTemporaryObject(chatComponent, top,
                                                 {ctx: ctx, width: top.width,
                                                  height: top.height})
            verify(screen !== null)
            screen.recordVoice()
            tryVerify(() => screen.voiceSheet.sheet !== null)
            const sheet = screen.voiceSheet.sheet
            waitForRendering(screen)
            compare(sheet.Window.height, data.height)
            verify(sheet.height <= data.height - 48, "sheet " + sheet.height)
            verify(inWindow(sheet).y >= 48)
            const scroller = item(sheet, "voiceSheetScroller")
            const cancel = item(sheet, "voiceCancel")
            compare(scroller.contentHeight > scroller.height, data.scrolls)
            if (data.scrolls) {
                verify(!within(cancel, scroller))
                for (let i = 0; i < 20 && !scroller.atYEnd; ++i)
                    mouseWheel(scroller, scroller.width / 2, scroller.height / 2, 0, -120)
                tryVerify(() => scroller.atYEnd)
            }
            verify(within(cancel, scroller), "Cancel reachable")
            mouseClick(cancel)
            tryCompare(screen.voiceSheet, "opened", false)
        }

        // Each layer over the chat goes with one Escape; the chat stays. With nothing over it,
        // Escape goes back home.
        function test_escapeClosesOnlyTheTopmostLayer_data() {
            return [
                {tag: "menu", open: t => {
                    mouseClick(item(t.screen, "groupMenuButton"))
                    tryVerify(() => t.screen.groupMenu.visible)
                }, closed: t => !t.screen.groupMenu.visible},
                {tag: "voice sheet", open: t => {
                    t.screen.recordVoice()
                    tryVerify(() => t.screen.voiceSheet.opened)
                }, closed: t => !t.screen.voiceSheet.opened},
                {tag: "connection sheet", open: t => {
                    mouseClick(item(t.screen, "connectionRow"))
                    tryVerify(() => topRoute(t.ctx) === "ChatConnectionSheet")
                }, closed: t => topRoute(t.ctx) === "ChatScreen"},
                {tag: "leave dialog", open: t => {
                    t.screen.menus.leaveGroup()
                    tryVerify(() => topRoute(t.ctx) === "ChatConfirmDialog")
                }, closed: t => topRoute(t.ctx) === "ChatScreen"},
                {tag: "emoji picker", open: t => {
                    mouseClick(item(t.screen, "emojiButton"))
                    tryVerify(() => topRoute(t.ctx) === "ReactionPicker")
                }, closed: t => topRoute(t.ctx) === "ChatScreen"},
            ]
        }
        function test_escapeClosesOnlyTheTopmostLayer(data) {
            const t = chatIn(shellComponent)
            t.host.forceActiveFocus()
            data.open(t)
            waitForRendering(t.host)
            keyClick(Qt.Key_Escape)
            tryVerify(() => data.closed(t), 5000, "closed")
            compare(t.ctx.routes.depth, 2)
            verify(t.screen.visible)
            // Nothing over the chat now: Escape goes back.
            keyClick(Qt.Key_Escape)
            tryCompare(t.ctx.routes, "depth", 1)
        }
    }
}
