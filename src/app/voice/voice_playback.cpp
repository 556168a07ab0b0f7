#include "app/voice/voice_playback.h"

#include <cerrno>
#include <coroutine>
#include <cstdlib>
#include <map>
#include <set>
#include <stdexcept>
#include <string>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/async/event_loop.h"
#include "app/core/crypto_primitives.h"
#include "app/core/text.h"
#include "app/store/app_folders.h"
#include "app/voice/qt_voice_player.h"
#include "app/voice/voice_recorder.h"
#include "app/voice/voice_wav.h"

namespace lumavine {

namespace fs = std::filesystem;

namespace {

constexpr const char* kFolderPrefix = "quillbay-voice-";

// Resumes the awaiting coroutine on a later turn of the event loop (at once when there is none).
struct NextTurn {
    bool await_ready() const noexcept { return false; }
    bool await_suspend(std::coroutine_handle<> handle) const {
        return postToEventLoop([handle]() { handle.resume(); });
    }
    void await_resume() const noexcept {}
};

// State shared by every instance, on the app's thread only.
std::weak_ptr<VoicePlayback>& currentPlayback() {
    static std::weak_ptr<VoicePlayback> current;
    return current;
}
std::set<std::string>& activeDirectories() {
    static std::set<std::string> active;
    return active;
}
std::map<std::string, SharedTask<void>>& cleanups() {
    static std::map<std::string, SharedTask<void>> started;
    return started;
}

// Whether `folder` is a real folder (not a link) of this user that nobody else can enter.
bool isPrivateFolder(const fs::path& folder) {
    struct stat st {};
    return ::lstat(folder.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 077) == 0;
}

fs::path cacheHome() {
    if (const char* xdg = std::getenv("XDG_CACHE_HOME"); xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') throw std::runtime_error("no home folder for the app's cache");
    return fs::path(home) / ".cache";
}

// The playback root of this instance below `base`: a folder named after the app's data folder
// (the first 16 hex digits of the SHA-256 of its path), so that instances with data folders of
// their own never clean up each other's playback.
fs::path instanceRoot(const fs::path& base) {
    const Bytes digest = crypto::sha256(std::string_view(AppFolders::appData().string()));
    return base / lowerHex(ByteView(digest).first(8));
}

// Makes the root and the folder it is in, both 0700.
void ensureRoot(const fs::path& root) {
    AppFolders::ensurePrivateFolder(root.parent_path());
    AppFolders::ensurePrivateFolder(root);
}

fs::path makePlaybackFolder(const fs::path& root) {
    std::string pattern = (root / (std::string(kFolderPrefix) + "XXXXXX")).string();
    if (::mkdtemp(pattern.data()) == nullptr) {
        throw std::system_error(errno, std::generic_category(), "cannot create playback folder");
    }
    return pattern;
}

void writePrivateFile(const fs::path& file, ByteView bytes) {
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot write clip");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot write clip");
        }
        written += static_cast<std::size_t>(n);
    }
    if (::close(fd) != 0)
        throw std::system_error(errno, std::generic_category(), "cannot write clip");
}

}  // namespace

std::shared_ptr<VoicePlayback> VoicePlayback::create(BackendFactory factory) {
    return std::shared_ptr<VoicePlayback>(new VoicePlayback(std::move(factory)));
}

VoicePlayback::VoicePlayback(BackendFactory factory) : factory_(std::move(factory)) {}

VoicePlayback::~VoicePlayback() {
    // Waiting steps hold the instance, so nothing is queued any more; leave nothing behind.
    if (backend_) {
        backend_->setEvents({});
        backend_->dispose();
    }
    if (folder_) {
        std::error_code ignored;
        fs::remove_all(*folder_, ignored);
        activeDirectories().erase(folder_->string());
    }
}

fs::path VoicePlayback::playbackRoot() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        if (isPrivateFolder(runtime)) return instanceRoot(fs::path(runtime) / "lumavine-voice");
    }
    return instanceRoot(cacheHome() / "lumavine" / "voice-playback");
}

SharedTask<void> VoicePlayback::cleanupAbandonedFiles() {
    const fs::path root = playbackRoot();
    const std::string key = root.string();
    auto& started = cleanups();
    if (auto it = started.find(key); it != started.end()) return it->second;
    SharedTask<void> task(_removeAbandonedPlayback(root));
    started.emplace(key, task);
    task.onDone([key, task]() {
        try {
            task.result();
        } catch (...) {
            cleanups().erase(key);  // a later call tries again
        }
    });
    return task;
}

QCoro::Task<void> VoicePlayback::_removeAbandonedPlayback(fs::path root) {
    ensureRoot(root);
    if (!isPrivateFolder(root)) throw std::runtime_error("playback folder is not private");
    std::vector<fs::path> abandoned;
    for (const auto& entry : fs::directory_iterator(root)) {
        const std::string name = entry.path().filename().string();
        if (!name.starts_with(kFolderPrefix)) continue;
        if (activeDirectories().contains(entry.path().string())) continue;
        if (!entry.is_directory() || entry.is_symlink()) continue;
        abandoned.push_back(entry.path());
    }
    for (const auto& folder : abandoned) fs::remove_all(folder);
    co_return;
}

QCoro::Task<void> VoicePlayback::play(SecretBytes wav) {
    voiceWavDurationMs(wav.view());
    auto self = shared_from_this();
    const std::uint64_t g = ++generation_;
    auto otherStop = SharedTask<void>::ready();
    auto other = currentPlayback().lock();
    if (other && other != self) otherStop = other->stop();
    currentPlayback() = self;
    auto step = [self, g, otherStop, wav = std::move(wav)]() mutable {
        return self->_playStep(g, otherStop, std::move(wav));
    };
    co_await chain_.run(std::move(step));
}

void VoicePlayback::_check(std::uint64_t g) const {
    if (disposed_ || g != generation_ || currentPlayback().lock().get() != this) {
        throw VoiceCancelled();
    }
}

QCoro::Task<void> VoicePlayback::_playStep(std::uint64_t g, SharedTask<void> otherStop,
                                           SecretBytes wav) {
    try {
        co_await otherStop;
    } catch (...) {  // NOLINT(bugprone-empty-catch): the other instance stopped as far as it could
    }
    // Plays asked for in one go come to this point together: only the last one plays.
    co_await NextTurn{};
    _clean();
    _check(g);
    std::exception_ptr failure;
    try {
        if (!backend_) {
            backend_ = factory_ ? factory_() : std::make_unique<QtVoicePlayerBackend>();
            std::weak_ptr<VoicePlayback> weak = weak_from_this();
            VoicePlayerBackend::Events events;
            events.ended = [weak](const fs::path& file) {
                if (auto self = weak.lock()) self->_onPlayerDone(file);
            };
            // A player error ends the playback like its end does.
            events.failed = events.ended;
            backend_->setEvents(std::move(events));
        }
        const fs::path root = playbackRoot();
        auto cleanup = cleanupAbandonedFiles();
        co_await cleanup;
        ensureRoot(root);
        _check(g);
        folder_ = makePlaybackFolder(root);
        activeDirectories().insert(folder_->string());
        const fs::path file = *folder_ / "changed.wav";
        writePrivateFile(file, wav.view());
        wav = SecretBytes();
        _check(g);
        backend_->play(file);
        _check(g);
        playing_ = true;
        _changed();
    } catch (...) {
        failure = std::current_exception();
    }
    if (failure) {
        try {
            _clean();
        } catch (...) {  // NOLINT(bugprone-empty-catch): the first failure is the one to report
        }
        std::rethrow_exception(failure);
    }
}

SharedTask<void> VoicePlayback::stop() {
    ++generation_;
    if (currentPlayback().lock().get() == this) currentPlayback().reset();
    auto self = shared_from_this();
    auto step = [self]() { return self->_cleanStep(); };
    return SharedTask<void>(chain_.run(std::move(step)));
}

QCoro::Task<void> VoicePlayback::_cleanStep() {
    auto self = shared_from_this();
    _clean();
    co_return;
}

void VoicePlayback::_clean() {
    std::exception_ptr failure;
    if (backend_) {
        try {
            backend_->stop();
        } catch (...) {
            failure = std::current_exception();
        }
    }
    playing_ = false;
    auto folder = std::exchange(folder_, std::nullopt);
    if (folder) {
        std::error_code error;
        fs::remove_all(*folder, error);
        activeDirectories().erase(folder->string());
        if (error && !failure) {
            failure =
                std::make_exception_ptr(std::system_error(error, "cannot remove playback folder"));
        }
    }
    _changed();
    if (failure) std::rethrow_exception(failure);
}

void VoicePlayback::_onPlayerDone(const fs::path& file) {
    // Only the end (or error) of the file playing now stops it; one of an older clip is stale.
    if (disposed_ || !folder_ || file != *folder_ / "changed.wav") return;
    stop();  // its failure is ignored
}

void VoicePlayback::dispose() {
    if (disposed_) return;
    disposed_ = true;
    auto stopped = stop();
    auto backend = backend_;
    stopped.onDone([backend]() {
        if (!backend) return;
        try {
            backend->setEvents({});
            backend->dispose();
        } catch (...) {  // NOLINT(bugprone-empty-catch): nothing is left to report to
        }
    });
    disconnect(this, nullptr, nullptr, nullptr);
}

void VoicePlayback::_changed() {
    if (!disposed_) emit changed();
}

}  // namespace lumavine
