// The home screen on the fake adapter: its faces, the cards with their swipe-to-delete control,
// the create, join, open and delete flows through the navigator, and the notification's group.
import QtQuick
import QtTest
import Lumavine.App

Item {
    id: top

    width: 420
    height: 860

    Component {
        id: homeComponent
        HomeScreen {}
    }
    Component {
        id: createDialogComponent
        HomeCreateGroupDialog {}
    }

    TestCase {
        name: "Home"
        when: windowShown

        property var contexts: []

        // Ends what the test left waiting (engine calls, routes), so that no flow outlives it.
        function cleanup() {
            for (const ctx of contexts) {
                for (let round = 0; round < 10; ++round) {
                    let ended = false
                    const all = ctx.engine.calls
                    for (let i = 0; i < all.length; ++i) {
                        if (!all[i].done)
                            ended = ctx.engine.resolve(i) || ended
                    }
                    while (ctx.routes.popRoute())
                        ended = true
                    if (!ended)
                        break
                }
            }
            contexts = []
        }

        function context(language) {
            const ctx = harness.makeContext(language || "en", "warm")
            contexts.push(ctx)
            return ctx
        }
        function group(id, name, owner) {
            return {groupId: id, server: "https://relay.test", storageId: "s|" + id, name: name,
                    ownerId: owner || "other", left: false, createdAt: 1}
        }
        function spacesState() {
            const left = group("g9", "Old friends")
            left.left = true
            return {ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                    deviceId: "me", online: true,
                    groups: [group("g1", "Weekend", "me"), group("g2", "Book club")],
                    unreadGroupIds: ["g2"], leftGroups: [left]}
        }
        function make(state, language) {
            const ctx = context(language)
            ctx.engine.update(state)
            const screen = createTemporaryObject(homeComponent, top,
                                                 {ctx: ctx, width: top.width, height: top.height})
            verify(screen !== null)
            waitForRendering(screen)
            return screen
        }
        function item(screen, name) {
            const found = findChild(screen, name)
            verify(found !== null, name)
            return found
        }
        function texts(node, out) {
            if (node.text !== undefined && typeof node.text === "string" && node.visible)
                out.push(node.text)
            for (let i = 0; i < node.children.length; ++i)
                texts(node.children[i], out)
            return out
        }
        function shows(screen, text) {
            return texts(screen, []).indexOf(text) >= 0
        }
        function calls(ctx, name) {
            return ctx.engine.calls.filter(c => c.name === name)
        }
        function lastIndex(ctx, name) {
            const all = ctx.engine.calls
            for (let i = all.length - 1; i >= 0; --i) {
                if (all[i].name === name)
                    return i
            }
            return -1
        }
        function topRoute(ctx) {
            const routes = ctx.routes.routes
            return routes[routes.length - 1]
        }

        function test_faces_data() {
            return [
                {tag: "start-up with migration", face: "homeStartupFace",
                 state: {migrationProgress: {migrated: 3, total: 7, complete: false}},
                 shown: ["Migrating existing keys", "3 / 7"], hidden: ["Try again"]},
                {tag: "start-up, migration complete", face: "homeStartupFace",
                 state: {migrationProgress: {migrated: 7, total: 7, complete: true}},
                 shown: [], hidden: ["Migrating existing keys", "Try again"]},
                {tag: "start-up failed", face: "homeStartupFace",
                 state: {error: "邀请码已过期"}, shown: ["Invitation expired", "Try again"],
                 hidden: ["Migrating existing keys"]},
                {tag: "welcome with groups", face: "homeWelcomeFace",
                 state: {ready: true, server: "https://relay.test", groups: [group("g1", "W")]},
                 shown: ["Set up Lumavine", "I have an invite code"],
                 hidden: ["Connection notice"]},
                {tag: "welcome with a notice", face: "homeWelcomeFace",
                 state: {ready: true, error: "邀请码已过期"},
                 shown: ["Connection notice", "Invitation expired"], hidden: []},
                {tag: "spaces", face: "homeSpacesFace", state: spacesState(),
                 shown: ["abcdef", "Connected", "Weekend", "You own this group", "Book club",
                         "Joined by invitation", "2"],
                 hidden: ["Connection notice", "Local history · Read only",
                          "Start with an invitation"]},
                {tag: "spaces offline and empty", face: "homeSpacesFace",
                 state: {ready: true, server: "s", displayName: "x", online: false},
                 shown: ["Waiting for network", "Start with an invitation", "0"],
                 hidden: ["Left groups · Local history"]},
            ]
        }
        function test_faces(data) {
            const screen = make(data.state)
            item(screen, data.face)
            for (const text of data.shown)
                verify(shows(screen, text), text)
            for (const text of data.hidden)
                verify(!shows(screen, text), text)
        }

        function test_startUpRetryAndReconnect() {
            const screen = make({error: "x"})
            mouseClick(item(screen, "homeRetryButton"))
            compare(screen.ctx.engine.calls[0].name, "retryInitialization")

            const state = spacesState()
            state.error = "x"
            screen.ctx.engine.update(state)
            tryVerify(() => findChild(screen, "homeSpacesFace") !== null)
            waitForRendering(screen)
            mouseClick(item(screen, "homeReconnectButton"))
            compare(calls(screen.ctx, "retryConnection").length, 1)
        }

        function test_pendingDepartures_data() {
            return [
                {tag: "one", n: 1, begins: "1 group has stopped"},
                {tag: "two", n: 2, begins: "2 groups have stopped"},
            ]
        }
        function test_pendingDepartures(data) {
            const state = spacesState()
            state.pendingGroupLeaveCount = data.n
            const screen = make(state)
            verify(item(screen, "homePendingLeaveCard").visible)
            verify(texts(screen, []).some(t => t.startsWith(data.begins)), data.begins)
        }

        function test_unreadDotOnlyOnGroupsWithNewMessages() {
            const screen = make(spacesState())
            compare(findChild(item(screen, "space-s|g1"), "homeUnreadDot").visible, false)
            compare(findChild(item(screen, "space-s|g2"), "homeUnreadDot").visible, true)
        }

        function test_readOnlyKeepsCardsOpenable() {
            const state = spacesState()
            state.participationAllowed = false
            const screen = make(state)
            verify(shows(screen, "Local history · Read only"))
            mouseClick(item(screen, "homeJoinButton"))
            mouseClick(item(screen, "homeCreateButton"))
            compare(screen.ctx.routes.depth, 1)
            mouseClick(item(screen, "homeGateButton"))
            compare(screen.ctx.engine.calls[0].name, "showParticipationGate")
            mouseClick(item(screen, "space-s|g2"))
            compare(calls(screen.ctx, "openGroup")[0].args[0], "s|g2")
        }

        function test_settingsAndJoinRoutes() {
            const welcome = make({ready: true})
            mouseClick(item(welcome, "homeSetupButton"))
            compare(topRoute(welcome.ctx).page, "SettingsScreen")
            compare(topRoute(welcome.ctx).properties.setupMode, true)
            welcome.ctx.routes.popRoute()
            mouseClick(item(welcome, "homeInviteButton"))
            compare(topRoute(welcome.ctx).page, "JoinScreen")
            // The join screen returns the joined group: it opens.
            welcome.ctx.routes.popRoute(group("g5", "Joined"))
            compare(calls(welcome.ctx, "openGroup")[0].args[0], "s|g5")

            const spaces = make(spacesState())
            mouseClick(item(spaces, "homeSettingsButton"))
            compare(topRoute(spaces.ctx).page, "SettingsScreen")
            compare(topRoute(spaces.ctx).properties.setupMode, false)
        }

        function test_createOpensTheGroupAndClosesItAfterTheChat() {
            const screen = make(spacesState())
            const ctx = screen.ctx
            mouseClick(item(screen, "homeCreateButton"))
            compare(topRoute(ctx).page, "HomeCreateGroupDialog")
            compare(topRoute(ctx).kind, "dialog")
            ctx.routes.popRoute(" Trip ")
            const create = lastIndex(ctx, "createGroup")
            compare(ctx.engine.calls[create].args[0], " Trip ")
            const made = group("new", " Trip ", "me")
            ctx.engine.resolve(create, made)
            const open = lastIndex(ctx, "openGroup")
            compare(ctx.engine.calls[open].args[0], "s|new")
            ctx.engine.resolve(open)
            compare(topRoute(ctx).page, "ChatScreen")
            ctx.engine.update({activeGroup: made})
            ctx.routes.popRoute()
            verify(lastIndex(ctx, "closeGroup") > open)
        }

        function test_createWithAnEmptyNameShowsTheEngineMessage() {
            const screen = make(spacesState())
            const ctx = screen.ctx
            ctx.engine.scriptFailure("createGroup", "群名称需要 1～60 个字符")
            mouseClick(item(screen, "homeCreateButton"))
            ctx.routes.popRoute("")
            compare(ctx.snacks.text, "Group names must contain 1–60 characters")
            harness.advance(ctx, 4000)
            verify(!ctx.snacks.showing)
        }

        function test_swipeRules() {
            const screen = make(spacesState())
            const swipe = item(screen, "space-s|g1")
            swipe.dragBy(-30)
            fuzzyCompare(swipe.v, 30 / 88, 1e-9)
            swipe.release(0)  // slow: below 0.4 closes
            compare(swipe.v, 0)
            swipe.dragBy(-40)
            swipe.release(0)
            compare(swipe.v, 1)
            swipe.dragBy(10)
            swipe.release(-400)  // a fast fling to the left opens whatever the distance
            compare(swipe.v, 1)
            swipe.dragBy(-5)
            swipe.release(400)
            compare(swipe.v, 0)
            verify(!swipe.scrollStep(1, 0))  // below 2 pixels: not claimed
            verify(swipe.scrollStep(3, 1))
            compare(swipe.v, 1)
            verify(swipe.scrollStep(-3, 1))
            compare(swipe.v, 0)
            verify(!swipe.scrollStep(3, 4))  // mostly vertical: the list's
        }

        function test_tapOnAnOpenCardClosesItWithoutOpening() {
            const screen = make(spacesState())
            const swipe = item(screen, "space-s|g1")
            mouseClick(swipe, 40, swipe.height / 2, Qt.RightButton)
            compare(swipe.v, 1)
            const action = findChild(swipe, "homeDeleteAction")
            verify(action.visible)
            verify(!action.Accessible.ignored)
            mouseClick(swipe, 40, swipe.height / 2)
            compare(swipe.v, 0)
            verify(action.Accessible.ignored)
            compare(calls(screen.ctx, "openGroup").length, 0)
            mouseClick(swipe, 40, swipe.height / 2)  // closed: the tap opens the group
            compare(calls(screen.ctx, "openGroup").length, 1)
        }

        function test_dragAndWheelMoveTheCard() {
            const screen = make(spacesState())
            const swipe = item(screen, "space-s|g2")
            mouseDrag(swipe, swipe.width - 40, swipe.height / 2, -80, 0)
            tryCompare(swipe, "v", 1)
            mouseWheel(swipe, 40, swipe.height / 2, 120, 0)  // a step to the right closes
            tryCompare(swipe, "v", 0)
            compare(calls(screen.ctx, "openGroup").length, 0)
        }

        function test_deleteThroughTheActionShowsBusyThenTheSnackBar() {
            const screen = make(spacesState())
            const ctx = screen.ctx
            const swipe = item(screen, "space-s|g1")
            swipe.secondaryClick()
            const action = findChild(swipe, "homeDeleteAction")
            mouseClick(action)
            compare(topRoute(ctx).page, "HomeDeleteDialog")
            compare(topRoute(ctx).properties.confirmEn, "Leave and delete")
            verify(topRoute(ctx).properties.bodyEn.endsWith(
                       "You own this group. Ownership will transfer automatically after you leave."))
            // A second card's action while the confirmation shows: ignored, that card closes.
            const other = item(screen, "space-s|g2")
            other.secondaryClick()
            mouseClick(findChild(other, "homeDeleteAction"))
            compare(ctx.routes.depth, 2)
            compare(other.v, 0)

            ctx.routes.popRoute(true)
            const del = lastIndex(ctx, "deleteGroupLocallyAndLeave")
            compare(ctx.engine.calls[del].args[0], "s|g1")
            verify(swipe.busy)
            verify(shows(swipe, "Deleting"))
            verify(action.Accessible.ignored)
            ctx.engine.resolve(del)
            verify(!swipe.busy)
            compare(swipe.v, 0)
            compare(ctx.snacks.text, "Chat space and local history deleted")
        }

        // Without a pointer: Delete (or the Menu key) on the focused card opens the action with
        // the focus on it, Escape closes it and gives the card its focus back, Enter deletes.
        function test_theKeyboardOpensAndRunsTheDeleteAction_data() {
            return [{tag: "delete", key: Qt.Key_Delete}, {tag: "menu key", key: Qt.Key_Menu}]
        }
        function test_theKeyboardOpensAndRunsTheDeleteAction(data) {
            const screen = make(spacesState())
            const ctx = screen.ctx
            const swipe = item(screen, "space-s|g1")
            const card = findChild(swipe, "keyboardAccess")
            const action = findChild(swipe, "homeDeleteAction")
            card.forceActiveFocus(Qt.TabFocusReason)
            keyClick(data.key)
            tryCompare(swipe, "v", 1)
            verify(action.activeFocus)
            keyClick(Qt.Key_Escape)
            tryCompare(swipe, "v", 0)
            verify(card.activeFocus)
            compare(calls(ctx, "openGroup").length, 0)
            keyClick(data.key)
            tryCompare(swipe, "v", 1)
            keyClick(Qt.Key_Return)
            compare(topRoute(ctx).page, "HomeDeleteDialog")
        }

        function test_leftGroupsSectionOpensAndItsRowsOpenHistory() {
            const screen = make(spacesState())
            const section = item(screen, "homeLeftSection")
            verify(!shows(section, "Old friends"))  // collapsed when first shown
            mouseClick(item(screen, "homeLeftSectionHeader"))
            tryVerify(() => shows(section, "Old friends"))
            verify(shows(section, "Local history only"))
            const row = item(screen, "archived-space-https://relay.test|g9")
            waitForRendering(screen)  // the rows laid out under the header
            mouseClick(row)
            compare(calls(screen.ctx, "openGroup")[0].args[0], "s|g9")
            // The section stays open through a change of the engine.
            screen.ctx.engine.update({online: false})
            verify(shows(section, "Old friends"))
        }

        function test_pullingTheListReconnects() {
            const screen = make(spacesState())
            const list = item(screen, "homeSpacesList")
            mouseDrag(list, list.width / 2, 40, 0, 300, Qt.LeftButton, Qt.NoModifier, 30)
            tryVerify(() => calls(screen.ctx, "retryConnection").length === 1)
        }

        function test_aNotificationReturnsHomeAndOpensItsGroupOnce() {
            const state = spacesState()
            const screen = make(state)
            const ctx = screen.ctx
            mouseClick(item(screen, "homeSettingsButton"))
            compare(ctx.routes.depth, 2)
            ctx.engine.update({pendingOpenGroupId: "g7"})  // not listed yet
            wait(0)
            compare(ctx.engine.calls.length, 0)
            state.groups.push(group("g7", "Later"))
            ctx.engine.update({groups: state.groups})
            tryVerify(() => calls(ctx, "openGroup").length === 1)
            compare(calls(ctx, "consumeNotification")[0].args[0], "g7")
            compare(calls(ctx, "openGroup")[0].args[0], "s|g7")
            compare(ctx.routes.depth, 1)
            ctx.engine.update({pendingOpenGroupId: ""})
            ctx.engine.resolve(lastIndex(ctx, "openGroup"))
            compare(topRoute(ctx).page, "ChatScreen")
            wait(0)
            compare(calls(ctx, "openGroup").length, 1)
        }

        function test_createDialogLimitsTheNameAndAnswersAsTyped() {
            const ctx = context("en")
            const screen = createTemporaryObject(homeComponent, top, {ctx: ctx})
            screen.flows.create()
            const routeId = ctx.routes.currentId
            const dialog = createTemporaryObject(createDialogComponent, top,
                                                 {ctx: ctx, routeId: routeId})
            waitForRendering(dialog)
            const field = item(dialog, "dataGroupNameField")
            tryVerify(() => field.activeFocus)
            keyClick("a")
            keyClick(Qt.Key_Space)
            compare(item(dialog, "homeNameCounter").text, "2/60")
            for (let i = 0; i < 70; ++i)
                keyClick("b")
            compare(item(dialog, "homeNameCounter").text, "60/60")
            compare(field.text.length, 60)
            mouseClick(item(dialog, "homeConfirmButton"))
            compare(ctx.routes.depth, 1)
            compare(ctx.engine.calls[0].args[0], "a " + "b".repeat(58))
        }
    }
}
