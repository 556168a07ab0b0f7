// SingleInstance: one running host per user and data folder. The first start listens on a local
// socket private to the user; a later start connects, passes its request ("activate" to bring
// the running window forward, "quit" to end the running program) and exits.
//
//     SingleInstance instance(SingleInstance::defaultSocketPath());
//     if (instance.sendToRunning(SingleInstance::Request::activate)) return 0;
//     if (!instance.listen()) return 1;
//     QObject::connect(&instance, &SingleInstance::activationRequested, ...);
//
// A socket left behind by a program that died is taken over. Main thread only.
#pragma once

#include <QLocalServer>
#include <QObject>
#include <QString>
#include <memory>

namespace lumavine {

class SingleInstance : public QObject {
    Q_OBJECT
public:
    enum class Request { activate, quit };

    explicit SingleInstance(QString socketPath, QObject* parent = nullptr);
    ~SingleInstance() override;

    // In $XDG_RUNTIME_DIR when it is an absolute path, else the temporary folder with the user id
    // in the name; named after the app's data folder, so that an instance started with a data
    // folder of its own (XDG_DATA_HOME) runs beside the default one.
    static QString defaultSocketPath();
    // "lumavine-" and a tag of the app's data folder: the name this instance's files in the
    // runtime folder start with.
    static QString instanceName();

    const QString& socketPath() const { return socketPath_; }

    // True when a running instance took the request.
    bool sendToRunning(Request request) const;
    // Starts listening; false when another instance listens already or the socket cannot be made.
    bool listen();

signals:
    void activationRequested();
    void quitRequested();

private:
    void accept();

    QString socketPath_;
    std::unique_ptr<QLocalServer> server_;
};

}  // namespace lumavine
