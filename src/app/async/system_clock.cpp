/*
 * Runs timers on QTimer and takes both times from the core clock. `startTimer` gives the returned
 * handle the lasting reference to a slot, while the QTimer's connection holds only a weak one. A
 * timeout reaches the callback through `fire`, and `cancel` detaches the QTimer for good.
 */
#include "app/async/system_clock.h"

#include <QTimer>

namespace lumavine {
namespace {

class QtTimerSlot final : public detail::TimerSlot,
                          public std::enable_shared_from_this<QtTimerSlot> {
public:
    QtTimerSlot(std::function<void()> callback, TimerKind kind)
        : callback_(std::move(callback)), kind_(kind) {}
    ~QtTimerSlot() override { cancel(); }

    // Needs a slot already owned by a shared_ptr, since `shared_from_this` throws otherwise; the
    // constructor therefore cannot do this.
    void start(std::chrono::milliseconds delay) {
        timer_ = new QTimer();
        timer_->setTimerType(Qt::PreciseTimer);
        timer_->setSingleShot(kind_ == TimerKind::SingleShot);
        std::weak_ptr<QtTimerSlot> weak = shared_from_this();
        QObject::connect(timer_, &QTimer::timeout, [weak]() {
            if (auto self = weak.lock()) self->fire();
        });
        // A delay of -5 ms becomes 0, which fires on a later turn of the event loop, not here.
        timer_->start(std::max(delay, std::chrono::milliseconds(0)));
    }

    void cancel() override {
        if (timer_ == nullptr) return;
        timer_->stop();
        QObject::disconnect(timer_, nullptr, nullptr, nullptr);
        timer_->deleteLater();  // the timer may be inside its own timeout signal
        timer_ = nullptr;
    }
    bool isActive() const override { return timer_ != nullptr; }

private:
    void fire() {
        if (kind_ == TimerKind::SingleShot) {
            auto callback = std::move(callback_);
            // Cancelling before the call makes `isActive` false inside the callback, which can
            // then re-arm its handle.
            cancel();
            callback();
        } else {
            auto keep = shared_from_this();  // the callback may drop the handle
            auto callback = callback_;
            callback();
        }
    }

    std::function<void()> callback_;
    TimerKind kind_;
    QTimer* timer_ = nullptr;
};

}  // namespace

std::int64_t SystemClock::nowMs() const {
    return CoreClock::system().nowMs();
}

std::int64_t SystemClock::monotonicMs() const {
    return CoreClock::system().monotonicMs();
}

TimerHandle SystemClock::startTimer(std::chrono::milliseconds delay, std::function<void()> callback,
                                    TimerKind kind) {
    auto slot = std::make_shared<QtTimerSlot>(std::move(callback), kind);
    slot->start(delay);
    return TimerHandle(slot);
}

}  // namespace lumavine
