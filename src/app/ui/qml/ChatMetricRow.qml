// One labelled row of the connection sheet: the label takes the free width, the value sits at
// the right in semi-bold.
import QtQuick

Item {
    id: metric

    required property var colors
    // The desktop's text size, as the screens' ctx.desktop.textScale gives it.
    property real textScale: 1
    property string label
    property string value

    implicitHeight: Math.max(labelText.implicitHeight, valueText.implicitHeight) + 12

    Text {
        id: labelText
        anchors.left: parent.left
        anchors.right: valueText.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: metric.label
        font.pixelSize: 15 * metric.textScale
        color: metric.colors.onSurfaceVariant
    }
    Text {
        id: valueText
        objectName: "metricValue"
        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        textFormat: Text.PlainText
        text: metric.value
        font.pixelSize: 15 * metric.textScale
        font.weight: Font.DemiBold
        color: metric.colors.onSurface
    }
}
