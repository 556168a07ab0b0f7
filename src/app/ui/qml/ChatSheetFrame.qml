// The frame of the chat screen's bottom sheets: rounded top corners, a drag handle and the
// content (the children) in a column at most 600 pixels wide, sized by what it holds but never
// taller than the window less a margin; what does not fit scrolls below the handle.
import QtQuick

Rectangle {
    id: frame

    required property var colors
    default property alias content: column.data
    // The tallest the sheet may be: the window's height less 48.
    readonly property real maxHeight: Window.height > 0 ? Math.max(120, Window.height - 48)
                                                        : Infinity
    readonly property alias scroller: scroller

    implicitWidth: 420
    implicitHeight: Math.min(column.implicitHeight + 56, maxHeight)
    color: colors.surfaceContainer
    radius: 28

    // Square bottom corners: the sheet lies on the window's edge.
    Rectangle {
        anchors.bottom: parent.bottom
        width: frame.width
        height: frame.radius
        color: frame.color
    }
    // Taps on the sheet stay on it (the scrim behind dismisses).
    MouseArea {
        anchors.fill: parent
    }
    Rectangle {
        objectName: "sheetHandle"
        y: 12
        anchors.horizontalCenter: parent.horizontalCenter
        width: 32
        height: 4
        radius: 2
        color: frame.colors.outline
        opacity: 0.5
    }
    Flickable {
        id: scroller

        objectName: "sheetScroller"
        y: 32
        width: parent.width
        height: parent.height - y
        contentWidth: width
        contentHeight: column.implicitHeight + 24
        clip: true
        // Only what does not fit scrolls; otherwise drags stay with the content.
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column
            x: (scroller.width - width) / 2
            width: Math.min(frame.width, 600) - 48
            spacing: 14
        }
    }
}
