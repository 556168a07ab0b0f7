// The watch and session sockets of a loopback relay: WebSocket openings that a LoopbackHttpServer
// hands over are accepted here, recorded with their group and every frame they send, and answered
// by the test (at once from `onOpen` and `onFrame`, or later through the recorded connection).
//
//     test::LoopbackHttpServer http;
//     test::LoopbackWatchServer watches(http);
//     watches.onFrame = [&](auto& c, const Json& f) { c.send(stateFor(f)); };
//     ... ApiClient(http.origin(), ...).watchSocket(groupId) ...
#pragma once

#include <QPointer>
#include <QString>
#include <QTcpSocket>
#include <QWebSocket>
#include <QWebSocketServer>
#include <deque>
#include <functional>
#include <string>
#include <vector>

#include "app/core/json_util.h"
#include "support/loopback_http_server.h"

namespace lumavine::test {

class LoopbackWatchServer {
public:
    struct Connection {
        QPointer<QWebSocket> socket;
        std::string path;
        // The percent-decoded group id of "/v1/groups/<id>/watch" or ".../socket", empty for
        // another path.
        std::string groupId;
        // The accepted TCP connection under the socket.
        QPointer<QTcpSocket> tcp;
        std::vector<Json> frames;
        bool closed = false;

        void send(const Json& frame) const { sendText(QString::fromStdString(compactJson(frame))); }
        void sendText(const QString& text) const {
            if (socket) socket->sendTextMessage(text);
        }
        void close() const {
            if (socket) socket->close();
        }
        // The server stops reading the connection, which stays open: no frame, ping or close of
        // the client is seen or answered any more (a half-open connection).
        void silence() const;
        // The polls received, by request id.
        std::vector<std::int64_t> polls() const;
    };

    explicit LoopbackWatchServer(LoopbackHttpServer& http);
    ~LoopbackWatchServer();
    LoopbackWatchServer(const LoopbackWatchServer&) = delete;
    LoopbackWatchServer& operator=(const LoopbackWatchServer&) = delete;

    std::function<void(Connection&)> onOpen;
    // Every text frame that parses as JSON (others are recorded as a string value).
    std::function<void(Connection&, const Json&)> onFrame;

    // In order of opening; entries stay when their socket closes.
    std::deque<Connection>& connections() { return connections_; }
    // Connections of a group whose socket is still open.
    std::vector<Connection*> open(const std::string& groupId);
    int openedFor(const std::string& groupId) const;

private:
    LoopbackHttpServer& http_;
    QWebSocketServer server_;
    std::vector<QPointer<QTcpSocket>> handedOver_;
    std::deque<Connection> connections_;
};

}  // namespace lumavine::test
