/*
 * Registers socket routes that admit only a group's members, and runs the reading half of each
 * such socket. The reader and refuse() never close the socket themselves: they record the outcome
 * in shared fields and wake the writer, which learns it from writerDone() and does the closing.
 * Those fields have no lock, so everything must run on the connection's loop.
 */
#include "relay/member_socket.h"

#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "app/core/json_util.h"
#include "relay/group_store.h"
#include "relay/relay_state.h"
#include "relay/websocket_connection.h"

namespace lumavine::relay {

namespace asio = boost::asio;
namespace websocket = boost::beast::websocket;

void addMemberSocket(RelayState& state, std::string pattern, SocketHandler handler,
                     std::size_t maxMessageBytes, std::chrono::seconds idleTimeout) {
    SocketRoute route;
    route.pattern = std::move(pattern);
    route.handler = std::move(handler);
    // Returns nothing, so a refusal can only leave here as an exception from requireMember.
    route.admit = [&state](const RelayRequest& request) {
        state.store.read([&](SqliteConnection& db) {
            groups::requireMember(db, request.match.param("groupId"), request.signer().deviceId);
        });
    };
    route.maxMessageBytes = maxMessageBytes;
    route.idleTimeout = idleTimeout;
    state.routes.addSocket(std::move(route));
}

std::string typeFrame(std::string_view type) {
    return compactJson(Json{{"type", type}});
}

void WriterWake::wake() {
    // The cancel reaches only a wait already pending; the flag keeps a wake that comes between two
    // waits.
    woken_ = true;
    timer_.cancel();
}

asio::awaitable<void> WriterWake::wait(std::chrono::steady_clock::time_point until) {
    if (!std::exchange(woken_, false)) {
        timer_.expires_at(until);
        auto [ec] = co_await timer_.async_wait(asio::as_tuple(asio::use_awaitable));
        (void)ec;
        // The wake that ended this wait also set the flag; left set, the next wait would return at
        // once.
        woken_ = false;
    }
}

MemberSocket::MemberSocket(WebSocketConnection& ws)
    : ws_(ws), groupId_(ws.match().param("groupId")) {}

asio::awaitable<void> MemberSocket::read() {
    while (auto text = co_await ws_.receiveText()) {
        if (auto refusal = take(*text)) {
            refusal_ = std::move(refusal);
            break;
        }
    }
    readerEnded_ = true;
    wakeWriter();
}

bool MemberSocket::writerDone() {
    // Tested before `readerEnded_`, which is also true after a refused frame and would end the
    // writer without the close reason.
    if (refusal_) {
        ws_.shutdown(*refusal_);
        return true;
    }
    return readerEnded_ || !ws_.isOpen();
}

void MemberSocket::refuse(websocket::close_reason reason) {
    refusal_ = std::move(reason);
    wakeWriter();
}

asio::awaitable<void> MemberSocket::end(std::string_view frame) {
    // Awaited outside the condition: GCC 12 miscompiles a coroutine with no local of its own whose
    // if condition holds a co_await (resuming it traps).
    const bool sent = co_await ws_.sendText(frame);
    if (sent) ws_.shutdown(websocket::close_code::normal);
}

}  // namespace lumavine::relay
