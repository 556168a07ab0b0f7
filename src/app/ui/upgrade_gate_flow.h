// UpgradeGateFlow: the actions of one shown upgrade gate (UpgradeGate.qml), over the screens'
// engine adapter. Each action runs at most once at a time, they may overlap, and what ends after
// the gate has gone leaves no trace (the flow goes with the gate).
//
//     UpgradeGateFlow { id: flow; engine: ctx.engine; checking: gate.checking
//                       downloadPage: gate.downloadPage }                    // QML (Lumavine.Ui)
//     Button { text: ctx.language.tr(flow.openLabel[0], flow.openLabel[1])
//              enabled: !flow.opening; onClicked: flow.openDownloadPage() }
//
// - openDownloadPage: the host opens the download page (the adapter's openUpdatePage); a failure
//   sets the status "Unable to open the download page…".
// - copyLink: the download page address goes to the clipboard as plain text; the status says
//   whether it did. An empty address is not copied (the copy fails).
// - checkAgain: the engine checks the participation policy again (retryConnection); ignored while
//   the engine is checking already; a failure sets "Unable to check again…".
// Texts come as pairs [Chinese, English] of the gate's own; `status` is empty when none is set.
// Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <functional>

#include <qcoro/qcorotask.h>

#include "app/async/shared_task.h"
#include "app/ui/chat_engine_adapter.h"
#include "app/ui/shell_logic.h"

namespace lumavine {

class UpgradeGateFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumavine::ChatEngineAdapter* engine READ engine WRITE setEngine NOTIFY changed)
    Q_PROPERTY(QString downloadPage READ downloadPage WRITE setDownloadPage NOTIFY changed)
    // The engine is checking the policy (the gate's `checking`).
    Q_PROPERTY(bool checking READ checking WRITE setChecking NOTIFY changed)
    Q_PROPERTY(bool opening READ opening NOTIFY changed)
    Q_PROPERTY(bool copying READ copying NOTIFY changed)
    Q_PROPERTY(bool retrying READ retrying NOTIFY changed)
    // "Check again" is disabled and shows a spinner.
    Q_PROPERTY(bool checkBusy READ checkBusy NOTIFY changed)
    Q_PROPERTY(QStringList openLabel READ openLabel NOTIFY changed)
    Q_PROPERTY(QStringList checkLabel READ checkLabel NOTIFY changed)
    Q_PROPERTY(QStringList status READ status NOTIFY changed)
public:
    // Puts text on the clipboard; false when it could not.
    using ClipboardWriter = std::function<bool(const QString&)>;

    explicit UpgradeGateFlow(QObject* parent = nullptr);
    ~UpgradeGateFlow() override;

    // The system clipboard (read back to confirm); false without a GUI application.
    static bool writeSystemClipboard(const QString& text);
    void setClipboardWriter(ClipboardWriter writer) { clipboard_ = std::move(writer); }

    ChatEngineAdapter* engine() const { return engine_; }
    void setEngine(ChatEngineAdapter* engine);
    QString downloadPage() const { return downloadPage_; }
    void setDownloadPage(const QString& address);
    bool checking() const { return checking_; }
    void setChecking(bool checking);

    bool opening() const { return state_.opening(); }
    bool copying() const { return state_.copying(); }
    bool retrying() const { return state_.retrying(); }
    bool checkBusy() const { return state_.checkBusy(checking_); }
    QStringList openLabel() const { return pair(state_.openLabel()); }
    QStringList checkLabel() const { return pair(state_.checkLabel(checking_)); }
    QStringList status() const;

    // The headline for the gate's `updateRequired`, and whether its message shows at all.
    Q_INVOKABLE QStringList headline(bool updateRequired) const {
        return pair(gateHeadline(updateRequired));
    }
    Q_INVOKABLE bool showsMessage(const QString& message) const {
        return gateShowsMessage(message);
    }

    // Start the actions (each ignored while it runs); the C++ callers may await what they return
    // (a finished task when the action was ignored).
    Q_INVOKABLE void openDownloadPage() { open(); }
    Q_INVOKABLE void copyLink();
    Q_INVOKABLE void checkAgain() { retry(); }
    SharedTask<void> open();
    SharedTask<void> retry();

    // The gate's status pairs: what each Chinese status text shows in English on the gate.
    static QStringList statusPair(const QString& chinese);

signals:
    void changed();

private:
    static QStringList pair(const TextPair& text);
    // Ends an action with `end` once the engine's call has ended, if the gate still exists.
    static QCoro::Task<void> finish(QPointer<UpgradeGateFlow> self, SharedTask<QVariant> call,
                                    void (UpgradeGateState::*end)(bool));

    QPointer<ChatEngineAdapter> engine_;
    QString downloadPage_;
    bool checking_ = false;
    UpgradeGateState state_;
    ClipboardWriter clipboard_;
};

}  // namespace lumavine
