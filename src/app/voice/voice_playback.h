// VoicePlayback: plays one decrypted voice WAV at a time, in the whole app. The player plays files,
// so each playback writes its WAV to "changed.wav" in a fresh folder "quillbay-voice-<random>"
// (mode 0700) below the playback root, and removes the folder as soon as playback stops, ends or
// fails. The root is a folder of this instance, named after the app's data folder (a short hash of
// its path), in "lumavine-voice" in $XDG_RUNTIME_DIR when that is a private folder of this user,
// else in "lumavine/voice-playback" in the user's cache folder; all mode 0700, so no other user's
// leftovers can get in the way. Folders left by a crash are removed once per run and root
// (`cleanupAbandonedFiles`), which every playback waits for; an instance with a data folder of its
// own has a root of its own, so it never removes the folders another instance plays from.
//
//     auto bubble = VoicePlayback::create();
//     co_await bubble->play(wav);   // returns once playing; VoiceCancelled when superseded
//     bubble->playing();            // `changed` is emitted on every start and stop
//     co_await bubble->stop();
//
// Starting one instance stops the one playing (the app keeps a weak reference to it). The
// player's end of playback and its errors both stop the instance, but only when they belong to the
// file playing now: an end left over from an earlier clip is ignored. Steps that wait hold the
// instance alive; the player's handlers hold it weakly, so the owner may drop it at any time.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>

#include <QObject>

#include "app/async/serial_chain.h"
#include "app/async/shared_task.h"
#include "app/core/bytes.h"

namespace lumavine {

// The platform's audio player. Events name the file they belong to.
class VoicePlayerBackend {
public:
    struct Events {
        std::function<void(const std::filesystem::path&)> ended;
        std::function<void(const std::filesystem::path&)> failed;
    };
    virtual ~VoicePlayerBackend() = default;
    virtual void setEvents(Events events) = 0;
    // Starts playing the file (MIME type "audio/wav"), releasing it when playback ends. Throws
    // when the player cannot start.
    virtual void play(const std::filesystem::path& file) = 0;
    virtual void stop() = 0;
    virtual void dispose() = 0;
};

// What the screens use to play a clip.
class VoicePlayer : public QObject {
    Q_OBJECT
public:
    virtual bool playing() const = 0;
    virtual QCoro::Task<void> play(SecretBytes wav) = 0;
    virtual SharedTask<void> stop() = 0;
    virtual void dispose() = 0;

signals:
    void changed();
};

class VoicePlayback final : public VoicePlayer, public std::enable_shared_from_this<VoicePlayback> {
    Q_OBJECT
public:
    using BackendFactory = std::function<std::unique_ptr<VoicePlayerBackend>()>;

    // Empty factory: Qt Multimedia's player.
    static std::shared_ptr<VoicePlayback> create(BackendFactory factory = {});
    ~VoicePlayback() override;
    VoicePlayback(const VoicePlayback&) = delete;
    VoicePlayback& operator=(const VoicePlayback&) = delete;

    bool playing() const override { return playing_; }
    // Fails at once with "无效的变声语音" when the bytes are not a voice WAV.
    QCoro::Task<void> play(SecretBytes wav) override;
    SharedTask<void> stop() override;
    void dispose() override;

    // The folder of the current playback, if any.
    std::optional<std::filesystem::path> playbackFolder() const { return folder_; }

    // Where playback folders go (see above); made with mode 0700 on use.
    static std::filesystem::path playbackRoot();
    // Removes folders left by earlier runs below the current root, once per run and root; a
    // failure is reported to the waiters and the next call tries again.
    static SharedTask<void> cleanupAbandonedFiles();

private:
    explicit VoicePlayback(BackendFactory factory);

    QCoro::Task<void> _playStep(std::uint64_t g, SharedTask<void> otherStop, SecretBytes wav);
    void _check(std::uint64_t g) const;
    void _clean();
    QCoro::Task<void> _cleanStep();
    void _onPlayerDone(const std::filesystem::path& file);
    void _changed();
    static QCoro::Task<void> _removeAbandonedPlayback(std::filesystem::path root);

    BackendFactory factory_;
    std::shared_ptr<VoicePlayerBackend> backend_;
    std::optional<std::filesystem::path> folder_;
    std::uint64_t generation_ = 0;
    bool playing_ = false;
    bool disposed_ = false;
    SerialChain chain_;
};

}  // namespace lumavine
