// What the chat screen counts as seen, inside the app's navigator: a message that arrives while
// something covers the chat (a sheet, a dialog, another page, the group menu, the privacy shield)
// is reported to the engine as seen only once the cover goes.
import QtQuick
import QtTest
import Lumavine.Ui
import Lumavine.App

Item {
    id: top

    width: 420
    height: 860

    Component {
        id: navigatorComponent
        RouteNavigator {}
    }
    Component {
        id: appComponent
        QuillBayApp {}
    }
    Component {
        id: feedComponent
        AppLifecycleFeed {}
    }

    TestCase {
        name: "ChatVisibility"
        when: windowShown

        function message(id, text) {
            return {messageId: id, groupId: "g1", senderId: "d-" + id, sender: "临时·sender",
                    text: text, createdAt: 1760002200000, state: "stored", replyTo: "",
                    readByOthers: false, aliasExpired: false, reactions: [],
                    voiceDurationMs: 0}
        }
        // A navigator whose only page is the chat of "Weekend" with two messages.
        function make() {
            const ctx = harness.makeContext("en", "warm", "Blank")
            ctx.engine.update({
                ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                activeGroup: {groupId: "g1", storageId: "s1", name: "Weekend", canSend: true,
                              left: false},
                members: [{}, {}], isOwner: true, participationAllowed: true,
                messages: [message("m1", "first"), message("m2", "second")]
            })
            const navigator = createTemporaryObject(navigatorComponent, top,
                                                    {ctx: ctx, width: top.width,
                                                     height: top.height})
            verify(navigator !== null)
            harness.push(ctx, "ChatScreen")
            let screen = null
            tryVerify(() => (screen = findChild(navigator, "chatScreen")) !== null)
            waitForRendering(screen)
            return {ctx: ctx, navigator: navigator, screen: screen}
        }
        // The message ids the chat reported as seen, in order, and its last visibility report.
        function seenIds(ctx) {
            let out = []
            for (const call of ctx.engine.calls) {
                if (call.name === "markMessagesVisible")
                    out = out.concat(call.args[1])
            }
            return out
        }
        function lastVisibility(ctx) {
            const calls = ctx.engine.calls.filter(c => c.name === "setChatVisibility")
            return calls.length > 0 ? calls[calls.length - 1].args[1] : undefined
        }

        function test_aMessageUnderACoverIsSeenOnlyWhenTheCoverGoes_data() {
            const route = (page, kind, properties) => ({
                cover: (t) => harness.push(t.ctx, page, properties || {}, kind),
                uncover: (t) => t.ctx.routes.popRoute()
            })
            return [
                Object.assign({tag: "emoji picker"},
                              route("ReactionPicker", "sheet", {insertMode: true})),
                Object.assign({tag: "sheet"}, route("ChatInvitesSheet", "sheet")),
                Object.assign({tag: "dialog"}, route("ChatConfirmDialog", "dialog")),
                Object.assign({tag: "another page"}, route("SettingsScreen", "page")),
                {tag: "group menu",
                 cover: (t) => t.screen.groupMenu.open(t.screen.menus.menuEntries()),
                 uncover: (t) => t.screen.groupMenu.close()},
                {tag: "privacy shield",
                 cover: (t) => { t.ctx.covered = true },
                 uncover: (t) => { t.ctx.covered = false }},
            ]
        }
        function test_aMessageUnderACoverIsSeenOnlyWhenTheCoverGoes(data) {
            const t = make()
            tryVerify(() => seenIds(t.ctx).indexOf("m2") >= 0)
            compare(lastVisibility(t.ctx), true)

            data.cover(t)
            tryCompare(t.screen.follower, "chatVisible", false)
            waitForRendering(t.navigator)
            compare(lastVisibility(t.ctx), false)
            t.ctx.engine.update({messages: t.ctx.engine.messages.concat([message("m3",
                                                                                  "third")])})
            waitForRendering(t.navigator)
            verify(seenIds(t.ctx).indexOf("m3") < 0)

            data.uncover(t)
            tryVerify(() => seenIds(t.ctx).indexOf("m3") >= 0)
            compare(lastVisibility(t.ctx), true)
        }

        // The shield of the app's root is what sets the cover of the screens.
        function test_theAppsShieldCoversTheChat() {
            const ctx = harness.makeContext("en", "warm", "Blank")
            const feed = createTemporaryObject(feedComponent, top)
            const app = createTemporaryObject(appComponent, top, {ctx: ctx, lifecycle: feed,
                                                                   width: top.width,
                                                                   height: top.height})
            verify(app !== null)
            ctx.engine.update({
                ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                activeGroup: {groupId: "g1", storageId: "s1", name: "Weekend", canSend: true,
                              left: false},
                members: [{}, {}], participationAllowed: true,
                messages: [message("m1", "first")]
            })
            harness.push(ctx, "ChatScreen")
            tryVerify(() => seenIds(ctx).indexOf("m1") >= 0)

            verify(feed.report("inactive"))
            compare(ctx.covered, true)
            compare(lastVisibility(ctx), false)
            ctx.engine.update({messages: ctx.engine.messages.concat([message("m2", "second")])})
            waitForRendering(app)
            verify(seenIds(ctx).indexOf("m2") < 0)

            verify(feed.report("resumed"))
            compare(ctx.covered, false)
            tryVerify(() => seenIds(ctx).indexOf("m2") >= 0)
        }
    }
}
