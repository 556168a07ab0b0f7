// The logic's texts on every screen that shows them go through the screens' one text helper: the
// notice that still names the old product is replaced in Chinese as well as in English, and the
// shown text follows a switch of language.
import QtQuick
import QtTest
import Lumavine.Ui
import Lumavine.App

Item {
    id: top

    width: 420
    height: 860

    readonly property string oldNotice:
        "请更新琥珀港后继续参与讨论。本机聊天记录和待发消息仍然保留。"
    readonly property var shownNotice: ({
        zh: "请更新 Lumavine 后继续参与讨论。本机聊天记录和待发消息仍然保留。",
        en: "Update Lumavine to continue chatting. Local history and queued messages are preserved."
    })

    Component {
        id: infoCard
        InfoCard {}
    }
    Component {
        id: chatScreen
        ChatScreen {}
    }
    Component {
        id: settingsScreen
        SettingsScreen {}
    }
    Component {
        id: upgradeGate
        UpgradeGate {}
    }
    Component {
        id: connectionSheet
        ChatConnectionSheet {}
    }
    Component {
        id: languageFlow
        SettingsFlow {}
    }

    TestCase {
        name: "AppTexts"
        when: windowShown

        // Each screen with the logic's text put where that screen takes it (a property or the
        // engine's state), and the item that shows it.
        function screens() {
            return [
                {name: "InfoCard", component: infoCard, shown: "cardBody",
                 properties: text => ({body: text})},
                {name: "ChatScreen", component: chatScreen, shown: "dataErrorText",
                 engine: text => ({
                     ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                     activeGroup: {groupId: "g1", storageId: "s1", name: "Weekend", canSend: true,
                                   left: false},
                     members: [{}, {}], activeOnlineCount: 1, participationAllowed: true,
                     error: text})},
                {name: "SettingsScreen", component: settingsScreen, shown: "notificationStatus",
                 engine: text => ({notificationStatusLabel: text})},
                {name: "UpgradeGate", component: upgradeGate, shown: "gateMessage",
                 properties: text => ({updateRequired: true, message: text})},
                {name: "ChatConnectionSheet", component: connectionSheet,
                 shown: "connectionStatus",
                 properties: text => ({routeId: 1, report: {status: text}})},
            ]
        }

        function test_theRenamedNoticeIsReplacedInBothLanguages_data() {
            const rows = []
            for (const screen of screens()) {
                for (const language of ["zh", "en"])
                    rows.push(Object.assign({tag: screen.name + ", " + language,
                                             language: language}, screen))
            }
            return rows
        }
        function test_theRenamedNoticeIsReplacedInBothLanguages(data) {
            const ctx = harness.makeContext(data.language, "warm")
            if (data.engine)
                ctx.engine.update(data.engine(top.oldNotice))
            const properties = data.properties ? data.properties(top.oldNotice) : {}
            const screen = createTemporaryObject(data.component, top, Object.assign(
                {ctx: ctx, width: top.width, height: top.height}, properties))
            verify(screen !== null)
            const shown = findChild(screen, data.shown)
            verify(shown !== null, data.shown)
            compare(shown.text, top.shownNotice[data.language])

            // The shown text follows a switch to the other language.
            const other = data.language === "en" ? "zh" : "en"
            const flow = createTemporaryObject(languageFlow, top,
                                               {language: ctx.language, snacks: ctx.snacks})
            flow.startSelectLanguage(other)
            tryCompare(ctx.language, "code", other)
            compare(shown.text, top.shownNotice[other])
        }

        // The helper itself: a screen's pair, and the logic's text that nothing translates.
        function test_theHelperPicksByTheContextsLanguage_data() {
            return [
                {tag: "zh", language: "zh", pair: "设置", plain: "尚未连接"},
                {tag: "en", language: "en", pair: "Settings", plain: "Not connected"},
            ]
        }
        function test_theHelperPicksByTheContextsLanguage(data) {
            const ctx = harness.makeContext(data.language, "warm")
            compare(AppLanguageContext.tr(ctx, "设置", "Settings"), data.pair)
            compare(AppLanguageContext.appText(ctx, "尚未连接"), data.plain)
            compare(AppLanguageContext.appText(ctx, top.oldNotice), top.shownNotice[data.language])
            compare(AppLanguageContext.appText(ctx, "no such text"), "no such text")
        }
    }
}
