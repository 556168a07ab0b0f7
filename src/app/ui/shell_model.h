// ShellModel: what the app's window shows, read from the screens' engine adapter on each of its
// changes: the upgrade gate in place of the navigator (shellGate, shell_logic.h) with what the gate
// is built with, and where the QML component of a route lives.
//
//     ShellModel { id: shell; engine: ctx.engine }                   // QML (Lumavine.Ui)
//     Loader { active: shell.gateShown; ... message: shell.gateMessage }
//     Loader { source: shell.componentUrl(route.page) }              // empty: not built (yet)
//
// The gate's message is the standing block's, or the default Chinese sentence while no block is
// known; it is shown through appText. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QUrl>

#include "app/ui/chat_engine_adapter.h"
#include "app/ui/shell_logic.h"

namespace lumavine {

class ShellModel : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumavine::ChatEngineAdapter* engine READ engine WRITE setEngine NOTIFY changed)
    Q_PROPERTY(bool gateShown READ gateShown NOTIFY changed)
    Q_PROPERTY(QString gateMessage READ gateMessage NOTIFY changed)
    Q_PROPERTY(bool gateChecking READ gateChecking NOTIFY changed)
    Q_PROPERTY(bool gateUpdateRequired READ gateUpdateRequired NOTIFY changed)
    // The navigator's and the gate's column widths at most, in logical pixels.
    Q_PROPERTY(double maxWidth READ maxWidth CONSTANT)
    Q_PROPERTY(double gateMaxWidth READ gateMaxWidth CONSTANT)
public:
    explicit ShellModel(QObject* parent = nullptr);

    // The adapter's state as the shell decides on it.
    static ShellState stateOf(const ChatEngineAdapter& engine);

    ChatEngineAdapter* engine() const { return engine_; }
    void setEngine(ChatEngineAdapter* engine);

    bool gateShown() const { return gate_.has_value(); }
    QString gateMessage() const { return gate_ ? gate_->message : QString(); }
    bool gateChecking() const { return gate_ && gate_->checking; }
    bool gateUpdateRequired() const { return gate_ && gate_->updateRequired; }
    static double maxWidth() { return kShellMaxWidth; }
    static double gateMaxWidth() { return kGateMaxWidth; }

    // The QML component named `page` in the app's module, or an empty URL when the module has
    // none by that name (the route shows nothing).
    Q_INVOKABLE QUrl componentUrl(const QString& page) const;

signals:
    void changed();

private:
    void update();

    QPointer<ChatEngineAdapter> engine_;
    std::optional<UpgradeGateProps> gate_;
};

}  // namespace lumavine
