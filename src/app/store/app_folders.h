// Per-user folders of the app on Linux, below the XDG data directory ($XDG_DATA_HOME when it is an
// absolute path, else ~/.local/share). Folders are created on demand, private to the user (0700).
#pragma once

#include <filesystem>

namespace lumavine {

class AppFolders {
public:
    // <data home>/lumavine: the app's own data folder.
    static std::filesystem::path appData();
    // <data home>/lumavine/databases: where the app's SQLite files live.
    static std::filesystem::path databases();

    // Creates `folder` and any missing parents with mode 0700 and makes `folder` itself 0700.
    static void ensurePrivateFolder(const std::filesystem::path& folder);
};

}  // namespace lumavine
