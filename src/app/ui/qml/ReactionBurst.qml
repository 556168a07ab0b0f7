// The reaction motion over a bubble's card: particles burst around the peak and the emoji flies
// from there into its chip. Everything follows `progress` (0 to 1); nothing shows outside it.
// The particles paint into their own texture, so the card does not repaint with them.
import QtQuick
import Lumavine.Ui

Item {
    id: burst

    property string emoji
    property real progress: 1
    // The chip's centre in this item's coordinates.
    property point origin

    enabled: false  // takes no pointer input
    Accessible.ignored: true

    ReactionBurstItem {
        id: layerItem

        anchors.fill: parent
        emoji: burst.emoji
        progress: burst.progress
        origin: burst.origin
    }
    EmojiGlyph {
        visible: layerItem.active
        emoji: burst.emoji
        size: layerItem.glyphSize
        x: layerItem.glyphX - size / 2
        y: layerItem.glyphY - size / 2
        scale: layerItem.glyphScale
        rotation: layerItem.glyphRotation
        opacity: layerItem.glyphOpacity
    }
}
