// ScreenContext: what every screen is handed, as one object, so that the app and the tests give
// the screens the same things: the engine (through its adapter), the display language, the
// appearance, the navigator, the snack bars and the desktop's settings.
//
//     ScreenContext context(&adapter, &language, &appearance, &routes, &snacks, &desktop);
//     // QML:  required property ScreenContext ctx
//     //       text: ctx.language.tr("设置", "Settings"); color:
//     ctx.appearance.theme.colors.surface
//     //       onClicked: ctx.routes.closeRoute(routeId, value)
//
// The context holds the pieces, it does not own them: whoever made them keeps them alive as long as
// the context (the app's root, or a test's ScreenHarness). Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>

#include "app/ui/app_appearance.h"
#include "app/ui/app_language.h"
#include "app/ui/chat_engine_adapter.h"
#include "app/ui/desktop_interface_settings.h"
#include "app/ui/route_stack.h"
#include "app/ui/snack_bar_queue.h"
#include "app/ui/voice_devices.h"

namespace lumavine {

class ScreenContext : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app's root")
    Q_PROPERTY(lumavine::ChatEngineAdapter* engine READ engine CONSTANT)
    Q_PROPERTY(lumavine::AppLanguage* language READ language CONSTANT)
    Q_PROPERTY(lumavine::AppAppearance* appearance READ appearance CONSTANT)
    Q_PROPERTY(lumavine::RouteStack* routes READ routes CONSTANT)
    Q_PROPERTY(lumavine::SnackBarQueue* snacks READ snacks CONSTANT)
    Q_PROPERTY(lumavine::DesktopInterfaceSettings* desktop READ desktop CONSTANT)
    // The microphone and the players of the voice screens; set before the screens load.
    Q_PROPERTY(lumavine::VoiceDevices* voice READ voice CONSTANT)
    // The window's content is covered (the privacy shield): nothing of it is seen, so screens
    // count nothing as read and pause their animations and timers until it shows again.
    Q_PROPERTY(bool covered READ covered WRITE setCovered NOTIFY coveredChanged)
public:
    ScreenContext(ChatEngineAdapter* engine, AppLanguage* language, AppAppearance* appearance,
                  RouteStack* routes, SnackBarQueue* snacks, DesktopInterfaceSettings* desktop,
                  QObject* parent = nullptr);

    ChatEngineAdapter* engine() const { return engine_; }
    AppLanguage* language() const { return language_; }
    AppAppearance* appearance() const { return appearance_; }
    RouteStack* routes() const { return routes_; }
    SnackBarQueue* snacks() const { return snacks_; }
    DesktopInterfaceSettings* desktop() const { return desktop_; }
    VoiceDevices* voice() const { return voice_; }
    void setVoice(VoiceDevices* voice) { voice_ = voice; }
    bool covered() const { return covered_; }
    void setCovered(bool covered);

signals:
    void coveredChanged();

private:
    ChatEngineAdapter* engine_;
    AppLanguage* language_;
    AppAppearance* appearance_;
    RouteStack* routes_;
    SnackBarQueue* snacks_;
    DesktopInterfaceSettings* desktop_;
    VoiceDevices* voice_ = nullptr;
    bool covered_ = false;
};

}  // namespace lumavine
