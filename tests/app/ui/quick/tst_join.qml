// The join screen on the fake adapter: an empty field, an invitation of the service in use,
// one of another service, an app without a connection, and pasting from the clipboard.
import QtQuick
import QtTest
import Lumavine.Ui
import Lumavine.App

Item {
    id: top

    width: 420
    height: 860

    Component {
        id: joinComponent
        JoinScreen {}
    }
    SettingsFlow { id: clipboard }
    SignalSpy { id: joinedSpy; signalName: "joined" }

    TestCase {
        name: "Join"
        when: windowShown

        readonly property var invite: ({name: "周末小队", server: "https://relay.test",
                                         groupId: "g1", link: "lumavine://join#abc"})

        function make(state) {
            const ctx = harness.makeContext("en", "warm")
            ctx.engine.update(state)
            const screen = createTemporaryObject(joinComponent, top,
                                                 {ctx: ctx, width: top.width, height: top.height})
            verify(screen !== null)
            joinedSpy.clear()
            joinedSpy.target = screen.flow
            waitForRendering(screen)
            return screen
        }
        function item(screen, name) {
            const found = findChild(screen, name)
            verify(found !== null, name)
            return found
        }
        function routePages(ctx) {
            return ctx.routes.routes.map(route => route.page)
        }
        function topRoute(ctx) {
            const routes = ctx.routes.routes
            return routes[routes.length - 1]
        }
        function startJoin(screen, text) {
            item(screen, "dataInviteField").text = text
            mouseClick(item(screen, "joinButton"))
            tryCompare(screen.ctx.engine.calls, "length", 1)
            compare(screen.ctx.engine.calls[0].name, "resolveInvite")
            compare(screen.ctx.engine.calls[0].args[0], text)
            compare(screen.flow.busy, true)
            compare(item(screen, "joinButton").text, "Joining…")
            compare(item(screen, "joinButton").enabled, false)
        }

        readonly property var configured: ({ready: true, server: "https://relay.test",
                                             displayName: "临时·abcdef"})

        function test_emptyFieldShowsTheEnginesFailureAndClearsBusy() {
            const screen = make(configured)
            startJoin(screen, "")
            screen.ctx.engine.reject(0, "请粘贴邀请码")
            tryCompare(screen.flow, "busy", false)
            compare(screen.ctx.snacks.text, "Paste an invitation.")
            compare(item(screen, "resolvedInvite").visible, false)
            compare(item(screen, "joinButton").text, "Verify and join")
            compare(joinedSpy.count, 0)
        }

        function test_inviteOfTheServiceInUseJoinsWithoutAsking() {
            const screen = make(configured)
            startJoin(screen, "  lumavine://join#abc ")
            const engine = screen.ctx.engine
            engine.resolve(0, invite)
            tryCompare(engine.calls, "length", 2)
            compare(item(screen, "dataInviteName").text, "周末小队")
            compare(item(screen, "dataInviteServer").text, "https://relay.test")
            compare(routePages(screen.ctx), ["HomeScreen"])  // no dialog, no settings
            compare(engine.calls[1].name, "join")
            compare(engine.calls[1].args[0], invite.link)
            engine.resolve(1, {storageId: "s1", name: "周末小队"})
            joinedSpy.wait()
            compare(joinedSpy.signalArguments[0][0].storageId, "s1")
            compare(screen.flow.busy, false)
        }

        function test_inviteOfAnotherServiceAsksAndEndsAfterSettings_data() {
            return [
                {tag: "cancel", answer: false, settings: false},
                {tag: "dismissed", answer: undefined, settings: false},
                {tag: "review connection settings", answer: true, settings: true},
            ]
        }
        function test_inviteOfAnotherServiceAsksAndEndsAfterSettings(data) {
            const screen = make(configured)
            const ctx = screen.ctx
            startJoin(screen, "lumavine://join#other")
            ctx.engine.resolve(0, Object.assign({}, invite, {server: "https://other.test"}))
            tryCompare(ctx.routes, "depth", 2)
            const dialog = topRoute(ctx)
            compare(dialog.page, "JoinServiceDialog")
            compare(dialog.kind, "dialog")
            compare(dialog.properties.address, "https://other.test")
            compare(item(screen, "dataInviteServer").text, "https://other.test")
            ctx.routes.closeRoute(dialog.id, data.answer)
            if (data.settings) {
                tryCompare(ctx.routes, "depth", 2)
                const settings = topRoute(ctx)
                compare(settings.page, "SettingsScreen")
                compare(settings.properties.setupMode, false)
                compare(screen.flow.busy, true)
                ctx.routes.closeRoute(settings.id)  // the settings screen answers nothing
            }
            tryCompare(screen.flow, "busy", false)
            compare(ctx.routes.depth, 1)
            compare(item(screen, "resolvedInvite").visible, true)
            compare(ctx.engine.callCount("join"), 0)
            compare(ctx.snacks.showing, false)
            compare(joinedSpy.count, 0)
        }

        function test_appWithoutConnectionOpensSettingsInSetUpMode_data() {
            return [
                {tag: "no server", state: {ready: true, server: "", displayName: "临时·abcdef"}},
                {tag: "no temporary ID", state: {ready: true, server: "https://relay.test",
                                                 displayName: ""}},
            ]
        }
        function test_appWithoutConnectionOpensSettingsInSetUpMode(data) {
            const screen = make(data.state)
            const ctx = screen.ctx
            startJoin(screen, "lumavine://join#abc")
            ctx.engine.resolve(0, invite)
            tryCompare(ctx.routes, "depth", 2)
            const settings = topRoute(ctx)
            compare(settings.page, "SettingsScreen")
            compare(settings.properties.setupMode, true)
            ctx.routes.closeRoute(settings.id)
            tryCompare(screen.flow, "busy", false)
            compare(ctx.engine.callCount("join"), 0)
            compare(item(screen, "dataInviteName").text, "周末小队")
        }

        function test_aJoinFailureIsShownAndTheFieldKeepsItsText() {
            const screen = make(configured)
            startJoin(screen, "lumavine://join#abc")
            screen.ctx.engine.resolve(0, invite)
            tryCompare(screen.ctx.engine.calls, "length", 2)
            screen.ctx.engine.reject(1, "请粘贴邀请码")
            tryCompare(screen.flow, "busy", false)
            compare(screen.ctx.snacks.text, "Paste an invitation.")
            compare(item(screen, "dataInviteField").text, "lumavine://join#abc")
            compare(joinedSpy.count, 0)
        }

        function test_pasteReplacesTheFieldOnlyWithText() {
            const screen = make(configured)
            const field = item(screen, "dataInviteField")
            field.text = "typed"
            clipboard.copyText("")
            mouseClick(item(screen, "pasteButton"))
            compare(field.text, "typed")
            clipboard.copyText("lumavine://join#pasted")
            mouseClick(item(screen, "pasteButton"))
            compare(field.text, "lumavine://join#pasted")
        }

        function test_closingTheScreenDuringAnAttemptTouchesNothing() {
            const screen = make(configured)
            const ctx = screen.ctx
            startJoin(screen, "lumavine://join#abc")
            screen.destroy()
            wait(0)
            ctx.engine.resolve(0, invite)
            wait(0)
            compare(ctx.engine.calls.length, 1)  // no join after the screen went
            compare(ctx.routes.depth, 1)
        }
    }
}
