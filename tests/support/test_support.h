// Small helpers shared by the tests.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

#include "app/core/core_clock.h"
#include "app/core/errors.h"
#include "app/core/invite.h"

namespace lumavine::test {

// A clock without timers whose two times the test sets by hand (Qt code takes a VirtualClock).
class ManualClock final : public CoreClock {
public:
    explicit ManualClock(std::int64_t wall = 1'700'000'000'000, std::int64_t monotonic = 0)
        : wall(wall), monotonic(monotonic) {}
    std::int64_t nowMs() const override { return wall; }
    std::int64_t monotonicMs() const override { return monotonic; }

    std::int64_t wall;
    std::int64_t monotonic;
};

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

// The process's file-creation mask set to `mask` while the object lives (0022, the usual one,
// shows whether code relies on it for private files).
class ScopedUmask {
public:
    explicit ScopedUmask(unsigned mask = 0022);
    ~ScopedUmask();
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    unsigned previous_;
};

// The permission bits of a file or folder (not following a last symbolic link), e.g. 0600.
unsigned fileMode(const std::filesystem::path& path);

// What calling `f` ends in, for tables of refusals: "" when it returns, the text of a
// FormatException, else the name of the failure ("Base64Exception", "Utf8Exception",
// "CipherAuthenticationException", "JsonParseError", "other: <what>").
template <class F>
std::string failureOf(F&& f) {
    try {
        f();
        return "";
    } catch (const FormatException& e) {
        return e.what();
    } catch (const Base64Exception&) {
        return "Base64Exception";
    } catch (const Utf8Exception&) {
        return "Utf8Exception";
    } catch (const CipherAuthenticationException&) {
        return "CipherAuthenticationException";
    } catch (const nlohmann::json::parse_error&) {
        return "JsonParseError";
    } catch (const std::exception& e) {
        return std::string("other: ") + e.what();
    }
}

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

// A version-2 invite of `server` named "weekend" with fixed ids, secret (32 x 0x11) and group key
// (32 x 0x22), key epoch 3, expiring at `expiresAt`.
Invite sampleShortInvite(std::string server, std::int64_t expiresAt);

}  // namespace lumavine::test
