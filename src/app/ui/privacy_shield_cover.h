// PrivacyShieldCover: whether the privacy shield covers the window, following the app's lifecycle
// (app_lifecycle_feed.h): not before a state is known, then exactly while the app is not resumed.
//
//     PrivacyShieldCover { id: cover; lifecycle: shell.lifecycle }   // QML (Lumavine.Ui)
//     Rectangle { visible: cover.covered ... }
//
// `coveredChanged` is emitted only when the cover changes. A cover without a feed never covers.
// Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QPointer>

#include "app/ui/app_lifecycle_feed.h"
#include "app/ui/shell_logic.h"

namespace lumavine {

class PrivacyShieldCover : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumavine::AppLifecycleFeed* lifecycle READ lifecycle WRITE setLifecycle NOTIFY
                   lifecycleChanged)
    Q_PROPERTY(bool covered READ covered NOTIFY coveredChanged)
public:
    explicit PrivacyShieldCover(QObject* parent = nullptr);

    AppLifecycleFeed* lifecycle() const { return lifecycle_; }
    // Takes the feed's current state (covered when known and not resumed), then follows it.
    void setLifecycle(AppLifecycleFeed* lifecycle);
    bool covered() const { return state_.covered(); }

signals:
    void lifecycleChanged();
    void coveredChanged();

private:
    void follow();

    QPointer<AppLifecycleFeed> lifecycle_;
    PrivacyShieldState state_;
};

}  // namespace lumavine
