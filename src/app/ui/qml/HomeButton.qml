// A button of the home screen: filled (the primary colours), tonal, or text only; dimmed and inert
// while disabled.
import QtQuick
import Lumavine.Ui 1.0

Rectangle {
    id: button

    required property ScreenContext ctx
    property string text
    // "filled", "tonal" or "text".
    property string kind: "filled"
    property color textColor: kind === "filled" ? colors.onPrimary
                            : kind === "tonal" ? colors.onSecondaryContainer : colors.primary
    readonly property var colors: ctx.appearance.theme.colors

    signal clicked()

    implicitWidth: label.implicitWidth + (kind === "text" ? 24 : 40)
    implicitHeight: kind === "text" ? 40 : 52
    radius: kind === "text" ? 20 : 16
    opacity: enabled ? 1 : 0.45
    color: kind === "filled" ? colors.primary
         : kind === "tonal" ? colors.secondaryContainer
         : pressHandler.pressed ? Qt.alpha(colors.primary, 0.1) : "transparent"

    Accessible.role: Accessible.Button
    Accessible.name: text
    Accessible.onPressAction: if (enabled) button.clicked()

    Text {
        id: label
        anchors.centerIn: parent
        width: Math.min(implicitWidth, button.width - 16)
        horizontalAlignment: Text.AlignHCenter
        elide: Text.ElideRight
        text: button.text
        color: button.textColor
        font.pixelSize: 15 * button.ctx.desktop.textScale
        font.weight: Font.DemiBold
    }

    TapHandler {
        id: pressHandler
        onTapped: button.clicked()
    }
    KeyboardAccess {
        colors: button.colors
        onActivated: button.clicked()
    }
}
