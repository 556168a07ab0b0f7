// Lumavine: the desktop program. One instance runs per user and data folder; starting it again
// brings the running window forward, and `Lumavine --quit` ends the running one.
#include <QDBusConnection>
#include <QGuiApplication>
#include <QVariant>

#include "app/ui/quill_bay_app.h"
#include "channels/in_process_messenger.h"
#include "host/main_window.h"
#include "host/platform/freedesktop_notification_center.h"
#include "host/platform/single_instance.h"
#include "host/platform/url_opener.h"
#include "host/platform/user_defaults.h"
#include "lumavine/build_settings.h"

int main(int argc, char** argv) {
    using namespace lumavine;
    QGuiApplication application(argc, argv);
    QGuiApplication::setApplicationName(QStringLiteral("Lumavine"));
    QGuiApplication::setApplicationDisplayName(QStringLiteral("Lumavine"));
    QGuiApplication::setDesktopFileName(QStringLiteral("lumavine"));
    QGuiApplication::setQuitOnLastWindowClosed(false);

    const bool quit = QGuiApplication::arguments().contains(QStringLiteral("--quit"));
    SingleInstance instance(SingleInstance::defaultSocketPath());
    if (instance.sendToRunning(quit ? SingleInstance::Request::quit
                                    : SingleInstance::Request::activate)) {
        return 0;
    }
    if (quit) return 0;
    if (!instance.listen()) {
        qCritical("Lumavine: another instance is starting, or %s cannot be made",
                  qPrintable(instance.socketPath()));
        return 1;
    }

    InProcessMessenger messenger;
    FreedesktopNotificationCenter notificationCenter(QDBusConnection::sessionBus());
    DesktopUrlOpener urlOpener;
    SystemNetworkPathSource networkPath;
    // Made before the window, so that it goes after the window's QML items; it calls the host only
    // once started, when the window has installed every handler.
    QuillBayApp app(messenger.app());
    MainWindow window({messenger.host(), UserDefaults::standard(), notificationCenter, urlOpener,
                       networkPath, build_settings::downloadPage});
    QObject::connect(&instance, &SingleInstance::activationRequested, &window,
                     &MainWindow::activate);
    QObject::connect(&instance, &SingleInstance::quitRequested, &window, &MainWindow::quit,
                     Qt::QueuedConnection);

    window.setInitialProperties({{QStringLiteral("app"), QVariant::fromValue(&app)}});
    window.setSource(QuillBayApp::rootUrl());
    app.start();
    window.show();
    return QGuiApplication::exec();
}
