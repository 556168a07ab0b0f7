// An on/off switch whose state is its owner's: a press emits `toggled` with the wished state and
// leaves `checked` as bound.
import QtQuick

Item {
    id: control

    required property var colors
    property bool checked: false

    signal toggled(bool on)

    implicitWidth: 52
    implicitHeight: 32
    opacity: enabled ? 1 : 0.45

    Rectangle {
        anchors.fill: parent
        radius: height / 2
        color: control.checked ? control.colors.primary : control.colors.surfaceContainerHighest
        border.width: control.checked ? 0 : 2
        border.color: control.colors.outline
    }
    Rectangle {
        readonly property real diameter: control.checked ? 24 : 16
        width: diameter
        height: diameter
        radius: diameter / 2
        x: control.checked ? control.width - diameter - 4 : (control.height - diameter) / 2
        anchors.verticalCenter: parent.verticalCenter
        color: control.checked ? control.colors.onPrimary : control.colors.outline
    }
    TapHandler {
        enabled: control.enabled
        onTapped: control.toggled(!control.checked)
    }
    KeyboardAccess {
        colors: control.colors
        radius: control.height / 2
        onActivated: control.toggled(!control.checked)
    }

    Accessible.role: Accessible.CheckBox
    Accessible.checkable: true
    Accessible.checked: control.checked
    Accessible.onToggleAction: if (control.enabled) control.toggled(!control.checked)
}
