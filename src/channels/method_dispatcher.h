// MethodDispatcher: the method-name and argument rules every method channel follows.
//
//     MethodDispatcher vault(ChannelError{"INVALID_ARGUMENTS", "此操作不接受参数", {}});
//     vault.on("readMaster", ArgumentShape::none(), [this](ChannelValue) { ... });
//     vault.on("show", ArgumentShape::exactMap({{"token", ChannelType::String},
//                                               {"count", ChannelType::Int}}), ...);
//     channel.setMethodCallHandler(vault.handler());
//
// The method name is checked first: a method that was not registered gets the not-implemented
// answer and its arguments are never looked at. Then the arguments must have the method's shape,
// else the call is answered with the channel's argument error (given once, at construction):
//   none()             the argument is null;
//   exactMap(entries)  a map with exactly these entries, each key present with a value of the
//                      listed kind (no other entry);
//   mapWith(entries)   a map holding at least these entries; other entries are ignored;
//   any()              anything; the handler checks it.
// Value rules beyond the shape (lengths, ranges) are the handler's: it answers
// `argumentError()` itself.
#pragma once

#include <functional>
#include <initializer_list>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include <qcoro/qcorotask.h>

#include "channels/method_call.h"
#include "channels/method_reply.h"

namespace lumavine {

class ArgumentShape {
public:
    using Entries = std::vector<std::pair<std::string, ChannelType>>;

    static ArgumentShape none() { return ArgumentShape(Kind::None, {}); }
    static ArgumentShape exactMap(Entries entries) {
        return ArgumentShape(Kind::ExactMap, std::move(entries));
    }
    static ArgumentShape mapWith(Entries entries) {
        return ArgumentShape(Kind::MapWith, std::move(entries));
    }
    static ArgumentShape any() { return ArgumentShape(Kind::Any, {}); }

    bool accepts(const ChannelValue& arguments) const;

private:
    enum class Kind { None, ExactMap, MapWith, Any };
    ArgumentShape(Kind kind, Entries entries) : kind_(kind), entries_(std::move(entries)) {}

    Kind kind_;
    Entries entries_;
};

class MethodDispatcher {
public:
    // Takes the arguments by value: a handler may wait, and its caller's copy may be gone by then.
    using Handler = std::function<QCoro::Task<MethodReply>(ChannelValue arguments)>;

    explicit MethodDispatcher(ChannelError argumentError);

    void on(std::string method, ArgumentShape shape, Handler handler);

    QCoro::Task<MethodReply> dispatch(MethodCall call) const;

    // A MethodChannel handler that dispatches through a copy of this table.
    std::function<QCoro::Task<MethodReply>(MethodCall)> handler() const;

    MethodReply argumentError() const { return MethodReply::error(argumentError_); }

private:
    struct Entry {
        ArgumentShape shape;
        Handler handler;
    };

    ChannelError argumentError_;
    std::map<std::string, Entry> methods_;
};

}  // namespace lumavine
