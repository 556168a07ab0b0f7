// A round icon button of the home screen's app bar (the settings gear), with a tooltip; reachable
// with Tab, with a focus ring, run by Enter or Space.
import QtQuick
import QtQuick.Controls
import Lumavine.Ui 1.0

Rectangle {
    id: button

    required property ScreenContext ctx
    property string tip
    readonly property var colors: ctx.appearance.theme.colors

    signal clicked()

    width: 40
    height: 40
    radius: 20
    color: tap.pressed || hover.hovered ? Qt.alpha(colors.onSurface, 0.08) : "transparent"

    Accessible.role: Accessible.Button
    Accessible.name: tip
    Accessible.onPressAction: button.clicked()

    HomeGearIcon {
        anchors.centerIn: parent
        width: 22
        height: 22
        color: button.colors.onSurfaceVariant
        holeColor: button.ctx.appearance.theme.background
    }

    HoverHandler {
        id: hover
        cursorShape: Qt.PointingHandCursor
    }
    TapHandler {
        id: tap
        onTapped: button.clicked()
    }
    FocusRing {
        colors: button.colors
    }
    activeFocusOnTab: true
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) button.clicked() }
    Keys.onReturnPressed: button.clicked()
    Keys.onEnterPressed: button.clicked()
    ToolTip.visible: hover.hovered
    ToolTip.text: tip
    ToolTip.delay: 500
}
