/*
 * Accepts loopback connections, cuts their byte streams into requests and answers each through a
 * responder. accept() numbers a connection and wires its signals; read() collects bytes per socket
 * until a request is whole, records it and calls `onRequest`. When `onUpgrade` is set, handOver()
 * first looks at a connection's opening and may give the socket away instead. A socket's entry in
 * `buffers_` shows that it is still served here, which read() relies on after calling a handler.
 */
#include "support/loopback_http_server.h"

#include <QPointer>
#include <QTcpSocket>
#include <stdexcept>

namespace lumavine::test {

LoopbackHttpServer::LoopbackHttpServer() {
    // Port 0 lets the system pick a free port, which origin() then reports.
    if (!server_.listen(QHostAddress::LocalHost, 0)) {
        throw std::runtime_error("the loopback HTTP server could not listen");
    }
    QObject::connect(&server_, &QTcpServer::newConnection, [this] { accept(); });
}

LoopbackHttpServer::~LoopbackHttpServer() {
    *alive_ = false;
    server_.close();
    for (QTcpSocket* socket : server_.findChildren<QTcpSocket*>()) {
        // The handlers use `buffers_`, which is destroyed before `server_` and its child sockets,
        // so they are cut off before the abort can signal a disconnect.
        QObject::disconnect(socket, nullptr, nullptr, nullptr);
        socket->abort();
    }
}

QString LoopbackHttpServer::origin() const {
    return QStringLiteral("http://127.0.0.1:%1").arg(server_.serverPort());
}

void LoopbackHttpServer::accept() {
    // One signal may stand for several waiting connections, so the queue is drained.
    while (QTcpSocket* socket = server_.nextPendingConnection()) {
        const int connection = ++connections_;
        socket->setParent(&server_);
        QObject::connect(socket, &QTcpSocket::readyRead, socket,
                         [this, socket, connection] { read(socket, connection); });
        QObject::connect(socket, &QTcpSocket::disconnected, socket, [this, socket] {
            buffers_.erase(socket);
            socket->deleteLater();
        });
    }
}

bool LoopbackHttpServer::handOver(QTcpSocket* socket, int connection, const QByteArray& start) {
    const qsizetype headEnd = start.indexOf("\r\n\r\n");
    const QByteArray head = start.left(headEnd);
    // The leading newline makes the match start at a header line, never inside the request line.
    if (!head.toLower().contains("\nupgrade: websocket")) return false;
    Request request;
    request.head = head;
    const QList<QByteArray> first = head.left(head.indexOf('\r')).split(' ');
    request.method = first.value(0);
    request.target = first.value(1);
    request.connection = connection;
    requests_.push_back(request);
    // All handlers go before the new owner gets the socket, so read() cannot take its bytes.
    // Without a parent it is also out of reach of this server's destructor.
    QObject::disconnect(socket, nullptr, nullptr, nullptr);
    buffers_.erase(socket);
    socket->setParent(nullptr);
    onUpgrade(socket);
    return true;
}

void LoopbackHttpServer::read(QTcpSocket* socket, int connection) {
    // A socket that already has a buffer began with an ordinary request and is not tested for an
    // upgrade again.
    if (onUpgrade && !buffers_.contains(socket)) {
        // The first request decides; nothing is read before its head is whole.
        const QByteArray start = socket->peek(16384);
        if (!start.contains("\r\n\r\n")) return;
        if (handOver(socket, connection, start)) return;
    }
    QByteArray& buffer = buffers_[socket];
    buffer += socket->readAll();
    // Each pass takes one whole request off the front; a partial one waits for more bytes.
    while (true) {
        const qsizetype headEnd = buffer.indexOf("\r\n\r\n");
        if (headEnd < 0) return;
        Request request;
        request.head = buffer.left(headEnd);
        const QList<QByteArray> lines = request.head.split('\n');
        const QList<QByteArray> first = lines.value(0).trimmed().split(' ');
        request.method = first.value(0);
        request.target = first.value(1);
        qsizetype length = 0;
        for (const QByteArray& line : lines) {
            if (line.toLower().startsWith("content-length:")) {
                length = line.mid(15).trimmed().toLongLong();
            }
        }
        // With a 35-byte head and "Content-Length: 5", the request is whole at 35 + 4 + 5 = 44
        // bytes; any bytes beyond that stay for the next pass.
        if (buffer.size() < headEnd + 4 + length) return;
        request.body = buffer.mid(headEnd + 4, length);
        request.connection = connection;
        buffer.remove(0, headEnd + 4 + length);
        requests_.push_back(request);

        // The responder may be kept and called later, so it holds only weak references to the
        // socket and the server.
        QPointer<QTcpSocket> peer(socket);
        std::weak_ptr<bool> alive = alive_;
        Respond respond = [peer, alive](int status, QByteArray body) {
            if (alive.expired() || !peer) return;
            peer->write("HTTP/1.1 " + QByteArray::number(status) +
                        " Answer\r\nContent-Type: application/json\r\nContent-Length: " +
                        QByteArray::number(body.size()) + "\r\nConnection: keep-alive\r\n\r\n" +
                        body);
        };
        if (onRequest) {
            onRequest(requests_.back(), std::move(respond));
        } else {
            respond(200, "{}");
        }
        // Closing can erase the map entry and leave `buffer` dangling, so this test comes before
        // the loop touches it again.
        if (!buffers_.count(socket)) return;  // the handler closed the connection
    }
}

}  // namespace lumavine::test
