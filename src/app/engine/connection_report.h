// What the chat screen shows about the open group's peer session. The engine resets it whenever the
// session goes; the session fills the rest while it runs.
#pragma once

#include <string>

namespace lumavine {

struct ConnectionReport {
    static constexpr const char* kNotConnected = "尚未连接";
    static constexpr const char* kNetworkChanged = "网络变化，正在恢复连接";

    bool connected = false;
    int peers = 0;
    std::string status = kNotConnected;

    static ConnectionReport disconnected(std::string status) {
        return ConnectionReport{false, 0, std::move(status)};
    }
    bool operator==(const ConnectionReport&) const = default;
};

}  // namespace lumavine
