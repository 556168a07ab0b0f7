/*
 * Asks the host for a URL's route over a method channel and turns channel failures into messages
 * for the user. The direct call and the resolver both end in the same free coroutine, which works
 * on copied pointers rather than on the object.
 */
#include "app/net/system_proxy.h"

#include "app/async/timeout.h"
#include "app/core/errors.h"
#include "channels/channel_exception.h"
#include "channels/method_channel.h"

namespace lumavine {
namespace {

// Takes everything by value, so that it may outlive the SystemProxy that started it.
QCoro::Task<std::string> askHost(BinaryMessenger* messenger, Clock* clock, QString url) {
    // Lives in the coroutine's frame, so it stays valid until the answer arrives.
    MethodChannel channel(*messenger, std::string(SystemProxy::kChannel));
    ChannelMap arguments;
    arguments.set("url", url.toStdString());
    ChannelValue answer;
    try {
        answer = co_await withTimeout(*clock, SystemProxy::kCallLimit,
                                      channel.invokeMethod("proxyForUrl", std::move(arguments)));
    } catch (const ChannelNotImplementedException&) {
        throw FormatException("Mac 网络组件尚未就绪，请重新打开应用");
    } catch (const ChannelException& e) {
        if (e.code() == "unsupported_system_proxy") {
            throw FormatException(
                "当前系统代理类型暂不支持；请使用系统 HTTP/HTTPS 代理或可直连服务的网络");
        }
        throw FormatException("暂时无法读取 Mac 系统代理，请重新连接");
    }
    // An empty text is a failure too; it does not stand for a direct route.
    if (!answer.isString() || answer.asString().empty()) {
        throw FormatException("Mac 系统代理没有返回有效网络路径");
    }
    co_return answer.asString();
}

QCoro::Task<std::optional<std::string>> askHostForRoute(BinaryMessenger* messenger, Clock* clock,
                                                        QString url) {
    // The optional is always filled: failures arrive as exceptions, so callers of this resolver
    // never turn to the environment's proxy.
    co_return co_await askHost(messenger, clock, std::move(url));
}

}  // namespace

SystemProxy::SystemProxy(BinaryMessenger& messenger, Clock& clock)
    : messenger_(&messenger), clock_(&clock) {}

QCoro::Task<std::string> SystemProxy::forUrl(QString url) const {
    return askHost(messenger_, clock_, std::move(url));
}

ProxyResolver SystemProxy::resolver() const {
    // The lambda is not a coroutine itself. It copies the pointers into the coroutine's
    // parameters, so the task does not depend on the lambda's captures staying alive.
    return [messenger = messenger_, clock = clock_](QString url) {
        return askHostForRoute(messenger, clock, std::move(url));
    };
}

}  // namespace lumavine
