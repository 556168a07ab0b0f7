// A plain HTTP/1.1 server on loopback for client tests. Connections stay open between requests
// (keep-alive); every request is recorded, and `onRequest` answers it at once or keeps the
// responder to answer later (a slow server).
//
//     test::LoopbackHttpServer server;
//     server.onRequest = [](const auto& request, auto respond) { respond(200, "{}"); };
//     HttpClient client(server.origin(), "DIRECT");
#pragma once

#include <QByteArray>
#include <QString>
#include <QTcpServer>
#include <functional>
#include <map>
#include <memory>
#include <vector>

class QTcpSocket;

namespace lumavine::test {

class LoopbackHttpServer {
public:
    struct Request {
        QByteArray method;
        QByteArray target;
        QByteArray head;  // the request line and headers as received
        QByteArray body;
        int connection = 0;  // 1 for the first connection accepted, and so on
    };
    // Sends a JSON answer with the given status; a no-op once the connection is gone.
    using Respond = std::function<void(int status, QByteArray jsonBody)>;

    LoopbackHttpServer();
    ~LoopbackHttpServer();
    LoopbackHttpServer(const LoopbackHttpServer&) = delete;
    LoopbackHttpServer& operator=(const LoopbackHttpServer&) = delete;

    // Default: 200 with "{}".
    std::function<void(const Request&, Respond)> onRequest;
    // When set, a connection whose first request asks for a WebSocket upgrade is recorded and
    // handed over unread (for QWebSocketServer::handleConnection), which then owns it.
    std::function<void(QTcpSocket*)> onUpgrade;

    // "http://127.0.0.1:<port>".
    QString origin() const;
    int connections() const { return connections_; }
    const std::vector<Request>& requests() const { return requests_; }

private:
    void accept();
    void read(QTcpSocket* socket, int connection);
    // True when the socket was handed to `onUpgrade`.
    bool handOver(QTcpSocket* socket, int connection, const QByteArray& start);

    QTcpServer server_;
    int connections_ = 0;
    std::vector<Request> requests_;
    std::map<QTcpSocket*, QByteArray> buffers_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

}  // namespace lumavine::test
