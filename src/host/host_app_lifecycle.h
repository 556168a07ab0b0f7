// HostAppLifecycle: the app's lifecycle state as the host sees it, for the engine
// (AppLifecycleSource), from the application's state and the main window's visibility:
//
//     main window hidden (closed) or minimised, or the application hidden    hidden
//     the application suspended                                               paused
//     main window shown, the application inactive (another program in front) inactive
//     main window shown, the application active                              resumed
//
//     HostAppLifecycle lifecycle;                   // before the app, which keeps a pointer to it
//     QuillBayApp app(messenger.app(), &lifecycle);
//     MainWindow window(...);
//     lifecycle.follow(window);                     // from now on the state is known
//
// Nothing is reported before a window is followed (the engine counts an unknown state as in
// front). A state is reported when it differs from the last one, at once, to the one listener.
// "detached" is never reported: the window exists for as long as the program runs. Needs a
// QGuiApplication; main thread only.
#pragma once

#include <QGuiApplication>
#include <QObject>
#include <QPointer>
#include <QWindow>
#include <functional>
#include <optional>

#include "app/engine/app_lifecycle.h"

namespace lumavine {

class HostAppLifecycle final : public QObject, public AppLifecycleSource {
    Q_OBJECT
public:
    HostAppLifecycle();

    // Follows `window` (the main window; it may go first) and reports its state.
    void follow(QWindow& window);

    static AppLifecycleState stateFor(Qt::ApplicationState application, QWindow::Visibility window);

    std::optional<AppLifecycleState> state() const override { return state_; }
    void setListener(std::function<void(AppLifecycleState)> listener) override {
        listener_ = std::move(listener);
    }

private:
    void update();

    Qt::ApplicationState application_;
    QPointer<QWindow> window_;
    std::optional<AppLifecycleState> state_;
    std::function<void(AppLifecycleState)> listener_;
};

}  // namespace lumavine
