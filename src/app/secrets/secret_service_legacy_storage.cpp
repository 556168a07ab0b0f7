#include "app/secrets/secret_service_legacy_storage.h"

#include <memory>
#include <thread>
#include <variant>

#include <QCoreApplication>
#include <QMetaObject>

#include "app/async/completer.h"
#include "app/core/bytes.h"
#include "app/secrets/secret_text.h"
#include "channels/channel_exception.h"
#include "keychain/keychain_status.h"
#include "keychain/secret_service_keychain.h"

namespace lumavine {
namespace {

// The outcome of one lookup: the text (null for none), or the failure's status. The text is
// shared, not copied, on its way to the event loop, and zero-filled when the last holder lets it
// go.
using Outcome = std::variant<SecretText, std::int32_t>;

Outcome lookup(const std::string& name) {
    SecretServiceKeychain keychain;
    SecretBuffer value;
    const std::int32_t status = keychain.read(name, Keychain::Interaction::Allowed, value);
    if (status == KeychainStatus::kItemNotFound) return SecretText();
    if (status != KeychainStatus::kSuccess) return status;
    return makeSecretText(std::string(value.text()));
}

}  // namespace

QCoro::Task<std::optional<std::string>> SecretServiceLegacyStorage::read(std::string name) {
    Completer<Outcome> done;
    QCoreApplication* app = QCoreApplication::instance();
    if (!app) throw std::logic_error("the Secret Service is read from a running event loop");
    std::thread([done, name, app]() mutable {
        auto outcome = std::make_shared<Outcome>(lookup(name));
        QMetaObject::invokeMethod(
            app, [done, outcome]() mutable { done.complete(std::move(*outcome)); },
            Qt::QueuedConnection);
    }).detach();
    Outcome outcome = co_await done.task();
    if (const auto* status = std::get_if<std::int32_t>(&outcome)) {
        const char* text = KeychainStatus::describe(*status);
        throw ChannelException(ChannelError{"Unexpected security result code",
                                            text ? text : "安全存储操作失败", *status});
    }
    const SecretText& text = std::get<SecretText>(outcome);
    if (!text) co_return std::nullopt;
    co_return std::optional<std::string>(*text);
}

}  // namespace lumavine
