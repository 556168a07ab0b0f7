// Lumavine: the desktop program. One instance runs per user and data folder; starting it again
// brings the running window forward, and `Lumavine --quit` ends the running one.
#include <QDBusConnection>
#include <QGuiApplication>
#include <QIcon>
#include <QVariant>

#include "app/async/event_loop.h"
#include "app/ui/license_registry.h"
#include "app/ui/quill_bay_app.h"
#include "channels/in_process_messenger.h"
#include "host/host_app_lifecycle.h"
#include "host/main_window.h"
#include "host/platform/freedesktop_notification_center.h"
#include "host/platform/single_instance.h"
#include "host/platform/system_network_path_source.h"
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
    QGuiApplication::setWindowIcon(
        QIcon(QStringLiteral(":/lumavine/assets/branding/app_logo.png")));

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

    registerEmojiLicenses();
    InProcessMessenger messenger;
    // Goes after the window: it closes the notifications still shown when the program ends.
    FreedesktopNotificationCenter notificationCenter(
        QDBusConnection::sessionBus(), FreedesktopNotificationCenter::defaultShownList());
    DesktopUrlOpener urlOpener;
    SystemNetworkPathSource networkPath;
    HostAppLifecycle lifecycle;
    int status = 0;
    {
        // Made before the window, so that it goes after the window's QML items; it calls the host
        // only once started, when the window has installed every handler.
        QuillBayApp app(messenger.app(), &lifecycle);
        MainWindow window({messenger.host(), UserDefaults::standard(), notificationCenter,
                           urlOpener, networkPath, build_settings::downloadPage});
        lifecycle.follow(window);
        QObject::connect(&instance, &SingleInstance::activationRequested, &window,
                         &MainWindow::activate);
        QObject::connect(&instance, &SingleInstance::quitRequested, &window, &MainWindow::quit,
                         Qt::QueuedConnection);

        window.setInitialProperties(
            {{QStringLiteral("ctx"), QVariant::fromValue(app.context())},
             {QStringLiteral("lifecycle"), QVariant::fromValue(app.lifecycle())},
             {QStringLiteral("downloadPage"), QuillBayApp::downloadPage()}});
        window.setSource(QuillBayApp::rootUrl());
        app.start();
        window.show();
        status = QGuiApplication::exec();
    }
    // The engine's last calls on its channels (it cancels the streams it listened to when it is
    // disposed) are answered on the event loop: let them end while the messenger still exists.
    drainPostedEvents();
    // What went to deleteLater on the way out (the relay client's connections, with the network
    // thread of each) goes while the application exists, not while the program's statics go.
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    return status;
}
