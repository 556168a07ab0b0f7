// The message area: the loaded messages as bubbles in the engine's order, kept at the latest
// message while the user is at the bottom; without messages a greeting.
import QtQuick
import Lumavine.Ui

Item {
    id: area

    required property ScreenContext ctx
    required property var flow
    property string highlightedId
    readonly property var colors: ctx.appearance.theme.colors
    readonly property var messages: ctx.engine.messages
    readonly property alias view: view

    function tr(chinese, english) { return ctx.language.isEnglish ? english : chinese }

    clip: true

    ListView {
        id: view

        objectName: "messageList"
        property bool atEnd: true

        anchors.fill: parent
        topMargin: 12
        bottomMargin: 12
        spacing: 10
        model: area.messages
        boundsBehavior: Flickable.StopAtBounds
        onMovementEnded: atEnd = view.atYEnd
        onCountChanged: if (atEnd) Qt.callLater(view.positionViewAtEnd)
        onHeightChanged: if (atEnd) Qt.callLater(view.positionViewAtEnd)
        Component.onCompleted: positionViewAtEnd()

        delegate: MessageBubble {
            required property var modelData

            width: view.width
            ctx: area.ctx
            flow: area.flow
            message: modelData
            storageId: area.flow.storageId
            highlighted: modelData.messageId === area.highlightedId
            maxWidth: Math.min(720, 0.88 * view.width)
        }
    }

    Column {
        objectName: "emptyChat"
        visible: area.messages.length === 0
        anchors.centerIn: parent
        width: parent.width - 48
        spacing: 8

        AppIcon {
            anchors.horizontalCenter: parent.horizontalCenter
            name: "wave"
            size: 48
            color: area.colors.primary
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: area.flow.left ? area.tr("没有本机聊天记录", "No local messages")
                                 : area.tr("来打个招呼吧", "Say hello")
            font.pixelSize: 18
            font.weight: Font.DemiBold
            color: area.colors.onSurface
        }
        Text {
            width: parent.width
            horizontalAlignment: Text.AlignHCenter
            wrapMode: Text.Wrap
            textFormat: Text.PlainText
            text: area.flow.left ? area.tr("退出后不再接收本群消息。",
                                           "You no longer receive messages from this group.")
                                 : area.tr("这里的消息会在发送前加密。",
                                           "Messages are encrypted before sending.")
            font.pixelSize: 14
            color: area.colors.onSurfaceVariant
        }
    }
}
