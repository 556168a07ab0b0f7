// A rounded panel that stacks its children with padding.
import QtQuick

Rectangle {
    id: panel

    required property var colors
    default property alias content: column.data

    implicitHeight: column.height + 36
    radius: 20
    color: colors.surfaceContainerLow
    border.width: 1
    border.color: colors.outlineVariant

    Column {
        id: column

        x: 18
        y: 18
        width: panel.width - 36
        spacing: 12
    }
}
