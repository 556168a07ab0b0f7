// Writes a file in one step: a temporary file beside the target, created with the given mode,
// flushed to disk and renamed over the target. Readers see the old file or the whole new one.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <sys/types.h>

namespace lumavine::relay {

void writeFileAtomically(const std::filesystem::path& target, std::string_view content,
                         mode_t mode = 0600);

// Creates `folder` and any missing parents with mode 0700, whatever the umask, and makes `folder`
// itself 0700; throws std::runtime_error when a folder cannot be made.
void makePrivateFolder(const std::filesystem::path& folder);

// The whole file; throws std::runtime_error when it cannot be read or is larger than maxBytes.
std::string readSmallFile(const std::filesystem::path& file, std::size_t maxBytes = 1 << 20);

}  // namespace lumavine::relay
