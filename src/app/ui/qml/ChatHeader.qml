// The chat screen's app bar: back, the group's name, the current temporary ID and the members
// line centred.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: bar

    required property ScreenContext ctx
    required property var flow
    property var routeId: undefined
    property string memberLine
    readonly property var colors: ctx.appearance.theme.colors
    readonly property var engine: ctx.engine

    function tr(chinese, english) { return ctx.language.isEnglish ? english : chinese }

    height: 68
    color: ctx.appearance.theme.background

    Item {
        id: back
        objectName: "backButton"
        x: 4
        width: 48
        height: 48
        anchors.verticalCenter: parent.verticalCenter
        AppIcon {
            anchors.centerIn: parent
            name: "back"
            color: bar.colors.onSurface
        }
        TapHandler { onTapped: bar.goBack() }
        Accessible.role: Accessible.Button
        Accessible.name: bar.tr("返回", "Back")
    }

    Column {
        anchors.left: back.right
        anchors.right: parent.right
        anchors.leftMargin: 4
        anchors.rightMargin: 56
        anchors.verticalCenter: parent.verticalCenter

        DataText {
            objectName: "dataChatGroupName"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            maximumLineCount: 1
            text: bar.engine.activeGroup ? bar.engine.activeGroup.name : ""
            font.pixelSize: 17
            font.weight: Font.Bold
            color: bar.colors.onSurface
        }
        DataText {
            objectName: "dataChatCurrentId"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            maximumLineCount: 1
            text: bar.flow.displayId(bar.engine.displayName)
            font.pixelSize: 12
            color: bar.colors.primary
        }
        Text {
            objectName: "chatOnlineCount"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            textFormat: Text.PlainText
            text: bar.memberLine
            font.pixelSize: 11
            color: bar.colors.onSurfaceVariant
        }
    }

    function goBack() {
        if (bar.routeId !== undefined)
            bar.ctx.routes.closeRoute(bar.routeId)
        else
            bar.ctx.routes.popRoute()
    }
}
