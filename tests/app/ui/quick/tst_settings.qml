// The settings screen on the fake adapter: the notification switch (state from the engine, a
// second press ignored while a change runs), set-up mode, the temporary-ID limit and its failure,
// the palette and the language, the device identity and the licence page.
import QtQuick
import QtTest
import Lumavine.App

Item {
    id: top

    width: 420
    height: 860

    Component {
        id: settingsComponent
        SettingsScreen {}
    }

    TestCase {
        name: "Settings"
        when: windowShown

        function make(language, properties) {
            const ctx = harness.makeContext(language, "warm")
            const props = Object.assign({ctx: ctx, width: top.width, height: top.height},
                                        properties || {})
            const screen = createTemporaryObject(settingsComponent, top, props)
            verify(screen !== null)
            waitForRendering(screen)  // laid out before the first press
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

        function test_notificationSwitchFollowsTheServiceAndIgnoresASecondPress() {
            const screen = make("en")
            const engine = screen.ctx.engine
            engine.update({notificationsEnabled: true, notificationsGranted: false,
                           notificationStatusLabel: "系统未允许"})
            const toggle = item(screen, "notificationSwitch")
            compare(toggle.checked, false)  // enabled but not granted: off
            compare(item(screen, "notificationStatus").text, "Not allowed by the system")

            mouseClick(toggle)
            tryCompare(engine.calls, "length", 1)
            compare(engine.calls[0].name, "setNotificationsEnabled")
            compare(engine.calls[0].args[0], true)
            tryCompare(toggle, "enabled", false)
            mouseClick(toggle)  // ignored while the first change runs
            wait(0)
            compare(engine.calls.length, 1)

            engine.update({notificationsGranted: true, notificationStatusLabel: "已开启"})
            engine.resolve(0)
            tryCompare(toggle, "enabled", true)
            compare(toggle.checked, true)
            compare(item(screen, "notificationStatus").text, "On")
        }

        function test_setUpModeShowsTheLogoAndLeavesOutNotificationsAndIdentity_data() {
            return [
                {tag: "set-up", setupMode: true, title: "Connect to your space"},
                {tag: "normal", setupMode: false, title: "Settings"},
            ]
        }
        function test_setUpModeShowsTheLogoAndLeavesOutNotificationsAndIdentity(data) {
            const screen = make("en", {setupMode: data.setupMode})
            verify(shows(screen, data.title))
            compare(item(screen, "setupLogo").visible, data.setupMode)
            compare(shows(screen, "Start with an invitation"), data.setupMode)
            compare(item(screen, "notificationSwitch").visible, !data.setupMode)
            compare(item(screen, "identityHeader").visible, !data.setupMode)
            compare(shows(screen, "Device identity"), !data.setupMode)
            verify(shows(screen, "Messages per ID"))
            verify(shows(screen, "Emoji and open-source licenses"))
        }

        function test_theLimitFollowsTheEngineAndItsFailureShows() {
            const screen = make("en")
            const engine = screen.ctx.engine
            compare(item(screen, "aliasLimit").selected, 1)
            engine.update({aliasRotationLimit: 10})
            compare(item(screen, "aliasLimit").selected, 10)

            mouseClick(item(screen, "aliasLimit_50"))
            tryCompare(engine.calls, "length", 1)
            compare(engine.calls[0].name, "setAliasRotationLimit")
            compare(engine.calls[0].args[0], 50)
            engine.reject(0, "邀请码已过期")
            tryCompare(screen.ctx.snacks, "text", "Invitation expired")
            compare(item(screen, "aliasLimit").selected, 10)  // the engine's value stays
        }

        function test_paletteAndLanguageSwitchAtOnce() {
            const screen = make("zh")
            verify(shows(screen, "设置"))
            mouseClick(item(screen, "paletteSwitch_black"))
            tryCompare(screen.ctx.appearance, "palette", "black")
            compare(item(screen, "paletteSwitch").selected, "black")
            compare(screen.color, screen.ctx.appearance.theme.background)

            mouseClick(item(screen, "languageToggle_en"))
            tryCompare(screen.ctx.language, "code", "en")
            compare(item(screen, "languageToggle").selected, "en")
            verify(shows(screen, "Settings"))
            verify(shows(screen, "Pure black"))
        }

        function test_identityIsCollapsedAtFirstAndShowsTheDeviceId() {
            const screen = make("en")
            screen.ctx.engine.update({deviceId: "device-0123456789abcdef"})
            const id = item(screen, "dataDeviceId")
            compare(id.visible, false)
            mouseClick(item(screen, "identityHeader"))
            tryCompare(id, "visible", true)
            compare(id.text, "device-0123456789abcdef")
            compare(id.textFormat, TextEdit.PlainText)
            verify(item(screen, "copyIdentity").visible)
        }

        function test_theLicenceRowOpensTheLicencePage() {
            const screen = make("en")
            const routes = screen.ctx.routes
            const depth = routes.depth
            mouseClick(item(screen, "licencesRow"))
            tryCompare(routes, "depth", depth + 1)
            compare(routes.routes[routes.depth - 1].page, "LicensePage")
        }
    }
}
