// A button of the join and chat screens: "filled" (primary background), "outlined" (an outline)
// or "text" (no background), with an optional leading icon (an AppIcon name). Filled and outlined
// ones have the theme's button shape (52 high, corners of 16), as home's do. Disabled, it is
// dimmed and takes no clicks. Reachable with Tab, it shows a focus ring and runs with Enter or
// Space.
import QtQuick

Rectangle {
    id: button

    required property var colors
    // The desktop's text size, as the screens' ctx.desktop.textScale gives it.
    property real textScale: 1
    property string text
    property string icon
    property string kind: "filled"

    signal clicked()

    readonly property color foreground: kind === "filled" ? colors.onPrimary : colors.primary

    implicitWidth: row.implicitWidth + 32
    implicitHeight: kind === "text" ? 44 : 52
    radius: kind === "text" ? height / 2 : 16
    color: kind === "filled" ? colors.primary
                             : (tap.pressed ? colors.surfaceContainerHigh : "transparent")
    border.width: kind === "outlined" ? 1 : 0
    border.color: colors.outline
    opacity: enabled ? 1 : 0.45

    Row {
        id: row

        anchors.centerIn: parent
        spacing: 8

        AppIcon {
            visible: button.icon.length > 0
            anchors.verticalCenter: parent.verticalCenter
            name: button.icon
            size: 18
            color: button.foreground
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            text: button.text
            textFormat: Text.PlainText
            font.pixelSize: 15 * button.textScale
            font.weight: Font.DemiBold
            color: button.foreground
        }
    }

    TapHandler {
        id: tap
        enabled: button.enabled
        onTapped: button.clicked()
    }
    HoverHandler {
        enabled: button.enabled
        cursorShape: Qt.PointingHandCursor
    }
    FocusRing {
        colors: button.colors
    }
    activeFocusOnTab: true
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat && button.enabled) button.clicked() }
    Keys.onReturnPressed: if (button.enabled) button.clicked()
    Keys.onEnterPressed: if (button.enabled) button.clicked()
    Accessible.role: Accessible.Button
    Accessible.name: button.text
    Accessible.onPressAction: if (button.enabled) button.clicked()
}
