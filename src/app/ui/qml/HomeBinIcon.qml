// A waste bin drawn in one colour: a lid with its handle over an outlined body with two grooves.
import QtQuick

Item {
    id: icon

    property color color: "black"
    readonly property real stroke: Math.max(1.5, width * 0.09)

    Rectangle {
        x: parent.width * 0.36
        y: parent.height * 0.04
        width: parent.width * 0.28
        height: icon.stroke
        color: icon.color
    }
    Rectangle {
        x: parent.width * 0.1
        y: parent.height * 0.04 + icon.stroke
        width: parent.width * 0.8
        height: icon.stroke
        color: icon.color
    }
    Rectangle {
        x: parent.width * 0.2
        y: parent.height * 0.3
        width: parent.width * 0.6
        height: parent.height * 0.66
        radius: 2
        color: "transparent"
        border.color: icon.color
        border.width: icon.stroke

        Repeater {
            model: 2
            Rectangle {
                required property int index
                x: parent.width * (index === 0 ? 0.33 : 0.67) - width / 2
                y: parent.height * 0.22
                width: icon.stroke
                height: parent.height * 0.56
                color: icon.color
            }
        }
    }
}
