/*
 * Answers engine operations from outcomes queued per operation name, and keeps each call in a list
 * beside the completer that ends it. An operation enters through perform, which records it first
 * and then ends it at once, ends it from the queue, or leaves it pending for resolve or reject. A
 * call's index is its place in that list, which only grows, so an index stays good for later
 * calls. The state is separate: update publishes it, and ending a call leaves it as it was.
 */
#include "support/fake_chat_engine_adapter.h"

#include <algorithm>

#include "app/core/errors.h"
#include "app/engine/chat_controller.h"

namespace lumavine::test {

FakeChatEngineAdapter::FakeChatEngineAdapter(QObject* parent) : ChatEngineAdapter(parent) {}

FakeChatEngineAdapter::~FakeChatEngineAdapter() = default;

bool FakeChatEngineAdapter::set(const QString& key, const QVariant& value) {
    return update({{key, value}});
}

bool FakeChatEngineAdapter::update(const QVariantMap& values) {
    // Works on a copy that is published only after the loop, so an unknown key met third also
    // drops the two values before it.
    QVariantMap next = state();
    for (auto it = values.begin(); it != values.end(); ++it) {
        if (!next.contains(it.key())) {
            qWarning("FakeChatEngineAdapter: no state key %s", qPrintable(it.key()));
            return false;
        }
        next[it.key()] = it.value();
    }
    publish(std::move(next));
    return true;
}

void FakeChatEngineAdapter::scriptResult(const QString& name, const QVariant& value) {
    scripts_[name].push_back(Outcome{.ok = true, .value = value});
}

void FakeChatEngineAdapter::scriptFailure(const QString& name, const QString& text, bool silent) {
    scripts_[name].push_back(Outcome{.ok = false, .text = text, .silent = silent});
}

std::exception_ptr FakeChatEngineAdapter::failure(const QString& text, bool silent) {
    if (silent) return std::make_exception_ptr(ChatController::ConnectionChanged());
    return std::make_exception_ptr(FormatException(text.toStdString()));
}

bool FakeChatEngineAdapter::resolve(int index, const QVariant& value) {
    if (index < 0 || index >= static_cast<int>(calls_.size())) return false;
    // The copy ends the same task as the stored completer, and it stays usable if code run by the
    // completion makes a new call and the vector reallocates.
    Completer<QVariant> done = calls_[static_cast<std::size_t>(index)].done;
    const bool ended = done.complete(value);
    if (ended) emit callsChanged();
    return ended;
}

bool FakeChatEngineAdapter::reject(int index, const QString& text, bool silent) {
    if (index < 0 || index >= static_cast<int>(calls_.size())) return false;
    Completer<QVariant> done = calls_[static_cast<std::size_t>(index)].done;
    const bool ended = done.fail(failure(text, silent));
    if (ended) emit callsChanged();
    return ended;
}

int FakeChatEngineAdapter::callCount(const QString& name) const {
    return static_cast<int>(
        std::count_if(calls_.begin(), calls_.end(), [&](const Call& c) { return c.name == name; }));
}

int FakeChatEngineAdapter::lastCall(const QString& name) const {
    // The signed index starts at -1 for an empty list, so the loop is skipped.
    for (auto i = static_cast<int>(calls_.size()) - 1; i >= 0; --i) {
        if (calls_[static_cast<std::size_t>(i)].name == name) return i;
    }
    return -1;
}

QVariantList FakeChatEngineAdapter::callList() const {
    QVariantList list;
    for (const Call& call : calls_) {
        list.append(
            QVariantMap{{"name", call.name}, {"args", call.args}, {"done", call.done.isDone()}});
    }
    return list;
}

SharedTask<QVariant> FakeChatEngineAdapter::perform(Op op, const QVariantList& args) {
    calls_.push_back(Call{op, operationName(op), args, Completer<QVariant>()});
    Completer<QVariant> done = calls_.back().done;
    switch (op) {
        // These end before the queue is looked at, so an outcome scripted for one of them is never
        // used.
        case Op::ShowParticipationGate:
        case Op::ViewLocalHistory:
        case Op::ClearError:
        case Op::ConsumeNotification:
        case Op::SetChatVisibility:
        case Op::MarkMessagesVisible:
            done.complete(QVariant());
            break;
        default:
            // Outcomes are taken oldest first: after one scriptResult and one scriptFailure for a
            // name, its first call succeeds, the second fails and the third waits.
            if (auto it = scripts_.find(calls_.back().name);
                it != scripts_.end() && !it->second.empty()) {
                // Copied out because pop_front destroys the queued element.
                const Outcome outcome = it->second.front();
                it->second.pop_front();
                if (outcome.ok) {
                    done.complete(outcome.value);
                } else {
                    done.fail(failure(outcome.text, outcome.silent));
                }
            }
    }
    // Emitted after the outcome is applied, so a listener that reads the list sees an ended call
    // as done.
    emit callsChanged();
    return done.task();
}

}  // namespace lumavine::test
