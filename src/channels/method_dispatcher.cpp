/*
 * Routes a method call by name: dispatch finds the entry, tests the arguments against its shape
 * and only then awaits the entry's handler. Registration with `on` has to come before handler(),
 * since that returns a closure over a snapshot of the table which later registrations do not
 * reach.
 */
#include "channels/method_dispatcher.h"

namespace lumavine {

bool ArgumentShape::accepts(const ChannelValue& arguments) const {
    switch (kind_) {
        case Kind::None:
            return arguments.isNull();
        case Kind::Any:
            return true;
        case Kind::ExactMap:
        case Kind::MapWith:
            break;
    }
    if (!arguments.isMap()) return false;
    const ChannelMap& map = arguments.asMap();
    // With no key listed twice, equal sizes and every listed key found leave no room for an extra
    // one: one listed entry against a map of two stops here, while MapWith goes on.
    if (kind_ == Kind::ExactMap && map.size() != entries_.size()) return false;
    for (const auto& [key, type] : entries_) {
        const ChannelValue* value = map.find(key);
        if (value == nullptr || value->type() != type) return false;
    }
    return true;
}

MethodDispatcher::MethodDispatcher(ChannelError argumentError)
    : argumentError_(std::move(argumentError)) {}

void MethodDispatcher::on(std::string method, ArgumentShape shape, Handler handler) {
    // Registering a name again replaces its earlier shape and handler.
    methods_.insert_or_assign(std::move(method), Entry{std::move(shape), std::move(handler)});
}

QCoro::Task<MethodReply> MethodDispatcher::dispatch(MethodCall call) const {
    auto it = methods_.find(call.method);
    if (it == methods_.end()) co_return MethodReply::notImplemented();
    if (!it->second.shape.accepts(call.arguments)) co_return argumentError();
    Handler handler = it->second.handler;  // the table may change while the handler waits
    co_return co_await handler(std::move(call.arguments));
}

std::function<QCoro::Task<MethodReply>(MethodCall)> MethodDispatcher::handler() const {
    auto table = std::make_shared<const MethodDispatcher>(*this);
    return [table](MethodCall call) { return table->dispatch(std::move(call)); };
}

}  // namespace lumavine
