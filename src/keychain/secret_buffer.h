// SecretBuffer: bytes of a key or of a keychain value, zero-filled when destroyed or replaced.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <span>
#include <string_view>
#include <utility>
#include <vector>

#include <string.h>  // explicit_bzero

namespace lumavine {

// Each object owns its bytes: a copy duplicates them and wipes its duplicate itself, while a move
// hands the storage over and leaves the source empty. No method grows a filled buffer, since a
// reallocation would free the old block without zeroing it.
class SecretBuffer {
public:
    SecretBuffer() = default;
    explicit SecretBuffer(std::size_t size) : data_(size, 0) {}
    SecretBuffer(const void* data, std::size_t size)
        : data_(static_cast<const std::uint8_t*>(data),
                static_cast<const std::uint8_t*>(data) + size) {}
    explicit SecretBuffer(std::string_view text) : SecretBuffer(text.data(), text.size()) {}
    SecretBuffer(const SecretBuffer& other) = default;
    SecretBuffer(SecretBuffer&& other) noexcept : data_(std::move(other.data_)) {
        other.data_.clear();
    }
    SecretBuffer& operator=(const SecretBuffer& other) {
        if (this != &other) {
            // The old bytes must be zeroed before the assignment, which may free their storage or
            // overwrite only part of it.
            wipe();
            data_ = other.data_;
        }
        return *this;
    }
    SecretBuffer& operator=(SecretBuffer&& other) noexcept {
        if (this != &other) {
            wipe();
            data_ = std::move(other.data_);
            other.data_.clear();
        }
        return *this;
    }
    ~SecretBuffer() { wipe(); }

    std::uint8_t* data() { return data_.data(); }
    const std::uint8_t* data() const { return data_.data(); }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    std::span<const std::uint8_t> view() const { return {data_.data(), data_.size()}; }
    // Not zero-terminated, and valid only until the buffer is assigned, wiped or destroyed.
    std::string_view text() const {
        return {reinterpret_cast<const char*>(data_.data()), data_.size()};
    }

    bool operator==(const SecretBuffer& other) const {
        // Constant time in the length: the buffers hold keys.
        if (data_.size() != other.data_.size()) return false;
        std::uint8_t diff = 0;
        // A differing bit stays set in diff to the end, as 0x41 ^ 0x43 = 0x02 does, so no early
        // exit is needed.
        for (std::size_t i = 0; i < data_.size(); ++i) diff |= data_[i] ^ other.data_[i];
        return diff == 0;
    }

    void wipe() noexcept {
        // explicit_bzero is not optimised away, as a plain memset before a free could be; it must
        // run before clear(), which sets the size to 0.
        if (!data_.empty()) explicit_bzero(data_.data(), data_.size());
        data_.clear();
    }

private:
    std::vector<std::uint8_t> data_;
};

}  // namespace lumavine
