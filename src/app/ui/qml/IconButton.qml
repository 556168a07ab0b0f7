// A round icon button: an AppIcon (`icon`) or its own content, with `tip` as its tooltip on hover
// and its name for assistive technology. A pointing hand over it; reachable with Tab, it shows a
// focus ring and runs with Enter or Space as with a click. Disabled, it is dimmed and takes
// nothing.
import QtQuick
import QtQuick.Controls.Basic
import Lumavine.Ui

Rectangle {
    id: button

    required property ScreenContext ctx
    property string tip
    property string icon
    property real iconSize: 20
    property color iconColor: colors.onSurface
    property real disabledOpacity: 0.45
    // The focus ring's gap to the button (negative: inside it, where a parent clips).
    property real ringGap: 2
    readonly property var colors: ctx.appearance.theme.colors
    readonly property alias hovered: hover.hovered
    readonly property alias pressed: tap.pressed
    readonly property alias toolTip: toolTip
    default property alias content: slot.data

    signal clicked()

    function activate() {
        if (enabled && visible)
            clicked()
    }

    implicitWidth: 44
    implicitHeight: 44
    radius: Math.min(width, height) / 2
    color: tap.pressed ? Qt.alpha(colors.onSurface, 0.12)
                         : hover.hovered ? Qt.alpha(colors.onSurface, 0.08) : "transparent"
    opacity: enabled ? 1 : disabledOpacity
    // Tab passes over it while it is disabled or hidden.
    activeFocusOnTab: true

    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) activate() }
    Keys.onReturnPressed: activate()
    Keys.onEnterPressed: activate()
    Accessible.role: Accessible.Button
    Accessible.name: tip
    Accessible.onPressAction: activate()

    AppIcon {
        visible: button.icon.length > 0
        anchors.centerIn: parent
        name: button.icon
        size: button.iconSize
        color: button.iconColor
    }
    Item {
        id: slot
        anchors.fill: parent
    }
    HoverHandler {
        id: hover
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        id: tap
        onTapped: button.activate()
    }
    FocusRing {
        colors: button.colors
        gap: button.ringGap
    }
    ToolTip {
        id: toolTip

        objectName: "toolTip"
        text: button.tip
        visible: hover.hovered && button.tip.length > 0
        delay: 500
        // Shown at once with reduced animations (and in screenshots), else faded in.
        enter: Transition {
            enabled: !button.ctx.desktop.reducedAnimations
            NumberAnimation { property: "opacity"; from: 0; to: 1; duration: 120 }
        }
        exit: null
        contentItem: Text {
            text: toolTip.text
            textFormat: Text.PlainText
            font.pixelSize: 13 * button.ctx.desktop.textScale
            color: button.colors.onInverseSurface
        }
        background: Rectangle {
            radius: 6
            color: button.colors.inverseSurface
        }
    }
}
