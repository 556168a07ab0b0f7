/*
 * Answers a request to read or create the master key, working on three keychain items: the current
 * key, a marker that the key was stored completely, and a key under an older account. handle()
 * validates the request and picks the operation; both operations look at the current pair first
 * and store through persistMaster(), which writes the key, reads it back and only then ensures the
 * marker. Results travel as status codes, and the key leaves only through the output buffer on
 * success.
 */
#include "vault_service/vault_service_core.h"

#include <sys/random.h>

#include <cerrno>
#include <string>

#include "keychain/keychain_status.h"

namespace lumavine {
namespace {
using S = KeychainStatus;
constexpr std::int64_t kVersion = 1;
}  // namespace

VaultServiceCore::VaultServiceCore(Keychain& keychain, RandomSource random)
    : keychain_(keychain), random_(std::move(random)) {}

// Fills the whole buffer or reports failure; a partial fill is never a success. Short reads
// continue where the last one stopped, and an interrupted call uses up one of the attempts.
std::int32_t VaultServiceCore::systemRandom(std::uint8_t* data, std::size_t size) {
    std::size_t filled = 0;
    // getrandom() blocks only until the kernel's pool is first seeded; a few short reads at most.
    for (int attempt = 0; attempt < 16 && filled < size; ++attempt) {
        const ssize_t n = getrandom(data + filled, size - filled, 0);
        if (n > 0) {
            filled += static_cast<std::size_t>(n);
        } else if (n < 0 && errno != EINTR) {
            break;
        }
    }
    return filled == size ? S::kSuccess : S::kNotAvailable;
}

VaultMessage VaultServiceCore::handle(const VaultMessage& request) {
    std::int32_t status = S::kBadRequest;
    SecretBuffer key;
    const std::optional<std::int64_t> version = request.intAt("version");
    const std::string* operation = request.textAt("operation");
    // Exactly two entries are accepted, so a request with an extra one is refused. An absent or
    // non-integer version is an empty optional, which compares unequal to kVersion.
    if (request.size() == 2 && version == kVersion && operation) {
        if (*operation == "readMaster") {
            status = readMaster(key);
        } else if (*operation == "createMaster") {
            status = createMaster(key);
        }
    }
    VaultMessage reply;
    reply.setInt("version", kVersion);
    reply.setInt("status", status);
    // The key is attached only on success and at full length; otherwise the reply carries just
    // version and status.
    if (status == S::kSuccess && key.size() == kKeyBytes) reply.setBytes("master", std::move(key));
    return reply;
}

std::int32_t VaultServiceCore::readMaster(SecretBuffer& key) {
    std::int32_t status = readCurrentMaster(key);
    if (status != S::kItemNotFound) return status;
    // The only read that may ask the user to unlock the keyring. Its failure is the answer:
    // a missing older item is "no key"; a dismissed prompt, a locked keyring or a malformed
    // value stay what they are.
    SecretBuffer older;
    status = readItem(kOlderAccount, Keychain::Interaction::Allowed, kKeyBytes, older);
    if (status != S::kSuccess) return status;
    // Copies the older key to the current account, so later reads find it there without a prompt.
    // The older item is left in place.
    return persistMaster(older, key);
}

// Creates a key only when both accounts are known to be empty. Any other status, such as one for
// an item that cannot be read now, stops it, because a second key could then appear beside the
// first. A key found here stays in a local buffer and never reaches the reply.
std::int32_t VaultServiceCore::createMaster(SecretBuffer& key) {
    SecretBuffer existing;
    std::int32_t status = readCurrentMaster(existing);
    if (status == S::kSuccess) return S::kDuplicateItem;
    if (status != S::kItemNotFound) return status;
    status = readItem(kOlderAccount, Keychain::Interaction::Never, kKeyBytes, existing);
    if (status == S::kSuccess) return S::kDuplicateItem;
    if (status != S::kItemNotFound) return status;
    SecretBuffer fresh(kKeyBytes);
    status = random_(fresh.data(), fresh.size());
    if (status != S::kSuccess) return status;
    return persistMaster(fresh, key);
}

// Judges marker and key together. Neither present means no key; a marker without a key means
// malformed data, as the key was once stored; a key without a marker is what an interrupted
// persistMaster() leaves, so the marker is added and the key accepted.
std::int32_t VaultServiceCore::readCurrentMaster(SecretBuffer& key) {
    SecretBuffer marker;
    std::int32_t status =
        readItem(kMarkerAccount, Keychain::Interaction::Never, kCommittedMarker.size(), marker);
    if (status != S::kSuccess && status != S::kItemNotFound) return status;
    const bool markerPresent = status == S::kSuccess;
    if (markerPresent && marker.text() != kCommittedMarker) return S::kMalformedData;
    status = readItem(kKeyAccount, Keychain::Interaction::Never, kKeyBytes, key);
    if (status == S::kItemNotFound) return markerPresent ? S::kMalformedData : S::kItemNotFound;
    if (status != S::kSuccess) return status;
    if (!markerPresent) {
        status = ensureMarker();
        if (status != S::kSuccess) {
            // The key was already read into the caller's buffer, so it is wiped before a failure
            // is returned.
            key.wipe();
            return status;
        }
    }
    return S::kSuccess;
}

// Success guarantees exactly `length` bytes; on any failure the buffer is wiped, so callers need
// not clear it.
std::int32_t VaultServiceCore::readItem(std::string_view account, Keychain::Interaction interaction,
                                        std::size_t length, SecretBuffer& data) {
    std::int32_t status = keychain_.read(std::string(account), interaction, data);
    if (status != S::kSuccess) {
        data.wipe();
        return status;
    }
    if (data.size() != length) {
        data.wipe();
        return S::kMalformedData;
    }
    return S::kSuccess;
}

// The marker must come last: written earlier, an interruption could leave a marker without a key,
// which readCurrentMaster() treats as damage.
std::int32_t VaultServiceCore::persistMaster(const SecretBuffer& key, SecretBuffer& stored) {
    std::int32_t status = addItem(kKeyAccount, key, false);
    // A key item that exists already is checked like a new one.
    if (status != S::kSuccess && status != S::kDuplicateItem) return status;
    SecretBuffer readBack;
    status = readItem(kKeyAccount, Keychain::Interaction::Never, kKeyBytes, readBack);
    // Returning "not found" here would tell the host that no key exists, just after one was added.
    if (status == S::kItemNotFound) return S::kMalformedData;
    if (status != S::kSuccess) return status;
    // This also catches an existing item with a different key: the add reports a duplicate, and
    // the comparison then fails instead of replacing it.
    if (!(readBack == key)) return S::kMalformedData;
    status = ensureMarker();
    if (status != S::kSuccess) return status;
    stored = std::move(readBack);
    return S::kSuccess;
}

// Can be repeated: a correct marker returns at once without a write. After an add, even one
// reported as a duplicate, the marker is read again, and that content decides the result.
std::int32_t VaultServiceCore::ensureMarker() {
    SecretBuffer marker;
    std::int32_t status =
        readItem(kMarkerAccount, Keychain::Interaction::Never, kCommittedMarker.size(), marker);
    if (status == S::kSuccess) {
        return marker.text() == kCommittedMarker ? S::kSuccess : S::kMalformedData;
    }
    if (status != S::kItemNotFound) return status;
    status = addItem(kMarkerAccount, SecretBuffer(kCommittedMarker), true);
    if (status != S::kSuccess && status != S::kDuplicateItem) return status;
    status =
        readItem(kMarkerAccount, Keychain::Interaction::Never, kCommittedMarker.size(), marker);
    if (status == S::kItemNotFound) return S::kMalformedData;
    if (status != S::kSuccess) return status;
    return marker.text() == kCommittedMarker ? S::kSuccess : S::kMalformedData;
}

std::int32_t VaultServiceCore::addItem(std::string_view account, const SecretBuffer& value,
                                       bool isMarker) {
    Keychain::Item item{std::string(account), value, std::string(kLabel),
                        std::string(isMarker ? kMarkerDescription : kKeyDescription)};
    return keychain_.add(item);
}

}  // namespace lumavine
