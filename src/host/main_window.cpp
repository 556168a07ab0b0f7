/*
 * Sets up the main window and its channel handlers, then keeps it alive until the program is told
 * to quit. The constructor places the window first and then installs the handlers, which use the
 * services handed in. A close request goes through `event` and only hides the window, `activate`
 * undoes that, and `quit` ends the event loop. Closing and quitting both save the frame, which
 * `restoreFrame` reads on the next start.
 */
#include "host/main_window.h"

#include <QGuiApplication>
#include <QJsonObject>
#include <QKeyEvent>
#include <QScreen>

#include "host/app_channels.h"
#include "host/message_notifications.h"
#include "host/platform/system_proxy_resolver.h"

namespace lumavine {
namespace {

QString frameKey() {
    return QStringLiteral("window-frame-%1").arg(QLatin1String(MainWindow::kFrameName));
}

}  // namespace

// Becomes null by itself when the window is destroyed, so `existingWindow` needs no clean-up in
// the destructor.
QPointer<MainWindow> MainWindow::existing_;

MainWindow::MainWindow(MainWindowServices services) : services_(std::move(services)) {
    existing_ = this;
    setResizeMode(QQuickView::SizeRootObjectToView);
    setTitle(QStringLiteral("Lumavine"));
    // Nothing on this desktop keeps a window out of screen captures; see the README.
    setMinimumSize(QSize(kMinimumWidth, kMinimumHeight));
    if (!restoreFrame()) {
        QScreen* shown = screen();
        const QSize size = firstSize(shown ? std::optional<QSize>(shown->availableGeometry().size())
                                           : std::nullopt);
        resize(size);
        if (shown) {
            const QRect area = shown->availableGeometry();
            // On a free area of 1920 x 1080 at 0,0 the size is 1080 x 760 and the centre 959,539,
            // which puts the window at 419,159.
            setPosition(area.center() - QPoint(size.width() / 2, size.height() / 2));
        }
    }

    messageNotifications_ = std::make_unique<MessageNotifications>(
        services_.host, services_.notificationCenter, services_.defaults, [] {
            // Looked up at the time of the click instead of capturing `this`, so a click after the
            // window has gone does nothing.
            if (MainWindow* window = existingWindow()) window->activate();
        });
    vaultBridge_ = std::make_unique<MacSecretVaultBridge>(services_.host, services_.vault);
    AppChannels::installAppActions(services_.host, services_.downloadPage, services_.urlOpener);
    AppChannels::installAppLanguage(services_.host, services_.defaults);
    SystemProxyResolver::install(services_.host);
    networkPathHandler_ =
        std::make_unique<NetworkPathHandler>(services_.host, services_.networkPath);
}

// Defined here because the header only forward-declares MessageNotifications, and its unique_ptr
// needs the complete type to delete it.
MainWindow::~MainWindow() = default;

MainWindow* MainWindow::existingWindow() {
    return existing_.data();
}

QSize MainWindow::firstSize(std::optional<QSize> available) {
    const QSize area = available.value_or(QSize(1280, 900));
    return {std::min(area.width() - 60, 1080), std::min(area.height() - 100, 760)};
}

void MainWindow::activate() {
    if (windowStates() & Qt::WindowMinimized) {
        // Clears only the minimised bit, so a maximised window comes back maximised.
        setWindowStates(windowStates() & ~Qt::WindowMinimized);
    }
    show();
    raise();
    requestActivate();
}

void MainWindow::quit() {
    // QCoreApplication::quit would first ask the windows to close, which this one refuses.
    saveFrame();
    QCoreApplication::exit(0);
}

bool MainWindow::event(QEvent* event) {
    if (event->type() == QEvent::Close) {
        // Closing only hides: the app goes on (network, notifications) until the user quits.
        event->ignore();
        saveFrame();
        hide();
        return true;
    }
    return QQuickView::event(event);
}

void MainWindow::keyPressEvent(QKeyEvent* event) {
    if (event->matches(QKeySequence::Quit)) {
        event->accept();
        quit();
        return;
    }
    QQuickView::keyPressEvent(event);
}

bool MainWindow::restoreFrame() {
    const QJsonObject frame = services_.defaults.value(frameKey()).toObject();
    // INT32_MIN stands for a missing or non-integer coordinate; 0 and negative values are real
    // positions, for instance on a screen left of the main one.
    const int x = frame.value(QLatin1String("x")).toInt(INT32_MIN);
    const int y = frame.value(QLatin1String("y")).toInt(INT32_MIN);
    const int width = frame.value(QLatin1String("width")).toInt(0);
    const int height = frame.value(QLatin1String("height")).toInt(0);
    constexpr int kLargest = 100000;
    if (x == INT32_MIN || y == INT32_MIN || width < kMinimumWidth || height < kMinimumHeight ||
        width > kLargest || height > kLargest) {
        return false;
    }
    setGeometry(x, y, width, height);
    return true;
}

void MainWindow::saveFrame() {
    // `geometry` leaves out the window manager's borders, as `setGeometry` does, so the window
    // does not creep from one start to the next.
    const QRect frame = geometry();
    services_.defaults.setValue(frameKey(),
                                QJsonObject{{QStringLiteral("x"), frame.x()},
                                            {QStringLiteral("y"), frame.y()},
                                            {QStringLiteral("width"), frame.width()},
                                            {QStringLiteral("height"), frame.height()}});
}

}  // namespace lumavine
