// PreferenceFile: the small text files that keep one user preference each (the display language,
// the palette) in the application-support folder.
//
//     auto name = PreferenceFile::readTrimmed(folder / "appearance-v2.txt", 32);  // none if absent
//     PreferenceFile::write(folder, folder / "appearance-v2.txt", "black",
//                           PreferenceFile::temporaryFor(folder / "appearance-v2.txt", ".tmp"));
//     co_await PreferenceFile::laterTurn();   // lets other steps queued in this turn go first
//
// Reading never fails: a missing, unreadable or too long file is none; white space around the
// text is dropped. Writing creates the folder (private, with its parents) when missing, writes the
// text to the temporary file and renames it over the preference file, so a reader sees the old or
// the new text and never a part; a failure throws (std::system_error or
// std::filesystem::filesystem_error) and removes the temporary file.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <qcoro/qcorotask.h>

namespace lumavine {

class PreferenceFile {
public:
    // The trimmed text of `file`; none when it does not exist, cannot be read or holds more than
    // `maxBytes` bytes.
    static std::optional<std::string> readTrimmed(const std::filesystem::path& file,
                                                  std::size_t maxBytes);

    // `file` with `suffix` appended to its name (".tmp" makes "<file>.tmp").
    static std::filesystem::path temporaryFor(const std::filesystem::path& file,
                                              std::string_view suffix);

    // Writes `text` as the whole content of `file` inside `folder` through `temporary`.
    static void write(const std::filesystem::path& folder, const std::filesystem::path& file,
                      std::string_view text, const std::filesystem::path& temporary);

    // Resumes the caller on a later turn of the event loop (at once when nothing can run later).
    static QCoro::Task<void> laterTurn();
};

}  // namespace lumavine
