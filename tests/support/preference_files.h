// File helpers of the preference tests (language and appearance), and the ways a preference write
// is made to fail, as a table.
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

namespace lumavine::test {

inline std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

inline void writeFile(const std::filesystem::path& path, const std::string& text) {
    std::ofstream(path, std::ios::binary) << text;
}

// Files left next to the preference file (temporary files must not stay).
inline std::vector<std::string> folderEntries(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    if (!std::filesystem::exists(folder)) return names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename().string());
    }
    return names;
}

// One way a write of `fileName` fails: `block` sets it up in `folder`, `unblock` takes it away.
struct PreferenceWriteFailure {
    const char* name;
    std::filesystem::path folder;
    std::function<void()> block;
    std::function<void()> unblock;
};

// The ways below `root`: the folder cannot be created, the rename is refused, and (not for the
// superuser, whom permissions do not stop) a read-only folder.
inline std::vector<PreferenceWriteFailure> preferenceWriteFailures(
    const std::filesystem::path& root, const std::string& fileName) {
    const std::filesystem::path plainFile = root / "plain-file";
    const std::filesystem::path blocked = root / "blocked";
    std::vector<PreferenceWriteFailure> cases = {
        // A file stands where a parent should be.
        {"folder not creatable", plainFile / "support", [plainFile] { writeFile(plainFile, "x"); },
         [plainFile] { std::filesystem::remove(plainFile); }},
        // A folder with content stands at the preference path.
        {"rename refused", blocked,
         [blocked, fileName] {
             std::filesystem::create_directories(blocked / fileName / "inside");
         },
         [blocked, fileName] { std::filesystem::remove_all(blocked / fileName); }},
    };
    if (::geteuid() != 0) {
        const std::filesystem::path readOnly = root / "read-only";
        cases.push_back(
            {"read-only folder", readOnly,
             [readOnly] {
                 std::filesystem::create_directories(readOnly);
                 std::filesystem::permissions(readOnly, std::filesystem::perms::owner_read |
                                                            std::filesystem::perms::owner_exec);
             },
             [readOnly] {
                 std::filesystem::permissions(readOnly, std::filesystem::perms::owner_all);
             }});
    }
    return cases;
}

}  // namespace lumavine::test
