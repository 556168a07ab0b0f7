/*
 * Runs the voice clip store against a real folder and a small HTTP relay in the same process. A
 * clip is sealed into the pending folder, uploaded from there, moved to the cache folder once its
 * message is stored, and loaded from whichever folder has it or else from the relay. The tests
 * damage files, attachments or relay replies between these steps and compare the resulting failure
 * as text. They also cover the size limits of both folders and the deletion of a group's clips,
 * even during a download.
 */
#include "app/voice/media_service.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "app/async/shared_task.h"
#include "app/async/virtual_clock.h"
#include "app/core/b64.h"
#include "app/core/crypto_service.h"
#include "app/core/errors.h"
#include "app/core/uuid.h"
#include "app/net/api_client.h"
#include "app/net/api_errors.h"
#include "app/net/http_client.h"
#include "app/voice/media_wav.h"
#include "app/voice/voice_wav.h"
#include "support/async_test_support.h"
#include "support/loopback_http_server.h"
#include "support/test_support.h"

using namespace lumavine;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

const std::string kInvalidId = "语音标识无效";
// The "other: " prefix is put there by test::failureOf, as it is for the plain std::runtime_error
// in the upload test; the expected texts without it are compared as they stand.
const std::string kDeleted = "other: 此聊天空间已删除，语音操作已取消";
const std::string kPendingFull = "本机待发送语音已满，请联网发送现有语音后重试";
const std::string kCorrupt = "语音校验失败，文件可能已损坏";
const std::string kDuration = "语音时长校验失败";
const std::string kNothingToUpload = "找不到本机待发送语音，请重新录制";
const std::string kBadDownload = "服务返回了无效的语音文件";
const std::string kBadUploadReply = "服务返回了无效的语音上传结果";
const std::string kOtherServer = "语音与当前服务不匹配";

// The default 1600 samples make a clip of 100 ms, the duration the table test expects, at 16
// samples per millisecond. The values climb from 0 to 0.495 and start again every 100 samples.
Bytes sampleWav(std::size_t samples = 1600) {
    std::vector<float> pcm(samples);
    for (std::size_t i = 0; i < samples; ++i) pcm[i] = static_cast<float>(i % 100) / 200.0f;
    return encodeVoiceWav(pcm);
}

// A file that cannot be opened reads as empty bytes, not as a failure, so a comparison with real
// content is what reveals a missing file.
Bytes readFile(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}
void writeFile(const fs::path& path, const Bytes& bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(bytes.data()),
              static_cast<std::streamsize>(bytes.size()));
}
std::vector<std::string> names(const fs::path& folder) {
    std::vector<std::string> result;
    for (const auto& item : fs::directory_iterator(folder)) {
        result.push_back(item.path().filename().string());
    }
    // Directory iteration has no fixed order, so the names are sorted to be comparable with a
    // fixed list.
    std::sort(result.begin(), result.end());
    return result;
}

// "" when the operation succeeds, else its failure as test::failureOf names it, relay errors as
// "api: <code>".
template <typename T>
std::string outcome(const SharedTask<T>& shared) {
    try {
        test::runToEnd(shared);
        return "";
    } catch (const ApiException& e) {
        return "api: " + e.code();
    } catch (...) {
        // The bare throw inside the lambda rethrows the exception being handled here, which lets
        // failureOf sort it by type. It works only while this handler is active.
        return test::failureOf([] { throw; });
    }
}
// For operations whose result does not matter. A test that needs the value keeps its own
// SharedTask and passes that to outcome().
template <typename T>
std::string failure(QCoro::Task<T> task) {
    return outcome(SharedTask<T>(std::move(task)));
}

// A relay that keeps uploaded media in memory and serves it back; `holdDownloads` keeps the next
// download's responder instead of answering.
class MediaTest : public ::testing::Test {
public:
    MediaTest()
        : api(server.origin().toStdString(), CryptoService().identity(), CryptoService(),
              {.client = std::make_shared<HttpClient>(server.origin(), "DIRECT",
                                                      HttpClientOptions{QString(), 5s, &clock}),
               .clock = &clock}) {
        group.groupId = "group-1";
        group.server = server.origin().toStdString();
        // The second group differs from the first in its id alone and shares the server, so a
        // failure between the two comes from the group and not from the relay.
        other = group;
        other.groupId = "group-2";
        server.onRequest = [this](const auto& request, auto respond) {
            const std::string target = request.target.toStdString();
            const std::string mediaId = target.substr(target.rfind('/') + 1);
            if (request.method == "PUT") {
                const Json body = parseJson(request.body.toStdString());
                // The whole target, group and media id included, is the key, so a download finds a
                // clip only under the path it was uploaded to. A repeated upload replaces the
                // earlier body.
                stored[target] = body;
                Json reply = {{"v", 1},
                              {"mediaId", mediaId},
                              {"size", unb64(body["ciphertext"].get<std::string>()).size()},
                              {"sha256", body["sha256"]}};
                // The hook changes the reply and not the stored body, so a later request starts
                // again from the true data.
                if (changeReply) changeReply(reply);
                respond(200, QByteArray::fromStdString(reply.dump()));
                return;
            }
            const auto found = stored.find(target);
            if (found == stored.end()) {
                respond(404, R"({"error":{"code":"media_not_found","message":"missing"}})");
                return;
            }
            const std::string ciphertext = found->second["ciphertext"];
            Json reply = {{"v", 1},
                          {"mediaId", mediaId},
                          {"sha256", found->second["sha256"]},
                          {"size", unb64(ciphertext).size()},
                          {"ciphertext", ciphertext}};
            if (changeReply) changeReply(reply);
            if (holdDownloads) {
                // The closure owns copies of the responder and of the finished reply, so the test
                // can send it after this handler has returned.
                held = [respond, reply] { respond(200, QByteArray::fromStdString(reply.dump())); };
                return;
            }
            respond(200, QByteArray::fromStdString(reply.dump()));
        };
    }

    VoiceAttachment prepare(const Group& g, const Bytes& wav) {
        return test::runToEnd(media.prepareVoice(g, wav));
    }
    // A clip has the same file name in both folders, made from the group's storage id and the
    // media id; only the folder tells pending from cached.
    fs::path pendingFile(const Group& g, const VoiceAttachment& v) {
        return media.pendingFolder() / MediaService::fileName(g.storageId(), v.mediaId);
    }
    fs::path cacheFile(const Group& g, const VoiceAttachment& v) {
        return media.cacheFolder() / MediaService::fileName(g.storageId(), v.mediaId);
    }
    // Counts requests, not successes: a download that the relay answers with 404 is included.
    int downloads() const {
        int n = 0;
        for (const auto& r : server.requests()) n += r.method == "GET" ? 1 : 0;
        return n;
    }

    // The order of these members matters. The constructor passes the server's origin and the
    // clock's address to the client, so both must be built before it, and the folder must exist
    // before the service that works in it.
    test::TempDir dir;
    VirtualClock clock;
    test::LoopbackHttpServer server;
    ApiClient api;
    MediaService media{dir.path() / "voice-v1"};
    Group group;
    Group other;
    std::map<std::string, Json> stored;
    // Applies to upload and download replies alike while it is set, so a test that wants a bad
    // download must upload first.
    std::function<void(Json&)> changeReply;
    bool holdDownloads = false;
    std::function<void()> held;
};

TEST_F(MediaTest, StoreAndReadTable) {
    const Bytes wav = sampleWav();
    struct Case {
        const char* name;
        bool upload;  // the relay has the clip
        // May change the files on disk, the attachment and the group that reads; the clip itself
        // was prepared for the fixture's first group before this runs.
        std::function<void(MediaTest&, VoiceAttachment&, Group& reader)> change;
        std::string expected;  // "" when the clip loads and equals the original
        int downloads;
    };
    const std::vector<Case> cases = {
        {"round trip from the pending file", false, nullptr, "", 0},
        {"missing file downloads", true,
         [](MediaTest& t, VoiceAttachment& v, Group&) { fs::remove(t.pendingFile(t.group, v)); },
         "", 1},
        {"missing file the relay lacks", false,
         [](MediaTest& t, VoiceAttachment& v, Group&) { fs::remove(t.pendingFile(t.group, v)); },
         "api: media_not_found", 1},
        {"tampered cached file is replaced by the relay's", true,
         [](MediaTest& t, VoiceAttachment& v, Group&) {
             // This moves the clip into the cache. A damaged cached file may be fetched again,
             // while a damaged pending one is kept and reported.
             test::runToEnd(t.media.markMessageStored(t.group, v));
             Bytes file = readFile(t.cacheFile(t.group, v));
             file[3] ^= 1;
             writeFile(t.cacheFile(t.group, v), file);
         },
         "", 1},

        {"tampered file and digest", false,
         [](MediaTest& t, VoiceAttachment& v, Group&) {
             Bytes file = readFile(t.pendingFile(t.group, v));
             file[3] ^= 1;
             writeFile(t.pendingFile(t.group, v), file);
             // With the digest recomputed, the checksum matches the damaged file, so it is the
             // authenticated decryption that has to refuse it.
             v.sha256 = b64(crypto::sha256(file));
         },
         "CipherAuthenticationException", 0},
        {"wrong group", false,
         [](MediaTest& t, VoiceAttachment& v, Group& reader) {
             reader = t.other;
             // The file is copied to the name the other group would use, so the load finds it. The
             // key is the right one and decryption still fails, which shows that the seal is bound
             // to the group.
             fs::copy_file(t.pendingFile(t.group, v), t.pendingFile(t.other, v));
         },
         "CipherAuthenticationException", 0},
        {"wrong key", false,
         [](MediaTest&, VoiceAttachment& v, Group&) { v.key = b64(crypto::randomBytes(32)); },
         "CipherAuthenticationException", 0},
        {"wrong duration", false, [](MediaTest&, VoiceAttachment& v, Group&) { v.durationMs += 1; },
         kDuration, 0},
        {"media id of version 1", false,
         [](MediaTest&, VoiceAttachment& v, Group&) {
             // A well-formed UUID except for its version: the third part begins with 1, where a
             // random id has 4.
             v.mediaId = "6ba7b810-9dad-11d1-80b4-00c04fd430c8";
         },
         kInvalidId, 0},
        {"media id with a path", false,
         [](MediaTest&, VoiceAttachment& v, Group&) { v.mediaId = "../../" + v.mediaId; },
         kInvalidId, 0},
        {"client of another server", false,
         [](MediaTest&, VoiceAttachment&, Group& reader) {
             reader.server = "https://elsewhere.test";
         },
         kOtherServer, 0},
    };
    for (const auto& c : cases) {
        MediaTest& t = *this;
        VoiceAttachment voice = prepare(group, wav);
        EXPECT_EQ(voice.durationMs, 100) << c.name;
        // The sealed file is 16 bytes longer than the WAV because of the authentication tag.
        EXPECT_EQ(voice.byteLength, static_cast<std::int64_t>(wav.size() + 16)) << c.name;
        if (c.upload) test::runToEnd(media.ensureUploaded(api, group, voice, nullptr));
        Group reader = group;
        if (c.change) c.change(t, voice, reader);
        // The request list grows over all the cases, so each case is judged by the difference.
        const int before = downloads();
        SharedTask<SecretBytes> load(media.loadVoice(api, reader, voice));
        const std::string result = outcome(load);
        EXPECT_EQ(result, c.expected) << c.name;
        // The result is read only after a success, since a failed task has no clip to give.
        if (result.empty()) {
            const ByteView clip = load.result().view();
            EXPECT_EQ(Bytes(clip.begin(), clip.end()), wav) << c.name;
        }
        EXPECT_EQ(downloads() - before, c.downloads) << c.name;
        // A clip that had to be downloaded must now lie whole in the cache, also where a damaged
        // file stood before.
        if (c.downloads == 1 && result.empty()) {
            EXPECT_EQ(readFile(cacheFile(group, voice)).size(), wav.size() + 16) << c.name;
        }
    }
    // Nothing but whole clip files ever stays in the folders.
    for (const auto& folder : {media.pendingFolder(), media.cacheFolder()}) {
        for (const auto& name : names(folder)) EXPECT_TRUE(name.ends_with(".bin")) << name;
    }
}

// A pending clip may be the only copy there is: one that fails its check is reported and kept,
// whether it is damaged, cut short or longer than any clip, even when the relay has the clip.
TEST_F(MediaTest, APendingClipThatFailsItsCheckIsKept) {
    const Bytes wav = sampleWav();
    const std::vector<std::pair<const char*, std::function<void(Bytes&)>>> damages = {
        {"flipped bit", [](Bytes& f) { f[3] ^= 1; }},
        {"cut short", [](Bytes& f) { f.resize(f.size() - 1); }},
        {"too long",
         [](Bytes& f) { f.resize(static_cast<std::size_t>(VoiceAttachment::kMaxByteLength) + 1); }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        const VoiceAttachment voice = prepare(group, wav);
        // The relay now holds a good copy, so the zero downloads below show that the load does not
        // go around the damaged pending file.
        test::runToEnd(media.ensureUploaded(api, group, voice, nullptr));
        Bytes file = readFile(pendingFile(group, voice));
        damage(file);
        writeFile(pendingFile(group, voice), file);
        EXPECT_EQ(failure(media.loadVoice(api, group, voice)), kCorrupt);
        EXPECT_EQ(readFile(pendingFile(group, voice)), file);
        EXPECT_EQ(downloads(), 0);
    }
}

TEST_F(MediaTest, UpperCaseIdsNameFilesAndOversizeClipsAreRefused) {
    // The id is a valid version 4 UUID in capitals; the empty id on the next line is refused.
    EXPECT_NO_THROW(MediaService::fileName("s|g", "6BA7B810-9DAD-41D1-80B4-00C04FD430C8"));
    EXPECT_EQ(test::failureOf([] { MediaService::fileName("s|g", ""); }), kInvalidId);
    // A WAV longer than the largest file less its tag cannot be sealed; nothing is written.
    Bytes tooLong = sampleWav();
    // One byte over the maximum, so the refusal marks the exact limit.
    tooLong.resize(MediaWav::kMaxBytes + 1);
    EXPECT_EQ(failure(media.prepareVoice(group, tooLong)), "语音长度无效，变声语音最多 30 秒");
    EXPECT_TRUE(names(media.pendingFolder()).empty());
}

TEST_F(MediaTest, PendingFilesTogetherStayWithinTheLimit) {
    const Bytes wav = sampleWav();
    // The filler is sized to the limit less this length. The first clip then brings the folder
    // exactly to the limit and is accepted, and the next one is refused. The filler belongs to no
    // group and still counts.
    const std::int64_t fileLength = static_cast<std::int64_t>(wav.size() + 16);
    // Other clips (sparse) fill the folder up to exactly one more clip.
    { std::ofstream filler(media.pendingFolder() / "filler.bin"); }
    fs::resize_file(media.pendingFolder() / "filler.bin",
                    MediaService::kPendingLimitBytes - fileLength);
    const VoiceAttachment fits = prepare(group, wav);
    EXPECT_EQ(failure(media.prepareVoice(group, wav)), kPendingFull);
    EXPECT_EQ(names(media.pendingFolder()).size(), 2u);
    // Once one is stored, there is room again.
    test::runToEnd(media.markMessageStored(group, fits));
    EXPECT_FALSE(fs::exists(pendingFile(group, fits)));
    EXPECT_TRUE(fs::exists(cacheFile(group, fits)));
    // Moving the first clip to the cache frees its share of the pending limit, so a clip of the
    // same size fits again.
    EXPECT_EQ(failure(media.prepareVoice(group, wav)), "");
}

TEST_F(MediaTest, UploadSendsTheFileAndChecksTheEcho) {
    const Bytes wav = sampleWav();
    VoiceAttachment voice = prepare(group, wav);
    int guarded = 0;
    test::runToEnd(media.ensureUploaded(api, group, voice, [&] { ++guarded; }));
    // The guard runs once for one upload.
    EXPECT_EQ(guarded, 1);
    ASSERT_EQ(stored.size(), 1u);
    const Json& body = stored.begin()->second;
    // What is uploaded is the sealed pending file byte for byte, so the relay never receives the
    // plain WAV.
    EXPECT_EQ(unb64(body["ciphertext"].get<std::string>()), readFile(pendingFile(group, voice)));
    EXPECT_EQ(body["sha256"], voice.sha256);
    EXPECT_EQ(stored.begin()->first, "/v1/groups/group-1/media/" + voice.mediaId);

    // A guard that fails stops the upload before it is sent.
    const auto requests = server.requests().size();
    EXPECT_EQ(failure(media.ensureUploaded(api, group, voice,
                                           [] { throw std::runtime_error("outdated"); })),
              "other: outdated");
    // The count is unchanged, so the guard ran before the request was made and its own exception
    // reached the caller.
    EXPECT_EQ(server.requests().size(), requests);

    // The number is right but sent as a string, which is enough for the reply to be refused.
    changeReply = [](Json& reply) { reply["size"] = std::to_string(reply["size"].get<int>()); };
    EXPECT_EQ(failure(media.ensureUploaded(api, group, voice, nullptr)), kBadUploadReply);
    changeReply = nullptr;

    test::runToEnd(media.discardPrepared(group, voice));
    // The upload reads the pending file, so once that is discarded it fails, even though the relay
    // still has the clip from before.
    EXPECT_EQ(failure(media.ensureUploaded(api, group, voice, nullptr)), kNothingToUpload);
}

TEST_F(MediaTest, MalformedDownloadsAreRefusedBeforeDecryption) {
    const Bytes wav = sampleWav();
    const VoiceAttachment voice = prepare(group, wav);
    test::runToEnd(media.ensureUploaded(api, group, voice, nullptr));
    // Without the local file each load below has to ask the relay.
    test::runToEnd(media.discardPrepared(group, voice));
    const std::vector<std::pair<const char*, std::function<void(Json&)>>> cases = {
        {"size as text", [](Json& r) { r["size"] = std::to_string(r["size"].get<int>()); }},
        {"other media id", [](Json& r) { r["mediaId"] = uuidV4(); }},
        {"version 2", [](Json& r) { r["v"] = 2; }},
        {"ciphertext not text", [](Json& r) { r["ciphertext"] = 5; }},
        {"ciphertext too long",
         [](Json& r) { r["ciphertext"] = std::string(MediaService::kMaxCiphertextText + 1, 'A'); }},
        {"ciphertext not base64url", [](Json& r) { r["ciphertext"] = "***"; }},
    };
    for (const auto& [name, change] : cases) {
        changeReply = change;
        EXPECT_EQ(failure(media.loadVoice(api, group, voice)), kBadDownload) << name;
    }
    // This reply has the right shape, but its ciphertext is one byte short. It therefore gets past
    // the checks of the fields and fails as a damaged clip, not as an invalid download.
    changeReply = [](Json& r) {
        Bytes file = unb64(r["ciphertext"].get<std::string>());
        file.pop_back();
        r["ciphertext"] = b64(file);
    };
    EXPECT_EQ(failure(media.loadVoice(api, group, voice)), kCorrupt);
    // None of the refused replies left a file in the cache.
    EXPECT_TRUE(names(media.cacheFolder()).empty());
}

TEST_F(MediaTest, CacheKeepsTheNewestWithinTheLimit) {
    const Bytes wav = sampleWav();
    // Two old sparse files of half the limit each, the older one first.
    const auto now = fs::file_time_type::clock::now();
    // old-0 is dated 10 hours back and old-1 9 hours, and together they fill the cache exactly.
    // The new clip pushes it over the limit, and removing old-0 alone brings it back to half the
    // limit plus one clip.
    for (int i = 0; i < 2; ++i) {
        const fs::path path = media.cacheFolder() / ("old-" + std::to_string(i) + ".bin");
        { std::ofstream create(path); }
        fs::resize_file(path, MediaService::kCacheLimitBytes / 2);
        fs::last_write_time(path, now - std::chrono::hours(10 - i));
    }
    const VoiceAttachment voice = prepare(group, wav);
    test::runToEnd(media.markMessageStored(group, voice));
    std::vector<std::string> kept = {MediaService::fileName(group.storageId(), voice.mediaId),
                                     "old-1.bin"};
    // Where the clip's name sorts relative to old-1.bin depends on its media id, so the expected
    // list is sorted in the same way as names() does.
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(names(media.cacheFolder()), kept);
}

TEST_F(MediaTest, ABlockedGroupRefusesWorkUntilAllowed) {
    const Bytes wav = sampleWav();
    const VoiceAttachment voice = prepare(group, wav);
    // Deleting a group both removes its files and blocks it; the block stays until allowGroup() is
    // called.
    test::runToEnd(media.deleteGroup(group.storageId()));
    EXPECT_TRUE(media.isBlocked(group.storageId()));
    EXPECT_FALSE(fs::exists(pendingFile(group, voice)));
    EXPECT_EQ(failure(media.prepareVoice(group, wav)), kDeleted);
    EXPECT_EQ(failure(media.loadVoice(api, group, voice)), kDeleted);
    EXPECT_TRUE(names(media.pendingFolder()).empty());
    // The other group is not touched.
    EXPECT_EQ(failure(media.prepareVoice(other, wav)), "");

    media.allowGroup(group.storageId());
    EXPECT_FALSE(media.isBlocked(group.storageId()));
    // The first clip's file went with the deletion, so a new one is needed to show that storing
    // and loading work again.
    const VoiceAttachment again = prepare(group, wav);
    EXPECT_EQ(failure(media.loadVoice(api, group, again)), "");
}

TEST_F(MediaTest, DeletingAGroupWhileItsClipDownloadsWritesNothing) {
    const Bytes wav = sampleWav();
    const VoiceAttachment voice = prepare(group, wav);
    test::runToEnd(media.ensureUploaded(api, group, voice, nullptr));
    test::runToEnd(media.discardPrepared(group, voice));
    holdDownloads = true;
    SharedTask<SecretBytes> load(media.loadVoice(api, group, voice));
    // Waits until the relay has the request in hand, so the deletion surely falls in the middle of
    // the download.
    ASSERT_TRUE(test::runEventLoopUntil([&] { return bool(held); }));
    test::runToEnd(media.deleteGroup(group.storageId()));
    // The group is no longer blocked when the reply arrives, so asking isBlocked() at that moment
    // would not stop the load. It must still notice that a deletion took place since it began.
    media.allowGroup(group.storageId());  // joined again: the old load still ends
    held();
    EXPECT_EQ(outcome(load), kDeleted);
    EXPECT_TRUE(names(media.cacheFolder()).empty());
}

TEST_F(MediaTest, PurgeRemovesEveryFileOfTheGroupAndFailsWhenOneStays) {
    const Bytes wav = sampleWav();
    const VoiceAttachment stays = prepare(other, wav);
    std::vector<VoiceAttachment> gone;
    for (int i = 0; i < 3; ++i) gone.push_back(prepare(group, wav));
    // Spreads the group's clips over both folders, one cached and two pending, so the purge has to
    // go through each of them.
    test::runToEnd(media.markMessageStored(group, gone[0]));
    test::runToEnd(media.markMessageStored(other, stays));
    test::runToEnd(media.deleteGroup(group.storageId()));
    EXPECT_TRUE(names(media.pendingFolder()).empty());
    EXPECT_EQ(names(media.cacheFolder()),
              (std::vector<std::string>{MediaService::fileName(other.storageId(), stays.mediaId)}));

    // An entry of the group that cannot be removed (here a folder with content) fails the purge;
    // the group's other files go all the same.
    media.allowGroup(group.storageId());
    const VoiceAttachment next = prepare(group, wav);
    // A fresh media id gives this entry a name that belongs to the group but to none of its clips.
    const fs::path stuck =
        media.cacheFolder() / (MediaService::fileName(group.storageId(), uuidV4()));
    fs::create_directories(stuck / "inner");
    EXPECT_EQ(failure(media.deleteGroup(group.storageId())),
              "other: voice files of a deleted group stayed behind");
    EXPECT_FALSE(fs::exists(pendingFile(group, next)));
    EXPECT_TRUE(fs::exists(stuck));
    // The block holds even though the purge failed, so no new clip can join the files left behind.
    EXPECT_TRUE(media.isBlocked(group.storageId()));
}

TEST(WriteFileAtomically, AFailedWriteLeavesNeitherTargetNorTemporaryFile) {
    test::TempDir dir;
    const fs::path target = dir.path() / "clip.bin";
    writeFileAtomically(target, Bytes{1, 2, 3});
    EXPECT_EQ(readFile(target), (Bytes{1, 2, 3}));
    // A target that is a folder cannot be replaced by a file: the rename fails.
    const fs::path folder = dir.path() / "folder.bin";
    fs::create_directories(folder / "inner");
    EXPECT_ANY_THROW(writeFileAtomically(folder, Bytes{4}));
    // The exact list shows that the failed write left no temporary file beside the target and did
    // not touch the earlier clip.
    EXPECT_EQ(names(dir.path()), (std::vector<std::string>{"clip.bin", "folder.bin"}));
}

}  // namespace
