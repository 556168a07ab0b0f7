/*
 * Builds the app's long-lived objects, wires them together and takes them down in a fixed order.
 * The engine gets pointers to the lifecycle feed and the secret stores, the adapter wraps the
 * engine, and the screen context points at the adapter and the other members. start() launches the
 * loading separately from construction, and engine or language changes reach QML through the
 * single changed signal.
 */
#include "app/ui/quill_bay_app.h"

#include "app/async/detached.h"
#include "app/engine/app_actions.h"
#include "app/engine/chat_controller.h"
#include "app/ui/chat_controller_adapter.h"
#include "app/voice/voice_playback.h"
#include "lumavine/build_settings.h"

namespace lumavine {

namespace {

// Playback folders left behind by an earlier run; every playback waits for this too.
QCoro::Task<void> removeAbandonedPlayback() {
    auto cleanup = VoicePlayback::cleanupAbandonedFiles();
    co_await cleanup;
}

}  // namespace

QuillBayApp::QuillBayApp(BinaryMessenger& messenger, AppLifecycleSource* lifecycle, QObject* parent)
    : QObject(parent),
      lifecycle_(lifecycle),
      vault_(messenger),
      language_(AppLanguage::defaultFolder(), &messenger),
      snacks_(Clock::system()) {
    ChatControllerOptions options;
    // The engine keeps to members declared before engine_, so these are destroyed after the root's
    // own reference to it.
    options.lifecycle = &lifecycle_;
    options.secrets = LocalStore::SecretBackends{&vault_, &legacy_};
    options.messenger = &messenger;
    engine_ = ChatController::create(std::move(options));
    adapter_ =
        std::make_unique<ChatControllerAdapter>(engine_, std::make_shared<AppActions>(messenger));
    // The context receives raw pointers, so the adapter has to exist by now and must outlive it.
    context_ = std::make_unique<ScreenContext>(adapter_.get(), &language_, &appearance_, &routes_,
                                               &snacks_, &desktop_);
    context_->setVoice(&voice_);
    connect(engine_.get(), &ChatController::stateChanged, this, &QuillBayApp::changed);
    connect(&language_, &AppLanguage::changed, this, &QuillBayApp::changed);
}

QuillBayApp::~QuillBayApp() {
    // Disconnecting first keeps state changes made during dispose from emitting changed on a root
    // that is being destroyed.
    disconnect(engine_.get(), nullptr, this, nullptr);
    engine_->dispose();
    // The context goes before the adapter it points at.
    context_.reset();
    adapter_.reset();
    disconnect(&language_, nullptr, this, nullptr);
    language_.dispose();
    appearance_.dispose();
}

QString QuillBayApp::downloadPage() {
    return QString::fromUtf8(build_settings::downloadPage);
}

QUrl QuillBayApp::rootUrl() {
    return QUrl(QStringLiteral("qrc:/Lumavine/App/QuillBayApp.qml"));
}

// Each task is started detached and none is awaited here, so nothing may rely on one finishing
// before another.
void QuillBayApp::start() {
    startDetached(engine_->initialize(), "start-up");
    startDetached(language_.load(), "read the display language");
    startDetached(appearance_.load(), "read the appearance");
    startDetached(desktop_.load(), "read the desktop's settings");
    startDetached(removeAbandonedPlayback(), "remove abandoned voice playback folders");
}

bool QuillBayApp::ready() const {
    return engine_->ready();
}

QString QuillBayApp::server() const {
    return QString::fromStdString(engine_->server());
}

QString QuillBayApp::displayName() const {
    return QString::fromStdString(engine_->displayName());
}

// No error reads as an empty string.
QString QuillBayApp::error() const {
    return QString::fromStdString(engine_->error().value_or(""));
}

}  // namespace lumavine
