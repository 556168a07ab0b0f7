// A chat space on the home screen: the avatar with the first character of its name, the name, who
// owns it, a dot for new messages and a forward arrow. `tapped` opens it.
import QtQuick
import Lumavine.Ui 1.0

Rectangle {
    id: card

    required property ScreenContext ctx
    property string name
    property bool owned: false
    property bool unread: false
    readonly property var colors: ctx.appearance.theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    signal tapped()

    width: parent ? parent.width : implicitWidth
    implicitHeight: 76
    radius: 20
    color: colors.surfaceContainerLow
    border.color: colors.outlineVariant
    border.width: 1

    Accessible.role: Accessible.Button
    Accessible.name: name
    Accessible.onPressAction: card.tapped()

    Rectangle {
        id: avatar
        x: 16
        anchors.verticalCenter: parent.verticalCenter
        width: 44
        height: 44
        radius: 22
        color: card.colors.primaryContainer
        Text {
            objectName: "dataSpaceAvatar"
            anchors.centerIn: parent
            textFormat: Text.PlainText
            text: UiKit.firstCharacter(card.name)
            color: card.colors.onPrimaryContainer
            font.pixelSize: 19 * card.ctx.desktop.textScale
            font.weight: Font.Bold
        }
    }

    Column {
        anchors.left: avatar.right
        anchors.leftMargin: 14
        anchors.right: marks.left
        anchors.rightMargin: 8
        anchors.verticalCenter: parent.verticalCenter
        spacing: 3

        Text {
            objectName: "dataSpaceName"
            width: parent.width
            textFormat: Text.PlainText
            elide: Text.ElideRight
            maximumLineCount: 1
            text: card.name
            color: card.colors.onSurface
            font.pixelSize: 16 * card.ctx.desktop.textScale
            font.weight: Font.Bold
        }
        Text {
            width: parent.width
            elide: Text.ElideRight
            text: card.owned ? card.tr("你是群主", "You own this group")
                             : card.tr("邀请加入的群聊", "Joined by invitation")
            color: card.colors.onSurfaceVariant
            font.pixelSize: 13 * card.ctx.desktop.textScale
        }
    }

    Row {
        id: marks
        anchors.right: parent.right
        anchors.rightMargin: 14
        anchors.verticalCenter: parent.verticalCenter
        spacing: 10

        Rectangle {
            objectName: "homeUnreadDot"
            anchors.verticalCenter: parent.verticalCenter
            visible: card.unread
            width: 10
            height: 10
            radius: 5
            color: card.colors.primary
        }
        AppIcon {
            name: "forward"
            size: 20
            anchors.verticalCenter: parent.verticalCenter
            color: card.colors.onSurfaceVariant
        }
    }

    TapHandler {
        onTapped: card.tapped()
    }
    KeyboardAccess {
        colors: card.colors
        onActivated: card.tapped()
    }
}
