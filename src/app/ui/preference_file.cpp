/*
 * Reads and replaces small preference files, and offers a coroutine pause for ordering such work.
 * Reading turns each failure into none, while writing goes through a temporary file and a rename
 * and lets failures reach the caller.
 */
#include "app/ui/preference_file.h"

#include <cerrno>
#include <exception>
#include <fstream>
#include <system_error>

#include "app/async/completer.h"
#include "app/async/event_loop.h"
#include "app/store/app_folders.h"

namespace lumavine {
namespace {

// Returns a view into `text`, so the result must not outlive it. For " black\n" first is 1 and
// last is 5, which gives the 5 characters of "black"; text of white space alone gives an empty
// view.
std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

// Reads errno, so call it straight after the stream operation that failed.
[[noreturn]] void failWrite(const std::filesystem::path& temporary) {
    throw std::system_error(errno, std::generic_category(), "cannot write " + temporary.string());
}

}  // namespace

std::optional<std::string> PreferenceFile::readTrimmed(const std::filesystem::path& file,
                                                       std::size_t maxBytes) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        std::string text(maxBytes + 1, '\0');  // one byte more tells a too long file
        in.read(text.data(), static_cast<std::streamsize>(text.size()));
        // A file shorter than the buffer sets the fail and end-of-file bits, which is the normal
        // case; only the bad bit means a read error.
        if (in.bad()) return std::nullopt;
        text.resize(static_cast<std::size_t>(in.gcount()));
        // The limit counts bytes before trimming: with maxBytes 32, a 32-byte word followed by a
        // newline is refused.
        if (text.size() > maxBytes) return std::nullopt;
        return std::string(trimmed(text));
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

std::filesystem::path PreferenceFile::temporaryFor(const std::filesystem::path& file,
                                                   std::string_view suffix) {
    std::filesystem::path temporary = file;
    temporary += std::string(suffix);
    return temporary;
}

void PreferenceFile::write(const std::filesystem::path& folder, const std::filesystem::path& file,
                           std::string_view text, const std::filesystem::path& temporary) {
    if (!std::filesystem::is_directory(folder)) AppFolders::ensurePrivateFolder(folder);
    std::error_code ignored;
    try {
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) failWrite(temporary);
            out.write(text.data(), static_cast<std::streamsize>(text.size()));
            out.close();
            // Buffered bytes may reach the disk only on close, so the stream is checked again
            // before the rename can replace the old text.
            if (!out) failWrite(temporary);
        }
        std::filesystem::rename(temporary, file);
    } catch (...) {
        // The error_code overload keeps a failed removal from throwing in place of the original
        // exception.
        std::filesystem::remove(temporary, ignored);
        throw;
    }
}

QCoro::Task<void> PreferenceFile::laterTurn() {
    Completer<void> turn;
    // When the post is refused, the completer is completed here, otherwise the co_await below
    // would never resume.
    if (!postToEventLoop([turn]() mutable { turn.complete(); })) turn.complete();
    co_await turn.task();
}

}  // namespace lumavine
