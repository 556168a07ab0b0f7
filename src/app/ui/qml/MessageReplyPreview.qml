// The quoted message, in a bubble and over the composer: a tinted block with a bar in the primary
// colour on its left, the sender and up to two lines of the text. With a message and a tap action
// the whole block is a button that goes to the original. `trailing` is put at the right.
import QtQuick
import Lumavine.Ui

Rectangle {
    id: preview

    required property ScreenContext ctx
    required property var flow
    // The quoted message's map, or null when it is not on this device.
    property var message: null
    property var tapAction: null
    default property alias trailing: trailingSlot.data
    readonly property var colors: ctx.appearance.theme.colors
    readonly property bool tappable: message !== null && message !== undefined && tapAction !== null

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    // The width its lines take unwrapped, with the bar and the trailing control.
    readonly property real naturalWidth: Math.max(senderLine.implicitWidth, textLine.implicitWidth)
                                         + 18 + trailingSlot.width
    implicitHeight: Math.max(texts.implicitHeight + 16, 40)
    radius: 8
    color: Qt.alpha(colors.primary, 0.08)
    clip: true

    Rectangle {
        width: 3
        height: parent.height
        color: preview.colors.primary
    }

    Column {
        id: texts

        anchors.left: parent.left
        anchors.leftMargin: 12
        anchors.right: trailingSlot.left
        anchors.rightMargin: 6
        anchors.verticalCenter: parent.verticalCenter
        spacing: 2

        DataText {
            id: senderLine
            objectName: "dataReplySender"
            width: parent.width
            elide: Text.ElideRight
            maximumLineCount: 1
            font.pixelSize: 12 * preview.ctx.desktop.textScale
            font.weight: Font.DemiBold
            color: preview.colors.primary
            text: !preview.message ? preview.tr("引用消息未在本机保存",
                                                "Original message is not on this device")
                  : preview.message.aliasExpired ? preview.tr("已过期 ID", "Expired ID")
                  : preview.flow.displayId(preview.message.sender)
        }
        DataText {
            id: textLine
            objectName: "dataReplyText"
            visible: !!preview.message
            width: parent.width
            elide: Text.ElideRight
            maximumLineCount: 2
            wrapMode: Text.Wrap
            font.pixelSize: 12 * preview.ctx.desktop.textScale
            color: preview.colors.onSurfaceVariant
            text: !preview.message ? ""
                  : (preview.message.voiceDurationMs > 0) ? preview.tr("变声语音", "Voice with effects")
                  : preview.message.text
        }
    }

    Item {
        id: trailingSlot

        anchors.right: parent.right
        anchors.verticalCenter: parent.verticalCenter
        width: childrenRect.width
        height: childrenRect.height
    }

    TapHandler {
        enabled: preview.tappable
        onTapped: preview.tapAction() // qmllint disable type
    }
    HoverHandler {
        enabled: preview.tappable
        cursorShape: Qt.PointingHandCursor
    }
    FocusRing {
        colors: preview.colors
        gap: -2
    }
    activeFocusOnTab: tappable
    Keys.enabled: tappable
    Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) preview.tapAction() }
    Keys.onReturnPressed: preview.tapAction() // qmllint disable type
    Keys.onEnterPressed: preview.tapAction() // qmllint disable type
    Accessible.role: preview.tappable ? Accessible.Button : Accessible.StaticText
    Accessible.description: preview.tappable ? preview.tr("查看原消息", "Go to original message")
                                             : ""
}
