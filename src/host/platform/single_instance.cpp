#include "host/platform/single_instance.h"

#include <sys/stat.h>
#include <unistd.h>
#include <QCryptographicHash>
#include <QDir>
#include <QLocalSocket>
#include <QPointer>
#include <QtDebug>
#include <cstdlib>

#include "app/store/app_folders.h"

namespace lumavine {
namespace {

constexpr int kConnectMs = 2000;
constexpr qint64 kMaxRequestBytes = 64;

QByteArray requestLine(SingleInstance::Request request) {
    return request == SingleInstance::Request::quit ? QByteArrayLiteral("quit\n")
                                                    : QByteArrayLiteral("activate\n");
}

// Tells the app's data folders apart: instances with data folders of their own run side by side.
QString dataFolderTag() {
    const QByteArray dataFolder = QByteArray::fromStdString(AppFolders::appData().string());
    return QString::fromLatin1(
        QCryptographicHash::hash(dataFolder, QCryptographicHash::Sha256).toHex().left(16));
}

}  // namespace

SingleInstance::SingleInstance(QString socketPath, QObject* parent)
    : QObject(parent), socketPath_(std::move(socketPath)) {}

SingleInstance::~SingleInstance() = default;

QString SingleInstance::instanceName() {
    return QStringLiteral("lumavine-%1").arg(dataFolderTag());
}

QString SingleInstance::defaultSocketPath() {
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && runtime[0] == '/') {
        return QDir(QString::fromLocal8Bit(runtime)).filePath(instanceName());
    }
    return QDir(QDir::tempPath())
        .filePath(QStringLiteral("lumavine-%1-%2")
                      .arg(static_cast<qulonglong>(getuid()))
                      .arg(dataFolderTag()));
}

bool SingleInstance::sendToRunning(Request request) const {
    QLocalSocket socket;
    socket.connectToServer(socketPath_);
    if (!socket.waitForConnected(kConnectMs)) return false;
    socket.write(requestLine(request));
    if (!socket.waitForBytesWritten(kConnectMs)) return false;
    // The running instance closes the connection once it has read the request.
    socket.waitForDisconnected(kConnectMs);
    return true;
}

bool SingleInstance::listen() {
    server_ = std::make_unique<QLocalServer>();
    // The socket is bound in place under a private mask (QLocalServer's access options would
    // bind elsewhere and rename over the path, taking it from a running instance).
    auto bind = [this] {
        const mode_t mask = ::umask(077);
        const bool bound = server_->listen(socketPath_);
        ::umask(mask);
        return bound;
    };
    if (!bind()) {
        if (server_->serverError() != QAbstractSocket::AddressInUseError) {
            qWarning("Cannot listen on %s: %s", qPrintable(socketPath_),
                     qPrintable(server_->errorString()));
            server_.reset();
            return false;
        }
        // Someone answers there: another instance. Nobody answers: a socket left behind.
        QLocalSocket probe;
        probe.connectToServer(socketPath_);
        if (probe.waitForConnected(kConnectMs)) {
            server_.reset();
            return false;
        }
        QLocalServer::removeServer(socketPath_);
        if (!bind()) {
            qWarning("Cannot listen on %s: %s", qPrintable(socketPath_),
                     qPrintable(server_->errorString()));
            server_.reset();
            return false;
        }
    }
    connect(server_.get(), &QLocalServer::newConnection, this, &SingleInstance::accept);
    return true;
}

void SingleInstance::accept() {
    while (QLocalSocket* socket = server_->nextPendingConnection()) {
        connect(socket, &QLocalSocket::disconnected, socket, &QObject::deleteLater);
        QPointer<SingleInstance> self(this);
        auto read = [self, socket] {
            if (!socket->canReadLine()) {
                if (socket->bytesAvailable() > kMaxRequestBytes) socket->disconnectFromServer();
                return;
            }
            const QByteArray line = socket->readLine(kMaxRequestBytes).trimmed();
            socket->disconnectFromServer();
            if (!self) return;
            if (line == "activate") emit self->activationRequested();
            if (line == "quit") emit self->quitRequested();
        };
        connect(socket, &QLocalSocket::readyRead, socket, read);
        // The request may have arrived with the connection.
        if (socket->bytesAvailable() > 0) read();
    }
}

}  // namespace lumavine
