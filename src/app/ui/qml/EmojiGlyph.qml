// One emoji at size × size: the catalogue's picture when the catalogue knows the emoji (decoded at
// the screen's pixels, see EmojiPictureItem); otherwise, or when the picture cannot be read, the
// text in the colour emoji font. Assistive technology sees one image named after the emoji.
import QtQuick
import Lumavine.Ui

Item {
    id: glyph

    property string emoji
    property real size: 16
    // The name read out is the catalogue's English one rather than its Chinese one.
    property bool english: false
    // The picture's file; empty for text the catalogue does not know.
    property url picture: UiKit.emojiPicture(emoji)
    // The name read out.
    property string name: UiKit.emojiName(emoji, english)
    readonly property bool showsPicture: picture_.ready

    implicitWidth: size
    implicitHeight: size
    width: size
    height: size

    EmojiPicture {
        id: picture_

        objectName: "emojiPicture"
        anchors.fill: parent
        visible: glyph.showsPicture
        source: glyph.picture
        Accessible.ignored: true
    }
    Text {
        objectName: "dataEmoji"
        anchors.fill: parent
        visible: !glyph.showsPicture
        // Laying out a colour emoji decodes its bitmap in the font: the text is set only where
        // there is no picture, or where the picture, once sized, could not be read.
        text: picture_.fallback ? glyph.emoji : ""
        textFormat: Text.PlainText
        font.family: "Noto Color Emoji"
        font.pixelSize: glyph.size
        lineHeight: 1.0
        horizontalAlignment: Text.AlignHCenter
        verticalAlignment: Text.AlignVCenter
        Accessible.ignored: true
    }

    Accessible.role: Accessible.Graphic
    Accessible.name: glyph.name
}
