// What the chat screen shows about the open group's peer session: a plain value made anew for every
// report. The engine resets it whenever the session goes; the session fills it while it runs.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace lumavine {

struct ConnectionReport {
    static constexpr const char* kNotConnected = "尚未连接";
    static constexpr const char* kNetworkChanged = "网络变化，正在恢复连接";

    bool signaling = false;  // the session socket is open
    int direct = 0;          // authenticated peers on a direct route
    int relay = 0;           // authenticated peers routed through a TURN relay
    int pending = 0;         // peers still connecting or not yet authenticated
    // Milliseconds from creating the most recently connected peer to its connected state.
    std::optional<std::int64_t> lastConnectMs;
    std::string status = kNotConnected;

    static ConnectionReport disconnected(std::string status) {
        ConnectionReport report;
        report.status = std::move(status);
        return report;
    }
    bool operator==(const ConnectionReport&) const = default;
};

}  // namespace lumavine
