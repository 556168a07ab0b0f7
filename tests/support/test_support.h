// Small helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>

#include "app/core/errors.h"

namespace lumavine::test {

// A fresh folder under the system's temporary directory, removed with everything in it.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

// The text of the FormatException that `f` throws, or "<no failure>". Other exceptions pass.
template <class F>
std::string formatFailure(F&& f) {
    try {
        f();
    } catch (const FormatException& e) {
        return e.what();
    }
    return "<no failure>";
}

}  // namespace lumavine::test
