// A group this device has left, in the home screen's section of local history: its name, "Local
// history only" and a forward arrow. `tapped` opens its history.
import QtQuick
import Lumavine.Ui 1.0

Rectangle {
    id: row

    required property ScreenContext ctx
    property string name
    readonly property var colors: ctx.appearance.theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    signal tapped()

    width: parent ? parent.width : implicitWidth
    implicitHeight: 60
    color: colors.surface

    Accessible.role: Accessible.Button
    Accessible.name: name
    Accessible.onPressAction: row.tapped()

    Column {
        anchors.left: parent.left
        anchors.leftMargin: 16
        anchors.right: arrow.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        Text {
            objectName: "dataLeftGroupName"
            width: parent.width
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            text: row.name
            color: row.colors.onSurface
            font.pixelSize: 15 * row.ctx.desktop.textScale
            font.weight: Font.DemiBold
        }
        Text {
            width: parent.width
            elide: Text.ElideRight
            text: row.tr("仅浏览本机记录", "Local history only")
            color: row.colors.onSurfaceVariant
            font.pixelSize: 13 * row.ctx.desktop.textScale
        }
    }
    AppIcon {
        id: arrow
        name: "forward"
        size: 20
        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        color: row.colors.onSurfaceVariant
    }

    TapHandler {
        onTapped: row.tapped()
    }
    KeyboardAccess {
        colors: row.colors
        gap: -2
        onActivated: row.tapped()
    }
}
