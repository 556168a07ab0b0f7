// The frame of the chat screen's bottom sheets: rounded top corners, a drag handle and the
// content (the children) in a column at most 600 pixels wide, sized by what it holds.
import QtQuick

Rectangle {
    id: frame

    required property var colors
    default property alias content: column.data

    implicitWidth: 420
    implicitHeight: column.implicitHeight + 56
    color: colors.surfaceContainer
    radius: 28

    // Square bottom corners: the sheet lies on the window's edge.
    Rectangle {
        anchors.bottom: parent.bottom
        width: parent.width
        height: parent.radius
        color: parent.color
    }
    Rectangle {
        y: 12
        anchors.horizontalCenter: parent.horizontalCenter
        width: 32
        height: 4
        radius: 2
        color: frame.colors.outline
        opacity: 0.5
    }
    Column {
        id: column
        y: 32
        anchors.horizontalCenter: parent.horizontalCenter
        width: Math.min(parent.width, 600) - 48
        spacing: 14
    }
    // Taps on the sheet stay on it (the scrim behind dismisses).
    MouseArea {
        anchors.fill: parent
        z: -1
    }
}
