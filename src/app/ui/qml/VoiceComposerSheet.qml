// The voice composer's sheet: title, privacy note, one of four faces (idle, recording, busy,
// ready) following the composer, the error line and "Cancel". What waits and decides is
// VoiceComposer's; the sheet closes (`closeRequested`) after a send or by "Cancel".
import QtQuick
import Lumavine.Ui

Rectangle {
    id: sheet

    required property ScreenContext ctx
    property string storageId
    property string replyTo
    property var follower: null
    readonly property alias composer: composer
    readonly property var colors: ctx.appearance.theme.colors

    signal closeRequested()
    signal sent(string storageId, string replyTo)

    function tr(chinese, english) { return AppLanguageContext.tr(ctx, chinese, english) }
    function errorText() {
        switch (composer.failure) {
        case "record":
            return tr("无法准备录音，请重试", "Could not prepare recording. Try again.")
        case "preview":
            return tr("无法播放预览，请重试", "Could not play the preview. Try again.")
        case "send":
            return tr("发送未完成，请检查网络后重试",
                      "Not sent. Check your connection and try again.")
        }
        if (composer.captureMessage.length === 0)
            return ""
        return AppLanguageContext.appText(ctx, composer.captureMessage)
    }
    function busyText() {
        if (composer.busy === "sending")
            return tr("正在发送变声语音…", "Sending voice…")
        if (composer.busy === "starting")
            return tr("正在准备麦克风…", "Preparing microphone…")
        return tr("正在本机变声，原声不会上传…",
                  "Applying effect locally. Original audio stays here…")
    }

    // At most the window's height less 48; what does not fit scrolls below the handle.
    readonly property real maxHeight: Window.height > 0 ? Math.max(120, Window.height - 48)
                                                        : Infinity
    readonly property alias scroller: scroller

    implicitHeight: Math.min(column.implicitHeight + 40, maxHeight)
    radius: 24
    color: colors.surfaceContainer
    border.width: 1
    border.color: colors.outlineVariant

    // The sheet's handle.
    Rectangle {
        anchors.horizontalCenter: parent.horizontalCenter
        y: 10
        width: 32
        height: 4
        radius: 2
        color: sheet.colors.onSurfaceVariant
        opacity: 0.4
    }

    VoiceComposer {
        id: composer
        ctx: sheet.ctx
        storageId: sheet.storageId
        replyTo: sheet.replyTo
        follower: sheet.follower
        onCloseRequested: sheet.closeRequested()
        onSent: (storageId, replyTo) => sheet.sent(storageId, replyTo)
    }

    Flickable {
        id: scroller

        objectName: "voiceSheetScroller"
        y: 28
        width: parent.width
        height: parent.height - y
        contentWidth: width
        contentHeight: column.implicitHeight + 12
        clip: true
        // Only what does not fit scrolls; otherwise drags stay with the content.
        interactive: contentHeight > height
        boundsBehavior: Flickable.StopAtBounds

        Column {
            id: column

            x: 24
            width: scroller.width - 48
            spacing: 16

            Text {
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: sheet.tr("变声语音", "Voice with effects")
                font.pixelSize: 20 * sheet.ctx.desktop.textScale
                font.weight: Font.Bold
                color: sheet.colors.onSurface
            }
            Text {
                width: parent.width
                wrapMode: Text.Wrap
                textFormat: Text.PlainText
                text: sheet.tr("在本机改变音高与音色，保留语气。原声不上传；变声仍可能被声纹、说话方式或内容关联到你。",
                               "Pitch and timbre change on this device while your expression is kept. Original audio is not uploaded. Your voice, speech or words may still identify you.")
                font.pixelSize: 13 * sheet.ctx.desktop.textScale
                lineHeight: 1.2
                color: sheet.colors.onSurfaceVariant
            }

            // Recording.
            Column {
                visible: composer.face === "recording"
                width: parent.width
                spacing: 12

                Text {
                    objectName: "voiceRecordingText"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    text: sheet.tr("正在录音 " + composer.elapsedSeconds + " / 30 秒",
                                   "Recording " + composer.elapsedSeconds + " / 30 sec")
                    font.pixelSize: 16 * sheet.ctx.desktop.textScale
                    font.weight: Font.DemiBold
                    color: sheet.colors.error
                    // Qt has no live region: the name changes with the time, and the change is
                    // announced as the name's.
                    Accessible.role: Accessible.StaticText
                    Accessible.name: text
                }
                ScreenButton {
                    objectName: "voiceFinish"
                    anchors.horizontalCenter: parent.horizontalCenter
                    colors: sheet.colors
                    textScale: sheet.ctx.desktop.textScale
                    icon: "stop"
                    text: sheet.tr("停止并变声", "Stop and apply effect")
                    onClicked: composer.finish()
                }
            }

            // Busy: starting, processing or sending.
            Column {
                visible: composer.face === "busy"
                width: parent.width
                spacing: 12

                ShellSpinner {
                    anchors.horizontalCenter: parent.horizontalCenter
                    width: 28
                    height: 28
                    color: sheet.colors.primary
                    reducedAnimations: sheet.ctx.desktop.reducedAnimations
                    paused: sheet.ctx.covered
                }
                Text {
                    objectName: "voiceBusyText"
                    width: parent.width
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    text: sheet.busyText()
                    font.pixelSize: 14 * sheet.ctx.desktop.textScale
                    color: sheet.colors.onSurfaceVariant
                }
            }

            // Ready.
            Column {
                visible: composer.face === "ready"
                width: parent.width
                spacing: 12

                Text {
                    objectName: "voiceReadyText"
                    width: parent.width
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    text: sheet.tr("变声完成 · " + composer.clipSeconds + " 秒",
                                   "Effect ready · " + composer.clipSeconds + " sec")
                    font.pixelSize: 16 * sheet.ctx.desktop.textScale
                    font.weight: Font.DemiBold
                    color: sheet.colors.onSurface
                }
                ScreenButton {
                    objectName: "voicePreview"
                    anchors.horizontalCenter: parent.horizontalCenter
                    colors: sheet.colors
                    textScale: sheet.ctx.desktop.textScale
                    kind: "outlined"
                    enabled: !composer.previewing
                    icon: composer.playing ? "stop" : "play"
                    text: composer.playing ? sheet.tr("停止试听", "Stop preview")
                                           : sheet.tr("试听变声语音", "Preview voice")
                    onClicked: composer.preview()
                }
                ScreenButton {
                    objectName: "voiceSend"
                    anchors.horizontalCenter: parent.horizontalCenter
                    colors: sheet.colors
                    textScale: sheet.ctx.desktop.textScale
                    enabled: composer.previewed && !composer.previewing
                    icon: "send"
                    text: sheet.tr("发送变声语音", "Send voice")
                    onClicked: composer.send()
                }
                Text {
                    objectName: "voicePreviewHint"
                    visible: !composer.previewed
                    width: parent.width
                    wrapMode: Text.Wrap
                    horizontalAlignment: Text.AlignHCenter
                    textFormat: Text.PlainText
                    text: sheet.tr("请先试听变声效果，再决定是否发送。",
                                   "Preview the effect before deciding to send.")
                    font.pixelSize: 13 * sheet.ctx.desktop.textScale
                    color: sheet.colors.onSurfaceVariant
                }
                ScreenButton {
                    objectName: "voiceRecordAgain"
                    anchors.horizontalCenter: parent.horizontalCenter
                    colors: sheet.colors
                    textScale: sheet.ctx.desktop.textScale
                    kind: "text"
                    text: sheet.tr("重新录制", "Record again")
                    onClicked: composer.record()
                }
            }

            // Idle.
            ScreenButton {
                objectName: "voiceRecord"
                visible: composer.face === "idle"
                anchors.horizontalCenter: parent.horizontalCenter
                colors: sheet.colors
                textScale: sheet.ctx.desktop.textScale
                icon: "mic"
                text: sheet.tr("开始录音（最长 30 秒）", "Record (up to 30 seconds)")
                onClicked: composer.record()
            }

            Text {
                objectName: "voiceError"
                visible: text.length > 0
                width: parent.width
                wrapMode: Text.Wrap
                horizontalAlignment: Text.AlignHCenter
                textFormat: Text.PlainText
                text: sheet.errorText()
                font.pixelSize: 13 * sheet.ctx.desktop.textScale
                color: sheet.colors.error
            }
            ScreenButton {
                objectName: "voiceCancel"
                anchors.horizontalCenter: parent.horizontalCenter
                colors: sheet.colors
                textScale: sheet.ctx.desktop.textScale
                kind: "text"
                enabled: !composer.sending
                text: sheet.tr("取消", "Cancel")
                onClicked: sheet.closeRequested()
            }
        }
    }
}
