// The voice composer's sheet and the voice bubbles of the chat screen on the fake adapter and the
// fake voice devices: every face of the composer (idle, recording with its time, too short, the
// 30-second limit, leaving the window, cancel, preview play and stop, send, a refused send), the
// bubble's states (not loaded, loading, playing, a failure) and one playback at a time.
import QtQuick
import QtTest
import Lumavine.App

Item {
    id: top

    width: 420
    height: 860

    Component {
        id: chatComponent
        ChatScreen {}
    }

    TestCase {
        name: "Voice"
        when: windowShown

        function message(id, voiceMs, extra) {
            return Object.assign({messageId: id, groupId: "g1", senderId: "d-" + id,
                                  sender: "临时·sender", text: "", createdAt: 1760002200000,
                                  state: "stored", replyTo: "", readByOthers: false,
                                  aliasExpired: false, reactions: [],
                                  voiceDurationMs: voiceMs}, extra || {})
        }
        function make(language) {
            const ctx = harness.makeContext(language || "en", "warm")
            ctx.engine.update({
                ready: true, server: "https://relay.test", displayName: "临时·abcdef",
                activeGroup: {groupId: "g1", storageId: "s1", name: "Weekend", canSend: true,
                              left: false},
                members: [{}, {}], activeOnlineCount: 1, participationAllowed: true,
                messages: [message("m1", 4200), message("m2", 30000)]
            })
            const screen = createTemporaryObject(chatComponent, top,
                                                 {ctx: ctx, width: top.width, height: top.height})
            verify(screen !== null)
            waitForRendering(screen)
            return screen
        }
        function calls(engine, name) {
            const out = []
            const all = engine.calls
            for (let i = 0; i < all.length; ++i) {
                if (all[i].name === name)
                    out.push(Object.assign({index: i}, all[i]))
            }
            return out
        }
        function item(parent, name) {
            const found = findChild(parent, name)
            verify(found !== null, name)
            return found
        }
        function text(screen, name) { return item(screen, name).text }
        // Opens the sheet with the composer's voice button.
        function openSheet(screen) {
            mouseClick(item(screen, "voiceButton"))
            tryVerify(() => screen.voiceSheet.sheet !== null)
            waitForRendering(screen)
            return screen.voiceSheet.sheet.composer
        }
        // Records `ms` of speech and stops: the clip is ready.
        function recordClip(screen, ms) {
            const composer = openSheet(screen)
            mouseClick(item(screen, "voiceRecord"))
            tryCompare(composer, "face", "recording")
            verify(screen.ctx.voice.speak(ms))
            mouseClick(item(screen, "voiceFinish"))
            tryCompare(composer, "face", "ready")
            return composer
        }

        function test_recordingShowsItsTimeAndStopGivesAReadyClip() {
            const screen = make()
            const composer = openSheet(screen)
            compare(composer.face, "idle")
            compare(item(screen, "voiceRecord").text, "Record (up to 30 seconds)")
            compare(item(screen, "voiceButton").enabled, false)  // the sheet is open
            screen.ctx.voice.holdProcessing(true)
            mouseClick(item(screen, "voiceRecord"))
            tryCompare(composer, "face", "recording")
            compare(text(screen, "voiceRecordingText"), "Recording 0.0 / 30 sec")
            verify(screen.ctx.voice.speak(1230))
            compare(text(screen, "voiceRecordingText"), "Recording 1.2 / 30 sec")
            mouseClick(item(screen, "voiceFinish"))
            tryCompare(composer, "face", "busy")
            compare(text(screen, "voiceBusyText"),
                    "Applying effect locally. Original audio stays here…")
            verify(screen.ctx.voice.finishProcessing())
            tryCompare(composer, "face", "ready")
            compare(text(screen, "voiceReadyText"), "Effect ready · 1.2 sec")
            compare(item(screen, "voiceSend").enabled, false)
            verify(item(screen, "voicePreviewHint").visible)
        }

        function test_theLimitEndsTheRecordingAt30Seconds() {
            const screen = make()
            const composer = openSheet(screen)
            mouseClick(item(screen, "voiceRecord"))
            tryCompare(composer, "face", "recording")
            verify(screen.ctx.voice.speak(29900))
            compare(text(screen, "voiceRecordingText"), "Recording 29.9 / 30 sec")
            harness.advance(screen.ctx, 30000)
            tryCompare(composer, "face", "ready")
            compare(text(screen, "voiceReadyText"), "Effect ready · 29.9 sec")
        }

        function test_aFullBufferEndsTheRecordingAndTheTimeNeverPasses30() {
            const screen = make()
            const composer = openSheet(screen)
            mouseClick(item(screen, "voiceRecord"))
            tryCompare(composer, "face", "recording")
            screen.ctx.voice.speak(31000)
            tryCompare(composer, "face", "ready")
            compare(composer.elapsedSeconds, "30.0")
            compare(text(screen, "voiceReadyText"), "Effect ready · 30.0 sec")
        }

        function test_captureFailuresReturnToIdleWithTheirMessage_data() {
            return [
                {tag: "too short", speak: 50, refused: false,
                 en: "Recording too short. Say at least one sentence before stopping.",
                 zh: "录音太短，请至少说一句话后再停止"},
                {tag: "microphone refused", speak: 0, refused: true, en: "", zh: ""},
            ]
        }
        function test_captureFailuresReturnToIdleWithTheirMessage(data) {
            for (const language of ["en", "zh"]) {
                const screen = make(language)
                const composer = openSheet(screen)
                screen.ctx.voice.refuseMicrophone(data.refused)
                mouseClick(item(screen, "voiceRecord"))
                if (!data.refused) {
                    tryCompare(composer, "face", "recording")
                    screen.ctx.voice.speak(data.speak)
                    mouseClick(item(screen, "voiceFinish"))
                }
                tryVerify(() => composer.face === "idle" && composer.captureMessage.length > 0)
                const shown = text(screen, "voiceError")
                if (data.refused) {
                    compare(shown, language === "en" ? screen.ctx.language.appText(
                                                           composer.captureMessage)
                                                     : composer.captureMessage)
                    verify(language === "zh" || !/[\u4e00-\u9fff]/.test(shown), shown)
                } else {
                    compare(shown, language === "en" ? data.en : data.zh)
                }
            }
        }

        function test_leavingTheWindowCancelsTheRecording() {
            const screen = make()
            const composer = openSheet(screen)
            mouseClick(item(screen, "voiceRecord"))
            tryCompare(composer, "face", "recording")
            screen.ctx.voice.speak(800)
            screen.ctx.voice.leaveWindow()
            tryCompare(composer, "face", "idle")
            compare(text(screen, "voiceError"),
                    screen.ctx.language.appText("已离开录音窗口，录音已取消。需要时请重新录制。"))
            verify(!/[\u4e00-\u9fff]/.test(text(screen, "voiceError")))
            verify(screen.ctx.voice.log.indexOf("cancel") >= 0)
            verify(!screen.ctx.voice.speak(100))  // no recording runs
        }

        function test_cancelClosesTheSheetAndDropsTheRecording() {
            const screen = make()
            const composer = openSheet(screen)
            mouseClick(item(screen, "voiceRecord"))
            tryCompare(composer, "face", "recording")
            mouseClick(item(screen, "voiceCancel"))
            tryCompare(screen.voiceSheet, "opened", false)
            verify(screen.ctx.voice.log.indexOf("cancel") >= 0)
            verify(!screen.ctx.voice.speak(100))
            compare(item(screen, "voiceButton").enabled, true)
        }

        function test_previewPlaysAndStopsAndUnlocksTheSend() {
            const screen = make()
            const composer = recordClip(screen, 1500)
            const preview = item(screen, "voicePreview")
            compare(preview.text, "Preview voice")
            mouseClick(preview)
            tryCompare(composer, "previewed", true)
            tryCompare(composer, "previewing", false)
            compare(screen.ctx.voice.playing, 1)
            compare(preview.text, "Stop preview")
            verify(screen.ctx.voice.log.indexOf("play 1500") >= 0)
            compare(item(screen, "voiceSend").enabled, true)
            verify(!item(screen, "voicePreviewHint").visible)
            mouseClick(preview)  // stop: previewed stays
            tryCompare(composer, "playing", false)
            tryCompare(composer, "previewing", false)
            compare(composer.previewed, true)
            compare(preview.text, "Preview voice")
            // The clip plays to its end: the button returns to play.
            mouseClick(preview)
            tryCompare(composer, "playing", true)
            verify(screen.ctx.voice.endPlayback())
            tryCompare(composer, "playing", false)
            // Recording again needs a new preview.
            mouseClick(item(screen, "voiceRecordAgain"))
            tryCompare(composer, "face", "recording")
            compare(composer.previewed, false)
        }

        function test_aFailedPreviewSaysSo() {
            const screen = make()
            const composer = recordClip(screen, 1000)
            screen.ctx.voice.failNextPlay()
            mouseClick(item(screen, "voicePreview"))
            tryCompare(composer, "previewing", false)
            compare(composer.previewed, false)
            compare(text(screen, "voiceError"), "Could not play the preview. Try again.")
        }

        function test_sendQueuesTheClipToTheRememberedGroupAndCloses() {
            const screen = make()
            const engine = screen.ctx.engine
            screen.flow.quote("m1", "s1")
            compare(screen.flow.replyTarget, "m1")
            const composer = recordClip(screen, 1500)
            mouseClick(item(screen, "voicePreview"))
            tryCompare(composer, "previewed", true)
            mouseClick(item(screen, "voiceSend"))
            tryCompare(composer, "face", "busy")
            compare(text(screen, "voiceBusyText"), "Sending voice…")
            compare(item(screen, "voiceCancel").enabled, false)
            tryVerify(() => calls(engine, "sendVoice").length === 1)
            const call = calls(engine, "sendVoice")[0]
            compare(call.args[0].byteLength, 44 + 1500 * 32)  // the clip's WAV
            compare(call.args.slice(1), ["s1", "m1"])
            compare(composer.playing, false)  // the preview stopped first
            engine.resolve(call.index)
            tryCompare(screen.voiceSheet, "opened", false)
            compare(screen.flow.replyTarget, "")
        }

        function test_aRefusedSendKeepsTheSheetAndASecondSendCanSucceed() {
            const screen = make()
            const engine = screen.ctx.engine
            const composer = recordClip(screen, 1000)
            mouseClick(item(screen, "voicePreview"))
            tryCompare(composer, "previewed", true)
            mouseClick(item(screen, "voiceSend"))
            tryVerify(() => calls(engine, "sendVoice").length === 1)
            engine.reject(calls(engine, "sendVoice")[0].index, "请求失败")
            tryCompare(composer, "sending", false)
            compare(composer.face, "ready")
            compare(text(screen, "voiceError"), "Not sent. Check your connection and try again.")
            compare(screen.voiceSheet.opened, true)
            mouseClick(item(screen, "voiceSend"))
            tryVerify(() => calls(engine, "sendVoice").length === 2)
            compare(text(screen, "voiceError"), "")
            engine.resolve(calls(engine, "sendVoice")[1].index)
            tryCompare(screen.voiceSheet, "opened", false)
        }

        function test_anotherChatOpenedMeanwhileRefusesTheSend() {
            const screen = make()
            const engine = screen.ctx.engine
            const composer = recordClip(screen, 1000)
            mouseClick(item(screen, "voicePreview"))
            tryCompare(composer, "previewed", true)
            engine.update({activeGroup: {groupId: "g2", storageId: "s2", name: "Other",
                                         canSend: true, left: false}})
            mouseClick(item(screen, "voiceSend"))
            tryCompare(composer, "failure", "send")
            compare(calls(engine, "sendVoice").length, 0)
        }

        function test_theBubbleLoadsPlaysAndEnds() {
            const screen = make()
            const engine = screen.ctx.engine
            compare(text(screen, "voiceLabel-m1"), "Voice with effects · 4.2 sec")
            compare(text(screen, "voiceLabel-m2"), "Voice with effects · 30.0 sec")
            const button = item(screen, "voicePlay-m1")
            const voice = button.parent.voice
            mouseClick(button)
            tryCompare(voice, "loading", true)
            compare(button.enabled, false)
            tryVerify(() => calls(engine, "loadVoice").length === 1)
            compare(calls(engine, "loadVoice")[0].args, ["m1", "s1"])
            mouseClick(button)  // pressing while loading does nothing
            wait(0)
            compare(calls(engine, "loadVoice").length, 1)
            engine.resolve(calls(engine, "loadVoice")[0].index, screen.ctx.voice.clip(4200))
            tryCompare(voice, "playing", true)
            compare(voice.loading, false)
            verify(screen.ctx.voice.log.indexOf("play 4200") >= 0)
            verify(screen.ctx.voice.endPlayback())
            tryCompare(voice, "playing", false)
        }

        function test_aFailedLoadShowsTheRetryTextAndARetryLoadsAgain() {
            const screen = make()
            const engine = screen.ctx.engine
            const button = item(screen, "voicePlay-m1")
            const voice = button.parent.voice
            mouseClick(button)
            tryVerify(() => calls(engine, "loadVoice").length === 1)
            engine.reject(calls(engine, "loadVoice")[0].index, "语音不属于当前群或连接尚未配置")
            tryCompare(voice, "failed", true)
            verify(item(screen, "voiceError-m1").visible)
            compare(text(screen, "voiceError-m1"), "Cannot play right now. Tap to retry.")
            mouseClick(button)
            tryVerify(() => calls(engine, "loadVoice").length === 2)
            compare(item(screen, "voiceError-m1").visible, false)
            engine.resolve(calls(engine, "loadVoice")[1].index, screen.ctx.voice.clip(4200))
            tryCompare(voice, "playing", true)
        }

        function test_leavingTheWindowWhileAClipLoadsDropsIt() {
            const screen = make()
            const engine = screen.ctx.engine
            const voice = item(screen, "voicePlay-m1").parent.voice
            mouseClick(item(screen, "voicePlay-m1"))
            tryVerify(() => calls(engine, "loadVoice").length === 1)
            screen.ctx.voice.leaveWindow()
            engine.resolve(calls(engine, "loadVoice")[0].index, screen.ctx.voice.clip(4200))
            tryCompare(voice, "loading", false)
            compare(voice.playing, false)
            compare(voice.failed, false)
            compare(screen.ctx.voice.playing, 0)
        }

        function test_onlyOneClipPlaysAtATime() {
            const screen = make()
            const engine = screen.ctx.engine
            const first = item(screen, "voicePlay-m1").parent.voice
            const second = item(screen, "voicePlay-m2").parent.voice
            mouseClick(item(screen, "voicePlay-m1"))
            tryVerify(() => calls(engine, "loadVoice").length === 1)
            engine.resolve(calls(engine, "loadVoice")[0].index, screen.ctx.voice.clip(4200))
            tryCompare(first, "playing", true)
            mouseClick(item(screen, "voicePlay-m2"))
            tryVerify(() => calls(engine, "loadVoice").length === 2)
            engine.resolve(calls(engine, "loadVoice")[1].index, screen.ctx.voice.clip(30000))
            tryCompare(second, "playing", true)
            compare(first.playing, false)
            compare(screen.ctx.voice.playing, 1)
            // The composer's preview stops the bubble, and the bubble the preview.
            const composer = recordClip(screen, 1000)
            mouseClick(item(screen, "voicePreview"))
            tryCompare(composer, "playing", true)
            compare(second.playing, false)
            second.play()
            tryVerify(() => calls(engine, "loadVoice").length === 3)
            engine.resolve(calls(engine, "loadVoice")[2].index, screen.ctx.voice.clip(30000))
            tryCompare(second, "playing", true)
            tryCompare(composer, "playing", false)
            compare(composer.previewed, true)
            compare(screen.ctx.voice.playing, 1)
        }
    }
}
