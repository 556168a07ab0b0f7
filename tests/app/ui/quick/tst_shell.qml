// The shell on the fake engine: the gate replaces the navigator exactly while the engine's state
// asks for it and the routes come back unchanged; back navigation does nothing on the gate; the
// privacy shield covers whenever the app is not in front and keeps what lies underneath; snack
// bars show over every screen.
import QtQuick
import QtTest
import Lumavine.App
import Lumavine.Ui

TestCase {
    id: test
    name: "Shell"
    width: 420
    height: 860
    when: windowShown
    visible: true

    readonly property var gateState: ({ready: true, server: "https://relay.test",
                                       displayName: "临时·abcdef", participationAllowed: false})

    Component {
        id: shellComponent
        QuillBayApp {
            width: test.width
            height: test.height
            downloadPage: "https://download.lumavine.example/desktop"
        }
    }
    Component {
        id: feedComponent
        AppLifecycleFeed {}
    }

    function makeShell(language) {
        const ctx = harness.makeContext(language || "en", "warm")
        const feed = createTemporaryObject(feedComponent, test)
        const shell = createTemporaryObject(shellComponent, test, {ctx: ctx, lifecycle: feed})
        verify(shell !== null)
        return shell
    }

    function test_gate_replaces_the_navigator_while_the_engine_asks() {
        const shell = makeShell()
        const engine = shell.ctx.engine
        verify(findChild(shell, "navigator") !== null)
        verify(findChild(shell, "upgradeGate") === null)
        const routesBefore = JSON.stringify(shell.ctx.routes.routes)

        engine.update(test.gateState)
        verify(shell.gateShown)
        // No screen of the navigator is built (the old one goes at the next turn).
        tryVerify(() => findChild(shell, "navigator") === null)
        const gate = findChild(shell, "upgradeGate")
        verify(gate !== null)
        compare(findChild(gate, "gateMessage").text,
                "Checking the current participation policy. Local history is preserved.")
        compare(findChild(gate, "gateHeadline").text, "Security status is temporarily unavailable")

        engine.update({participationBlock: {message: "请更新 Lumavine 后继续参与讨论。本机聊天记录和待发消息仍然保留。",
                                            recoverable: false}, policyChecking: true})
        compare(findChild(gate, "gateHeadline").text, "Update to continue chatting")
        verify(!findChild(gate, "gateCheck").enabled)

        // Back navigation on the gate does nothing.
        keyClick(Qt.Key_Escape)
        verify(shell.gateShown)

        // The user chose local history: the navigator is back with its routes as they were.
        mouseClick(findChild(gate, "gateHistory"))
        compare(engine.calls[engine.calls.length - 1].name, "viewLocalHistory")
        engine.update({viewingLocalHistory: true})
        verify(!shell.gateShown)
        verify(findChild(shell, "navigator") !== null)
        verify(findChild(shell, "route-HomeScreen") !== null)
        compare(JSON.stringify(shell.ctx.routes.routes), routesBefore)

        // The gate again after showParticipationGate; a new gate without the old one's status.
        engine.update({viewingLocalHistory: false})
        verify(shell.gateShown)
    }

    function test_no_gate_before_ready_or_unconfigured_data() {
        return [
            {tag: "not ready", state: {ready: false}},
            {tag: "no server", state: {server: ""}},
            {tag: "no temporary ID", state: {displayName: ""}},
            {tag: "allowed", state: {participationAllowed: true}},
        ]
    }

    function test_no_gate_before_ready_or_unconfigured(data) {
        const shell = makeShell()
        shell.ctx.engine.update(Object.assign({}, test.gateState, data.state))
        verify(!shell.gateShown)
        verify(findChild(shell, "navigator") !== null)
    }

    function test_shield_covers_whenever_not_in_front_data() {
        return [
            {tag: "inactive", state: "inactive"},
            {tag: "hidden", state: "hidden"},
            {tag: "paused", state: "paused"},
            {tag: "detached", state: "detached"},
        ]
    }

    function test_shield_covers_whenever_not_in_front(data) {
        const shell = makeShell()
        const panel = findChild(shell, "shieldPanel")
        const content = findChild(shell, "shieldContent")
        verify(!panel.visible)  // nothing reported yet
        shell.ctx.engine.update(test.gateState)
        const gate = findChild(shell, "upgradeGate")
        mouseClick(findChild(gate, "gateOpen"))

        verify(shell.lifecycle.report(data.state))
        verify(panel.visible)
        compare(content.opacity, 0)
        verify(!content.enabled)
        // Nothing underneath is reached while covered.
        mouseClick(shell, 210, 430)
        compare(shell.ctx.engine.calls.length, 1)

        verify(shell.lifecycle.report("resumed"))
        verify(!panel.visible)
        compare(content.opacity, 1)
        verify(content.enabled)
        // The same gate, in the state it was left in.
        verify(findChild(shell, "upgradeGate") === gate)
        verify(!findChild(gate, "gateOpen").enabled)
        shell.ctx.engine.resolve(0)
    }

    function test_shield_texts_data() {
        return [
            {tag: "zh", language: "zh", hint: "返回窗口后继续聊天"},
            {tag: "en", language: "en", hint: "Return to this window to continue chatting"},
        ]
    }

    function test_shield_texts(data) {
        const shell = makeShell(data.language)
        shell.lifecycle.report("hidden")
        verify(findChild(shell, "shieldPanel").visible)
        compare(findChild(shell, "shieldHint").text, data.hint)
    }

    function test_snack_bars_show_over_the_gate() {
        const shell = makeShell()
        shell.ctx.engine.update(test.gateState)
        shell.ctx.snacks.showText("<b>临时·abcdef</b> left", 4000)
        const bar = findChild(shell, "dataSnackBar")
        verify(bar.visible)
        compare(bar.text, "<b>临时·abcdef</b> left")
        compare(bar.textFormat, Text.PlainText)
        harness.advance(shell.ctx, 4000)
        verify(!bar.visible)
    }

    function test_column_is_at_most_1120_wide_and_centred() {
        const shell = makeShell()
        const column = findChild(shell, "navigatorColumn")
        compare(column.width, 420)
        compare(column.x, 0)
        shell.width = 1500
        compare(column.width, 1120)
        compare(column.x, 190)
        shell.width = test.width
    }
}
