// LegacySecureStorage: the keychain items that older builds kept one by one under the service
// "com.quillbay.chat", readable while the user's session is unlocked. The vault reads them once,
// to move them in when it is created.
#pragma once

#include <optional>
#include <string>

#include <qcoro/qcorotask.h>

namespace lumavine {

class LegacySecureStorage {
public:
    static constexpr const char* kService = "com.quillbay.chat";

    virtual ~LegacySecureStorage() = default;
    // The item's text, or none when no item of that name exists. Keychain refusals fail with the
    // ChannelException "Unexpected security result code" and the status as details.
    virtual QCoro::Task<std::optional<std::string>> read(std::string name) = 0;
};

}  // namespace lumavine
