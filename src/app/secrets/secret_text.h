// SecretText: a shared, read-only text that held a secret, zero-filled when the last holder lets
// it go. Queued secret writes capture one instead of copying the value into each step.
//
//     SecretText value = makeSecretText(std::move(text));   // `text` is left empty
//     auto step = [value] { return store(*value); };
#pragma once

#include <memory>
#include <string>

#include "app/core/bytes.h"

namespace lumavine {

using SecretText = std::shared_ptr<const std::string>;

inline SecretText makeSecretText(std::string&& text) {
    auto* held = new std::string(std::move(text));
    // A short text lives inside the string object and is copied, not moved: clear what stayed.
    secureWipe(text.data(), text.capacity());  // NOLINT(bugprone-use-after-move)
    return SecretText(held, [](const std::string* p) {
        secureWipe(*const_cast<std::string*>(p));
        delete p;
    });
}

}  // namespace lumavine
