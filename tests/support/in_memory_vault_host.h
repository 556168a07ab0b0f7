// The host's side of the vault channel "quillbay/mac_secret_vault" kept in memory, behind a real
// messenger: a master key, the names of legacy keychain items, and injectable failures.
//
//     InProcessMessenger messenger;
//     test::InMemoryVaultHost host(messenger.host());
//     MacSecretVaultPlatform platform(messenger.app(), clock);
//     host.failStatus = -25293;            // every call answers with that keychain status
//     host.failMethod = "readMaster";      // ...or only this method does
#pragma once

#include <optional>
#include <string>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/async/completer.h"
#include "app/core/bytes.h"
#include "channels/binary_messenger.h"
#include "channels/method_channel.h"

namespace lumavine::test {

class InMemoryVaultHost {
public:
    std::optional<Bytes> master;
    Bytes createdMaster = Bytes(32, 0x5a);  // what "createMaster" stores
    std::vector<std::string> legacy;
    std::optional<ChannelValue> rawAnswer;  // answers every call with this value instead
    std::optional<int> failStatus;          // answers with "Unexpected security result code"
    std::optional<std::string> failMethod;  // limits failStatus to one method
    bool silent = false;                    // answers nothing until released
    std::vector<std::string> calls;

    explicit InMemoryVaultHost(BinaryMessenger& host);

    void release() { gate_.complete(); }
    int count(const std::string& method) const;

private:
    template <typename Work>
    QCoro::Task<MethodReply> answer(std::string method, Work work);

    MethodChannel channel_;
    Completer<void> gate_;
};

}  // namespace lumavine::test
