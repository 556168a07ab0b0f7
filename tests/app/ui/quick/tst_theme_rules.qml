// The theme's shapes on the screens: filled and outlined buttons of every screen are at least 52
// high with corners of 16 (as home's are), text fields keep 16 and 17 pixels around their text,
// and the gate's body text has a line height of 1.5.
import QtQuick
import QtTest
import Lumavine.App

Item {
    id: top

    width: 720
    height: 860

    Component {
        id: screenButtonComponent
        ScreenButton { text: "Join" }
    }
    Component {
        id: gateButtonComponent
        GateButton { label: "Open download page"; icon: "open" }
    }
    Component {
        id: joinComponent
        JoinScreen {}
    }
    Component {
        id: createGroupComponent
        HomeCreateGroupDialog { routeId: 0 }
    }
    Component {
        id: gateComponent
        UpgradeGate {
            message: "请更新 Lumavine 后继续参与讨论。本机聊天记录和待发消息仍然保留。"
            downloadPage: "https://download.lumavine.example/desktop"
            updateRequired: true
        }
    }

    TestCase {
        name: "ThemeRules"
        when: windowShown

        function context(language, palette) {
            return harness.makeContext(language || "en", palette || "warm")
        }
        function item(parent, name) {
            const found = findChild(parent, name)
            verify(found !== null, name)
            return found
        }

        function test_buttonsHaveTheThemesShape_data() {
            return [
                {tag: "screen, filled", component: "screen", kind: "filled", height: 52,
                 radius: 16},
                {tag: "screen, outlined", component: "screen", kind: "outlined", height: 52,
                 radius: 16},
                {tag: "screen, text", component: "screen", kind: "text", height: 44, radius: 22},
                {tag: "gate, filled", component: "gate", kind: "filled", height: 52, radius: 16},
                {tag: "gate, outlined", component: "gate", kind: "outlined", height: 52,
                 radius: 16},
            ]
        }
        function test_buttonsHaveTheThemesShape(data) {
            const ctx = context()
            const button = data.component === "screen"
                ? createTemporaryObject(screenButtonComponent, top,
                                        {colors: ctx.appearance.theme.colors, kind: data.kind})
                : createTemporaryObject(gateButtonComponent, top, {ctx: ctx, kind: data.kind})
            verify(button !== null)
            compare(button.height, data.height)
            compare(button.radius, data.radius)
            if (data.kind !== "text") {
                compare(ctx.appearance.theme.filledButton.minHeight, data.height)
                compare(ctx.appearance.theme.filledButton.radius, data.radius)
            }
        }

        function test_textFieldsKeepTheThemesSpacing_data() {
            return [
                {tag: "invite code", component: joinComponent, field: "dataInviteField"},
                {tag: "group name", component: createGroupComponent,
                 field: "dataGroupNameField"},
            ]
        }
        function test_textFieldsKeepTheThemesSpacing(data) {
            const ctx = context()
            const screen = createTemporaryObject(data.component, top,
                                                 {ctx: ctx, width: top.width})
            verify(screen !== null)
            const field = item(screen, data.field)
            compare([field.leftPadding, field.rightPadding, field.topPadding, field.bottomPadding],
                    [16, 16, 17, 17])
        }

        function test_gateBodyTextHasALineHeightOf1_5_data() {
            return [{tag: "en", language: "en"}, {tag: "zh", language: "zh"}]
        }
        function test_gateBodyTextHasALineHeightOf1_5(data) {
            const gate = createTemporaryObject(gateComponent, top,
                                               {ctx: context(data.language), width: top.width,
                                                height: top.height})
            verify(gate !== null)
            for (const name of ["gateMessage", "gateDisabledNote", "gateKeptNote"]) {
                const text = item(gate, name)
                compare(text.lineHeightMode, Text.ProportionalHeight, name)
                compare(text.lineHeight, 1.5, name)
                // Three or more lines of 1.5: the block is taller than the same lines at 1.0.
                verify(text.height >= text.lineCount * text.font.pixelSize * 1.5 - 1, name)
            }
        }
    }
}
