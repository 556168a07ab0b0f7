// End-to-end tests of the relay's voice media routes over TLS: uploads and downloads with each
// refusal, the group's allowance, damaged files, and the clips of a closed group.
#include <gtest/gtest.h>

#include <fstream>

#include "relay/media_store.h"
#include "relay_group_fixtures.h"

using namespace lumavine;
using namespace lumavine::relay;
using namespace lumavine::relay::test;

namespace fs = std::filesystem;

namespace {

// Copies the bytes as they are, zero bytes included, so that a clip compares equal to what a
// binary stream reads back.
std::string text(const Bytes& bytes) {
    return {bytes.begin(), bytes.end()};
}

// The digest is taken over the raw clip, not over its base64 text. Tests copy this valid body and
// spoil one field, so that only that field can cause the refusal.
Json uploadBody(const Bytes& clip) {
    return Json{{"v", 1}, {"ciphertext", b64(clip)}, {"sha256", b64(crypto::sha256(clip))}};
}

// Inherits the constructors so that a test can still pass a function that adjusts the relay's
// configuration.
struct MediaGroup : ChatGroup {
    using ChatGroup::ChatGroup;

    // Takes any JSON, so a test can send a body that does not match its clip; the overload for
    // bytes builds a valid one and comes here.
    Answer put(const KeyedDevice& from, const std::string& mediaId, const Json& body) {
        return relay.call(from.device, http::verb::put, path("/media/" + mediaId), body);
    }
    Answer put(const KeyedDevice& from, const std::string& mediaId, const Bytes& clip) {
        return put(from, mediaId, uploadBody(clip));
    }
    // The id is appended as given, which lets a test send text that is no UUID or that holds
    // percent escapes.
    Answer get(const KeyedDevice& from, const std::string& mediaId) {
        return relay.call(from.device, http::verb::get, path("/media/" + mediaId));
    }
    // Asks MediaStore for the path, so the tests follow its layout instead of repeating it.
    // Nothing is created or checked; the parent of the result is the group's folder.
    fs::path file(const std::string& mediaId) const {
        return relay.folder.mediaFolder() / MediaStore::relativePath(id, mediaId);
    }
};

// The answer expected for an accepted upload. The size counts raw bytes, so a clip of 4000 bytes
// gives 4000 whatever the length of its base64 text.
Json echo(const std::string& mediaId, const Bytes& clip) {
    return Json{{"v", 1},
                {"mediaId", mediaId},
                {"size", clip.size()},
                {"sha256", b64(crypto::sha256(clip))}};
}

}  // namespace

// The cases share one group and build on each other: the first stores a clip that later ones read,
// repeat, contradict and try to delete. The folder is then counted to show what all of them left
// on disk.
TEST(RelayMedia, UploadsAndDownloads) {
    MediaGroup g;
    KeyedDevice outsider;
    g.relay.enroll(outsider.device);
    const std::string stored = uuidV4();
    const Bytes clip = crypto::randomBytes(4000);
    const Bytes largest = crypto::randomBytes(kMaxMediaBytes);
    const std::string largestId = uuidV4();
    std::string upper = uuidV4();
    // The cast to unsigned char is needed because toupper is undefined for negative values other
    // than EOF.
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));

    Json wrongDigest = uploadBody(clip);
    // A well-formed digest of other bytes, so the mismatch is the only thing wrong.
    wrongDigest["sha256"] = b64(crypto::sha256(crypto::randomBytes(8)));
    Json wrongVersion = uploadBody(clip);
    wrongVersion["v"] = 2;
    Json notCanonical = uploadBody(clip);
    // The digest still matches the clip; only the added padding character makes the text
    // unacceptable.
    notCanonical["ciphertext"] = notCanonical["ciphertext"].get<std::string>() + "=";

    struct Case {
        const char* name;
        std::function<Answer()> call;
        int status;
        std::string code;  // "" for a success
        Json answer;       // checked when not null
    };
    // Only the expected answers are worked out while the table is built. The requests wait inside
    // the lambdas until the loop runs them, so the order of the entries matters.
    const std::vector<Case> cases = {
        {"member uploads", [&] { return g.put(g.member, stored, clip); }, 200, "",
         echo(stored, clip)},
        {"other member downloads", [&] { return g.get(g.owner, stored); }, 200, "",
         [&] {
             // A download answers with the same fields as the upload plus the clip itself.
             Json j = echo(stored, clip);
             j["ciphertext"] = b64(clip);
             return j;
         }()},
        {"identical upload again", [&] { return g.put(g.owner, stored, clip); }, 200, "",
         echo(stored, clip)},
        {"another clip under the id",
         [&] { return g.put(g.member, stored, Bytes(clip.size(), 7)); }, 409, "media_exists",
         nullptr},
        {"outsider uploads", [&] { return g.put(outsider, uuidV4(), clip); }, 404,
         "group_not_found", nullptr},
        {"outsider downloads", [&] { return g.get(outsider, stored); }, 404, "group_not_found",
         nullptr},
        {"unknown id", [&] { return g.get(g.member, uuidV4()); }, 404, "media_not_found", nullptr},
        {"id not a uuid", [&] { return g.get(g.member, "voice"); }, 400, "invalid_request",
         nullptr},
        {"version 1 uuid",
         [&] { return g.put(g.member, "6ba7b810-9dad-11d1-80b4-00c04fd430c8", clip); }, 400,
         "invalid_request", nullptr},
        {"path traversal", [&] { return g.get(g.member, "..%2F..%2Frelay.db"); }, 400,
         "invalid_request", nullptr},
        {"digest differs", [&] { return g.put(g.member, uuidV4(), wrongDigest); }, 400,
         "invalid_request", nullptr},
        {"wrong version", [&] { return g.put(g.member, uuidV4(), wrongVersion); }, 400,
         "invalid_request", nullptr},
        {"not canonical base64url", [&] { return g.put(g.member, uuidV4(), notCanonical); }, 400,
         "invalid_request", nullptr},
        {"shorter than a tag and a byte",
         [&] { return g.put(g.member, uuidV4(), crypto::randomBytes(16)); }, 400, "invalid_request",
         nullptr},
        {"largest clip", [&] { return g.put(g.member, largestId, largest); }, 200, "",
         echo(largestId, largest)},
        {"largest clip downloads", [&] { return g.get(g.owner, largestId); }, 200, "", nullptr},
        {"a byte over the largest",
         [&] { return g.put(g.member, uuidV4(), crypto::randomBytes(kMaxMediaBytes + 1)); }, 413,
         "payload_too_large", nullptr},
        {"body over the limit",
         [&] {
             // Refused from the head alone, before the body is read.
             Connection c = g.relay.connect();
             // The head announces 4096 bytes more than kMaxMediaText but none follow. It carries
             // no signature either, so a 413 here also shows that the size is judged before the
             // sender.
             c.writeRaw("PUT " + g.path("/media/" + uuidV4()) +
                        " HTTP/1.1\r\nHost: localhost\r\nContent-Type: application/json\r\n"
                        "Content-Length: " +
                        std::to_string(kMaxMediaText + 4096) + "\r\n\r\n");
             return c.receive();
         },
         413, "payload_too_large", nullptr},
        {"upper-case id stored", [&] { return g.put(g.member, upper, clip); }, 200, "",
         echo(upper, clip)},
        {"read in lower case",
         [&] {
             // Lower-casing a copy keeps the stored spelling intact. The upload echoed the id in
             // upper case as sent, yet the clip is found under either spelling.
             std::string lower = upper;
             for (char& c : lower)
                 c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
             return g.get(g.owner, lower);
         },
         200, "", nullptr},
        {"text content type",
         [&] {
             Request r =
                 g.relay.signedRequest(g.member.device, http::verb::put,
                                       g.path("/media/" + uuidV4()), compactJson(uploadBody(clip)));
             // Changed on the finished request, because the signed request is built without a
             // choice of content type.
             r.set(http::field::content_type, "text/plain");
             return g.relay.send(std::move(r));
         },
         415, "unsupported_media_type", nullptr},
        {"no content type",
         [&] {
             Request r =
                 g.relay.signedRequest(g.member.device, http::verb::put,
                                       g.path("/media/" + uuidV4()), compactJson(uploadBody(clip)));
             // A missing header is refused just like a wrong one; the relay does not assume JSON.
             r.erase(http::field::content_type);
             return g.relay.send(std::move(r));
         },
         415, "unsupported_media_type", nullptr},
        {"json with a charset",
         [&] {
             std::string id = uuidV4();
             Request r =
                 g.relay.signedRequest(g.member.device, http::verb::put, g.path("/media/" + id),
                                       compactJson(uploadBody(clip)));
             // Mixed case and a parameter are both accepted. The header is altered after signing
             // here too, so the 415 cases above cannot be due to a broken signature.
             r.set(http::field::content_type, "Application/JSON; charset=utf-8");
             return g.relay.send(std::move(r));
         },
         200, "", nullptr},
        {"other method",
         [&] {
             // Aimed at the clip stored first, whose file is compared at the end of the test and
             // must still be whole.
             return g.relay.call(g.member.device, http::verb::delete_, g.path("/media/" + stored));
         },
         405, "method_not_allowed", nullptr},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Answer a = c.call();
        // Stops at the first wrong status, since later cases rely on what earlier ones stored.
        ASSERT_EQ(a.status, c.status) << a.body;
        if (!c.code.empty()) {
            EXPECT_EQ(a.code(), c.code);
        }
        if (!c.answer.is_null()) {
            EXPECT_EQ(a.json(), c.answer);
        }
    }
    // The table leaves this answer unchecked beyond its status, so the content of the largest clip
    // is compared here.
    Answer big = g.get(g.owner, largestId);
    EXPECT_EQ(big.json()["ciphertext"], b64(largest));
    // Refused uploads left nothing behind; the stored clip's file holds exactly its bytes.
    std::size_t entries = 0;
    // The walk counts folders as well as files. The four clips are the first one, the largest, the
    // one with the upper-case id and the one sent with a charset; the identical upload adds no
    // file.
    for ([[maybe_unused]] const auto& e :
         fs::recursive_directory_iterator(g.relay.folder.mediaFolder())) {
        ++entries;
    }
    EXPECT_EQ(entries, 1U + 4U);  // the group's folder and its four clips
    // Binary mode avoids newline translation. The file holds the raw clip, not the base64 text it
    // arrived in.
    std::ifstream in(g.file(stored), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), text(clip));
}

TEST(RelayMedia, TheDatabaseTheClipsAndTheirFoldersArePrivateToTheRelaysUser) {
    // Must come before the group, so that the relay creates its folders and files under this
    // umask.
    lumavine::test::ScopedUmask usual;
    MediaGroup g;
    const std::string id = uuidV4();
    // The clip's file and the group's folder checked below exist only after an upload.
    ASSERT_EQ(g.put(g.member, id, crypto::randomBytes(500)).status, 200);
    const DataFolder& folder = g.relay.folder;
    const fs::path database = folder.databaseFile();
    // The -wal and -shm files are SQLite's companions to a database in WAL mode. They are looked
    // at while the relay runs, because SQLite normally removes them when the last connection
    // closes.
    for (const fs::path& file : {database, fs::path(database.string() + "-wal"),
                                 fs::path(database.string() + "-shm"), g.file(id)}) {
        EXPECT_EQ(lumavine::test::fileMode(file), 0600u) << file;
    }
    // Folders need the execute bit to be entered, hence 0700 where files have 0600.
    for (const fs::path& dir :
         {folder.root(), folder.root() / "tls", folder.mediaFolder(), g.file(id).parent_path()}) {
        EXPECT_EQ(lumavine::test::fileMode(dir), 0700u) << dir;
    }
}

TEST(RelayMedia, AGroupsClipsStayWithinItsAllowanceAndCountAsWrites) {
    // Room for one clip of the largest size and 100 bytes more. The first two uploads fill it
    // exactly and both pass, so the limit itself is still allowed.
    MediaGroup g([](RelayConfig& c) { c.media.groupBytes = kMaxMediaBytes + 100; });
    ASSERT_EQ(g.put(g.member, uuidV4(), crypto::randomBytes(kMaxMediaBytes)).status, 200);
    ASSERT_EQ(g.put(g.member, uuidV4(), crypto::randomBytes(100)).status, 200);
    // Sent by the owner, while the member filled the space: the allowance belongs to the group. At
    // 17 bytes the clip is just longer than the 16 refused elsewhere as too short, so space is the
    // only reason left.
    Answer full = g.put(g.owner, uuidV4(), crypto::randomBytes(17));
    EXPECT_EQ(full.status, 507);
    EXPECT_EQ(full.code(), "media_storage_full");

    // Another group has its own allowance; the writer's daily bytes run out first.
    MediaGroup q([](RelayConfig& c) { c.writeQuota.dailyBytes = 2 * kMaxMediaText; });
    ASSERT_EQ(q.put(q.member, uuidV4(), crypto::randomBytes(kMaxMediaBytes)).status, 200);
    Answer over = q.put(q.member, uuidV4(), crypto::randomBytes(kMaxMediaBytes));
    EXPECT_EQ(over.status, 503);
    EXPECT_EQ(over.code(), "storage_quota_exceeded");
    // The owner can still upload to the same group, so the daily bytes are counted for each writer
    // and not for the group.
    EXPECT_EQ(q.put(q.owner, uuidV4(), crypto::randomBytes(kMaxMediaBytes)).status, 200);
}

// Each round damages the file, sees the download refused, and uploads the same clip again, so the
// next round starts from a whole file.
TEST(RelayMedia, ADamagedFileIsNotServedAndTheSameUploadMendsIt) {
    MediaGroup g;
    const std::string id = uuidV4();
    const Bytes clip = crypto::randomBytes(2048);
    ASSERT_EQ(g.put(g.member, id, clip).status, 200);

    const std::vector<std::pair<const char*, std::function<void()>>> damages = {
        {"a changed byte",
         [&] {
             // Opening for both reading and writing keeps the content; writing alone would empty
             // the file first.
             std::fstream f(g.file(id), std::ios::binary | std::ios::in | std::ios::out);
             f.seekp(100);
             // Flipping the lowest bit guarantees a different byte while the length stays 2048, so
             // a check of the size alone would miss it.
             f.put(static_cast<char>(clip[100] ^ 1));
         }},
        {"cut short", [&] { fs::resize_file(g.file(id), clip.size() - 1); }},
        {"grown", [&] { std::ofstream(g.file(id), std::ios::binary | std::ios::app) << 'x'; }},
        {"gone", [&] { fs::remove(g.file(id)); }},
    };
    for (const auto& [name, damage] : damages) {
        SCOPED_TRACE(name);
        damage();
        Answer a = g.get(g.owner, id);
        // Damage is answered as though the clip did not exist, not as a server error.
        EXPECT_EQ(a.status, 404) << a.body;
        EXPECT_EQ(a.code(), "media_not_found");
        // The id is already taken, but the same bytes are accepted under it and the file is
        // written anew.
        ASSERT_EQ(g.put(g.member, id, clip).status, 200);
        Answer mended = g.get(g.owner, id);
        ASSERT_EQ(mended.status, 200) << mended.body;
        EXPECT_EQ(mended.json()["ciphertext"], b64(clip));
    }
}

TEST(RelayMedia, ClipsStayWhileMembersRemainAndGoWhenTheGroupCloses) {
    MediaGroup g;
    const std::string id = uuidV4();
    const Bytes clip = crypto::randomBytes(500);
    ASSERT_EQ(g.put(g.member, id, clip).status, 200);
    // Worked out while the group is open; it is only a path, so it stays usable once the folder is
    // gone.
    const fs::path folder = g.file(id).parent_path();

    ASSERT_EQ(g.leave(g.member, uuidV4()).status, 200);
    // The uploader loses access to its own clip on leaving, while the owner still reads it.
    EXPECT_EQ(g.get(g.member, id).code(), "group_left");
    EXPECT_EQ(g.get(g.owner, id).status, 200);
    EXPECT_TRUE(fs::exists(folder));

    ASSERT_EQ(g.leave(g.owner, uuidV4()).status, 200);
    // Checked right after the answer, so the folder must be gone by the time the last leave is
    // confirmed.
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_EQ(g.get(g.owner, id).code(), "group_closed");
    EXPECT_EQ(g.put(g.owner, uuidV4(), clip).code(), "group_closed");
}

TEST(RelayMedia, ARestartRemovesLeftoversAndKeepsStoredClips) {
    MediaGroup g;
    const std::string id = uuidV4();
    const Bytes clip = crypto::randomBytes(500);
    ASSERT_EQ(g.put(g.member, id, clip).status, 200);
    const fs::path root = g.relay.folder.mediaFolder();
    // A path in the group's folder for an id that was never uploaded. The upload above is what
    // made that folder, without which the stream could not create the file.
    const fs::path orphan = g.file(uuidV4());
    const fs::path temporary = root / ".upload-1";
    const fs::path fresh = root / ".upload-2";
    for (const fs::path& p : {orphan, temporary, fresh}) std::ofstream(p) << "x";
    // An hour is old enough for the clean-up; the fresh file keeps its present time and differs
    // from the temporary one only in that and its name.
    const auto old = fs::file_time_type::clock::now() - std::chrono::hours(1);
    fs::last_write_time(orphan, old);
    fs::last_write_time(temporary, old);
    // The stored clip is aged as well, so it survives because the relay knows it and not because
    // it is new.
    fs::last_write_time(g.file(id), old);

    // The removal happens during the restart, as no other call comes before the checks.
    g.relay.restart();
    EXPECT_FALSE(fs::exists(orphan));
    EXPECT_FALSE(fs::exists(temporary));
    EXPECT_TRUE(fs::exists(fresh));  // may belong to an upload of another server
    Answer a = g.get(g.owner, id);
    ASSERT_EQ(a.status, 200) << a.body;
    EXPECT_EQ(a.json()["ciphertext"], b64(clip));
}
