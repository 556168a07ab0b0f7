// Small helpers shared by the tests.
#pragma once

#include <filesystem>
#include <string>

#include <nlohmann/json.hpp>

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

}  // namespace lumavine::test
