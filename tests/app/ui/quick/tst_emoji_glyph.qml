// How one emoji is drawn: an emoji of the catalogue from its picture (newer ones and joined or
// skin-toned sequences too), decoded at the screen's pixel size; any other text in the emoji font;
// either way announced as one image named after the emoji in the display language. Also run on a
// screen of device pixel ratio 2 (ui_quick_test_emoji_glyph_2x).
import QtQuick
import QtTest
import Lumavine.App

Item {
    id: top

    width: 200
    height: 200

    Component {
        id: glyphComponent
        EmojiGlyph {}
    }

    TestCase {
        name: "EmojiGlyph"
        when: windowShown

        function make(emoji, size, english) {
            const glyph = createTemporaryObject(glyphComponent, top,
                                                {emoji: emoji, size: size, english: english})
            verify(glyph !== null)
            waitForRendering(glyph)
            return glyph
        }
        function picture(glyph) { return findChild(glyph, "emojiPicture") }
        function text(glyph) { return findChild(glyph, "dataEmoji") }

        function test_catalogueEmojiAreDrawnFromTheirPictures_data() {
            return [
                {tag: "face with bags under eyes", emoji: "\u{1FAE9}", file: "/1fae9.png",
                 zh: "有眼袋", en: "face with bags under eyes"},
                {tag: "heart on fire", emoji: "\u2764\uFE0F\u200D\u{1F525}",
                 file: "/2764-fe0f-200d-1f525.png", zh: "火上之心", en: "heart on fire"},
                {tag: "mending heart", emoji: "\u2764\uFE0F\u200D\u{1FA79}",
                 file: "/2764-fe0f-200d-1fa79.png", zh: "修复受伤的心灵", en: "mending heart"},
                {tag: "red heart keeps its selector, the file drops it",
                 emoji: "\u2764\uFE0F", file: "/2764.png", zh: "红心", en: "red heart"},
                {tag: "couple with skin tones",
                 emoji: "\u{1F469}\u{1F3FD}\u200D\u2764\uFE0F\u200D\u{1F468}\u{1F3FB}",
                 file: "/1f469-1f3fd-200d-2764-fe0f-200d-1f468-1f3fb.png"},
            ]
        }
        function test_catalogueEmojiAreDrawnFromTheirPictures(data) {
            for (const size of [15, 29, 52]) {
                const glyph = make(data.emoji, size, true)
                const image = picture(glyph)
                verify(image !== null)
                verify(image.ready)
                verify(image.visible)
                verify(!text(glyph).visible)
                // The hidden text is not laid out either (the font decodes colour glyphs).
                compare(text(glyph).text, "")
                verify(image.source.toString().startsWith("file:///"))
                verify(image.source.toString().endsWith(data.file), image.source.toString())
                // Decoded at the pixels the screen shows (a picture is 72 pixels at most).
                const pixels = Math.min(72, Math.ceil(size * Screen.devicePixelRatio))
                compare(image.pixelSize, Qt.size(pixels, pixels))
                compare(glyph.width, size)
                compare(glyph.height, size)
            }
            // What was drawn is the picture: its middle has colour.
            const glyph = make(data.emoji, 72, true)
            const shot = grabImage(glyph)
            let coloured = 0
            for (let x = 8; x < 64; x += 4) {
                for (let y = 8; y < 64; y += 4) {
                    const c = shot.pixel(x, y)
                    if (c.a > 0.5 && (Math.abs(c.r - c.g) > 0.2 || Math.abs(c.g - c.b) > 0.2))
                        ++coloured
                }
            }
            verify(coloured > 10, "coloured pixels: " + coloured)
        }

        function test_otherTextIsDrawnInTheEmojiFont_data() {
            return [
                {tag: "red heart without its selector", emoji: "\u2764"},
                {tag: "thumbs up with a selector it does not take", emoji: "\u{1F44D}\uFE0F"},
                {tag: "plain text", emoji: "ok"},
            ]
        }
        function test_otherTextIsDrawnInTheEmojiFont(data) {
            const glyph = make(data.emoji, 29, true)
            verify(!picture(glyph).visible)
            verify(!picture(glyph).ready)
            compare(picture(glyph).source.toString(), "")
            const label = text(glyph)
            verify(label.visible)
            compare(label.text, data.emoji)
            compare(label.font.pixelSize, 29)
            compare(label.font.family, "Noto Color Emoji")
            compare(glyph.width, 29)
            compare(glyph.height, 29)
            // Named by the text itself, in both languages.
            compare(glyph.Accessible.name, data.emoji)
            glyph.english = false
            compare(glyph.Accessible.name, data.emoji)
            compare(glyph.Accessible.role, Accessible.Graphic)
        }

        function test_theImageIsNamedAfterTheEmojiInTheDisplayLanguage_data() {
            return test_catalogueEmojiAreDrawnFromTheirPictures_data().filter(row => row.zh)
        }
        function test_theImageIsNamedAfterTheEmojiInTheDisplayLanguage(data) {
            const glyph = make(data.emoji, 29, false)
            compare(glyph.Accessible.role, Accessible.Graphic)
            compare(glyph.Accessible.name, data.zh)
            glyph.english = true
            compare(glyph.Accessible.name, data.en)
            // Only the whole is announced, not the picture or the text inside it.
            verify(picture(glyph).Accessible.ignored)
            verify(text(glyph).Accessible.ignored)
        }
    }
}
