/*
 * Runs the upgrade gate's actions: opening the download page, copying its address and checking
 * again. Each asks state_ to begin, emits changed, does its work, reports the outcome to state_
 * and emits changed again, so bound properties follow both the start and the end. Copying ends
 * within the call; the other two wait for the engine in finish, a coroutine that may outlive this
 * object.
 */
#include "app/ui/upgrade_gate_flow.h"

#include <QClipboard>
#include <QGuiApplication>
#include <array>
#include <exception>

#include "app/async/detached.h"

namespace lumavine {
namespace {

// The gate's own English for its status texts (they show as the gate's pairs, whatever the
// general table says for the same Chinese).
constexpr std::array<TextPair, 4> kStatusPairs{{
    {UpgradeGateState::kOpenFailed,
     "Unable to open the download page. Copy the URL into your browser."},
    {UpgradeGateState::kCopied, "Download URL copied. Paste it into your browser."},
    {UpgradeGateState::kCopyFailed, "Copy failed. Select and copy the URL below manually."},
    {UpgradeGateState::kRetryFailed, "Unable to check again right now. Please try later."},
}};

QString fromView(std::string_view text) {
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

}  // namespace

UpgradeGateFlow::UpgradeGateFlow(QObject* parent)
    : QObject(parent), clipboard_(&UpgradeGateFlow::writeSystemClipboard) {}

UpgradeGateFlow::~UpgradeGateFlow() = default;

bool UpgradeGateFlow::writeSystemClipboard(const QString& text) {
    // The clipboard needs a GUI application; under a plain QCoreApplication, or none, the cast
    // gives null and the copy counts as failed.
    if (qobject_cast<QGuiApplication*>(QCoreApplication::instance()) == nullptr) return false;
    QClipboard* clipboard = QGuiApplication::clipboard();
    if (clipboard == nullptr) return false;
    clipboard->setText(text);
    // setText returns nothing, so reading the text back is how a refused write is noticed.
    return clipboard->text() == text;
}

void UpgradeGateFlow::setEngine(ChatEngineAdapter* engine) {
    if (engine_ == engine) return;
    engine_ = engine;
    emit changed();
}

void UpgradeGateFlow::setDownloadPage(const QString& address) {
    if (downloadPage_ == address) return;
    downloadPage_ = address;
    emit changed();
}

void UpgradeGateFlow::setChecking(bool checking) {
    if (checking_ == checking) return;
    checking_ = checking;
    emit changed();
}

QStringList UpgradeGateFlow::status() const {
    return state_.status() ? statusPair(*state_.status()) : QStringList();
}

QStringList UpgradeGateFlow::statusPair(const QString& chinese) {
    for (const TextPair& text : kStatusPairs) {
        if (fromView(text.chinese) == chinese) return pair(text);
    }
    // An unlisted status fills both places with the Chinese, so callers can still index the pair
    // for either language.
    return {chinese, chinese};
}

QStringList UpgradeGateFlow::pair(const TextPair& text) {
    return {fromView(text.chinese), fromView(text.english)};
}

SharedTask<void> UpgradeGateFlow::open() {
    if (!state_.beginOpen()) return SharedTask<void>::ready();
    emit changed();
    // Without an engine the action ends as failed at once. Returning without endOpen would leave
    // it begun, with no call left to end it.
    if (!engine_) {
        state_.endOpen(false);
        emit changed();
        return SharedTask<void>::ready();
    }
    return SharedTask<void>(finish(this, engine_->openUpdatePage(), &UpgradeGateState::endOpen));
}

// Static and given a QPointer, because the flow may be destroyed while the call is awaited. The
// end argument names the state method that closes the action, so open and retry share this code.
QCoro::Task<void> UpgradeGateFlow::finish(QPointer<UpgradeGateFlow> self, SharedTask<QVariant> call,
                                          void (UpgradeGateState::*end)(bool)) {
    bool succeeded = true;
    try {
        // The returned value is dropped: only an exception counts as a failure.
        co_await call;
    } catch (...) {
        succeeded = false;
    }
    if (!self) co_return;  // the gate has gone
    (self->state_.*end)(succeeded);
    emit self->changed();
}

void UpgradeGateFlow::copyLink() {
    if (!state_.beginCopy()) return;
    emit changed();
    // Evaluated left to right, so an empty address or an unset writer gives false before the
    // writer is called; calling an empty std::function would throw.
    const bool copied = !downloadPage_.isEmpty() && clipboard_ && clipboard_(downloadPage_);
    state_.endCopy(copied);
    emit changed();
}

SharedTask<void> UpgradeGateFlow::retry() {
    if (!state_.beginRetry(checking_)) return SharedTask<void>::ready();
    emit changed();
    if (!engine_) {
        state_.endRetry(false);
        emit changed();
        return SharedTask<void>::ready();
    }
    return SharedTask<void>(finish(this, engine_->retryConnection(), &UpgradeGateState::endRetry));
}

}  // namespace lumavine
