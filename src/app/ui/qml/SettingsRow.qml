// A panel-wide row with a label and a forward arrow that opens something.
import QtQuick

Rectangle {
    id: row

    required property var colors
    // The desktop's text size, as the screens' ctx.desktop.textScale gives it.
    property real textScale: 1
    property string text

    signal clicked()

    implicitHeight: Math.max(60, label.implicitHeight + 28)
    radius: 20
    color: tap.pressed ? colors.surfaceContainer : colors.surfaceContainerLow
    border.width: 1
    border.color: colors.outlineVariant

    Text {
        id: label

        anchors.left: parent.left
        anchors.leftMargin: 18
        anchors.right: arrow.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: row.text
        textFormat: Text.PlainText
        wrapMode: Text.Wrap
        font.pixelSize: 16 * row.textScale
        font.weight: Font.DemiBold
        color: row.colors.onSurface
    }
    AppIcon {
        id: arrow

        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        name: "forward"
        color: row.colors.onSurfaceVariant
    }
    TapHandler {
        id: tap
        onTapped: row.clicked()
    }
    KeyboardAccess {
        colors: row.colors
        onActivated: row.clicked()
    }

    Accessible.role: Accessible.Button
    Accessible.name: row.text
    Accessible.onPressAction: row.clicked()
}
