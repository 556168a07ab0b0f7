/*
 * Turns sockets handed over by the HTTP server into recorded WebSocket connections. The
 * `onUpgrade` hook keeps the TCP socket and passes it to the WebSocket server; once the handshake
 * is done, a Connection is added, matched to its TCP socket and reported through `onOpen`. Later
 * text messages are appended to that entry before `onFrame` runs. Entries are not removed here, so
 * the indexes captured by the signal handlers stay right.
 */
#include "support/loopback_watch_server.h"

#include <QMetaObject>
#include <QPointer>
#include <QStringList>
#include <QTcpSocket>
#include <QUrl>
#include <algorithm>

namespace lumavine::test {

void LoopbackWatchServer::Connection::silence() const {
    // Only the read signal is cut; the socket stays open and sending is still possible.
    if (tcp) QObject::disconnect(tcp, &QIODevice::readyRead, nullptr, nullptr);
}

std::vector<std::int64_t> LoopbackWatchServer::Connection::polls() const {
    std::vector<std::int64_t> ids;
    for (const Json& frame : frames) {
        // Text that did not parse is stored as a string, so only objects are looked into. A poll
        // without a request id is listed as -1.
        if (frame.is_object() && frame.value("type", "") == "watch_poll") {
            ids.push_back(frame.value("requestId", std::int64_t{-1}));
        }
    }
    return ids;
}

LoopbackWatchServer::LoopbackWatchServer(LoopbackHttpServer& http)
    : http_(http), server_(QStringLiteral("loopback watch"), QWebSocketServer::NonSecureMode) {
    http.onUpgrade = [this](QTcpSocket* socket) {
        handedOver_.emplace_back(socket);
        server_.handleConnection(socket);
        // The opening was only peeked at: the bytes wait in the socket with no new signal to come.
        QPointer<QTcpSocket> guarded(socket);
        // Queued, so the signal is repeated after the current read handler has returned; the guard
        // covers a socket deleted by then.
        QMetaObject::invokeMethod(
            socket,
            [guarded] {
                if (guarded && guarded->bytesAvailable() > 0) emit guarded->readyRead();
            },
            Qt::QueuedConnection);
    };
    QObject::connect(&server_, &QWebSocketServer::newConnection, [this] {
        while (QWebSocket* socket = server_.nextPendingConnection()) {
            socket->setParent(&server_);
            Connection& connection = connections_.emplace_back();
            // The handlers capture the index rather than the local reference, and look the entry
            // up at each signal.
            const std::size_t index = connections_.size() - 1;
            connection.socket = socket;
            connection.path = socket->requestUrl().path(QUrl::FullyEncoded).toStdString();
            // Split while still encoded, so an escaped slash stays inside the id:
            // "/v1/groups/a%2Fb/watch" gives 5 parts, the first empty, and the group "a/b".
            const QStringList parts = socket->requestUrl().path(QUrl::FullyEncoded).split('/');
            if (parts.size() == 5 && parts[1] == "v1" && parts[2] == "groups" &&
                (parts[4] == "watch" || parts[4] == "socket")) {
                connection.groupId =
                    QByteArray::fromPercentEncoding(parts[3].toUtf8()).toStdString();
            }
            for (const QPointer<QTcpSocket>& tcp : handedOver_) {
                // The client's port tells loopback connections apart; deleted sockets have become
                // null and are skipped.
                if (tcp && tcp->peerPort() == socket->peerPort()) connection.tcp = tcp;
            }
            QObject::connect(socket, &QWebSocket::textMessageReceived, socket,
                             [this, index](const QString& text) {
                                 Connection& c = connections_[index];
                                 Json frame;
                                 try {
                                     frame = parseJson(text.toStdString());
                                 } catch (...) {
                                     frame = text.toStdString();
                                 }
                                 c.frames.push_back(frame);
                                 if (onFrame) onFrame(c, frame);
                             });
            QObject::connect(socket, &QWebSocket::disconnected, socket, [this, index, socket] {
                connections_[index].closed = true;
                socket->deleteLater();
            });
            if (onOpen) onOpen(connection);
        }
    });
}

LoopbackWatchServer::~LoopbackWatchServer() {
    // The hook captures this object, so it is removed first; the HTTP server must therefore
    // outlive this one.
    http_.onUpgrade = nullptr;
    for (Connection& c : connections_) {
        if (c.socket) {
            // Disconnected before the abort, so that the closing signal does not reach a handler
            // that uses `connections_`.
            QObject::disconnect(c.socket, nullptr, nullptr, nullptr);
            c.socket->abort();
        }
    }
    server_.close();
}

std::vector<LoopbackWatchServer::Connection*> LoopbackWatchServer::open(
    const std::string& groupId) {
    std::vector<Connection*> found;
    for (Connection& c : connections_) {
        // Appending to a deque does not move its elements, so these pointers stay valid when more
        // connections open.
        if (c.groupId == groupId && !c.closed && c.socket) found.push_back(&c);
    }
    return found;
}

// Counts closed connections too, so a reconnect raises the result, unlike that of open().
int LoopbackWatchServer::openedFor(const std::string& groupId) const {
    return static_cast<int>(
        std::count_if(connections_.begin(), connections_.end(),
                      [&](const Connection& c) { return c.groupId == groupId; }));
}

}  // namespace lumavine::test
