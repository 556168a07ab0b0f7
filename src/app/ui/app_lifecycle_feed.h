// AppLifecycleFeed: the app's lifecycle state for everyone in the app that follows it. The host's
// source (HostAppLifecycle) has room for one listener; the feed takes that place and passes each
// state on to the engine (the feed is the engine's AppLifecycleSource) and to the screens (the
// properties below, announced by `changed`).
//
//     AppLifecycleFeed feed(&hostLifecycle);        // follows the host from now on
//     options.lifecycle = &feed;                    // the engine listens through the feed
//     // QML: covered: ctx.lifecycle.known && !ctx.lifecycle.resumed
//
// A feed without a source is fed with `report` (tests, and screens shown without a host). The
// engine's listener hears a state before `changed` is emitted. The source must outlive the feed;
// the feed leaves it when it goes. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QString>
#include <functional>
#include <optional>

#include "app/engine/app_lifecycle.h"

namespace lumavine {

class AppLifecycleFeed : public QObject, public AppLifecycleSource {
    Q_OBJECT
    QML_ELEMENT
    // A state has been reported.
    Q_PROPERTY(bool known READ known NOTIFY changed)
    Q_PROPERTY(bool resumed READ resumed NOTIFY changed)
    // "resumed", "inactive", "hidden", "paused" or "detached"; empty before the first report.
    Q_PROPERTY(QString state READ stateName NOTIFY changed)
public:
    explicit AppLifecycleFeed(QObject* parent = nullptr);
    // Takes the source's current state, then follows it.
    explicit AppLifecycleFeed(AppLifecycleSource* source, QObject* parent = nullptr);
    ~AppLifecycleFeed() override;
    AppLifecycleFeed(const AppLifecycleFeed&) = delete;
    AppLifecycleFeed& operator=(const AppLifecycleFeed&) = delete;

    static QString nameOf(AppLifecycleState state);
    static std::optional<AppLifecycleState> fromName(const QString& name);

    std::optional<AppLifecycleState> state() const override { return state_; }
    void setListener(std::function<void(AppLifecycleState)> listener) override {
        listener_ = std::move(listener);
    }

    // Records a state (a repeated one too) and passes it on.
    void report(AppLifecycleState state);
    // The same by name; false (nothing changes) for an unknown name.
    Q_INVOKABLE bool report(const QString& name);

    bool known() const { return state_.has_value(); }
    bool resumed() const { return state_ == AppLifecycleState::resumed; }
    QString stateName() const { return state_ ? nameOf(*state_) : QString(); }

signals:
    void changed();

private:
    AppLifecycleSource* source_ = nullptr;
    std::optional<AppLifecycleState> state_;
    std::function<void(AppLifecycleState)> listener_;
};

}  // namespace lumavine
