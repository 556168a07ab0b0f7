// The home screen's app bar: an optional logo, the title "Lumavine" (one line, cut with an
// ellipsis) and the actions at the right: the language toggle, then whatever `actions` holds.
import QtQuick
import Lumavine.Ui 1.0

Item {
    id: bar

    required property ScreenContext ctx
    property int logoSize: 0
    default property alias actions: extra.data
    readonly property var colors: ctx.appearance.theme.colors

    implicitHeight: 64

    Row {
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: trailing.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        BrandMark {
            visible: bar.logoSize > 0
            size: Math.max(bar.logoSize, 1)
            anchors.verticalCenter: parent.verticalCenter
        }
        Text {
            anchors.verticalCenter: parent.verticalCenter
            width: parent.width - (bar.logoSize > 0 ? bar.logoSize + parent.spacing : 0)
            text: "Lumavine"
            elide: Text.ElideRight
            maximumLineCount: 1
            color: bar.colors.onSurface
            // qmllint disable type
            font.pixelSize: bar.ctx.appearance.theme.textStyles.titleLarge.size
                           * bar.ctx.desktop.textScale
            // qmllint enable type
            font.weight: Font.Bold
        }
    }

    Row {
        id: trailing
        anchors.right: parent.right
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        spacing: 6

        LanguageToggle {
            ctx: bar.ctx
            anchors.verticalCenter: parent.verticalCenter
        }
        Row {
            id: extra
            anchors.verticalCenter: parent.verticalCenter
            spacing: 4
        }
    }
}
