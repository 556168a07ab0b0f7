// The upgrade gate's flows on the fake engine: opening the download page, copying its address,
// checking again and browsing local history, with the gate's own texts in both languages.
import QtQuick
import QtTest
import Lumavine.App

TestCase {
    id: test
    name: "UpgradeGate"
    width: 420
    height: 860
    when: windowShown
    visible: true

    readonly property string page: "https://download.lumavine.example/desktop"

    Component {
        id: gateComponent
        UpgradeGate {
            width: test.width
            height: test.height
        }
    }

    function makeGate(language, properties) {
        const ctx = harness.makeContext(language, "warm")
        const gate = createTemporaryObject(gateComponent, test, Object.assign(
            {ctx: ctx, message: "", downloadPage: test.page}, properties || {}))
        verify(gate !== null)
        return gate
    }

    function part(gate, name) {
        const item = findChild(gate, name)
        verify(item !== null, name)
        return item
    }

    function callNames(ctx) {
        return ctx.engine.calls.map(c => c.name)
    }

    function test_headline_and_message_data() {
        return [
            {tag: "update required", update: true, message: "请更新 Lumavine 后继续参与讨论。本机聊天记录和待发消息仍然保留。",
             headline: "Update to continue chatting",
             shown: "Update Lumavine to continue chatting. Local history and queued messages are preserved."},
            {tag: "recoverable", update: false, message: "正在验证当前参与政策。本机聊天记录保留。",
             headline: "Security status is temporarily unavailable",
             shown: "Checking the current participation policy. Local history is preserved."},
            {tag: "blank message", update: false, message: "  \n ",
             headline: "Security status is temporarily unavailable", shown: ""},
        ]
    }

    function test_headline_and_message(data) {
        const gate = makeGate("en", {updateRequired: data.update, message: data.message})
        compare(part(gate, "gateHeadline").text, data.headline)
        const message = part(gate, "gateMessage")
        compare(message.visible, data.shown !== "")
        if (data.shown !== "")
            compare(message.text, data.shown)
        compare(part(gate, "dataDownloadPage").text, test.page)
    }

    // Without a download page there is no address line, and nothing to copy.
    function test_no_download_page() {
        const gate = makeGate("en", {downloadPage: ""})
        verify(!part(gate, "dataDownloadPage").visible)
        mouseClick(part(gate, "gateCopy"))
        compare(part(gate, "gateStatus").text, "Copy failed. Select and copy the URL below manually.")
    }

    function test_open_fails_then_copy_confirms() {
        const gate = makeGate("en")
        const open = part(gate, "gateOpen")
        const status = part(gate, "gateStatus")
        verify(!status.visible)
        mouseClick(open)
        compare(callNames(gate.ctx), ["openUpdatePage"])
        verify(!open.enabled)
        compare(open.label, "Opening…")
        mouseClick(open)  // ignored while opening
        compare(gate.ctx.engine.calls.length, 1)

        gate.ctx.engine.reject(0, "no host")
        verify(open.enabled)
        compare(open.label, "Open download page")
        verify(status.visible)
        compare(status.text, "Unable to open the download page. Copy the URL into your browser.")

        mouseClick(part(gate, "gateCopy"))
        compare(status.text, "Download URL copied. Paste it into your browser.")
    }

    function test_check_again_data() {
        return [
            {tag: "succeeds", fails: false, status: ""},
            {tag: "fails", fails: true, status: "Unable to check again right now. Please try later."},
        ]
    }

    function test_check_again(data) {
        const gate = makeGate("en")
        const check = part(gate, "gateCheck")
        compare(check.label, "Check again")
        mouseClick(check)
        compare(callNames(gate.ctx), ["retryConnection"])
        verify(!check.enabled)
        verify(check.busy)
        compare(check.label, "Checking…")
        if (data.fails)
            gate.ctx.engine.reject(0, "offline")
        else
            gate.ctx.engine.resolve(0)
        verify(check.enabled)
        const status = part(gate, "gateStatus")
        compare(status.visible, data.status !== "")
        if (data.status !== "")
            compare(status.text, data.status)
    }

    function test_check_again_while_the_engine_checks() {
        const gate = makeGate("zh", {checking: true})
        const check = part(gate, "gateCheck")
        verify(!check.enabled)
        verify(check.busy)
        compare(check.label, "正在检查…")
        mouseClick(check)
        compare(gate.ctx.engine.calls.length, 0)
        gate.checking = false
        verify(check.enabled)
        compare(check.label, "重新检查")
    }

    function test_local_history_is_always_there() {
        const gate = makeGate("en", {checking: true})
        mouseClick(part(gate, "gateOpen"))
        const history = part(gate, "gateHistory")
        verify(history.enabled)
        compare(history.label, "View local history · Read only")
        mouseClick(history)
        compare(callNames(gate.ctx), ["openUpdatePage", "viewLocalHistory"])
        gate.ctx.engine.resolve(0)
    }

    // The gate's status texts show the gate's own pairs in either language.
    function test_status_pairs_in_chinese() {
        const gate = makeGate("zh")
        mouseClick(part(gate, "gateOpen"))
        gate.ctx.engine.reject(0, "no host")
        compare(part(gate, "gateStatus").text, "无法打开下载页，请复制网址后在浏览器中打开。")
        mouseClick(part(gate, "gateCheck"))
        gate.ctx.engine.reject(1, "offline")
        compare(part(gate, "gateStatus").text, "暂时无法重新检查，请稍后重试。")
    }

    // A gate that goes while its actions wait: their ends reach nothing.
    function test_actions_ending_after_the_gate_went() {
        const gate = makeGate("en")
        const ctx = gate.ctx
        mouseClick(part(gate, "gateOpen"))
        mouseClick(part(gate, "gateCheck"))
        gate.destroy()
        wait(0)
        verify(ctx.engine.reject(0, "late"))
        verify(ctx.engine.resolve(1))
        compare(ctx.engine.calls.length, 2)
    }
}
