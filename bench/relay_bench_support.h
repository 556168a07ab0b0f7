// What the relay benchmarks share: a scratch folder, a device's keys, the signed headers a device
// writes, and percentiles.
#pragma once

#include <stdlib.h>

#include <algorithm>
#include <filesystem>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/request_signing.h"
#include "app/core/uuid.h"
#include "relay/relay_state.h"

namespace lumavine::bench {

// A fresh folder under the temporary directory, removed at the end.
class ScratchDir {
public:
    explicit ScratchDir(const std::string& prefix) {
        std::string pattern =
            (std::filesystem::temp_directory_path() / (prefix + "-XXXXXX")).string();
        if (mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("mkdtemp failed");
        path_ = pattern;
    }
    ~ScratchDir() {
        std::error_code ec;
        std::filesystem::remove_all(path_, ec);
    }
    ScratchDir(const ScratchDir&) = delete;
    ScratchDir& operator=(const ScratchDir&) = delete;
    const std::filesystem::path& path() const { return path_; }

private:
    std::filesystem::path path_;
};

struct DeviceKeys {
    Bytes seed = crypto::randomBytes(32);
    std::string key = b64(crypto::ed25519PublicKey(seed));
    std::string deviceId = b64(crypto::sha256(unb64(key)));
};

// The signed headers of a request or socket opening, as a device writes them.
template <class Fields>
void sign(Fields& fields, const DeviceKeys& device, std::string_view method,
          std::string_view target, std::string_view body) {
    const std::string timestamp = std::to_string(relay::systemWallClock());
    const std::string nonce = uuidV4();
    const std::string digest = requestBodyDigest(body);
    const std::string text =
        requestSigningText({method, target, timestamp, nonce, digest, "12", "2", "2"});
    fields.set("X-Device-Key", device.key);
    fields.set("X-Timestamp", timestamp);
    fields.set("X-Nonce", nonce);
    fields.set("X-Client-Build", "12");
    fields.set("X-Protocol-Version", "2");
    fields.set("X-Privacy-Epoch", "2");
    fields.set("X-Signature", b64(crypto::ed25519Sign(device.seed, crypto::view(text))));
}

// The p-th percentile (0..100) of `values`; 0 for none.
inline double percentile(std::vector<double> values, int p) {
    if (values.empty()) return 0;
    std::sort(values.begin(), values.end());
    return values[std::min(values.size() - 1, values.size() * p / 100)];
}

}  // namespace lumavine::bench
