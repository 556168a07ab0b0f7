// A row of connected segments of which one is selected. `options`: maps of "label", "value" and
// optionally "icon" (an AppIcon name) and "tooltip". The selection follows `selected`; a press on
// another segment emits `activated` with its value and leaves `selected` to its owner.
import QtQuick
import QtQuick.Controls

Item {
    id: control

    required property var colors
    // The desktop's text size, as the screens' ctx.desktop.textScale gives it.
    property real textScale: 1
    property var options: []
    property var selected
    // Compact: each segment as wide as its label; otherwise the segments share the width.
    property bool compact: false

    signal activated(var value)

    implicitHeight: compact ? 34 : 40
    implicitWidth: compact ? segments.implicitWidth : 280
    opacity: enabled ? 1 : 0.45

    Rectangle {  // the outline of the whole row
        z: 1
        anchors.fill: parent
        radius: height / 2
        color: "transparent"
        border.width: 1
        border.color: control.colors.outline
    }

    Row {
        id: segments

        anchors.fill: parent

        Repeater {
            model: control.options

            delegate: Item {
                id: segment

                required property var modelData
                required property int index
                readonly property bool first: index === 0
                readonly property bool last: index === control.options.length - 1
                readonly property bool isSelected: modelData.value === control.selected
                readonly property real radius: height / 2

                objectName: control.objectName + "_" + modelData.value
                width: control.compact ? Math.max(48, content.implicitWidth + 28)
                                       : control.width / Math.max(1, control.options.length)
                height: control.height

                // The selected segment's fill, rounded only at the ends of the row.
                Rectangle {
                    visible: segment.isSelected
                    anchors.fill: parent
                    radius: segment.first || segment.last ? segment.radius : 0
                    color: control.colors.secondaryContainer
                }
                Rectangle {  // squares the fill's inner side
                    visible: segment.isSelected && segment.first !== segment.last
                             && (segment.first || segment.last)
                    x: segment.first ? segment.radius : 0
                    width: segment.width - segment.radius
                    height: segment.height
                    color: control.colors.secondaryContainer
                }
                Rectangle {  // the divider before every segment but the first
                    visible: !segment.first
                    width: 1
                    height: parent.height
                    color: control.colors.outline
                }

                Row {
                    id: content

                    anchors.centerIn: parent
                    spacing: 6

                    AppIcon {
                        anchors.verticalCenter: parent.verticalCenter
                        // Its own icon, else a check mark on the selected segment (none when
                        // compact: the fill shows it).
                        visible: segment.modelData.icon !== undefined
                                 || (segment.isSelected && !control.compact)
                        name: segment.modelData.icon !== undefined ? segment.modelData.icon
                                                                   : "check"
                        size: 18
                        color: segment.isSelected ? control.colors.onSecondaryContainer
                                                  : control.colors.onSurface
                    }
                    Text {
                        // A label that names a language is written in that language's script
                        // whatever the app's language, as data is ("dataLabel").
                        objectName: segment.modelData.ownScript ? "dataLabel" : "label"
                        anchors.verticalCenter: parent.verticalCenter
                        text: segment.modelData.label
                        textFormat: Text.PlainText
                        font.pixelSize: 14 * control.textScale
                        font.weight: Font.Medium
                        color: segment.isSelected ? control.colors.onSecondaryContainer
                                                  : control.colors.onSurface
                    }
                }

                HoverHandler {
                    id: hover
                }
                ToolTip.visible: hover.hovered && segment.modelData.tooltip !== undefined
                ToolTip.text: segment.modelData.tooltip || ""
                ToolTip.delay: 600

                TapHandler {
                    enabled: control.enabled
                    onTapped: if (!segment.isSelected) control.activated(segment.modelData.value)
                }
                KeyboardAccess {
                    colors: control.colors
                    gap: -2
                    onActivated: if (!segment.isSelected) control.activated(segment.modelData.value)
                }

                Accessible.role: Accessible.RadioButton
                Accessible.name: segment.modelData.tooltip || segment.modelData.label
                Accessible.checkable: true
                Accessible.checked: segment.isSelected
                Accessible.onPressAction: if (control.enabled && !segment.isSelected)
                                              control.activated(segment.modelData.value)
            }
        }
    }
}
