/*
 * Keeps sealed voice clips in two folders and moves them between this device and the relay.
 * prepareVoice seals a clip into the pending folder, ensureUploaded sends that file,
 * markMessageStored moves it to the cache, and loadVoice opens a local copy or downloads one.
 * Steps that need the shared State hold it themselves while they wait on the write chain.
 * prepareVoice and loadVoice note the group's generation at their start and compare it again
 * through checkGroup in later steps.
 */
#include "app/voice/media_service.h"

#include <algorithm>
#include <cerrno>
#include <string_view>
#include <system_error>
#include <utility>
#include <vector>

#include <fcntl.h>
#include <unistd.h>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/json_util.h"
#include "app/core/state_error.h"
#include "app/core/uuid.h"
#include "app/net/api_client.h"
#include "app/store/app_folders.h"
#include "app/voice/media_wav.h"

namespace lumavine {

namespace {

namespace fs = std::filesystem;

const char* const kInvalidId = "语音标识无效";
const char* const kGroupDeleted = "此聊天空间已删除，语音操作已取消";
const char* const kPendingFull = "本机待发送语音已满，请联网发送现有语音后重试";
const char* const kCorrupt = "语音校验失败，文件可能已损坏";
const char* const kOtherServer = "语音与当前服务不匹配";
const char* const kNothingToUpload = "找不到本机待发送语音，请重新录制";
const char* const kBadUploadReply = "服务返回了无效的语音上传结果";
const char* const kDurationMismatch = "语音时长校验失败";
const char* const kBadAttachment = "语音附件描述无效";

// A SHA-256 digest gives 43 characters of unpadded base64url, so all tags have one length and a
// prefix of tag and hyphen matches the files of one group only, even though the alphabet itself
// contains a hyphen.
std::string groupTag(const std::string& storageId) {
    return b64(crypto::sha256(std::string_view(storageId)));
}

void requireSameServer(const ApiClient& client, const Group& group) {
    if (client.server() != group.server) throw FormatException(kOtherServer);
}

// Decodes a base64url key or nonce of the attachment that must have `length` bytes.
SecretBytes attachmentSecret(const std::string& text, std::size_t length) {
    if (!decodesToLength(text, length)) throw FormatException(kBadAttachment);
    return SecretBytes::adopt(unb64(text));
}

Bytes readWhole(const fs::path& file) {
    const int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), "cannot open voice file");
    Bytes bytes;
    std::uint8_t buffer[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) {
            // Closing may overwrite errno, so the cause is kept first.
            const int error = errno;
            ::close(fd);
            throw std::system_error(error, std::generic_category(), "cannot read voice file");
        }
        if (n == 0) break;
        // Nothing longer than the largest clip is ever read whole: it fails the check anyway.
        if (bytes.size() + static_cast<std::size_t>(n) >
            static_cast<std::size_t>(VoiceAttachment::kMaxByteLength)) {
            ::close(fd);
            throw FormatException(kCorrupt);
        }
        bytes.insert(bytes.end(), buffer, buffer + n);
    }
    ::close(fd);
    return bytes;
}

// The file whole, or nothing when it cannot be read or is longer than any clip.
Bytes readWholeOrEmpty(const fs::path& file) {
    // Empty bytes stand for a failure, which loadVoice can treat as a mismatch, since a valid file
    // has at least 17 bytes.
    try {
        return readWhole(file);
    } catch (const std::exception&) {
        return {};
    }
}

// Regular files of `folder` (none when it does not exist) with their sizes.
struct Entry {
    fs::path path;
    std::int64_t size = 0;
    fs::file_time_type modified;
};
std::vector<Entry> regularFiles(const fs::path& folder) {
    std::vector<Entry> entries;
    std::error_code error;
    // When the folder cannot be opened the iterator equals the end, so the loop is skipped and the
    // cause is left in error for the test below.
    for (const auto& item : fs::directory_iterator(folder, error)) {
        std::error_code itemError;
        if (!item.is_regular_file(itemError)) continue;
        const auto size = item.file_size(itemError);
        if (itemError) continue;
        const auto modified = item.last_write_time(itemError);
        if (itemError) continue;
        entries.push_back({item.path(), static_cast<std::int64_t>(size), modified});
    }
    if (error && error != std::errc::no_such_file_or_directory) {
        throw std::system_error(error, "cannot list voice folder");
    }
    return entries;
}

// A step of the write chain that does its work at once when its turn comes.
QCoro::Task<void> runNow(std::function<void()> action) {
    // An exception thrown here is held by the task and rethrown to whoever awaits it, which is how
    // a queued step's failure reaches the method that queued it.
    action();
    co_return;
}

// Removes every entry of `folder` whose name starts with `prefix`; returns the ones that stay.
int removeWithPrefix(const fs::path& folder, const std::string& prefix) {
    int stayed = 0;
    std::error_code error;
    // Paths are gathered before anything is deleted, because whether a running directory iterator
    // notices removed entries is unspecified.
    std::vector<fs::path> matches;
    for (const auto& item : fs::directory_iterator(folder, error)) {
        if (item.path().filename().string().starts_with(prefix)) matches.push_back(item.path());
    }
    if (error) ++stayed;
    for (const auto& path : matches) {
        std::error_code removeError;
        fs::remove(path, removeError);
        if (removeError) ++stayed;
    }
    return stayed;
}

}  // namespace

namespace {

// Ends a failed write by closing the descriptor, deleting the temporary file and throwing. Callers
// pass errno as an argument, so it is read before close and unlink can change it; fd is -1 when
// there is no descriptor left to close.
[[noreturn]] void failWrite(const fs::path& temporary, int fd, int error, const char* what) {
    if (fd >= 0) ::close(fd);
    ::unlink(temporary.c_str());
    throw std::system_error(error, std::generic_category(), what);
}

}  // namespace

void writeFileAtomically(const fs::path& target, ByteView bytes) {
    // The name lies beside the target, so the rename stays within one file system. It also begins
    // with the target's name, so a temporary file left by a crash is found by its group prefix
    // when the group is deleted.
    const fs::path temporary = target.string() + "." + uuidV4() + ".part";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) failWrite(temporary, -1, errno, "cannot create voice file");
    std::size_t written = 0;
    while (written < bytes.size()) {
        const ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        // A write may take fewer bytes than offered, and the loop goes on from there. A result of
        // zero sets no errno, so EIO stands in for it.
        if (n <= 0) failWrite(temporary, fd, n < 0 ? errno : EIO, "cannot write voice file");
        written += static_cast<std::size_t>(n);
    }
    // The contents must reach the disk before the rename, or a crash could leave the final name on
    // incomplete data.
    if (::fsync(fd) != 0) failWrite(temporary, fd, errno, "cannot write voice file");
    // On Linux the descriptor is given up even when close fails, so -1 keeps failWrite from
    // closing a number that may already be reused.
    if (::close(fd) != 0) failWrite(temporary, -1, errno, "cannot write voice file");
    if (::rename(temporary.c_str(), target.c_str()) != 0) {
        failWrite(temporary, -1, errno, "cannot store voice file");
    }
}

MediaService::MediaService(fs::path folder) : state_(std::make_shared<State>()) {
    state_->root = std::move(folder);
}

std::string MediaService::fileName(const std::string& storageId, const std::string& mediaId) {
    if (!isUuidText(mediaId, 4, 4)) throw FormatException(kInvalidId);
    return groupTag(storageId) + "-" + mediaId + ".bin";
}

fs::path MediaService::State::folder(const char* name) const {
    const fs::path result = (root.empty() ? AppFolders::appData() / "voice-v1" : root) / name;
    AppFolders::ensurePrivateFolder(result);
    return result;
}

fs::path MediaService::State::file(const char* folderName, const Group& group,
                                   const VoiceAttachment& voice) const {
    // The name is built first, so an invalid media id throws before any folder is touched.
    const std::string name = fileName(group.storageId(), voice.mediaId);
    return folder(folderName) / name;
}

std::uint64_t MediaService::State::generation(const std::string& storageId) const {
    const auto found = generations.find(storageId);
    return found == generations.end() ? 0 : found->second;
}

void MediaService::State::checkGroup(const std::string& storageId, std::uint64_t expected) const {
    // The generation catches what the block alone would miss: work begun at 0 resumes after
    // deleteGroup raised it to 1 and allowGroup lifted the block, and 0 against 1 still throws.
    if (deleted.contains(storageId) || generation(storageId) != expected) {
        throw StateError(kGroupDeleted);
    }
}

// Deletes the files with the oldest modification times until the total fits. Neither the move from
// pending nor a load renews that time, so age counts from when a file was written, not from its
// last use.
void MediaService::State::trimCache() const {
    std::vector<Entry> entries = regularFiles(folder("cache"));
    std::int64_t total = 0;
    for (const auto& entry : entries) total += entry.size;
    std::sort(entries.begin(), entries.end(),
              [](const Entry& a, const Entry& b) { return a.modified < b.modified; });
    for (const auto& entry : entries) {
        // A total equal to the limit stays: 65 files of 1,048,576 bytes make 68,157,440, and
        // dropping the oldest leaves exactly 67,108,864.
        if (total <= kCacheLimitBytes) break;
        std::error_code error;
        if (fs::remove(entry.path, error)) total -= entry.size;
    }
}

QCoro::Task<VoiceAttachment> MediaService::prepareVoice(Group group, ByteView wav) {
    const std::string id = group.storageId();
    const std::uint64_t generation = state_->generation(id);
    state_->checkGroup(id, generation);
    const int durationMs = MediaWav::durationMs(wav);

    VoiceAttachment voice;
    voice.mediaId = uuidV4();
    // Each clip gets a random key and nonce of its own; reusing a nonce under one key would break
    // AES-GCM.
    const SecretBytes key = SecretBytes::adopt(crypto::randomBytes(crypto::kAesGcmKeyBytes));
    const Bytes nonce = crypto::randomBytes(crypto::kAesGcmNonceBytes);
    Bytes file = crypto::aesGcmSeal(key.view(), nonce, voiceAad(group.groupId, voice.mediaId), wav);
    voice.key = b64(key.view());
    voice.nonce = b64(nonce);
    voice.sha256 = b64(crypto::sha256(file));
    voice.byteLength = static_cast<std::int64_t>(file.size());
    voice.durationMs = durationMs;
    const fs::path target = state_->file("pending", group, voice);
    std::function<void()> store = [state = state_, id, generation, target, file = std::move(file)] {
        // Checked again at its turn: the group may have been deleted while the step waited, and a
        // write after the purge would leave a file behind.
        state->checkGroup(id, generation);
        // The sum starts with the new clip and takes in the pending files of every group:
        // 66,500,000 bytes stored and 700,000 new make 67,200,000, over 67,108,864, so nothing is
        // written.
        auto total = static_cast<std::int64_t>(file.size());
        for (const auto& entry : regularFiles(target.parent_path())) total += entry.size;
        if (total > kPendingLimitBytes) throw FormatException(kPendingFull);
        writeFileAtomically(target, file);
    };
    co_await _queue(std::move(store));
    co_return voice;
}

QCoro::Task<void> MediaService::_queue(std::function<void()> action) {
    // runNow takes its own copy of the action, so the work stays alive in its coroutine even if
    // this lambda is gone.
    auto step = [action = std::move(action)] { return runNow(action); };
    co_await writes_.run(std::move(step));
}

QCoro::Task<void> MediaService::discardPrepared(Group group, VoiceAttachment voice) {
    const fs::path target = state_->file("pending", group, voice);
    std::function<void()> discard = [target] {
        std::error_code error;
        fs::remove(target, error);
        if (error) throw std::system_error(error, "cannot delete voice file");
    };
    co_await _queue(std::move(discard));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): see the header
QCoro::Task<void> MediaService::ensureUploaded(ApiClient& client, Group group,
                                               VoiceAttachment voice, std::function<void()> guard) {
    requireSameServer(client, group);
    std::optional<Bytes> file;
    // A clip whose message was already stored lies in the cache and can still be uploaded from
    // there. The first file found decides: if it fails its check, the other folder is not tried.
    for (const char* folder : {"pending", "cache"}) {
        const fs::path path = state_->file(folder, group, voice);
        std::error_code error;
        if (!fs::exists(path, error)) continue;
        file = readWhole(path);
        checkVoiceCiphertext(*file, voice);
        break;
    }
    if (!file) throw FormatException(kNothingToUpload);
    if (guard) guard();
    Json body = {{"v", 1}, {"ciphertext", b64(*file)}, {"sha256", voice.sha256}};
    const std::string path =
        ApiClient::groupPath(group.groupId, "/media/" + ApiClient::pathSegment(voice.mediaId));
    const Json reply = co_await client.request("PUT", path, std::move(body));
    if (!numberIs(jsonField(reply, "v"), 1, NumberReading::value) ||
        jsonText(reply, "mediaId") != voice.mediaId || jsonText(reply, "sha256") != voice.sha256 ||
        !numberIs(jsonField(reply, "size"), static_cast<std::int64_t>(file->size()),
                  NumberReading::value)) {
        throw FormatException(kBadUploadReply);
    }
}

QCoro::Task<void> MediaService::markMessageStored(Group group, VoiceAttachment voice) {
    const std::string id = group.storageId();
    const fs::path pending = state_->file("pending", group, voice);
    const fs::path cached = state_->file("cache", group, voice);
    std::function<void()> move = [state = state_, id, pending, cached] {
        // The purge queued by deleteGroup clears both folders, so a blocked group's file need not
        // be moved.
        if (state->deleted.contains(id)) return;
        std::error_code error;
        if (fs::exists(pending, error)) fs::rename(pending, cached);
        state->trimCache();
    };
    co_await _queue(std::move(move));
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): see the header
QCoro::Task<Bytes> MediaService::_download(ApiClient& client, Group group, VoiceAttachment voice) {
    const std::string path =
        ApiClient::groupPath(group.groupId, "/media/" + ApiClient::pathSegment(voice.mediaId));
    const Json reply = co_await client.request("GET", path);
    co_return readMediaRecord(reply, voice);
}

// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): see the header
QCoro::Task<SecretBytes> MediaService::loadVoice(ApiClient& client, Group group,
                                                 VoiceAttachment voice) {
    // Its own reference: the checks after a wait do not go through the service.
    const std::shared_ptr<State> state = state_;
    const std::string id = group.storageId();
    const std::uint64_t generation = state->generation(id);
    state->checkGroup(id, generation);
    requireSameServer(client, group);
    // The attachment's own fields come first: a bad key or nonce fails before any download.
    const SecretBytes key = attachmentSecret(voice.key, crypto::kAesGcmKeyBytes);
    const SecretBytes nonce = attachmentSecret(voice.nonce, crypto::kAesGcmNonceBytes);

    // The local copy, pending first. A pending file may be the only copy there is (the relay
    // may never have had it): one that fails its check is reported and kept. A cached copy that
    // fails would otherwise be refused on every later load: it is deleted and the clip downloaded
    // again.
    std::optional<Bytes> file;
    std::optional<fs::path> bad;
    std::error_code error;
    if (const fs::path pending = state->file("pending", group, voice); fs::exists(pending, error)) {
        Bytes bytes = readWhole(pending);
        checkVoiceCiphertext(bytes, voice);
        file = std::move(bytes);
    } else if (const fs::path cached = state->file("cache", group, voice);
               fs::exists(cached, error)) {
        Bytes bytes = readWholeOrEmpty(cached);
        if (voiceFileMatches(bytes, voice)) {
            file = std::move(bytes);
        } else {
            bad = cached;
        }
    }
    if (bad) {
        std::function<void()> remove = [target = *bad] {
            std::error_code error;
            // A failed removal is ignored: the fresh copy is later renamed over the same path.
            fs::remove(target, error);
        };
        co_await _queue(std::move(remove));
        // The group may have been deleted during the wait; this stops the download from starting.
        state->checkGroup(id, generation);
    }
    const bool downloaded = !file;
    if (downloaded) file = co_await _download(client, group, voice);

    // Wiped when it goes, on every path: a clip that fails its checks leaves no plaintext behind.
    SecretBytes wav =
        crypto::aesGcmOpen(key.view(), nonce.view(), voiceAad(group.groupId, voice.mediaId), *file);
    if (MediaWav::durationMs(wav.view()) != voice.durationMs) {
        throw FormatException(kDurationMismatch);
    }
    if (downloaded) {
        const fs::path target = state->file("cache", group, voice);
        // Only bytes that were opened and checked reach the cache. They are moved, so file must
        // not be used after this.
        std::function<void()> cache = [state, id, generation, target, bytes = std::move(*file)] {
            state->checkGroup(id, generation);
            writeFileAtomically(target, bytes);
            state->trimCache();
        };
        co_await _queue(std::move(cache));
    }
    // The last wait may have let a deletion in; the plaintext is then withheld and wiped with wav.
    state->checkGroup(id, generation);
    co_return wav;
}

QCoro::Task<void> MediaService::deleteGroup(std::string storageId) {
    // The block and the new generation are set before the first suspension, so running work sees
    // them at its next check, even while the purge still waits its turn on the chain.
    state_->deleted.insert(storageId);
    state_->generations[storageId] = state_->generation(storageId) + 1;
    const std::string prefix = groupTag(storageId) + "-";
    std::function<void()> purge = [state = state_, prefix] {
        const int stayed = removeWithPrefix(state->folder("pending"), prefix) +
                           removeWithPrefix(state->folder("cache"), prefix);
        if (stayed > 0) throw std::runtime_error("voice files of a deleted group stayed behind");
    };
    co_await _queue(std::move(purge));
}

void MediaService::allowGroup(const std::string& storageId) {
    state_->deleted.erase(storageId);
}

}  // namespace lumavine
