// One emoji drawn in the colour emoji font at the given size.
import QtQuick

Text {
    property string emoji
    property real size: 16

    objectName: "dataEmoji"
    text: emoji
    textFormat: Text.PlainText
    font.family: "Noto Color Emoji"
    font.pixelSize: size
}
