// The play control of a voice message: a button with the clip's length (a spinner while the clip
// loads, a stop icon while it plays, else a play icon) and, after a failure, the retry text.
import QtQuick
import Lumavine.Ui

Column {
    id: control

    required property ScreenContext ctx
    property string messageId
    property string storageId
    property real durationMs: 0
    readonly property alias voice: voice
    readonly property var colors: ctx.appearance.theme.colors

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }

    spacing: 2

    VoiceBubble {
        id: voice
        ctx: control.ctx
        messageId: control.messageId
        storageId: control.storageId
        durationMs: control.durationMs // qmllint disable type
    }

    Rectangle {
        id: button

        objectName: "voicePlay-" + control.messageId
        enabled: !voice.loading
        implicitWidth: row.implicitWidth + 24
        implicitHeight: 40
        radius: 20
        color: tap.pressed ? control.colors.surfaceContainerHigh : "transparent"
        border.width: 1
        border.color: control.colors.outlineVariant

        Row {
            id: row

            anchors.centerIn: parent
            spacing: 8

            Item {
                width: 18
                height: 18
                anchors.verticalCenter: parent.verticalCenter
                ShellSpinner {
                    anchors.fill: parent
                    visible: voice.loading
                    color: control.colors.primary
                    reducedAnimations: control.ctx.desktop.reducedAnimations
                    paused: control.ctx.covered
                }
                AppIcon {
                    anchors.centerIn: parent
                    visible: !voice.loading
                    name: voice.playing ? "stop" : "play"
                    size: 18
                    color: control.colors.primary
                }
            }
            Text {
                objectName: "voiceLabel-" + control.messageId
                anchors.verticalCenter: parent.verticalCenter
                textFormat: Text.PlainText
                text: control.tr("变声语音 · " + voice.seconds + " 秒",
                                 "Voice with effects · " + voice.seconds + " sec")
                font.pixelSize: 14 * control.ctx.desktop.textScale
                font.weight: Font.DemiBold
                color: control.colors.primary
            }
        }
        TapHandler {
            id: tap
            onTapped: voice.play()
        }
        HoverHandler { cursorShape: Qt.PointingHandCursor }
        FocusRing { colors: control.colors }
        activeFocusOnTab: enabled
        Keys.onSpacePressed: (event) => { if (!event.isAutoRepeat) voice.play() }
        Keys.onReturnPressed: voice.play()
        Keys.onEnterPressed: voice.play()
        Accessible.onPressAction: voice.play()
        Accessible.role: Accessible.Button
        Accessible.name: control.tr("变声语音 · " + voice.seconds + " 秒",
                                    "Voice with effects · " + voice.seconds + " sec")
    }
    Text {
        objectName: "voiceError-" + control.messageId
        visible: voice.failed
        width: parent.width
        wrapMode: Text.Wrap
        textFormat: Text.PlainText
        text: control.tr("暂时无法播放，点击重试", "Cannot play right now. Tap to retry.")
        font.pixelSize: 12 * control.ctx.desktop.textScale
        color: control.colors.error
    }
}
