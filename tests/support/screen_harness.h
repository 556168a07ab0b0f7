// The screens under test: a ScreenContext on a scriptable fake engine, and a window that shows one
// screen of the app's QML module for flows and screenshots (offscreen, software renderer, a fixed
// size, animations reduced), so that a rerun gives the same pixels.
//
//     ScreenHarness h("en", "black");
//     h.fake().update({{"ready", true}, {"server", "https://relay.test"}});
//     QQuickItem* home = h.load("HomeScreen");
//     h.shot("home-spaces");                     // <build>/screenshots/home-spaces-en-black.png
//     EXPECT_THAT(h.textProblems(), IsEmpty());  // plain data texts, no Chinese left in English
//
// Items that show data from outside are known by their object name (starting with "data", as
// DataText sets it): they must be plain text and may hold any script. Every other visible text in
// English must hold no Chinese.
#pragma once

#include <QImage>
#include <QObject>
#include <QPointer>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSize>
#include <QString>
#include <QStringList>
#include <QUrl>
#include <QVariantMap>
#include <chrono>
#include <memory>

#include "app/async/virtual_clock.h"
#include "app/ui/screen_context.h"
#include "support/fake_chat_engine_adapter.h"
#include "support/fake_voice_devices.h"
#include "support/test_support.h"

namespace lumavine::test {

// Everything a ScreenContext holds, made for a test: the fake engine (or the given one, for
// end-to-end runs on a real engine), a language and an appearance with their files in a temp
// folder, a navigator whose first route is `firstPage`, snack bars on a virtual clock and desktop
// settings pinned to reduced animations and scale 1, and fake voice devices on the same clock.
class ScreenBundle : public QObject {
    Q_OBJECT
public:
    // `language` "zh" or "en", `palette` "warm" or "black"; both are in force on return.
    ScreenBundle(const QString& language, const QString& palette,
                 const QString& firstPage = QStringLiteral("HomeScreen"), QObject* parent = nullptr,
                 ChatEngineAdapter* engine = nullptr);
    ~ScreenBundle() override;

    FakeChatEngineAdapter& fake() { return fake_; }
    AppLanguage& language() { return *language_; }
    AppAppearance& appearance() { return *appearance_; }
    RouteStack& routes() { return routes_; }
    SnackBarQueue& snacks() { return snacks_; }
    DesktopInterfaceSettings& desktop() { return desktop_; }
    VirtualClock& clock() { return clock_; }
    // The voice screens' microphone and players (the context's `voice` unless a test sets another).
    FakeVoiceDevices& voice() { return voice_; }
    ScreenContext* context() { return &context_; }

private:
    TempDir folder_;
    VirtualClock clock_;
    FakeChatEngineAdapter fake_;
    std::unique_ptr<AppLanguage> language_;
    std::unique_ptr<AppAppearance> appearance_;
    RouteStack routes_;
    SnackBarQueue snacks_;
    DesktopInterfaceSettings desktop_;
    FakeVoiceDevices voice_{clock_};
    ScreenContext context_;
};

class ScreenHarness {
public:
    static constexpr int kWidth = 420;
    static constexpr int kHeight = 860;

    // `engine` (none: the bundle's fake) must outlive the harness.
    ScreenHarness(const QString& language, const QString& palette,
                  const QString& firstPage = QStringLiteral("HomeScreen"),
                  ChatEngineAdapter* engine = nullptr);
    ~ScreenHarness();
    ScreenHarness(const ScreenHarness&) = delete;
    ScreenHarness& operator=(const ScreenHarness&) = delete;

    FakeChatEngineAdapter& fake() { return bundle_.fake(); }
    ScreenBundle& bundle() { return bundle_; }
    ScreenContext* context() { return bundle_.context(); }
    QQmlEngine& engine() { return engine_; }
    QQuickWindow& window() { return *window_; }

    // Shows the module's type `type` (its file qrc:/Lumavine/App/<type>.qml) filling the window,
    // with `ctx` and `properties` set before it completes; the one shown before goes. Fails the
    // test (and returns null) when the component has errors. `size`, when valid, resizes the
    // window first (else kWidth x kHeight).
    QQuickItem* load(const QString& type, const QVariantMap& properties = {}, QSize size = {});
    QQuickItem* loadUrl(const QUrl& url, const QVariantMap& properties = {}, QSize size = {});
    QQuickItem* root() const { return root_; }

    // Runs the posted events and lays out what waits for a frame, so that bindings and layouts
    // have settled.
    void settle();
    // The first visible item named `objectName` in the window (popups included), or null.
    QQuickItem* item(const QString& objectName) const;
    // Waits (real time, bounded) until a visible item of that name exists; null when none came.
    QQuickItem* waitForItem(const QString& objectName,
                            std::chrono::milliseconds limit = std::chrono::seconds(10));
    // The item's centre in the window, once the positioners above it have placed their children.
    QPointF centreOf(QQuickItem* target);
    // A left click at the item's centre, and typing (Latin-1) into the focused item, as a user
    // would.
    void click(QQuickItem* target);
    void type(const QString& text);
    // The pointer moved over the item's centre (without a click), as a mouse over it.
    void hover(QQuickItem* target);
    // Renders the window and writes it as "<name>-<width>x<height>-<language>-<palette>.png" in
    // screenshotFolder().
    QImage shot(const QString& name);
    // The broken text rules (see above), one line each: "<kind>: <object name or class>: <text>".
    QStringList textProblems() const;
    // Where the layout breaks, one line each: "<kind>: <object name or class>: <text> <rect>".
    // "outside the window": a visible item (a text by its painted lines) reaches past the
    // window's edges where no clipping item above it hides that part. "wider than the measure":
    // in a window wider than the reading measure (AppTheme::kReadingWidth), a text, a text field
    // or a control stretches wider than the measure; a layer over the whole window, and items whose
    // object name or QML type is in `wideItems` (and what lies in them) may.
    QStringList layoutProblems(const QStringList& wideItems = {}) const;

    // <build>/screenshots (LUMAVINE_SCREENSHOT_DIR when set), created on first use.
    static QString screenshotFolder();

private:
    void activate();

    QString language_;
    QString palette_;
    ScreenBundle bundle_;
    QQmlEngine engine_;
    std::unique_ptr<QQuickWindow> window_;
    QPointer<QQuickItem> root_;
};

// Whether `text` holds a Han character or CJK punctuation.
bool containsCjk(const QString& text);

// From now on, every warning the QML engine logs (a binding loop, a failed assignment, a script
// error) goes to `report` as well as to the message handler that was installed before; a later
// call replaces `report`. Call it where the test framework's own handler is already in place.
void reportQmlWarnings(void (*report)(const QString& message));

}  // namespace lumavine::test
