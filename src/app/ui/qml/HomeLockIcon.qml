// A small padlock in one colour: a shackle over a body.
import QtQuick

Item {
    id: icon

    property color color: "black"

    Rectangle {
        x: parent.width * 0.2
        y: 0
        width: parent.width * 0.6
        height: parent.height * 0.6
        radius: width / 2
        color: "transparent"
        border.color: icon.color
        border.width: Math.max(1.2, parent.width * 0.14)
    }
    Rectangle {
        y: parent.height * 0.42
        width: parent.width
        height: parent.height * 0.58
        radius: 2
        color: icon.color
    }
}
