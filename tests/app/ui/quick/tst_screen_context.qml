// The context every screen gets: its pieces answer from QML, and the fake engine records calls.
import QtQuick
import QtTest
import Lumavine.App

TestCase {
    id: test
    name: "ScreenContext"
    width: 420
    height: 860
    when: windowShown

    Component {
        id: dataText
        DataText {}
    }

    function test_pieces_answer_from_qml() {
        const ctx = harness.makeContext("en", "black")
        compare(ctx.language.code, "en")
        compare(ctx.language.tr("设置", "Settings"), "Settings")
        compare(ctx.appearance.palette, "black")
        verify(ctx.desktop.reducedAnimations)
        compare(ctx.routes.depth, 1)
        ctx.engine.update({ready: true, server: "https://relay.test"})
        compare(ctx.engine.server, "https://relay.test")
        verify(ctx.engine.ready)
    }

    function test_snack_bars_run_on_the_context_clock() {
        const ctx = harness.makeContext("zh", "warm")
        ctx.snacks.showText("已复制", 2000)
        verify(ctx.snacks.showing)
        harness.advance(ctx, 1999)
        verify(ctx.snacks.showing)
        harness.advance(ctx, 1)
        verify(!ctx.snacks.showing)
    }

    function test_data_text_is_plain() {
        const item = createTemporaryObject(dataText, test, {text: "<b>x</b>"})
        compare(item.textFormat, Text.PlainText)
        verify(item.objectName.startsWith("data"))
    }
}
