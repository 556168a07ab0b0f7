// Makes the control it is put in usable without a touch screen: it fills the control, takes the
// keyboard focus with Tab (with a focus ring around the control), emits `activated` on Enter or
// Space, and shows a pointing hand over the control. The control's own taps stay as they are.
import QtQuick

Item {
    id: access

    required property var colors
    // The ring's gap to the control (negative: inside it, where a parent clips).
    property real gap: 2
    // The control (named apart from the ids of the files that use it).
    readonly property var accessHost: parent
    // The control's corners, which the ring follows.
    property real radius: accessHost && accessHost.radius !== undefined ? accessHost.radius : 4

    signal activated()

    objectName: "keyboardAccess"
    anchors.fill: parent
    activeFocusOnTab: true
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) access.activated() }
    Keys.onReturnPressed: access.activated()
    Keys.onEnterPressed: access.activated()

    HoverHandler {
        cursorShape: Qt.PointingHandCursor
    }
    FocusRing {
        colors: access.colors
        gap: access.gap
    }
}
