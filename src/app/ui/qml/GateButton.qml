// A button of the upgrade gate: "filled", "outlined" or "text", with a line icon that a spinner
// replaces while `busy`. Filled and outlined ones have the theme's button shape (at least 52 high,
// corners of 16).
import QtQuick
import Lumavine.Ui

Rectangle {
    id: button

    required property ScreenContext ctx
    property string kind: "filled"
    property string label
    property string icon
    property bool busy: false

    signal clicked

    readonly property var colors: ctx.appearance.theme.colors
    readonly property color contentColor: !enabled
        ? Qt.rgba(colors.onSurface.r, colors.onSurface.g, colors.onSurface.b, 0.38)
        : kind === "filled" ? colors.onPrimary : colors.primary

    implicitWidth: content.implicitWidth + 48
    implicitHeight: Math.max(kind === "text" ? 44 : 52, content.implicitHeight + 16)
    radius: kind === "text" ? height / 2 : 16
    color: kind !== "filled" ? "transparent"
        : enabled ? colors.primary
        : Qt.rgba(colors.onSurface.r, colors.onSurface.g, colors.onSurface.b, 0.12)
    border.width: kind === "outlined" ? 1 : 0
    border.color: enabled ? colors.outline
        : Qt.rgba(colors.onSurface.r, colors.onSurface.g, colors.onSurface.b, 0.12)
    activeFocusOnTab: enabled

    Accessible.role: Accessible.Button
    Accessible.name: label
    Accessible.onPressAction: if (enabled) clicked()
    Keys.onSpacePressed: if (enabled) clicked()
    Keys.onReturnPressed: if (enabled) clicked()

    Rectangle {
        anchors.fill: parent
        radius: parent.radius
        color: button.contentColor
        opacity: mouse.pressed ? 0.12 : mouse.containsMouse || button.activeFocus ? 0.08 : 0
    }

    Row {
        id: content
        anchors.centerIn: parent
        spacing: 8

        Item {
            width: 18
            height: 18
            anchors.verticalCenter: parent.verticalCenter
            visible: button.icon.length > 0 || button.busy

            AppIcon {
                size: parent.width
                visible: !button.busy
                name: button.icon
                color: button.contentColor
            }
            ShellSpinner {
                anchors.fill: parent
                visible: button.busy
                color: button.contentColor
                reducedAnimations: button.ctx.desktop.reducedAnimations
                paused: button.ctx.covered
            }
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.label
            color: button.contentColor
            font.pixelSize: 14 * button.ctx.desktop.textScale
            font.weight: Font.Medium
        }
    }

    MouseArea {
        id: mouse
        anchors.fill: parent
        enabled: button.enabled
        hoverEnabled: true
        cursorShape: Qt.PointingHandCursor
        onClicked: button.clicked()
    }
}
