// The app bar of the settings and licence pages: a back button, the title (one line, cut with an
// ellipsis) and the actions given as children, on the right.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: bar

    required property ScreenContext ctx
    property string title
    property var routeId: undefined
    // Replaces going back to the previous route (the licence page's detail view goes back to
    // its list).
    property var backAction: null
    default property alias actions: actionRow.data
    readonly property var colors: ctx.appearance.theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(bar.ctx, chinese, english) }

    width: parent ? parent.width : 0
    height: 64
    color: ctx.appearance.theme.background

    IconButton {
        id: back

        objectName: "backButton"
        x: 4
        width: 48
        height: 48
        anchors.verticalCenter: parent.verticalCenter
        ctx: bar.ctx
        icon: "back"
        iconSize: 24
        iconColor: bar.colors.onSurface
        tip: bar.tr("返回", "Back")
        onClicked: bar.goBack()
    }

    Text {
        anchors.left: back.right
        anchors.leftMargin: 8
        anchors.right: actionRow.left
        anchors.rightMargin: 12
        anchors.verticalCenter: parent.verticalCenter
        text: bar.title
        textFormat: Text.PlainText
        elide: Text.ElideRight
        maximumLineCount: 1
        // A long title shrinks to fit beside the actions before it is cut.
        fontSizeMode: Text.HorizontalFit
        minimumPixelSize: 16
        font.pixelSize: 20 * bar.ctx.desktop.textScale
        font.weight: Font.Bold
        color: bar.colors.onSurface
    }

    Row {
        id: actionRow

        anchors.right: parent.right
        anchors.rightMargin: 16
        anchors.verticalCenter: parent.verticalCenter
        spacing: 8
    }

    function goBack() {
        if (bar.backAction !== null)
            bar.backAction() // qmllint disable type
        else if (bar.routeId !== undefined)
            bar.ctx.routes.closeRoute(bar.routeId)
        else
            bar.ctx.routes.popRoute()
    }
}
