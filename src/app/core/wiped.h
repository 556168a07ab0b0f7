// A value that carries a secret on its way (a channel answer holding a key, say), shared by
// handles such as a Completer's result and its awaiters, and zero-filled with `secureWipe` when the
// last handle lets it go. The one who uses the value moves it out:
//
//     std::shared_ptr<Bytes> held = makeWiped(std::move(reply));
//     Bytes reply = std::move(*held);
#pragma once

#include <memory>

#include "app/core/bytes.h"

namespace lumavine {

template <class T>
std::shared_ptr<T> makeWiped(T value) {
    return std::shared_ptr<T>(new T(std::move(value)), [](T* held) {
        secureWipe(*held);
        delete held;
    });
}

}  // namespace lumavine
