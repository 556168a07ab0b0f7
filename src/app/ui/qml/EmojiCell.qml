// One emoji of the picker: its glyph centred in a cell; one button for assistive technology named
// after the emoji and what choosing it does.
import QtQuick
import Lumavine.Ui

Item {
    id: cell

    required property ScreenContext ctx
    // As the picker's model gives them (see ReactionPickerModel): the emoji, its name and its
    // picture's file, and the cell's accessible label.
    required property string emoji
    required property string name
    required property url picture
    required property string label
    readonly property var colors: ctx.appearance.theme.colors

    signal chosen(string emoji)

    objectName: "emojiCell-" + emoji

    Rectangle {
        anchors.fill: parent
        radius: 10
        color: tap.pressed || hover.hovered ? cell.colors.surfaceContainerHigh : "transparent"
    }
    EmojiGlyph {
        anchors.centerIn: parent
        emoji: cell.emoji
        picture: cell.picture
        name: cell.name
        size: 29
    }
    HoverHandler {
        id: hover
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        id: tap
        onTapped: cell.chosen(cell.emoji)
    }
    FocusRing {
        colors: cell.colors
        // The grid clips: the ring lies within the cell.
        gap: -2
    }
    activeFocusOnTab: true
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) cell.chosen(cell.emoji) }
    Keys.onReturnPressed: cell.chosen(cell.emoji)
    Keys.onEnterPressed: cell.chosen(cell.emoji)
    Accessible.role: Accessible.Button
    Accessible.name: cell.label
    Accessible.onPressAction: cell.chosen(cell.emoji)
}
