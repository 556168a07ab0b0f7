// Small helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>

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

// The what() text of the exception of type E that f throws, or "" when it throws none.
template <class E, class F>
std::string errorText(F&& f) {
    try {
        f();
    } catch (const E& e) {
        return e.what();
    }
    return "";
}

}  // namespace lumavine::test
