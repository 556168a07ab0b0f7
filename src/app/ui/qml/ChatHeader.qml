// The chat screen's app bar: back, the group's name, the current temporary ID and the members
// line centred, the owner's invite button and the group menu's button (both absent once the
// group is left).
import QtQuick
import Lumavine.Ui

Rectangle {
    id: bar

    required property ScreenContext ctx
    required property var flow
    property var routeId: undefined
    property string memberLine
    // The group's management (ChatMenuFlow); `menuRequested` asks the screen to open the menu.
    required property var menus
    readonly property bool groupLeft: !engine.activeGroup || bar.flow.left

    signal menuRequested()
    readonly property var colors: ctx.appearance.theme.colors
    readonly property var engine: ctx.engine

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    // The three title lines grow with the desktop's text size: the bar grows with them.
    height: Math.max(68, title.height + 8)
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

    Column {
        id: title

        anchors.left: back.right
        anchors.right: parent.right
        anchors.leftMargin: 52
        anchors.rightMargin: 100
        anchors.verticalCenter: parent.verticalCenter

        DataText {
            objectName: "dataChatGroupName"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            maximumLineCount: 1
            text: bar.engine.activeGroup ? bar.engine.activeGroup.name : ""
            font.pixelSize: 17 * bar.ctx.desktop.textScale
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
            font.pixelSize: 12 * bar.ctx.desktop.textScale
            color: bar.colors.primary
        }
        Text {
            objectName: "chatOnlineCount"
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            elide: Text.ElideRight
            textFormat: Text.PlainText
            text: bar.memberLine
            font.pixelSize: 11 * bar.ctx.desktop.textScale
            color: bar.colors.onSurfaceVariant
        }
    }

    Row {
        anchors.right: parent.right
        anchors.rightMargin: 4
        anchors.verticalCenter: parent.verticalCenter

        IconButton {
            objectName: "inviteButton"
            visible: bar.engine.isOwner && !bar.groupLeft
            enabled: bar.flow.canSend
            disabledOpacity: 0.38
            width: 48
            height: 48
            ctx: bar.ctx
            icon: "personAdd"
            iconSize: 24
            iconColor: bar.colors.onSurface
            tip: bar.tr("邀请朋友", "Invite friends")
            onClicked: bar.menus.invite()
        }
        IconButton {
            objectName: "groupMenuButton"
            visible: !bar.groupLeft
            width: 48
            height: 48
            ctx: bar.ctx
            icon: "menu"
            iconSize: 24
            iconColor: bar.colors.onSurface
            tip: bar.tr("群聊菜单", "Group menu")
            onClicked: bar.menuRequested()
        }
    }

    function goBack() {
        if (bar.routeId !== undefined)
            bar.ctx.routes.closeRoute(bar.routeId)
        else
            bar.ctx.routes.popRoute()
    }
}
