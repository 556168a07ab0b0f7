// The chat screen's menus and dialogs on the fake adapter, inside the app's navigator: the menu's
// entries, the group-key dialog, the key grant, the invite sheet (copy, revoke), the invite list,
// the leave flow and the connection sheet, with their refusals shown as snack bars.
import QtQuick
import QtTest
import Lumavine.App

Item {
    id: top

    width: 420
    height: 860

    Component {
        id: navigatorComponent
        RouteNavigator {}
    }

    TestCase {
        name: "ChatMenus"
        when: windowShown

        readonly property var weekend: ({groupId: "g1", storageId: "s1", name: "Weekend",
                                         canSend: true, left: false})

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
            wait(0)
        }

        // A navigator whose only page is the chat screen of "Weekend".
        function make(extra, language) {
            const ctx = harness.makeContext(language || "en", "warm", "Blank")
            made.push(ctx)
            ctx.engine.update(Object.assign({
                ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                activeGroup: weekend, members: [{}, {}], isOwner: true,
                participationAllowed: true
            }, extra || {}))
            const navigator = createTemporaryObject(navigatorComponent, top,
                                                    {ctx: ctx, width: top.width,
                                                     height: top.height})
            verify(navigator !== null)
            const routeId = harness.push(ctx, "ChatScreen")
            let screen = null
            tryVerify(() => (screen = findChild(navigator, "chatScreen")) !== null)
            waitForRendering(screen)
            return {ctx: ctx, navigator: navigator, screen: screen, routeId: routeId}
        }
        function item(parent, name) {
            let found = null
            tryVerify(() => (found = findChild(parent, name)) !== null, 5000, name)
            return found
        }
        function click(parent, name) {
            const target = item(parent, name)
            tryVerify(() => target.visible && target.width > 0, 5000, name + " visible")
            mouseClick(target)
        }
        function topRoute(ctx) {
            const routes = ctx.routes.routes
            return routes[routes.length - 1]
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
        function openMenu(t) {
            click(t.screen, "groupMenuButton")
            tryVerify(() => t.screen.groupMenu.visible)
            waitForRendering(t.screen)
        }
        function choose(t, value) {
            openMenu(t)
            click(t.screen.groupMenu, "menu-" + value)
            verify(!t.screen.groupMenu.visible)
        }
        // The component shown for the top route.
        function shownRoute(t, page) {
            tryVerify(() => topRoute(t.ctx).page === page, 5000, page)
            const slots = []
            for (const route of t.ctx.routes.routes) {
                if (route.page === page)
                    slots.push(route)
            }
            const slot = findChild(t.navigator, "route-" + page)
            verify(slot !== null)
            waitForRendering(t.navigator)
            return slot
        }
        function texts(node, out) {
            if (node.text !== undefined && node.visible)
                out.push(String(node.text))
            for (let i = 0; i < node.children.length; ++i)
                texts(node.children[i], out)
            return out
        }
        function snack(ctx) { return ctx.snacks.showing ? ctx.snacks.text : "" }

        function test_menuEntries_data() {
            return [
                {tag: "owner", state: {}, entries: ["invites", "rekey", "grant", "leave"],
                 leaveEnabled: true},
                {tag: "owner without participation", state: {participationAllowed: false},
                 entries: ["invites", "leave"], leaveEnabled: true},
                {tag: "member", state: {isOwner: false}, entries: ["leave"], leaveEnabled: true},
                {tag: "a leave runs in the app", state: {isOwner: false, leavingGroup: true},
                 entries: ["leave"], leaveEnabled: false},
            ]
        }
        function test_menuEntries(data) {
            const t = make(data.state)
            openMenu(t)
            const values = t.screen.groupMenu.entries.map(e => e.value)
            compare(values, data.entries)
            const leave = item(t.screen.groupMenu, "menu-leave")
            compare(leave.enabled, data.leaveEnabled)
            const shown = texts(t.screen.groupMenu, [])
            for (const label of ["Manage invites", "Update group key",
                                 "Grant keys to updated members"]) {
                compare(shown.indexOf(label) >= 0,
                        data.entries.indexOf(label === "Manage invites" ? "invites"
                                             : label === "Update group key" ? "rekey"
                                             : "grant") >= 0, label)
            }
            verify(shown.indexOf("Leave group") >= 0)
            // A disabled leave entry does nothing.
            mouseClick(leave)
            wait(0)
            compare(t.ctx.routes.depth, data.leaveEnabled ? 3 : 2)
        }

        function test_leftGroupHasNoMenuNorInvite() {
            const t = make({activeGroup: Object.assign({}, weekend, {left: true, canSend: false})})
            verify(!item(t.screen, "groupMenuButton").visible)
            verify(!item(t.screen, "inviteButton").visible)
            compare(t.screen.menus.menuEntries().length, 0)
        }

        function test_inviteButtonOnlyForTheOwnerWhileTheGroupCanSend() {
            let t = make({isOwner: false})
            verify(!item(t.screen, "inviteButton").visible)
            t = make({activeGroup: Object.assign({}, weekend, {canSend: false})})
            const button = item(t.screen, "inviteButton")
            verify(button.visible)
            verify(!button.enabled)
        }

        function test_rekeyAsksFirstAndCancellingCallsNothing_data() {
            return [
                {tag: "cancel", answer: "cancel"},
                {tag: "dismiss", answer: "dismiss"},
            ]
        }
        function test_rekeyAsksFirstAndCancellingCallsNothing(data) {
            const t = make()
            choose(t, "rekey")
            const slot = shownRoute(t, "ChatConfirmDialog")
            const shown = texts(slot, [])
            verify(shown.indexOf("Update group key") >= 0)
            verify(shown.some(s => s.startsWith("Create a new group key while keeping")))
            if (data.answer === "cancel")
                click(slot, "confirmCancel")
            else
                t.ctx.routes.popRoute()
            tryCompare(t.ctx.routes, "depth", 2)
            wait(0)
            compare(calls(t.ctx, "rekeyActiveGroup").length, 0)
        }

        function test_rekeyRunsAndShowsItsFailure() {
            const t = make()
            choose(t, "rekey")
            click(shownRoute(t, "ChatConfirmDialog"), "confirm-rekey")
            tryVerify(() => calls(t.ctx, "rekeyActiveGroup").length === 1, 5000, "rekeyActiveGroup 1")
            t.ctx.engine.reject(calls(t.ctx, "rekeyActiveGroup")[0].index,
                                "缺少群密钥，请重新导入邀请码")
            tryCompare(t.ctx.snacks, "text", "Group key missing. Import the invitation again.")
            // A success shows nothing.
            t.ctx.snacks.dismissCurrent()
            choose(t, "rekey")
            click(shownRoute(t, "ChatConfirmDialog"), "confirm-rekey")
            tryVerify(() => calls(t.ctx, "rekeyActiveGroup").length === 2, 5000, "rekeyActiveGroup 2")
            t.ctx.engine.resolve(calls(t.ctx, "rekeyActiveGroup")[1].index)
            wait(0)
            verify(!t.ctx.snacks.showing)
        }

        function test_noticeButtonUpdatesTheKey_data() {
            return [
                {tag: "owner, rekey required", state: {}, shown: true},
                {tag: "member", state: {isOwner: false}, shown: false},
                {tag: "owner without participation", state: {participationAllowed: false},
                 shown: false},
            ]
        }
        function test_noticeButtonUpdatesTheKey(data) {
            const t = make(Object.assign({activeGroup: Object.assign({}, weekend, {
                canSend: false, keyEpoch: 3, rekeyRequired: true})}, data.state))
            const button = item(t.screen, "noticeUpdateGroupKey")
            compare(button.visible, data.shown)
            if (!data.shown)
                return
            verify(texts(item(t.screen, "chatNotice"), []).indexOf("Update group key") >= 0)
            click(t.screen, "noticeUpdateGroupKey")
            click(shownRoute(t, "ChatConfirmDialog"), "confirm-rekey")
            tryVerify(() => calls(t.ctx, "rekeyActiveGroup").length === 1)
        }

        function test_grantRunsWithoutADialog() {
            const t = make()
            t.ctx.engine.scriptFailure("grantPendingKeys", "请先连接服务")
            choose(t, "grant")
            compare(t.ctx.routes.depth, 2)
            tryCompare(t.ctx.snacks, "text", "Connect to the service first.")
            t.ctx.snacks.dismissCurrent()
            t.ctx.engine.scriptResult("grantPendingKeys")
            choose(t, "grant")
            tryVerify(() => calls(t.ctx, "grantPendingKeys").length === 2, 5000, "grantPendingKeys 2")
            wait(0)
            verify(!t.ctx.snacks.showing)
        }

        function inviteSheet(t) {
            click(t.screen, "inviteButton")
            tryVerify(() => calls(t.ctx, "createInvite").length === 1, 5000, "createInvite 1")
            compare(calls(t.ctx, "createInvite")[0].args, ["s1"])
            t.ctx.engine.resolve(calls(t.ctx, "createInvite")[0].index,
                                 {inviteId: "0f3a9c2e-1b2d-4c5e-8f90-123456789abc",
                                  name: "Weekend", expiresAt: 1760090000000,
                                  link: "quillbay://join#abc"})
            tryVerify(() => calls(t.ctx, "shareInvite").length === 1, 5000, "shareInvite 1")
            compare(calls(t.ctx, "shareInvite")[0].args, ["quillbay://join#abc"])
            t.ctx.engine.resolve(calls(t.ctx, "shareInvite")[0].index, "QB7K-M2XP-9HTA")
            return shownRoute(t, "ChatInviteSheet")
        }

        function test_inviteSheetShowsTheShortCodeAndCopiesIt() {
            const t = make()
            const sheet = inviteSheet(t)
            compare(topRoute(t.ctx).kind, "sheet")
            compare(item(sheet, "compact-invite-code").text, "QB7K-M2XP-9HTA")
            const shown = texts(sheet, [])
            for (const text of ["Invite friends", "Weekend · valid for 24 hours",
                                "Copy this code for a friend to paste and join.",
                                "Share privately", "Copy invite code", "Revoke this invite"])
                verify(shown.indexOf(text) >= 0, text)
            click(sheet, "copyInviteCode")
            tryCompare(t.ctx.snacks, "text", "Invite code copied. Share it privately.")
        }

        function test_inviteSheetRevokeKeepsTheSheetOnFailureAndClosesOnSuccess() {
            const t = make()
            const sheet = inviteSheet(t)
            click(sheet, "revokeThisInvite")
            tryVerify(() => calls(t.ctx, "revokeInvite").length === 1, 5000, "revokeInvite 1")
            compare(calls(t.ctx, "revokeInvite")[0].args,
                    ["s1", "0f3a9c2e-1b2d-4c5e-8f90-123456789abc"])
            t.ctx.engine.reject(calls(t.ctx, "revokeInvite")[0].index, "请先连接服务")
            tryCompare(t.ctx.snacks, "text", "Connect to the service first.")
            compare(topRoute(t.ctx).page, "ChatInviteSheet")
            click(sheet, "revokeThisInvite")
            tryVerify(() => calls(t.ctx, "revokeInvite").length === 2, 5000, "revokeInvite 2")
            t.ctx.engine.resolve(calls(t.ctx, "revokeInvite")[1].index)
            tryCompare(t.ctx.routes, "depth", 2)
        }

        function test_inviteFailureShowsAndOpensNoSheet_data() {
            return [
                {tag: "create", failing: "createInvite", text: "缺少群密钥，请重新导入邀请码",
                 shown: "Group key missing. Import the invitation again.", shares: 0},
                {tag: "share", failing: "shareInvite", text: "请先连接邀请码对应的服务",
                 shown: "Connect to the invitation's service first.", shares: 1},
            ]
        }
        function test_inviteFailureShowsAndOpensNoSheet(data) {
            const t = make()
            if (data.failing === "shareInvite")
                t.ctx.engine.scriptResult("createInvite", {inviteId: "i", link: "L"})
            t.ctx.engine.scriptFailure(data.failing, data.text)
            click(t.screen, "inviteButton")
            tryCompare(t.ctx.snacks, "text", data.shown)
            compare(calls(t.ctx, "shareInvite").length, data.shares)
            compare(t.ctx.routes.depth, 2)
        }

        function test_manageInvitesListsTheRowsReadAtOpening() {
            const t = make()
            const first = 1760090000000
            const second = 1760003600000
            t.ctx.engine.scriptResult("invitations", [
                {inviteId: "0f3a9c2e-1b2d-4c5e-8f90-123456789abc", expiresAt: first},
                {inviteId: "77aa00bb-0000-4000-8000-000000000001", expiresAt: second}])
            choose(t, "invites")
            const sheet = shownRoute(t, "ChatInvitesSheet")
            compare(calls(t.ctx, "invitations")[0].args, ["s1"])
            const shown = texts(sheet, [])
            for (const text of ["Invites created here", "Invite 0f3a9c2e", "Invite 77aa00bb",
                                "Expires " + Qt.formatDateTime(new Date(first), "yyyy-MM-dd HH:mm"),
                                "Expires " + Qt.formatDateTime(new Date(second),
                                                               "yyyy-MM-dd HH:mm")])
                verify(shown.indexOf(text) >= 0, text)
            verify(shown.indexOf("No invites yet") < 0)
            verify(shown.indexOf(Qt.formatDateTime(new Date(first), "yyyy-MM-dd HH:mm")) < 0)
            // A failed revoke leaves the sheet open; a revoke that succeeds closes it.
            click(item(sheet, "inviteRow1"), "revokeInvite")
            tryVerify(() => calls(t.ctx, "revokeInvite").length === 1, 5000, "revokeInvite 1")
            compare(calls(t.ctx, "revokeInvite")[0].args,
                    ["s1", "77aa00bb-0000-4000-8000-000000000001"])
            t.ctx.engine.reject(calls(t.ctx, "revokeInvite")[0].index, "请先连接服务")
            tryCompare(t.ctx.snacks, "text", "Connect to the service first.")
            compare(topRoute(t.ctx).page, "ChatInvitesSheet")
            click(item(sheet, "inviteRow0"), "revokeInvite")
            tryVerify(() => calls(t.ctx, "revokeInvite").length === 2, 5000, "revokeInvite 2")
            t.ctx.engine.resolve(calls(t.ctx, "revokeInvite")[1].index)
            tryCompare(t.ctx.routes, "depth", 2)
        }

        function test_manageInvitesEmptyAndRefused() {
            const t = make()
            t.ctx.engine.scriptResult("invitations", [])
            choose(t, "invites")
            const sheet = shownRoute(t, "ChatInvitesSheet")
            verify(texts(sheet, []).indexOf("No invites yet") >= 0)
            t.ctx.routes.popRoute()
            t.ctx.engine.scriptFailure("invitations", "请先连接服务")
            choose(t, "invites")
            tryCompare(t.ctx.snacks, "text", "Connect to the service first.")
            compare(t.ctx.routes.depth, 2)
        }

        function test_leaveConfirmedClosesTheChat_data() {
            return [
                {tag: "confirmed", result: true,
                 shown: "You left the group. History remains on this device."},
                {tag: "offline", result: false,
                 shown: "Messaging stopped on this device. Leaving will be confirmed when online."},
            ]
        }
        function test_leaveConfirmedClosesTheChat(data) {
            const t = make()
            choose(t, "leave")
            const dialog = shownRoute(t, "ChatConfirmDialog")
            verify(t.screen.menus.leaving)
            const shown = texts(dialog, [])
            verify(shown.indexOf("Leave group?") >= 0)
            verify(shown.some(s => s.startsWith("Leaving “Weekend” stops incoming")))
            // The menu's leave entry waits meanwhile.
            compare(t.screen.menus.menuEntries().filter(e => e.value === "leave")[0].enabled, false)
            click(dialog, "confirm-leave-group")
            tryVerify(() => calls(t.ctx, "leaveActiveGroup").length === 1, 5000, "leaveActiveGroup 1")
            compare(calls(t.ctx, "leaveActiveGroup")[0].args, ["s1"])
            t.ctx.engine.resolve(calls(t.ctx, "leaveActiveGroup")[0].index, data.result)
            tryCompare(t.ctx.routes, "depth", 1)
            tryCompare(t.ctx.snacks, "text", data.shown)
        }

        function test_leaveCancelledOrAnotherGroupCallsNothing_data() {
            return [
                {tag: "cancel", answer: false, switchGroup: false},
                {tag: "dismiss", answer: undefined, switchGroup: false},
                {tag: "another group meanwhile", answer: true, switchGroup: true},
            ]
        }
        function test_leaveCancelledOrAnotherGroupCallsNothing(data) {
            const t = make()
            choose(t, "leave")
            shownRoute(t, "ChatConfirmDialog")
            if (data.switchGroup) {
                t.ctx.engine.update({activeGroup: {groupId: "g2", storageId: "s2", name: "Other",
                                                   canSend: true, left: false}})
            }
            t.ctx.routes.popRoute(data.answer)
            tryVerify(() => !t.screen.menus.leaving)
            compare(calls(t.ctx, "leaveActiveGroup").length, 0)
            compare(t.ctx.routes.depth, 2)
        }

        function test_leaveFailureKeepsTheChat() {
            const t = make()
            t.ctx.engine.scriptFailure("leaveActiveGroup", "请先连接服务")
            choose(t, "leave")
            click(shownRoute(t, "ChatConfirmDialog"), "confirm-leave-group")
            tryCompare(t.ctx.snacks, "text", "Connect to the service first.")
            tryVerify(() => !t.screen.menus.leaving)
            compare(t.ctx.routes.depth, 2)
        }

        function test_connectionSheetKeepsItsReportAndReconnects() {
            const t = make({connectionReport: {signaling: true, direct: 2, relay: 1, pending: 0,
                                               lastConnectMs: 840, status: "尚未连接"},
                            quarantinedCount: 3}, "zh")
            click(t.screen, "connectionRow")
            const sheet = shownRoute(t, "ChatConnectionSheet")
            const values = ["metricSignaling", "metricDirect", "metricRelay", "metricPending",
                            "metricLastConnect", "metricQuarantined"]
                .map(name => item(item(sheet, name), "metricValue").text)
            compare(values, ["已连接", "2 条", "1 条", "0 条", "840 ms", "3 条"])
            // A change after opening does not reach the open sheet.
            t.ctx.engine.update({connectionReport: {signaling: false, direct: 0, relay: 0,
                                                    pending: 1, lastConnectMs: null,
                                                    status: ""}})
            compare(item(item(sheet, "metricDirect"), "metricValue").text, "2 条")
            t.ctx.engine.scriptFailure("retryConnection", "请先连接服务")
            click(sheet, "reconnectAndSync")
            tryCompare(t.ctx.routes, "depth", 2)
            tryCompare(t.ctx.snacks, "text", "请先连接服务")
            // Opened again: the report of now.
            click(t.screen, "connectionRow")
            const again = shownRoute(t, "ChatConnectionSheet")
            compare(item(item(again, "metricLastConnect"), "metricValue").text, "暂无数据")
            compare(item(item(again, "metricSignaling"), "metricValue").text, "等待重连")
        }
    }
}
