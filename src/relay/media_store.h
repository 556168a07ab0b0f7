// Voice media of the groups: the sealed clips members upload, kept as files in the media folder
// beside the database, with one row each in the `media` table (size and base64url SHA-256). The
// row is the record; the file is only served while its length and digest match the row.
//
// File names come from checked ids only: a group's folder is the hex SHA-256 of its id, a clip's
// file is its media id (a UUID v4, in lower case) with ".bin". An upload is written to a
// temporary file in the media folder before the transaction that records it renames it into
// place, so the store's lock is never held while a clip is written.
//
// Clips are as durable as the rows of the database (synchronous=NORMAL): a stored clip survives a
// crash or kill of the relay; after a power failure the last ones may be lost or damaged, which
// the length and digest check on every read turns into "not found" (an identical upload mends
// it). They are not flushed to disk one by one: that cost more than all the other work of an
// upload.
#pragma once

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "sqlite/sqlite_connection.h"

namespace lumavine::relay {

// The largest clip: one mebibyte of ciphertext and tag; the smallest: one byte and the tag.
inline constexpr std::size_t kMaxMediaBytes = 1048576;
inline constexpr std::size_t kMinMediaBytes = 17;
// The base64url length of the largest clip.
inline constexpr std::size_t kMaxMediaText = 1398102;

class MediaStore {
public:
    // Creates the folder (0700) when it is missing.
    explicit MediaStore(std::filesystem::path root);

    const std::filesystem::path& root() const { return root_; }

    // A written temporary file in the media folder, removed when the object goes unless it was
    // moved into place.
    class Upload {
    public:
        Upload(const Upload&) = delete;
        Upload& operator=(const Upload&) = delete;
        Upload(Upload&&) = delete;
        Upload& operator=(Upload&&) = delete;
        ~Upload();

    private:
        friend class MediaStore;
        explicit Upload(std::filesystem::path path) : path_(std::move(path)) {}
        std::filesystem::path path_;
        bool moved_ = false;
    };

    std::unique_ptr<Upload> writeTemporary(std::string_view bytes) const;
    // Renames the upload over the clip's file (creating the group's folder, 0700); the caller has
    // checked both ids. Throws when it cannot.
    void install(Upload& upload, std::string_view groupId, std::string_view mediaId) const;
    // Removes the clip's file if it exists.
    void remove(std::string_view groupId, std::string_view mediaId) const;
    // The clip's bytes when its file exists, has `size` bytes and the digest `sha256`.
    std::optional<std::string> read(std::string_view groupId, std::string_view mediaId,
                                    std::int64_t size, std::string_view sha256) const;
    // Removes the group's folder and every clip in it; failures are logged.
    void removeGroup(std::string_view groupId) const;

    // Removes what no row names: temporary files of uploads cut short, and clips or folders
    // whose transaction never committed or whose group was closed before a crash.
    void sweep(const std::vector<std::pair<std::string, std::string>>& kept) const;

    // The clip's path relative to the media folder.
    static std::filesystem::path relativePath(std::string_view groupId, std::string_view mediaId);
    static std::string groupFolderName(std::string_view groupId);

private:
    std::filesystem::path root_;
};

namespace media {

struct MediaRow {
    std::int64_t size = 0;
    std::string sha256;
};

std::optional<MediaRow> find(SqliteConnection& db, std::string_view groupId,
                             std::string_view mediaId);
void insert(SqliteConnection& db, std::string_view groupId, std::string_view mediaId,
            const MediaRow& row, std::int64_t storedAt);
// The bytes of the group's stored clips.
std::int64_t groupBytes(SqliteConnection& db, std::string_view groupId);
void removeAll(SqliteConnection& db, std::string_view groupId);
// The bytes of every group's stored clips.
std::int64_t totalBytes(SqliteConnection& db);

// Every stored clip as (groupId, mediaId).
std::vector<std::pair<std::string, std::string>> all(SqliteConnection& db);

}  // namespace media

}  // namespace lumavine::relay
