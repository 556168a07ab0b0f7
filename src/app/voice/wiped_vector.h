// A vector of audio samples (or anything else sensitive) that is zero-filled when it goes out of
// scope, on every exit path. Move `data` out to hand the buffer on; the moved-from vector is empty.
#pragma once

#include <vector>

#include "app/core/bytes.h"

namespace lumavine {

template <class T>
struct WipedVector {
    std::vector<T> data;

    WipedVector() = default;
    explicit WipedVector(std::size_t size) : data(size) {}
    explicit WipedVector(std::vector<T>&& from) : data(std::move(from)) {}
    WipedVector(const WipedVector&) = delete;
    WipedVector& operator=(const WipedVector&) = delete;
    ~WipedVector() { secureWipe(data.data(), data.size() * sizeof(T)); }
};

}  // namespace lumavine
