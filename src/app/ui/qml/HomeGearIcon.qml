// A gear in one colour: a ring with eight teeth.
import QtQuick

Item {
    id: icon

    property color color: "black"
    // The colour behind the gear, seen through its middle.
    property color holeColor: "white"

    Repeater {
        model: 4
        Rectangle {
            required property int index
            anchors.centerIn: parent
            width: icon.width * 0.24
            height: icon.height
            radius: 1.5
            rotation: index * 45
            color: icon.color
        }
    }
    Rectangle {
        anchors.centerIn: parent
        width: icon.width * 0.74
        height: width
        radius: width / 2
        color: icon.color
    }
    Rectangle {
        anchors.centerIn: parent
        width: icon.width * 0.32
        height: width
        radius: width / 2
        color: icon.holeColor
    }
}
