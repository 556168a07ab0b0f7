// The privacy shield pauses what moves underneath: while it covers the window the spinners of the
// screens stand still, and they turn again once the window is back in front.
import QtQuick
import QtTest
import Lumavine.App
import Lumavine.Ui

TestCase {
    id: test
    name: "ShieldPause"
    width: 420
    height: 860
    when: windowShown
    visible: true

    Component {
        id: appComponent
        QuillBayApp {
            width: test.width
            height: test.height
        }
    }
    Component {
        id: feedComponent
        AppLifecycleFeed {}
    }

    function test_spinnersStandStillWhileCovered_data() {
        return [
            // Home while the engine starts.
            {tag: "home start-up", state: {}, page: "", spinner: "homeStartupSpinner"},
            // A chat whose group has not come yet.
            {tag: "chat loading", page: "ChatScreen", spinner: "chatLoadingSpinner",
             state: {ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                     participationAllowed: true}},
        ]
    }
    function test_spinnersStandStillWhileCovered(data) {
        const ctx = harness.makeContext("en", "warm")
        harness.setReducedAnimations(ctx, false)
        ctx.engine.update(data.state)
        const feed = createTemporaryObject(feedComponent, test)
        const app = createTemporaryObject(appComponent, test, {ctx: ctx, lifecycle: feed})
        verify(app !== null)
        if (data.page !== "")
            harness.push(ctx, data.page)
        let spinner = null
        tryVerify(() => (spinner = findChild(app, data.spinner)) !== null && spinner.visible)
        tryVerify(() => spinner.turning)

        verify(feed.report("hidden"))
        compare(ctx.covered, true)
        verify(!spinner.turning)

        verify(feed.report("resumed"))
        compare(ctx.covered, false)
        verify(spinner.turning)
    }
}
