/*
 * Takes one voice message from recording through preview to sending and presents its progress as a
 * face the sheet can show. The capture holds the clip and the player plays it; both are made in
 * setCtx, and until then each action returns without effect. The three run tasks copy what they
 * need before their first wait, since the composer may be destroyed or the clip replaced while
 * they are suspended. A finished preview sets previewed_, which runSend requires, and a new
 * recording or leaving the window clears it again.
 */
#include "app/ui/voice_composer.h"

#include <exception>

#include "app/async/detached.h"
#include "app/core/errors.h"
#include "app/voice/voice_recorder.h"
#include "app/voice/voice_wav.h"

namespace lumavine {

namespace {

// The send action's refusal when another chat opened meanwhile; the sheet shows its own text.
const TextPair kChatChanged{"聊天已经切换，请在原群重新录制",
                            "The chat changed. Record again in the original group."};

// Makes a deep copy, so the array's bytes can be zeroed later without touching the clip it came
// from.
QByteArray copyOf(const SecretBytes& wav) {
    return {reinterpret_cast<const char*>(wav.data()), static_cast<qsizetype>(wav.size())};
}

// Tells whether the capture still has the very clip a task began with; the clip may have been
// wiped or replaced during a wait.
bool holds(const VoiceCapture& capture, const SecretBytes& wav) {
    return capture.wav() != nullptr && *capture.wav() == wav;
}

}  // namespace

VoiceComposer::VoiceComposer(QObject* parent) : QObject(parent) {}

VoiceComposer::~VoiceComposer() {
    dispose();
}

// Capture and player are made as a pair, so code that has checked capture_ may use player_ too. A
// context without voice devices leaves both null and the face at "idle".
void VoiceComposer::setCtx(ScreenContext* ctx) {
    if (ctx_ == ctx) return;
    if (ctx_ || disposed_) {
        qWarning("VoiceComposer: the context is set once");
        return;
    }
    ctx_ = ctx;
    if (ctx && ctx->voice()) {
        VoiceDevices* voice = ctx->voice();
        capture_ = voice->makeCapture();
        player_ = voice->makePlayer();
        connect(capture_.get(), &VoiceCapture::changed, this, &VoiceComposer::changed);
        connect(player_.get(), &VoicePlayer::changed, this, &VoiceComposer::changed);
        lifecycle_ = voice->lifecycle();
        if (lifecycle_) {
            connect(lifecycle_, &AppLifecycleFeed::changed, this, &VoiceComposer::lifecycleChanged);
        }
    }
    emit inputsChanged();
    emit changed();
}

void VoiceComposer::setStorageId(const QString& id) {
    if (storageId_ == id) return;
    storageId_ = id;
    emit inputsChanged();
}

void VoiceComposer::setReplyTo(const QString& id) {
    if (replyTo_ == id) return;
    replyTo_ = id;
    emit inputsChanged();
}

void VoiceComposer::setFollower(ChatListFollower* follower) {
    if (follower_ == follower) return;
    follower_ = follower;
    emit inputsChanged();
}

// The order of the tests decides: recording wins over a send in progress, and a ready state
// without a clip counts as idle.
QString VoiceComposer::face() const {
    if (!capture_) return QStringLiteral("idle");
    const VoiceCaptureState state = capture_->state();
    if (state == VoiceCaptureState::recording) return QStringLiteral("recording");
    if (sending_ || state == VoiceCaptureState::starting ||
        state == VoiceCaptureState::processing) {
        return QStringLiteral("busy");
    }
    if (state == VoiceCaptureState::ready && capture_->wav()) return QStringLiteral("ready");
    return QStringLiteral("idle");
}

QString VoiceComposer::busy() const {
    if (face() != QLatin1String("busy")) return {};
    if (sending_) return QStringLiteral("sending");
    // capture_ cannot be null here, because face() answers "idle" without one.
    if (capture_->state() == VoiceCaptureState::starting) return QStringLiteral("starting");
    return QStringLiteral("processing");
}

QString VoiceComposer::elapsedSeconds() const {
    return voiceSeconds(capture_ ? capture_->elapsedMs() : 0);
}

QString VoiceComposer::clipSeconds() const {
    const SecretBytes* wav = capture_ ? capture_->wav() : nullptr;
    return voiceSeconds(wav ? voiceWavDurationMs(*wav) : 0);
}

QString VoiceComposer::captureMessage() const {
    if (!capture_ || !capture_->message()) return {};
    return QString::fromStdString(*capture_->message());
}

// Raising the generation first makes a preview still in progress belong to the old clip: if it
// began at 4 and this raises it to 5, its alive(4) is false and it cannot mark the new clip as
// previewed.
QCoro::Task<void> VoiceComposer::runRecord() {
    const QPointer<VoiceComposer> self(this);
    if (disposed_ || !capture_) co_return;
    // These shared copies keep both objects alive over the waits even if the composer is
    // destroyed.
    const std::shared_ptr<VoiceCapture> capture = capture_;
    const std::shared_ptr<VoicePlayback> player = player_;
    const std::uint64_t g = ++generation_;
    previewed_ = false;
    failure_.clear();
    emit changed();
    try {
        SharedTask<void> stopping = player->stop();
        co_await stopping;
        // Tests self before touching a member, as this may dangle after a wait. Leaving the window
        // meanwhile also ends the task here, before the microphone starts.
        if (!self || !self->alive(g)) co_return;
        QCoro::Task<void> starting = capture->start();
        co_await std::move(starting);
    } catch (...) {
        if (self && self->alive(g)) {
            failure_ = QStringLiteral("record");
            emit changed();
        }
    }
}

// Reads the generation without raising it, since a preview replaces nothing. A call made while
// another preview is pending returns at once.
QCoro::Task<void> VoiceComposer::runPreview() {
    const QPointer<VoiceComposer> self(this);
    if (disposed_ || !capture_ || !capture_->wav() || previewing_) co_return;
    const std::shared_ptr<VoiceCapture> capture = capture_;
    const std::shared_ptr<VoicePlayback> player = player_;
    const std::uint64_t g = generation_;
    const SecretBytes wav = *capture->wav();
    previewing_ = true;
    failure_.clear();
    emit changed();
    try {
        if (player->playing()) {
            SharedTask<void> stopping = player->stop();
            co_await stopping;
        } else {
            QCoro::Task<void> starting = player->play(wav);
            co_await std::move(starting);
            // Only playback that completed without an exception counts, and only if the same clip
            // is still there; stopping a clip does not.
            if (self && self->alive(g) && holds(*capture, wav)) previewed_ = true;
        }
    } catch (const VoiceCancelled&) {  // NOLINT(bugprone-empty-catch): superseded, shown nowhere
    } catch (...) {
        if (self && !self->disposed_) failure_ = QStringLiteral("preview");
    }
    if (!self || disposed_) co_return;
    // Reset whatever the generation is now: left true, the flag would turn away later previews.
    previewing_ = false;
    emit changed();
}

// Group, reply target and clip are fixed before the first wait, so property changes during the
// send cannot redirect it.
QCoro::Task<void> VoiceComposer::runSend() {
    const QPointer<VoiceComposer> self(this);
    if (disposed_ || !previewed_ || !capture_ || !capture_->wav() || sending_) co_return;
    const std::shared_ptr<VoiceCapture> capture = capture_;
    const std::shared_ptr<VoicePlayback> player = player_;
    const QPointer<ChatEngineAdapter> engine = ctx_ ? ctx_->engine() : nullptr;
    const QPointer<AppLanguage> language = ctx_ ? ctx_->language() : nullptr;
    const QPointer<ChatListFollower> follower = follower_;
    const QString storageId = storageId_;
    const QString replyTo = replyTo_;
    const std::uint64_t g = generation_;
    const SecretBytes wav = *capture->wav();
    const QByteArray copy = copyOf(wav);
    sending_ = true;
    failure_.clear();
    emit changed();
    bool sent = false;
    int scroll = 0;
    try {
        SharedTask<void> stopping = player->stop();
        co_await stopping;
        // If the clip or generation changed while the player stopped, nothing is sent and no
        // failure is shown; the task only clears sending_.
        if (self && self->alive(g) && holds(*capture, wav)) {
            // The group open now must be the one the sheet was opened for. With storageId "a" and
            // active group "b" this throws, and failure_ becomes "send".
            const QVariantMap active = engine ? engine->activeGroup().toMap() : QVariantMap();
            if (!engine || storageId.isEmpty() ||
                active.value("storageId").toString() != storageId) {
                throw FormatException(language ? language->tr(kChatChanged).toStdString()
                                               : std::string(kChatChanged.chinese));
            }
            // Taken before the message is queued and handed back to the follower after success.
            if (follower) scroll = follower->beginSendScroll();
            SharedTask<QVariant> sending = engine->sendVoice(copy, storageId, replyTo);
            co_await sending;
            sent = true;
        }
    } catch (...) {
        if (self && !self->disposed_) failure_ = QStringLiteral("send");
    }
    // Outside the try, so the bytes are zeroed after success and failure alike. It must follow the
    // wait, because the engine was given this same array.
    wipeVoiceBytes(copy);
    // Uses the local follower, so the list still scrolls when the composer has gone during the
    // send.
    if (sent && follower) follower->scheduleLatestScroll(storageId, scroll);
    if (!self || disposed_) co_return;
    sending_ = false;
    emit changed();
    if (sent) {
        // The local bool hides the signal of the same name, hence this->.
        emit this->sent(storageId, replyTo);
        emit closeRequested();
    }
}

void VoiceComposer::record() {
    startDetached(runRecord(), "record a voice message");
}

// Leaves the generation alone: the clip that results belongs to the current recording.
void VoiceComposer::finish() {
    if (disposed_ || !capture_) return;
    startDetached(capture_->finish(), "finish a voice recording");
}

void VoiceComposer::preview() {
    startDetached(runPreview(), "preview a voice message");
}

void VoiceComposer::send() {
    startDetached(runSend(), "send a voice message");
}

void VoiceComposer::lifecycleChanged() {
    // A lifecycle state that is not yet known does not count as leaving.
    if (lifecycle_ && lifecycle_->known() && !lifecycle_->resumed()) leaveWindow();
}

// The raised generation stops a record or send still waiting for the player; a send already handed
// to the engine goes on.
void VoiceComposer::leaveWindow() {
    if (disposed_ || !capture_) return;
    ++generation_;
    previewed_ = false;
    player_->stop();
    capture_->cancel(std::string(kLeftWindow));
    emit changed();
}

// Safe to repeat, as the destructor calls it again. disposed_ is set before anything else so
// resumed tasks see it, and the signals are disconnected first so that disposing the capture and
// player cannot call back into this object.
void VoiceComposer::dispose() {
    if (disposed_) return;
    disposed_ = true;
    ++generation_;
    if (lifecycle_) disconnect(lifecycle_, nullptr, this, nullptr);
    if (capture_) {
        disconnect(capture_.get(), nullptr, this, nullptr);
        capture_->dispose();
    }
    if (player_) {
        disconnect(player_.get(), nullptr, this, nullptr);
        player_->dispose();
    }
}

}  // namespace lumavine
