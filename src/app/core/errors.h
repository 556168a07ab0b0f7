// Error types of the core formats.
#pragma once

#include <stdexcept>
#include <string>

namespace lumavine {

// A format or check failure that carries the user-facing Chinese text.
class FormatException : public std::runtime_error {
public:
    explicit FormatException(const std::string& message) : std::runtime_error(message) {}
    const std::string message() const { return what(); }
};

// A record read leniently (group, member) had a value of the wrong type. It has no text of its
// own; callers treat it like any other failure.
class RecordTypeError : public std::runtime_error {
public:
    explicit RecordTypeError(const std::string& field)
        : std::runtime_error("wrong type for field " + field) {}
};

// The base64url decoder refused a text.
class Base64Exception : public std::runtime_error {
public:
    explicit Base64Exception(const std::string& what) : std::runtime_error(what) {}
};

// Bytes that had to be UTF-8 text were not well-formed UTF-8.
class Utf8Exception : public std::runtime_error {
public:
    Utf8Exception() : std::runtime_error("malformed UTF-8") {}
};

// AES-GCM authentication failed: wrong key, associated data, nonce or tampered ciphertext.
class CipherAuthenticationException : public std::runtime_error {
public:
    CipherAuthenticationException() : std::runtime_error("authentication tag mismatch") {}
};

}  // namespace lumavine
