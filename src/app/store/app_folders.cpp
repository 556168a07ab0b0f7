/*
 * Finds the user's data directory from the environment, then creates the app's folder and its
 * databases folder below it. Each lookup creates the folder again if it is missing, so callers get
 * a path that exists or an exception.
 */
#include "app/store/app_folders.h"

#include <cerrno>
#include <cstdlib>
#include <stdexcept>
#include <system_error>

#include <sys/stat.h>

namespace lumavine {

namespace {

std::filesystem::path dataHome() {
    if (const char* xdg = std::getenv("XDG_DATA_HOME"); xdg && xdg[0] == '/') return xdg;
    const char* home = std::getenv("HOME");
    if (!home || home[0] != '/') throw std::runtime_error("no home folder for the app's data");
    return std::filesystem::path(home) / ".local" / "share";
}

}  // namespace

void AppFolders::ensurePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        // An existing component is accepted and keeps its mode. EEXIST is also reported for a
        // plain file, hence the directory check after the loop.
        if (::mkdir(current.c_str(), 0700) != 0 && errno != EEXIST) {
            throw std::system_error(errno, std::generic_category(),
                                    "cannot create folder " + current.string());
        }
    }
    if (!std::filesystem::is_directory(folder)) {
        throw std::runtime_error("not a folder: " + folder.string());
    }
    // mkdir leaves an existing folder's mode alone, so the mode is set here as well.
    std::filesystem::permissions(folder, std::filesystem::perms::owner_all,
                                 std::filesystem::perm_options::replace);
}

std::filesystem::path AppFolders::appData() {
    auto folder = dataHome() / "lumavine";
    ensurePrivateFolder(folder);
    return folder;
}

std::filesystem::path AppFolders::databases() {
    auto folder = appData() / "databases";
    ensurePrivateFolder(folder);
    return folder;
}

}  // namespace lumavine
