/*
 * Handles small files and private folders with POSIX calls, which give control over mode, flushing
 * and renaming. writeFileAtomically renames as its last step, so a failure before that leaves the
 * target untouched and removes the temporary file. Problems are thrown as std::runtime_error, with
 * the errno text where a POSIX call failed.
 */
#include "relay/private_file.h"

#include <cerrno>
#include <cstring>
#include <fstream>
#include <random>
#include <sstream>
#include <stdexcept>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

namespace lumavine::relay {

namespace {
std::runtime_error systemError(const std::string& what, const std::filesystem::path& path) {
    return std::runtime_error(what + " " + path.string() + ": " + std::strerror(errno));
}
}  // namespace

void writeFileAtomically(const std::filesystem::path& target, std::string_view content,
                         mode_t mode) {
    std::random_device rd;
    auto temp = target;
    temp += ".tmp-" + std::to_string(rd());
    // O_EXCL makes a clash of random names fail instead of writing into another writer's temporary
    // file.
    int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
    if (fd < 0) throw systemError("cannot create", temp);
    std::size_t written = 0;
    while (written < content.size()) {
        ssize_t n = ::write(fd, content.data() + written, content.size() - written);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) {
            // Built before close and unlink, since either may change errno.
            auto error = systemError("cannot write", temp);
            ::close(fd);
            ::unlink(temp.c_str());
            throw error;
        }
        written += static_cast<std::size_t>(n);
    }
    // The umask may have narrowed the mode given to open, so it is set again. The flush comes
    // before the rename, so that the target's name does not lead to content not yet on disk.
    if (::fchmod(fd, mode) != 0 || ::fsync(fd) != 0) {
        auto error = systemError("cannot write", temp);
        ::close(fd);
        ::unlink(temp.c_str());
        throw error;
    }
    ::close(fd);
    if (::rename(temp.c_str(), target.c_str()) != 0) {
        auto error = systemError("cannot replace", target);
        ::unlink(temp.c_str());
        throw error;
    }
}

void makePrivateFolder(const std::filesystem::path& folder) {
    std::filesystem::path current;
    for (const auto& part : folder) {
        current /= part;
        if (::mkdir(current.c_str(), 0700) == 0) {
            if (::chmod(current.c_str(), 0700) != 0) throw systemError("cannot protect", current);
        } else if (errno != EEXIST) {
            throw systemError("cannot create", current);
        }
    }
    // mkdir reports EEXIST for a plain file too, so the kind is checked before the mode is
    // changed.
    if (!std::filesystem::is_directory(folder)) {
        throw std::runtime_error("not a folder: " + folder.string());
    }
    if (::chmod(folder.c_str(), 0700) != 0) throw systemError("cannot protect", folder);
}

std::string readSmallFile(const std::filesystem::path& file, std::size_t maxBytes) {
    std::ifstream in(file, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + file.string());
    std::string content;
    char chunk[4096];
    // The last, short read fails yet delivers bytes, hence the gcount test: 5000 bytes arrive as
    // 4096 and 904.
    while (in.read(chunk, sizeof chunk) || in.gcount() > 0) {
        content.append(chunk, static_cast<std::size_t>(in.gcount()));
        if (content.size() > maxBytes) throw std::runtime_error(file.string() + " is too large");
    }
    return content;
}

}  // namespace lumavine::relay
