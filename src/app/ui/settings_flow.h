// SettingsFlow: what the settings screen and the shared controls do that waits (choosing the
// language, the palette, the temporary-ID limit, switching message notifications), and how they
// report a failure. The screen or control that makes it owns it; every step checks after each
// wait that its owner is still there, and reports nothing once it has gone.
//
//     // QML, inside the screen or control:
//     SettingsFlow { id: flow; language: ctx.language; appearance: ctx.appearance
//                    engine: ctx.engine; snacks: ctx.snacks; routes: ctx.routes }
//     onActivated: flow.selectLanguage("en")
//     enabled: !flow.notificationChangeRunning
//
//     // C++: the shared way to show a failure
//     showError(snacks, language, failure);    // one snack bar for 4 seconds
//
// A failure shown is `ChatEngineAdapter::failureText` (a format error's message, else the
// failure's description) through `AppLanguage::appText`; a plain text is shown as it is (after
// `appText`). A failure the engine marks silent (the connection changed meanwhile) shows nothing.
// Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <exception>

#include <qcoro/qcorotask.h>

#include "app/ui/app_appearance.h"
#include "app/ui/app_language.h"
#include "app/ui/chat_engine_adapter.h"
#include "app/ui/route_stack.h"
#include "app/ui/snack_bar_queue.h"

namespace lumavine {

// One snack bar for 4 seconds with the failure's text in the language's words.
void showError(SnackBarQueue& snacks, const AppLanguage& language,
               const std::exception_ptr& failure);
void showError(SnackBarQueue& snacks, const AppLanguage& language, const QString& text);

class SettingsFlow : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(lumavine::AppLanguage* language READ language WRITE setLanguage NOTIFY piecesChanged)
    Q_PROPERTY(lumavine::AppAppearance* appearance READ appearance WRITE setAppearance NOTIFY
                   piecesChanged)
    Q_PROPERTY(lumavine::ChatEngineAdapter* engine READ engine WRITE setEngine NOTIFY piecesChanged)
    Q_PROPERTY(lumavine::SnackBarQueue* snacks READ snacks WRITE setSnacks NOTIFY piecesChanged)
    Q_PROPERTY(lumavine::RouteStack* routes READ routes WRITE setRoutes NOTIFY piecesChanged)
    // A notification change is running: the switch ignores presses meanwhile.
    Q_PROPERTY(bool notificationChangeRunning READ notificationChangeRunning NOTIFY
                   notificationChangeRunningChanged)

public:
    explicit SettingsFlow(QObject* parent = nullptr);

    AppLanguage* language() const { return language_; }
    AppAppearance* appearance() const { return appearance_; }
    ChatEngineAdapter* engine() const { return engine_; }
    SnackBarQueue* snacks() const { return snacks_; }
    RouteStack* routes() const { return routes_; }
    void setLanguage(AppLanguage* language);
    void setAppearance(AppAppearance* appearance);
    void setEngine(ChatEngineAdapter* engine);
    void setSnacks(SnackBarQueue* snacks);
    void setRoutes(RouteStack* routes);
    bool notificationChangeRunning() const { return notificationChangeRunning_; }

    // Switches the app's language ("zh" or "en") at once; when saving it fails, a snack bar says
    // that the language changed but was not saved.
    QCoro::Task<void> selectLanguage(QString code);
    // Switches the palette ("warm" or "black") once it is saved; a failed save keeps the old one
    // and shows an error.
    QCoro::Task<void> choosePalette(QString palette);
    // Sets how many messages are sent under one temporary ID (1, 10 or 50); a failure shows.
    QCoro::Task<void> setAliasRotationLimit(int limit);
    // Switches message notifications on or off; ignored while a change runs.
    QCoro::Task<void> setNotificationsEnabled(bool on);

    // The same for QML, started without waiting.
    Q_INVOKABLE void startSelectLanguage(const QString& code);
    Q_INVOKABLE void startChoosePalette(const QString& palette);
    Q_INVOKABLE void startSetAliasRotationLimit(int limit);
    Q_INVOKABLE void startSetNotificationsEnabled(bool on);

    // Shows an operation's failure text (as EngineOperation reports it) as a snack bar.
    Q_INVOKABLE void showError(const QString& text) const;
    // Opens the licence page ("LicensePage") on top.
    Q_INVOKABLE void openLicenses() const;
    // Puts `text` on the clipboard as plain text.
    Q_INVOKABLE void copyText(const QString& text) const;

signals:
    void piecesChanged();
    void notificationChangeRunningChanged();

private:
    void setRunning(bool running);

    QPointer<AppLanguage> language_;
    QPointer<AppAppearance> appearance_;
    QPointer<ChatEngineAdapter> engine_;
    QPointer<SnackBarQueue> snacks_;
    QPointer<RouteStack> routes_;
    bool notificationChangeRunning_ = false;
};

}  // namespace lumavine
