/*
 * Runs the settings' slow operations as coroutines of one shape: hold the flow and the piece in
 * QPointers, wait for the piece, keep a failure, then test the pointers again before touching a
 * member, since their objects may have gone during the wait. Failures end in the snack-bar queue,
 * mostly through the free showError functions. The start… methods launch the same coroutines
 * detached, for callers that cannot wait. An operation whose piece is not set ends quietly.
 */
#include "app/ui/settings_flow.h"

#include <QClipboard>
#include <QGuiApplication>
#include <chrono>
#include <utility>

#include "app/async/detached.h"
#include "app/engine/chat_controller.h"

namespace lumavine {
namespace {

// This text says the language did change, because a failed save does not undo the switch; the
// palette's text below makes no such claim, because there the old palette stays.
constexpr TextPair kLanguageNotSaved{
    "语言已切换，但暂时无法保存。请稍后重新选择。",
    "Language changed, but could not be saved. Please select it again later."};
constexpr TextPair kThemeNotSaved{"主题未保存，请重试", "Could not save the theme. Try again."};

}  // namespace

void showError(SnackBarQueue& snacks, const AppLanguage& language,
               const std::exception_ptr& failure) {
    if (ChatController::isSilent(failure)) return;
    showError(snacks, language, ChatEngineAdapter::failureText(failure));
}

void showError(SnackBarQueue& snacks, const AppLanguage& language, const QString& text) {
    // The task that show returns is dropped: nothing here waits for the snack bar to go, and the
    // queue holds the entry itself.
    snacks.show(language.appText(text), SnackBarQueue::kStandard);
}

SettingsFlow::SettingsFlow(QObject* parent) : QObject(parent) {}

void SettingsFlow::setLanguage(AppLanguage* language) {
    language_ = language;
    // The five pieces share this signal, so setting one of them makes the bindings on the others
    // read again too.
    emit piecesChanged();
}

void SettingsFlow::setAppearance(AppAppearance* appearance) {
    appearance_ = appearance;
    emit piecesChanged();
}

void SettingsFlow::setEngine(ChatEngineAdapter* engine) {
    engine_ = engine;
    emit piecesChanged();
}

void SettingsFlow::setSnacks(SnackBarQueue* snacks) {
    snacks_ = snacks;
    emit piecesChanged();
}

void SettingsFlow::setRoutes(RouteStack* routes) {
    routes_ = routes;
    emit piecesChanged();
}

void SettingsFlow::setRunning(bool running) {
    if (notificationChangeRunning_ == running) return;
    notificationChangeRunning_ = running;
    emit notificationChangeRunningChanged();
}

// `code` is taken by value so that the coroutine's frame owns it; a reference handed to
// startSelectLanguage may be dead once this has suspended.
QCoro::Task<void> SettingsFlow::selectLanguage(QString code) {
    // These copies live in the coroutine's frame and can be tested after the wait. Reading a
    // member directly would go through `this`, which may be destroyed by then.
    QPointer<SettingsFlow> self(this);
    QPointer<AppLanguage> language = language_;
    if (!language) co_return;
    bool failed = false;
    try {
        co_await language->select(code.toStdString());
    } catch (const std::exception& e) {
        qWarning() << "language not saved:" << e.what();
        failed = true;
    }
    // The language is in force all the same; only saving it failed.
    if (!failed || !self || !language || !self->snacks_) co_return;
    self->snacks_->show(language->tr(kLanguageNotSaved), SnackBarQueue::kStandard);
}

QCoro::Task<void> SettingsFlow::choosePalette(QString palette) {
    QPointer<SettingsFlow> self(this);
    QPointer<AppAppearance> appearance = appearance_;
    // A name that paletteFromName does not know ends the operation below, before anything is
    // selected and without a snack bar.
    const std::optional<AppPalette> chosen = paletteFromName(palette.toStdString());
    if (!appearance || !chosen) co_return;
    bool failed = false;
    try {
        co_await appearance->select(*chosen);
    } catch (const std::exception& e) {
        qWarning() << "palette not saved:" << e.what();
        failed = true;
    }
    if (!failed || !self || !self->snacks_ || !self->language_) co_return;
    // The qualified name is needed: inside the class, the member showError(text) hides the free
    // functions.
    lumavine::showError(*self->snacks_, *self->language_, self->language_->tr(kThemeNotSaved));
}

QCoro::Task<void> SettingsFlow::setAliasRotationLimit(int limit) {
    QPointer<SettingsFlow> self(this);
    QPointer<ChatEngineAdapter> engine = engine_;
    if (!engine) co_return;
    // The exception itself is kept here, not just a flag, because showError needs it to tell a
    // silent failure from one to put into words.
    std::exception_ptr failure;
    try {
        co_await engine->setAliasRotationLimit(limit);
    } catch (...) {
        failure = std::current_exception();
    }
    if (!failure || !self || !self->snacks_ || !self->language_) co_return;
    lumavine::showError(*self->snacks_, *self->language_, failure);
}

QCoro::Task<void> SettingsFlow::setNotificationsEnabled(bool on) {
    QPointer<SettingsFlow> self(this);
    QPointer<ChatEngineAdapter> engine = engine_;
    // No wait lies between this test and setRunning(true), so two quick presses cannot both pass.
    // The second one is dropped, not queued: its `on` value is never applied.
    if (!engine || notificationChangeRunning_) co_return;
    setRunning(true);
    std::exception_ptr failure;
    try {
        // The adapter announces the service's new state to every screen when it has changed.
        co_await engine->setNotificationsEnabled(on);
    } catch (...) {
        failure = std::current_exception();
    }
    // Only the flow itself is tested here. Returning early for missing snack bars or language, as
    // the other operations do, would leave the running flag set and the switch ignoring every
    // later press.
    if (!self) co_return;
    if (failure && self->snacks_ && self->language_) {
        lumavine::showError(*self->snacks_, *self->language_, failure);
    }
    self->setRunning(false);
}

void SettingsFlow::startSelectLanguage(const QString& code) {
    startDetached(selectLanguage(code), "select the language");
}

void SettingsFlow::startChoosePalette(const QString& palette) {
    startDetached(choosePalette(palette), "choose the palette");
}

void SettingsFlow::startSetAliasRotationLimit(int limit) {
    startDetached(setAliasRotationLimit(limit), "set the temporary ID limit");
}

void SettingsFlow::startSetNotificationsEnabled(bool on) {
    startDetached(setNotificationsEnabled(on), "switch message notifications");
}

void SettingsFlow::showError(const QString& text) const {
    if (snacks_ && language_) lumavine::showError(*snacks_, *language_, text);
}

void SettingsFlow::openLicenses() const {
    // The page gives no answer: nothing waits for it to close.
    if (routes_) routes_->push(QStringLiteral("LicensePage"));
}

void SettingsFlow::copyText(const QString& text) const {
    if (QClipboard* clipboard = QGuiApplication::clipboard()) {
        // The mode names the ordinary clipboard, not the mouse selection that X11 keeps beside it.
        clipboard->setText(text, QClipboard::Clipboard);
    }
}

}  // namespace lumavine
