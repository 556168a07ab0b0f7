/*
 * Connects the two host channels to what they act on. Each install method builds a local
 * dispatcher, registers one method and gives the channel a handler that owns a copy of the table,
 * so the dispatcher itself can go when the method returns. The opener and the defaults are held by
 * address only.
 */
#include "host/app_channels.h"

#include <QUrl>

#include "channels/method_channel.h"
#include "channels/method_dispatcher.h"
#include "host/app_display_language.h"

namespace lumavine {
namespace {

// The download page must be an https address with a host: a setting that names anything else
// (a file, another program's scheme) is not opened.
std::optional<QUrl> downloadPageUrl(const std::string& text) {
    QUrl url(QString::fromStdString(text), QUrl::StrictMode);
    if (!url.isValid() || url.scheme() != QLatin1String("https") || url.host().isEmpty()) {
        return std::nullopt;
    }
    return url;
}

// Text and error come by value so that the coroutine's frame owns them; a reference parameter
// would store only the reference.
QCoro::Task<MethodReply> openUpdatePage(ChannelError invalid, std::string downloadPage,
                                        UrlOpener* opener) {
    const std::optional<QUrl> url = downloadPageUrl(downloadPage);
    if (!url) co_return MethodReply::error(invalid);
    if (!opener->open(*url)) {
        co_return MethodReply::error("OPEN_UPDATE_FAILED", "无法打开下载页，请复制网址后打开");
    }
    co_return MethodReply::success();
}

QCoro::Task<MethodReply> setLanguage(MethodReply refused, UserDefaults* defaults,
                                     ChannelValue arguments) {
    // Dereferencing find's result relies on the exactMap shape registered below, which lets
    // through only a map with a string under "language". The reference points into `arguments`,
    // which the coroutine's frame keeps alive.
    const std::string& language = arguments.asMap().find("language")->asString();
    // The match is exact: "EN" or "zh-CN" is refused and the stored language stays as it was.
    if (language != "en" && language != "zh") co_return refused;
    // Uses the key that AppDisplayLanguage::text reads, so the two must change together.
    defaults->setValue(QString::fromLatin1(AppDisplayLanguage::kKey),
                       QString::fromStdString(language));
    co_return MethodReply::success();
}

}  // namespace

void AppChannels::installAppActions(BinaryMessenger& host, std::string downloadPage,
                                    UrlOpener& opener) {
    const ChannelError invalid{"INVALID_ARGUMENTS", "此操作不接受网址参数", {}};
    MethodDispatcher dispatcher(invalid);
    // The lambda carries the dispatcher's own error, so an unusable download page gets the same
    // answer as a call with arguments.
    dispatcher.on("openUpdatePage", ArgumentShape::none(),
                  [invalid, downloadPage = std::move(downloadPage), &opener](ChannelValue) {
                      return openUpdatePage(invalid, downloadPage, &opener);
                  });
    MethodChannel(host, kActionsChannel).setMethodCallHandler(dispatcher.handler());
}

void AppChannels::installAppLanguage(BinaryMessenger& host, UserDefaults& defaults) {
    MethodDispatcher dispatcher(
        ChannelError{"INVALID_ARGUMENTS", "Unsupported display language", {}});
    // Taken here so that an unsupported language and a wrongly shaped argument get the same reply.
    const MethodReply refused = dispatcher.argumentError();
    dispatcher.on("setLanguage", ArgumentShape::exactMap({{"language", ChannelType::String}}),
                  [refused, &defaults](ChannelValue arguments) {
                      return setLanguage(refused, &defaults, std::move(arguments));
                  });
    MethodChannel(host, kLanguageChannel).setMethodCallHandler(dispatcher.handler());
}

}  // namespace lumavine
