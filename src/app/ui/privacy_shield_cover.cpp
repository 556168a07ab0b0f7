/*
 * Turns a lifecycle feed's states into one covered flag, through a PrivacyShieldState that is
 * rebuilt whenever the feed is replaced.
 */
#include "app/ui/privacy_shield_cover.h"

namespace lumavine {

PrivacyShieldCover::PrivacyShieldCover(QObject* parent) : QObject(parent) {}

void PrivacyShieldCover::setLifecycle(AppLifecycleFeed* lifecycle) {
    if (lifecycle_ == lifecycle) return;
    // Without this a replaced feed would go on calling follow().
    if (lifecycle_) disconnect(lifecycle_, nullptr, this, nullptr);
    lifecycle_ = lifecycle;
    const bool before = state_.covered();
    state_ = PrivacyShieldState(lifecycle_ ? lifecycle_->state() : std::nullopt);
    if (lifecycle_)
        connect(lifecycle_, &AppLifecycleFeed::changed, this, &PrivacyShieldCover::follow);
    emit lifecycleChanged();
    if (state_.covered() != before) emit coveredChanged();
}

void PrivacyShieldCover::follow() {
    // A destroyed feed or an unknown state leaves the cover as it was.
    if (!lifecycle_ || !lifecycle_->state()) return;
    if (state_.onLifecycle(*lifecycle_->state())) emit coveredChanged();
}

}  // namespace lumavine
