/*
 * Two signals, the application's state and the window's visibility, both lead to update(), which
 * combines them, drops repeats and tells the listener.
 */
#include "host/host_app_lifecycle.h"

namespace lumavine {

HostAppLifecycle::HostAppLifecycle() : application_(QGuiApplication::applicationState()) {
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this,
            [this](Qt::ApplicationState state) {
                application_ = state;
                update();
            });
}

void HostAppLifecycle::follow(QWindow& window) {
    // Cuts the earlier window's signals, so only the window followed last triggers updates.
    if (window_) disconnect(window_, nullptr, this, nullptr);
    window_ = &window;
    connect(&window, &QWindow::visibilityChanged, this, [this] { update(); });
    update();
}

AppLifecycleState HostAppLifecycle::stateFor(Qt::ApplicationState application,
                                             QWindow::Visibility window) {
    // The window is tested first: minimised, it gives hidden even while the application is active.
    if (window == QWindow::Hidden || window == QWindow::Minimized) {
        return AppLifecycleState::hidden;
    }
    switch (application) {
        case Qt::ApplicationActive:
            return AppLifecycleState::resumed;
        case Qt::ApplicationInactive:
            return AppLifecycleState::inactive;
        case Qt::ApplicationHidden:
            return AppLifecycleState::hidden;
        case Qt::ApplicationSuspended:
            return AppLifecycleState::paused;
    }
    return AppLifecycleState::inactive;
}

void HostAppLifecycle::update() {
    // Also true once the followed window is destroyed, as QPointer then becomes null; the last
    // state stays.
    if (!window_) return;
    const AppLifecycleState now = stateFor(application_, window_->visibility());
    if (state_ == now) return;
    // Stored before the listener runs, so state() called from it already returns the new value.
    state_ = now;
    // A copy: the listener may replace itself.
    if (auto listener = listener_) listener(now);
}

}  // namespace lumavine
