/*
 * Plays one voice clip on demand: runPlay loads it through the engine and hands it to the player
 * that setCtx made, or stops that player if it is playing. The object can be disposed or destroyed
 * during a wait, so generation_ rises with each accepted press, in lifecycleChanged and in
 * dispose, and a loaded clip is played only if its number is still current. loading_ turns away a
 * press while an earlier one is running.
 */
#include "app/ui/voice_bubble.h"

#include "app/async/detached.h"
#include "app/voice/voice_recorder.h"

namespace lumavine {

VoiceBubble::VoiceBubble(QObject* parent) : QObject(parent) {}

VoiceBubble::~VoiceBubble() {
    dispose();
}

void VoiceBubble::setCtx(ScreenContext* ctx) {
    if (ctx_ == ctx) return;
    // The player and the connections below belong to the first context, so a second one is refused
    // with a warning.
    if (ctx_ || disposed_) {
        qWarning("VoiceBubble: the context is set once");
        return;
    }
    ctx_ = ctx;
    if (ctx && ctx->voice()) {
        player_ = ctx->voice()->makePlayer();
        connect(player_.get(), &VoicePlayer::changed, this, &VoiceBubble::changed);
        lifecycle_ = ctx->voice()->lifecycle();
        if (lifecycle_) {
            connect(lifecycle_, &AppLifecycleFeed::changed, this, &VoiceBubble::lifecycleChanged);
        }
    }
    emit inputsChanged();
    emit changed();
}

void VoiceBubble::setMessageId(const QString& id) {
    if (messageId_ == id) return;
    messageId_ = id;
    emit inputsChanged();
}

void VoiceBubble::setStorageId(const QString& id) {
    if (storageId_ == id) return;
    storageId_ = id;
    emit inputsChanged();
}

void VoiceBubble::setDurationMs(qint64 ms) {
    if (durationMs_ == ms) return;
    durationMs_ = ms;
    emit inputsChanged();
}

QCoro::Task<void> VoiceBubble::runPlay() {
    const QPointer<VoiceBubble> self(this);
    if (disposed_ || loading_ || !player_ || !ctx_ || !ctx_->engine()) co_return;
    // Local copies, because after a wait the bubble may be gone or its ids may name another clip.
    const std::shared_ptr<VoicePlayback> player = player_;
    const QPointer<ChatEngineAdapter> engine = ctx_->engine();
    const QString messageId = messageId_;
    const QString storageId = storageId_;
    const std::uint64_t g = ++generation_;
    loading_ = true;
    failed_ = false;
    emit changed();
    try {
        if (player->playing()) {
            SharedTask<void> stopping = player->stop();
            co_await stopping;
        } else {
            SharedTask<QVariant> loadingClip = engine->loadVoice(messageId, storageId);
            const QVariant loaded = co_await loadingClip;
            const QByteArray bytes = loaded.toByteArray();
            // If a press takes generation 1 and leaving the window raises it to 2 during the load,
            // alive(1) is false and the bytes are wiped unplayed.
            if (self && self->alive(g)) {
                SecretBytes wav(ByteView(reinterpret_cast<const std::uint8_t*>(bytes.constData()),
                                         static_cast<std::size_t>(bytes.size())));
                // wav is built first because it reads from bytes; wiping before the wait keeps
                // this buffer from holding the clip while play is awaited.
                wipeVoiceBytes(bytes);
                QCoro::Task<void> starting = player->play(std::move(wav));
                co_await std::move(starting);
            } else {
                wipeVoiceBytes(bytes);
            }
        }
    } catch (const VoiceCancelled&) {  // NOLINT(bugprone-empty-catch): superseded, shown nowhere
    } catch (...) {
        if (self && !self->disposed_) failed_ = true;
    }
    // self is tested first, since disposed_ cannot be read once the object is destroyed.
    if (!self || disposed_) co_return;
    loading_ = false;
    emit changed();
}

void VoiceBubble::play() {
    startDetached(runPlay(), "play a voice message");
}

void VoiceBubble::lifecycleChanged() {
    if (disposed_ || !player_ || !lifecycle_ || !lifecycle_->known() || lifecycle_->resumed()) {
        return;
    }
    // The new number stops a clip still loading from starting; stop ends one already playing.
    ++generation_;
    player_->stop();
}

void VoiceBubble::dispose() {
    if (disposed_) return;
    disposed_ = true;
    ++generation_;
    if (lifecycle_) disconnect(lifecycle_, nullptr, this, nullptr);
    if (player_) {
        // Disconnected first, so a change the player reports while it is disposed does not reach
        // the bubble's own signal.
        disconnect(player_.get(), nullptr, this, nullptr);
        player_->dispose();
    }
}

}  // namespace lumavine
