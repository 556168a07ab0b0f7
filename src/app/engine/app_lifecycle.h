// Where the engine learns the app's lifecycle state: the host feeds it from the application state
// and the main window; tests drive a ManualAppLifecycle.
//
//     ManualAppLifecycle lifecycle;                 // state: none yet
//     lifecycle.setListener([](AppLifecycleState s) { ... });
//     lifecycle.report(AppLifecycleState::detached); // the listener hears it at once
#pragma once

#include <functional>
#include <optional>

namespace lumavine {

enum class AppLifecycleState { resumed, inactive, hidden, paused, detached };

class AppLifecycleSource {
public:
    virtual ~AppLifecycleSource() = default;
    // The last state reported, or none before the first report.
    virtual std::optional<AppLifecycleState> state() const = 0;
    // One listener at a time: setting one replaces the earlier one; an empty function removes it.
    virtual void setListener(std::function<void(AppLifecycleState)> listener) = 0;
};

class ManualAppLifecycle final : public AppLifecycleSource {
public:
    std::optional<AppLifecycleState> state() const override { return state_; }
    void setListener(std::function<void(AppLifecycleState)> listener) override {
        listener_ = std::move(listener);
    }
    bool hasListener() const { return static_cast<bool>(listener_); }
    // Records the state and tells the listener, if any.
    void report(AppLifecycleState state) {
        state_ = state;
        if (listener_) listener_(state);
    }

private:
    std::optional<AppLifecycleState> state_;
    std::function<void(AppLifecycleState)> listener_;
};

}  // namespace lumavine
