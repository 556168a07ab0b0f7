// The keyboard focus of the control it is put in: a ring in the primary colour just outside the
// control's shape, shown while the control has the active focus. Both palettes' primary colours
// stand apart from their surfaces, so the ring shows in either.
import QtQuick

Rectangle {
    required property var colors
    // The ring's gap to the control; negative draws it inside (where the control spans the window
    // or its parent clips).
    property real gap: 2
    // The control (named apart from the ids of the files that use the ring), whose corners the
    // ring follows when it has any.
    readonly property var ringHost: parent

    objectName: "focusRing"
    anchors.fill: parent
    anchors.margins: -(gap + border.width)
    radius: (ringHost && ringHost.radius !== undefined ? ringHost.radius : 4) + gap + border.width
    color: "transparent"
    border.width: 2
    border.color: colors.primary
    visible: !!ringHost && ringHost.activeFocus
}
