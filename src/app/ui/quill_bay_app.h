// QuillBayApp: the app's root. It owns the chat engine, the display language and the appearance,
// starts them, and gives the QML root item (qrc:/Lumavine/App/QuillBayApp.qml, the shell: the
// navigator or the upgrade gate inside the privacy shield) what it shows.
//
//     QuillBayApp app(messenger.app(), &lifecycle); // the app's side of the named channels, and
//                                                   // where the engine learns the app's state
//     view.setInitialProperties({{"ctx", ...app.context()}, {"lifecycle", ...app.lifecycle()},
//                               {"downloadPage", QuillBayApp::downloadPage()}});
//     view.setSource(QuillBayApp::rootUrl());
//     app.start();
//
// The screens read the engine through `engine`, a ChatControllerAdapter (chat_engine_adapter.h),
// and get it with the rest of what they use (navigator, snack bars, desktop settings) as the one
// ScreenContext `context`. Constructing the root registers the screens' QML import "Lumavine.Ui"
// (ui_kit.h). The engine, then the language and the appearance, are disposed when the root goes.
// Main thread only.
#pragma once

#include <QObject>
#include <QString>
#include <QUrl>
#include <memory>

#include "app/engine/app_lifecycle.h"
#include "app/secrets/mac_secret_vault_platform.h"
#include "app/secrets/secret_service_legacy_storage.h"
#include "app/ui/app_appearance.h"
#include "app/ui/app_language.h"
#include "app/ui/app_lifecycle_feed.h"
#include "app/ui/chat_engine_adapter.h"
#include "app/ui/desktop_interface_settings.h"
#include "app/ui/route_stack.h"
#include "app/ui/screen_context.h"
#include "app/ui/snack_bar_queue.h"
#include "app/ui/voice_devices.h"
#include "channels/binary_messenger.h"

namespace lumavine {

class ChatController;

class QuillBayApp : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString title READ title CONSTANT)
    Q_PROPERTY(bool ready READ ready NOTIFY changed)
    Q_PROPERTY(QString server READ server NOTIFY changed)
    Q_PROPERTY(QString displayName READ displayName NOTIFY changed)
    Q_PROPERTY(QString error READ error NOTIFY changed)
    Q_PROPERTY(QObject* language READ language CONSTANT)
    Q_PROPERTY(lumavine::AppAppearance* appearance READ appearance CONSTANT)
    Q_PROPERTY(lumavine::ChatEngineAdapter* engine READ engine CONSTANT)
    // The app's lifecycle as the engine and the privacy shield follow it, and the download page of
    // newer builds that the upgrade gate shows (a build setting; the host opens the same one).
    Q_PROPERTY(lumavine::AppLifecycleFeed* lifecycle READ lifecycle CONSTANT)
    Q_PROPERTY(QString downloadPage READ downloadPage CONSTANT)
    Q_PROPERTY(lumavine::ScreenContext* context READ context CONSTANT)
public:
    // `lifecycle` (none: no reports, the app counts as in front) must outlive the root; the engine
    // and the screens follow it through `lifecycle()`.
    explicit QuillBayApp(BinaryMessenger& messenger, AppLifecycleSource* lifecycle = nullptr,
                         QObject* parent = nullptr);
    ~QuillBayApp() override;

    static QUrl rootUrl();

    // Starts the engine without waiting for it; its failures show as `error`.
    void start();

    QString title() const { return QStringLiteral("Lumavine"); }
    bool ready() const;
    QString server() const;
    QString displayName() const;
    QString error() const;
    AppLanguage* language() { return &language_; }
    AppAppearance* appearance() { return &appearance_; }
    ChatEngineAdapter* engine() { return adapter_.get(); }
    AppLifecycleFeed* lifecycle() { return &lifecycle_; }
    static QString downloadPage();
    ScreenContext* context() { return context_.get(); }

signals:
    void changed();

private:
    AppLifecycleFeed lifecycle_;
    MacSecretVaultPlatform vault_;
    SecretServiceLegacyStorage legacy_;
    std::shared_ptr<ChatController> engine_;
    std::unique_ptr<ChatEngineAdapter> adapter_;
    AppLanguage language_;
    AppAppearance appearance_{AppAppearance::defaultFolder()};
    RouteStack routes_{QStringLiteral("HomeScreen")};
    SnackBarQueue snacks_;
    DesktopInterfaceSettings desktop_{DesktopInterfaceSettings::gsettingsReader()};
    // The device's microphone and player for the voice screens.
    VoiceDevices voice_{&lifecycle_};
    std::unique_ptr<ScreenContext> context_;
};

}  // namespace lumavine
