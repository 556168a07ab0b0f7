// MediaService: the encrypted voice clips of this device. A clip (a voice WAV) is sealed with a key
// and nonce of its own into a file under "voice-v1" in the app's data folder: first in "pending"
// until the relay has the message that carries it, then in "cache", which is trimmed to 64 MiB,
// oldest first. The same files are uploaded to and downloaded from the relay.
//
//     MediaService media;
//     VoiceAttachment voice = co_await media.prepareVoice(group, wav);
//     co_await media.ensureUploaded(api, group, voice, [&] { checkStillCurrent(); });
//     co_await media.markMessageStored(group, voice);
//     SecretBytes clip = co_await media.loadVoice(api, group, voice);
//
// File names are "<group tag>-<mediaId>.bin": the group tag is the base64url SHA-256 of the group's
// storage id and the media id must be a version-4 UUID, so no name from outside reaches the file
// system unchecked. Every change of the folders (writes, moves, trims, deletions) runs on one
// serial chain; reads are not queued. Files are written under a temporary name and renamed into
// place, so a failed write leaves neither a partial file nor its temporary file.
//
// The service outlives the calls made to it (the chat engine owns one for its whole life).
//
// A group deleted from this device is blocked at once (`deleteGroup`): running work of it fails at
// its next check and loads and new clips of it are refused until `allowGroup`. Its generation
// counter stays raised, so work begun before a delete and a later allow still fails.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>

#include <qcoro/qcorotask.h>

#include "app/async/serial_chain.h"
#include "app/core/bytes.h"
#include "app/core/group.h"
#include "app/core/voice_attachment.h"
#include "app/voice/media_record.h"

namespace lumavine {

class ApiClient;

class MediaService {
public:
    // All pending files together, the new one included; and the cache folder after trimming.
    static constexpr std::int64_t kPendingLimitBytes = 67108864;
    static constexpr std::int64_t kCacheLimitBytes = 67108864;
    // The base64url length of the largest file.
    static constexpr std::size_t kMaxCiphertextText = kMaxVoiceCiphertextText;
    static constexpr const char* kAadLabel = kVoiceAadLabel;

    // `folder` holds "pending" and "cache"; empty means "voice-v1" in AppFolders::appData(),
    // looked up on each use.
    explicit MediaService(std::filesystem::path folder = {});

    // Seals `wav` (checked with MediaWav::durationMs first) into a new pending file and returns
    // its attachment. `wav` is read before the first suspension only (the task starts at once) and
    // is not altered; the caller wipes it.
    QCoro::Task<VoiceAttachment> prepareVoice(Group group, ByteView wav);
    // Deletes the attachment's pending file if there is one (a prepared message was abandoned).
    QCoro::Task<void> discardPrepared(Group group, VoiceAttachment voice);
    // Makes sure the relay holds the clip's file. `guard` runs after the file is read and before
    // the upload; its failure passes on.
    QCoro::Task<void> ensureUploaded(ApiClient& client, Group group, VoiceAttachment voice,
                                     std::function<void()> guard);
    // The relay stored the message that carries the clip: its pending file moves to the cache and
    // the cache is trimmed. Nothing happens for a blocked group.
    QCoro::Task<void> markMessageStored(Group group, VoiceAttachment voice);
    // The decrypted, checked voice WAV, from the local file or else downloaded (and then cached).
    // A pending file that fails its check is kept, as it may be the only copy, and the check's
    // failure passes on; a cached one that fails is deleted and the clip downloaded again.
    // The client is a long-lived service that cannot be copied: callers keep it alive until the
    // task ends, as for every ApiClient request (here and in ensureUploaded).
    QCoro::Task<SecretBytes> loadVoice(ApiClient& client, Group group, VoiceAttachment voice);
    // Blocks the group at once and deletes its pending and cached files on the chain. Fails when a
    // file of the group stays behind (the block stays either way).
    QCoro::Task<void> deleteGroup(std::string storageId);
    // Lets voice work of the group run again (joined or created again).
    void allowGroup(const std::string& storageId);

    bool isBlocked(const std::string& storageId) const {
        return state_->deleted.contains(storageId);
    }
    std::filesystem::path pendingFolder() const { return state_->folder("pending"); }
    std::filesystem::path cacheFolder() const { return state_->folder("cache"); }
    // The name of the clip's file in either folder; throws FormatException "语音标识无效" for a
    // media id that is not a version-4 UUID.
    static std::string fileName(const std::string& storageId, const std::string& mediaId);

private:
    // What queued steps use: shared with them, so that a step that runs after the service is gone
    // still finds it.
    struct State {
        std::filesystem::path root;
        std::set<std::string> deleted;
        std::map<std::string, std::uint64_t> generations;

        std::filesystem::path folder(const char* name) const;
        std::filesystem::path file(const char* folder, const Group& group,
                                   const VoiceAttachment& voice) const;
        std::uint64_t generation(const std::string& storageId) const;
        void checkGroup(const std::string& storageId, std::uint64_t generation) const;
        void trimCache() const;
    };

    // Runs `action` on the write chain.
    QCoro::Task<void> _queue(std::function<void()> action);
    QCoro::Task<Bytes> _download(ApiClient& client, Group group, VoiceAttachment voice);

    std::shared_ptr<State> state_;
    SerialChain writes_;
};

// Writes `bytes` to "<target>.<uuid>.part" (mode 0600, synced) and renames it over `target`; the
// temporary file is gone afterwards in every case.
void writeFileAtomically(const std::filesystem::path& target, ByteView bytes);

}  // namespace lumavine
