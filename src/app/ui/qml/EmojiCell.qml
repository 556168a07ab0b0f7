// One emoji of the picker: its glyph centred in a cell; one button for assistive technology named
// after the emoji and what choosing it does.
import QtQuick
import Lumavine.Ui

Item {
    id: cell

    required property ScreenContext ctx
    required property string emoji
    // The picker's model, which names the emoji.
    required property ReactionPickerModel names
    property bool insertMode: false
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
        size: 29
        english: cell.ctx.language.isEnglish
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
    Accessible.name: cell.names.cellLabel(cell.emoji, cell.ctx.language.isEnglish,
                                        cell.insertMode)
    Accessible.onPressAction: cell.chosen(cell.emoji)
}
