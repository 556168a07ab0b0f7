// MainWindow: the host's one window. It embeds the QML engine that shows the app's root item and,
// while it sets itself up, creates every host side of the named channels on the messenger's host
// side: notifications, app actions, display language, network proxy and network path (the vault
// bridge joins them here). All of it happens inside the constructor, before the event loop turns
// for the first time, so the app's first calls find their handlers.
//
// Closing the window hides it; the window, its channels and the app keep working until the program
// quits (Ctrl+Q, or `Lumavine --quit`). `activate` brings it back: a second start of the program
// and a click on a notification call it. The frame is kept in the user defaults under
// "AmberHarborMainWindow" and restored on the next start.
#pragma once

#include <QPointer>
#include <QQuickView>
#include <memory>
#include <string>

#include "channels/binary_messenger.h"
#include "host/platform/mac_secret_vault_bridge.h"
#include "host/platform/network_path_handler.h"
#include "host/platform/notification_center.h"
#include "host/platform/url_opener.h"
#include "host/platform/user_defaults.h"

namespace lumavine {

class MessageNotifications;

struct MainWindowServices {
    BinaryMessenger& host;  // the host's side of the messenger
    UserDefaults& defaults;
    NotificationCenter& notificationCenter;
    UrlOpener& urlOpener;
    NetworkPathSource& networkPath;
    std::string downloadPage;  // the address openUpdatePage opens
    // How the vault's master key is kept: by default the vault service this build made.
    MacSecretVaultBridge::Settings vault = MacSecretVaultBridge::Settings::installed();
};

class MainWindow : public QQuickView {
    Q_OBJECT
public:
    static constexpr const char* kFrameName = "AmberHarborMainWindow";
    static constexpr int kMinimumWidth = 720;
    static constexpr int kMinimumHeight = 560;

    // The services must outlive the window.
    explicit MainWindow(MainWindowServices services);
    ~MainWindow() override;

    // The main window while it exists.
    static MainWindow* existingWindow();

    // The first size on a screen whose free area is `available` (with none: 1220 x 800): 60 and
    // 100 less than that area, at most 1080 x 760.
    static QSize firstSize(std::optional<QSize> available);

public slots:
    // Shows the window again, un-minimised, in front, with the focus.
    void activate();
    // Ends the program (the event loop), keeping the window's frame.
    void quit();

protected:
    bool event(QEvent* event) override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool restoreFrame();
    void saveFrame();

    MainWindowServices services_;
    std::unique_ptr<MessageNotifications> messageNotifications_;
    std::unique_ptr<NetworkPathHandler> networkPathHandler_;
    std::unique_ptr<MacSecretVaultBridge> vaultBridge_;
    static QPointer<MainWindow> existing_;
};

}  // namespace lumavine
