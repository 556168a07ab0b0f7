/*
 * Wipes memory through OPENSSL_cleanse, doing nothing for null or empty ranges.
 */
#include "app/core/bytes.h"

#include <openssl/crypto.h>

namespace lumavine {

void secureWipe(void* data, std::size_t size) noexcept {
    if (data != nullptr && size > 0) OPENSSL_cleanse(data, size);
}

}  // namespace lumavine
