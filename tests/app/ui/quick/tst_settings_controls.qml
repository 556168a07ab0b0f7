// The shared controls and the licence page: InfoCard's colours and translated texts, BrandMark's
// size and label, LanguageToggle following the language, and the licence page's list and texts.
import QtQuick
import QtTest
import Lumavine.App

Item {
    id: top

    width: 420
    height: 860

    Component {
        id: infoCardComponent
        InfoCard {}
    }
    Component {
        id: brandMarkComponent
        BrandMark {}
    }
    Component {
        id: toggleComponent
        LanguageToggle {}
    }
    Component {
        id: licenceComponent
        LicensePage {}
    }

    TestCase {
        name: "SettingsControls"
        when: windowShown

        function test_infoCardColoursAndTexts_data() {
            return [
                {tag: "plain", highlighted: false, fill: "surfaceContainerLow"},
                {tag: "highlighted", highlighted: true, fill: "errorContainer"},
            ]
        }
        function test_infoCardColoursAndTexts(data) {
            const ctx = harness.makeContext("en", "black")
            const card = createTemporaryObject(infoCardComponent, top, {
                ctx: ctx, width: 360, title: "邀请码已过期", body: "Plain body",
                highlighted: data.highlighted})
            verify(card !== null)
            compare(card.color, ctx.appearance.theme.colors[data.fill])
            const texts = findChild(card, "cardTitle")
            compare(texts.text, "Invitation expired")
            compare(findChild(card, "cardBody").text, "Plain body")
            compare(findChild(card, "cardIcon").color,
                    ctx.appearance.theme.colors[data.highlighted ? "onErrorContainer"
                                                                 : "primary"])
        }

        function test_brandMarkIsSquareAndNamed() {
            const mark = createTemporaryObject(brandMarkComponent, top, {size: 36})
            compare(mark.width, 36)
            compare(mark.height, 36)
            compare(mark.Accessible.name, "Lumavine")
            verify(mark.visible)
        }

        function test_languageToggleFollowsTheLanguage() {
            const ctx = harness.makeContext("zh", "warm")
            const toggle = createTemporaryObject(toggleComponent, top, {ctx: ctx})
            waitForRendering(toggle)
            compare(toggle.selected, "zh")
            compare(toggle.Accessible.name, "界面语言")
            mouseClick(findChild(toggle, "languageToggle_en"))
            tryCompare(ctx.language, "code", "en")
            compare(toggle.selected, "en")
            compare(toggle.Accessible.name, "App language")
        }

        function test_licencePageListsThePackagesAndShowsTheirTexts() {
            const ctx = harness.makeContext("en", "warm")
            const page = createTemporaryObject(licenceComponent, top,
                                               {ctx: ctx, width: 420, height: 860})
            waitForRendering(page)
            const list = findChild(page, "licencePackages")
            compare(list.count, 5)
            mouseClick(findChild(page, "licencePackage1"))
            compare(page.shownPackage, "Twemoji code — MIT")
            const texts = findChild(page, "licenceTexts")
            verify(texts.visible)
            verify(!list.visible)
            verify(texts.count > 3)
            mouseClick(findChild(page, "backButton"))  // back to the list, the route stays
            compare(page.shownPackage, "")
            verify(list.visible)
            compare(ctx.routes.depth, 1)
        }
    }
}
