/*
 * Keeps the latest lifecycle state and hands each reported one to a single listener, then to
 * `changed`. States arrive from the source's callback or through `report` by value or by name, and
 * all of them end in the same `report`.
 */
#include "app/ui/app_lifecycle_feed.h"

#include <array>
#include <utility>

namespace lumavine {
namespace {

// Read in both directions, by `nameOf` and `fromName`; a new state needs a row here.
constexpr std::array<std::pair<AppLifecycleState, const char*>, 5> kNames{{
    {AppLifecycleState::resumed, "resumed"},
    {AppLifecycleState::inactive, "inactive"},
    {AppLifecycleState::hidden, "hidden"},
    {AppLifecycleState::paused, "paused"},
    {AppLifecycleState::detached, "detached"},
}};

}  // namespace

AppLifecycleFeed::AppLifecycleFeed(QObject* parent) : QObject(parent) {}

AppLifecycleFeed::AppLifecycleFeed(AppLifecycleSource* source, QObject* parent)
    : QObject(parent), source_(source) {
    if (!source_) return;
    // Assigned directly, not reported: nobody can be connected yet during construction.
    state_ = source_->state();
    source_->setListener([this](AppLifecycleState state) { report(state); });
}

AppLifecycleFeed::~AppLifecycleFeed() {
    // The source's callback captures `this`, so it must be removed before the feed goes.
    if (source_) source_->setListener({});
}

QString AppLifecycleFeed::nameOf(AppLifecycleState state) {
    for (const auto& [value, name] : kNames) {
        if (value == state) return QString::fromLatin1(name);
    }
    return {};
}

std::optional<AppLifecycleState> AppLifecycleFeed::fromName(const QString& name) {
    for (const auto& [value, text] : kNames) {
        if (name == QLatin1String(text)) return value;
    }
    return std::nullopt;
}

void AppLifecycleFeed::report(AppLifecycleState state) {
    // Stored first, so that a listener calling `state()` sees the new value.
    state_ = state;
    // A copy: the listener may replace itself.
    if (auto listener = listener_) listener(state);
    emit changed();
}

bool AppLifecycleFeed::report(const QString& name) {
    const std::optional<AppLifecycleState> state = fromName(name);
    if (!state) return false;
    report(*state);
    return true;
}

}  // namespace lumavine
