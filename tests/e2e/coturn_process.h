// coturn's turnserver on a free loopback port, with a configuration of its own in the test's
// folder: credentials limited in time and made from a shared secret (as the relay issues them),
// relayed addresses on loopback, no TLS, no command line interface, its database in the folder.
// It stops by its process id with the object.
//
//     Coturn turn(dir.path(), "secret");
//     config.ice.turnUrls = {turn.url()}; config.ice.turnSecret = "secret";
//     EXPECT_TRUE(turn.allocates(username, credential));   // a TURN client gets an allocation
#pragma once

#include <QFile>
#include <QHostAddress>
#include <QProcess>
#include <QString>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>
#include <chrono>
#include <filesystem>
#include <stdexcept>
#include <string>

#include "support/async_test_support.h"

namespace lumavine::test {

class Coturn {
public:
    Coturn(const std::filesystem::path& dir, const std::string& secret) {
        {
            QTcpServer probe;
            probe.listen(QHostAddress::LocalHost, 0);
            port_ = probe.serverPort();
        }
        const QString folder = QString::fromStdString(dir.string());
        QFile empty(folder + QStringLiteral("/turnserver.conf"));
        empty.open(QIODevice::WriteOnly);  // the machine's /etc/turnserver.conf stays unread
        empty.close();
        process_.setProcessChannelMode(QProcess::MergedChannels);
        process_.setStandardOutputFile(folder + QStringLiteral("/turnserver.log"));
        process_.start(QStringLiteral("turnserver"),
                       {QStringLiteral("-c"),
                        empty.fileName(),
                        QStringLiteral("-n"),
                        QStringLiteral("--db"),
                        folder + QStringLiteral("/turndb"),
                        QStringLiteral("--pidfile"),
                        folder + QStringLiteral("/turnserver.pid"),
                        QStringLiteral("--listening-ip"),
                        QStringLiteral("127.0.0.1"),
                        QStringLiteral("--relay-ip"),
                        QStringLiteral("127.0.0.1"),
                        QStringLiteral("--listening-port"),
                        QString::number(port_),
                        QStringLiteral("--use-auth-secret"),
                        QStringLiteral("--static-auth-secret=") + QString::fromStdString(secret),
                        QStringLiteral("--realm"),
                        QStringLiteral("lumavine.test"),
                        QStringLiteral("--no-tls"),
                        QStringLiteral("--no-dtls"),
                        QStringLiteral("--no-cli"),
                        QStringLiteral("--allow-loopback-peers"),
                        QStringLiteral("--log-file"),
                        QStringLiteral("stdout"),
                        QStringLiteral("--simple-log")});
        if (!process_.waitForStarted(5000)) throw std::runtime_error("turnserver did not start");
        const bool listening = runEventLoopUntil(
            [this] {
                QTcpSocket probe;
                probe.connectToHost(QHostAddress::LocalHost, port_);
                return probe.waitForConnected(100);
            },
            std::chrono::seconds(10));
        if (!listening) throw std::runtime_error("turnserver is not listening");
    }
    ~Coturn() {
        process_.terminate();
        if (!process_.waitForFinished(5000)) process_.kill();
        process_.waitForFinished(5000);
    }
    Coturn(const Coturn&) = delete;
    Coturn& operator=(const Coturn&) = delete;

    std::uint16_t port() const { return port_; }
    std::string url() const { return "turn:127.0.0.1:" + std::to_string(port_) + "?transport=udp"; }

    // Whether a TURN client with these credentials gets allocations and relays a few packets
    // between two of them (turnutils_uclient, one short session).
    bool allocates(const std::string& username, const std::string& credential) const {
        QProcess client;
        client.setProcessChannelMode(QProcess::MergedChannels);
        client.start(
            QStringLiteral("turnutils_uclient"),
            {QStringLiteral("-u"), QString::fromStdString(username), QStringLiteral("-w"),
             QString::fromStdString(credential), QStringLiteral("-p"), QString::number(port_),
             QStringLiteral("-n"), QStringLiteral("1"), QStringLiteral("-m"), QStringLiteral("1"),
             QStringLiteral("-y"), QStringLiteral("127.0.0.1")});
        if (!client.waitForFinished(20000)) {
            client.kill();
            client.waitForFinished(5000);
            return false;
        }
        const QString output = QString::fromUtf8(client.readAll());
        return !output.contains(QStringLiteral("Cannot complete Allocation")) &&
               output.contains(QStringLiteral("tot_recv_bytes ~ 400"));
    }

private:
    std::uint16_t port_ = 0;
    QProcess process_;
};

}  // namespace lumavine::test
