/*
 * Keeps voice clips as files under one private root, and their sizes and digests as database rows.
 * A clip is first written to a temporary file by writeTemporary, then renamed into its group's
 * folder by install, which putMedia calls inside the transaction that inserts the row. Reads take
 * the expected size and digest from the row and return nothing if the file differs. Files that
 * lose their row, or never got one, are left to removeGroup and sweep.
 */
#include "relay/media_store.h"

#include <cerrno>
#include <chrono>
#include <cstring>
#include <random>
#include <set>
#include <stdexcept>
#include <system_error>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "relay/private_file.h"
#include "relay/relay_log.h"

namespace lumavine::relay {

namespace fs = std::filesystem;

namespace {

// No group folder can have such a name, since those are all hex digits, so sweep treats these
// files as leftovers once they are old enough.
constexpr std::string_view kTemporaryPrefix = ".upload-";

// With the system's error code, so that a full disk is told apart (storage_failure.h).
std::system_error systemError(const std::string& what, const fs::path& path) {
    // Call this before anything else can change errno. The braces evaluate in order, so errno is
    // read before the message is built.
    return {errno, std::generic_category(), what + " " + path.string()};
}

// Changes ASCII letters only, whatever the locale; other bytes pass through.
std::string lowerCase(std::string_view text) {
    std::string out(text);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

MediaStore::MediaStore(fs::path root) : root_(std::move(root)) {
    // Uses the member, because the parameter has already been moved from.
    makePrivateFolder(root_);
}

MediaStore::Upload::~Upload() {
    // Covers a failed upload and also a repeated clip that putMedia had no need to install. After
    // a successful rename the temporary name is gone, so nothing is unlinked.
    if (!moved_) ::unlink(path_.c_str());
}

// Hashing gives a name of 64 hex digits whatever characters the group id holds.
std::string MediaStore::groupFolderName(std::string_view groupId) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (std::uint8_t byte : crypto::sha256(groupId)) {
        // High half first: the byte 0xA7 becomes "a7".
        out.push_back(kHex[byte >> 4]);
        out.push_back(kHex[byte & 15]);
    }
    return out;
}

fs::path MediaStore::relativePath(std::string_view groupId, std::string_view mediaId) {
    // Unlike the group id, the media id goes into the name unhashed, so callers must pass a
    // checked one, as mediaIdOf does with its UUID test.
    return fs::path(groupFolderName(groupId)) / (lowerCase(mediaId) + ".bin");
}

std::unique_ptr<MediaStore::Upload> MediaStore::writeTemporary(std::string_view bytes) const {
    std::random_device rd;
    fs::path path =
        root_ / (std::string(kTemporaryPrefix) + std::to_string(rd()) + std::to_string(rd()));
    // O_EXCL makes a clash of random names fail instead of overwriting another upload, and 0600
    // keeps the file to its owner.
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0) throw systemError("cannot create", path);
    // From here the file is removed if anything fails.
    std::unique_ptr<Upload> upload(new Upload(path));
    std::size_t written = 0;
    while (written < bytes.size()) {
        // A write may take only part: if 600 of 1000 bytes go out, the next round starts at 600
        // with 400 left.
        ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Built before close, which could overwrite errno.
            auto error = systemError("cannot write", path);
            ::close(fd);
            throw error;
        }
        written += static_cast<std::size_t>(n);
    }
    // Some file systems report a failed write only at close, so the result counts; the throw also
    // removes the file.
    if (::close(fd) != 0) throw systemError("cannot close", path);
    return upload;
}

void MediaStore::install(Upload& upload, std::string_view groupId, std::string_view mediaId) const {
    fs::path target = root_ / relativePath(groupId, mediaId);
    makePrivateFolder(target.parent_path());
    // rename replaces an existing target in one step, so a reader opens either the old file or the
    // new one. This is how a damaged copy is mended.
    if (::rename(upload.path_.c_str(), target.c_str()) != 0) {
        throw systemError("cannot store", target);
    }
    upload.moved_ = true;
}

void MediaStore::remove(std::string_view groupId, std::string_view mediaId) const {
    std::error_code ec;
    // The error code form reports failure without throwing, which matters in putMedia's catch
    // block, where the first exception is to be thrown on.
    fs::remove(root_ / relativePath(groupId, mediaId), ec);
}

std::optional<std::string> MediaStore::read(std::string_view groupId, std::string_view mediaId,
                                            std::int64_t size, std::string_view sha256) const {
    fs::path file = root_ / relativePath(groupId, mediaId);
    int fd = ::open(file.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return std::nullopt;
    // One byte more than expected tells a longer file from the right one.
    std::string bytes(static_cast<std::size_t>(size) + 1, '\0');
    std::size_t got = 0;
    while (got < bytes.size()) {
        ssize_t n = ::read(fd, bytes.data() + got, bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        // End of file and a read error both stop the loop; the length and digest checks below
        // decide.
        if (n <= 0) break;
        got += static_cast<std::size_t>(n);
    }
    ::close(fd);
    // For a size of 100 the buffer holds 101: the right file gives 100, a longer one 101 and a cut
    // one fewer.
    if (got != static_cast<std::size_t>(size)) return std::nullopt;
    // Drops the spare byte, which would otherwise be hashed too.
    bytes.resize(got);
    if (b64(crypto::sha256(bytes)) != sha256) return std::nullopt;
    return bytes;
}

void MediaStore::removeGroup(std::string_view groupId) const {
    std::error_code ec;
    fs::remove_all(root_ / groupFolderName(groupId), ec);
    // Only logged: the rows are already deleted by then, and a later sweep can take what remains.
    if (ec) logLine("cannot remove the media of a closed group: " + ec.message());
}

void MediaStore::sweep(const std::vector<std::pair<std::string, std::string>>& kept) const {
    std::set<fs::path> files;
    std::set<std::string> folders;
    for (const auto& [groupId, mediaId] : kept) {
        // Paths relative to the root, the same form the loop below rebuilds from folder and file
        // name.
        files.insert(relativePath(groupId, mediaId));
        folders.insert(groupFolderName(groupId));
    }
    // Another server over the same folder may be storing a clip right now: only what has not
    // changed for a while is left over.
    const auto before = fs::file_time_type::clock::now() - std::chrono::minutes(10);
    auto stale = [&](const fs::path& path) {
        std::error_code ec;
        auto time = fs::last_write_time(path, ec);
        // If the time cannot be read, the entry counts as fresh and stays.
        return !ec && time < before;
    };
    std::error_code ec;
    for (const auto& entry : fs::directory_iterator(root_, ec)) {
        const std::string name = entry.path().filename().string();
        // Catches temporary uploads and the folders of groups without any kept clip.
        if (!entry.is_directory() || !folders.contains(name)) {
            if (stale(entry.path())) fs::remove_all(entry.path(), ec);
            continue;
        }
        for (const auto& clip : fs::directory_iterator(entry.path(), ec)) {
            if (!files.contains(fs::path(name) / clip.path().filename()) && stale(clip.path())) {
                fs::remove_all(clip.path(), ec);
            }
        }
    }
}

namespace media {

std::optional<MediaRow> find(SqliteConnection& db, std::string_view groupId,
                             std::string_view mediaId) {
    auto& s = db.cached("SELECT size, sha256 FROM media WHERE groupId = ?1 AND mediaId = ?2");
    // The id is matched as given, not lower-cased as relativePath does, so callers pass the stored
    // form.
    s.bind(1, groupId).bind(2, mediaId);
    std::optional<MediaRow> out;
    if (s.step()) out = MediaRow{s.integer(0), s.text(1)};
    s.reset();
    return out;
}

void insert(SqliteConnection& db, std::string_view groupId, std::string_view mediaId,
            const MediaRow& row, std::int64_t storedAt) {
    db.cached(
          "INSERT INTO media (groupId, mediaId, size, sha256, storedAt) "
          "VALUES (?1, ?2, ?3, ?4, ?5)")
        .bind(1, groupId)
        .bind(2, mediaId)
        .bind(3, row.size)
        .bind(4, row.sha256)
        .bind(5, storedAt)
        .run();
}

std::int64_t groupBytes(SqliteConnection& db, std::string_view groupId) {
    // SUM over no rows is NULL; COALESCE turns that into 0 for a group without clips.
    auto& s = db.cached("SELECT COALESCE(SUM(size), 0) FROM media WHERE groupId = ?1");
    s.bind(1, groupId);
    std::int64_t total = s.step() ? s.integer(0) : 0;
    s.reset();
    return total;
}

std::int64_t totalBytes(SqliteConnection& db) {
    auto& s = db.cached("SELECT COALESCE(SUM(size), 0) FROM media");
    std::int64_t total = s.step() ? s.integer(0) : 0;
    s.reset();
    return total;
}

void removeAll(SqliteConnection& db, std::string_view groupId) {
    // Deletes rows only; the files are removed separately by removeGroup.
    db.cached("DELETE FROM media WHERE groupId = ?1").bind(1, groupId).run();
}

std::vector<std::pair<std::string, std::string>> all(SqliteConnection& db) {
    // The order is unspecified, which suits sweep, as it puts the pairs into sets.
    auto& s = db.cached("SELECT groupId, mediaId FROM media");
    std::vector<std::pair<std::string, std::string>> out;
    while (s.step()) out.emplace_back(s.text(0), s.text(1));
    s.reset();
    return out;
}

}  // namespace media

}  // namespace lumavine::relay
