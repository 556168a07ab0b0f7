// Byte buffers. `Bytes` is a plain buffer; `SecretBytes` holds keys, seeds and plaintext and
// zero-fills its memory when it is destroyed or reassigned, so every exit path wipes it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace lumavine {

using Bytes = std::vector<std::uint8_t>;
using ByteView = std::span<const std::uint8_t>;

// Overwrites memory so that the compiler cannot drop the write.
void secureWipe(void* data, std::size_t size) noexcept;
inline void secureWipe(Bytes& b) noexcept {
    secureWipe(b.data(), b.size());
}
inline void secureWipe(std::string& s) noexcept {
    secureWipe(s.data(), s.size());
}

class SecretBytes {
public:
    SecretBytes() = default;
    explicit SecretBytes(std::size_t size) : data_(size, 0) {}
    explicit SecretBytes(ByteView view) : data_(view.begin(), view.end()) {}
    SecretBytes(std::initializer_list<std::uint8_t> init) : data_(init) {}
    // Takes the buffer over; the source is wiped and left empty.
    static SecretBytes adopt(Bytes&& bytes) {
        SecretBytes s;
        s.data_ = std::move(bytes);
        return s;
    }
    SecretBytes(const SecretBytes& other) : data_(other.data_) {}
    SecretBytes(SecretBytes&& other) noexcept : data_(std::move(other.data_)) {
        other.data_.clear();
    }
    SecretBytes& operator=(const SecretBytes& other) {
        if (this != &other) {
            wipe();
            data_ = other.data_;
        }
        return *this;
    }
    SecretBytes& operator=(SecretBytes&& other) noexcept {
        if (this != &other) {
            wipe();
            data_ = std::move(other.data_);
            other.data_.clear();
        }
        return *this;
    }
    ~SecretBytes() { wipe(); }

    std::uint8_t* data() { return data_.data(); }
    const std::uint8_t* data() const { return data_.data(); }
    std::size_t size() const { return data_.size(); }
    bool empty() const { return data_.empty(); }
    // Growing moves the bytes to a new buffer; the old one is wiped first.
    void resize(std::size_t n) {
        if (n <= data_.capacity()) {
            if (n < data_.size()) secureWipe(data_.data() + n, data_.size() - n);
            data_.resize(n);
            return;
        }
        Bytes grown(n, 0);
        std::copy(data_.begin(), data_.end(), grown.begin());
        wipe();
        data_ = std::move(grown);
    }
    std::uint8_t& operator[](std::size_t i) { return data_[i]; }
    std::uint8_t operator[](std::size_t i) const { return data_[i]; }
    ByteView view() const { return {data_.data(), data_.size()}; }
    operator ByteView() const { return view(); }
    bool operator==(const SecretBytes& other) const { return data_ == other.data_; }

    void wipe() noexcept {
        secureWipe(data_);
        data_.clear();
    }

private:
    Bytes data_;
};

inline Bytes toBytes(std::string_view s) {
    return Bytes(s.begin(), s.end());
}
inline std::string toString(ByteView b) {
    return std::string(b.begin(), b.end());
}

}  // namespace lumavine
