#include "app/secrets/secret_service_legacy_storage.h"

#include <memory>
#include <thread>
#include <variant>

#include <QCoreApplication>
#include <QMetaObject>

#undef signals  // libsecret's GLib headers use the word as a field name
#include <libsecret/secret.h>

#include "app/async/completer.h"
#include "app/core/bytes.h"
#include "app/secrets/secret_text.h"
#include "channels/channel_exception.h"

namespace lumavine {
namespace {

const SecretSchema* schema() {
    static const SecretSchema kSchemaDefinition = {
        SecretServiceLegacyStorage::kSchema,
        SECRET_SCHEMA_DONT_MATCH_NAME,
        {{SecretServiceLegacyStorage::kServiceAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {SecretServiceLegacyStorage::kAccountAttribute, SECRET_SCHEMA_ATTRIBUTE_STRING},
         {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING}},
        0,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr,
        nullptr};
    return &kSchemaDefinition;
}

// The outcome of one lookup: the text (null for none), or the failure's status and message. The
// text is shared, not copied, on its way to the event loop, and zero-filled when the last holder
// lets it go.
struct Failure {
    int status;
    std::string message;
};
using Outcome = std::variant<SecretText, Failure>;

Outcome lookup(const std::string& name) {
    GError* error = nullptr;
    gchar* password = secret_password_lookup_sync(
        schema(), nullptr, &error, SecretServiceLegacyStorage::kServiceAttribute,
        LegacySecureStorage::kService, SecretServiceLegacyStorage::kAccountAttribute, name.c_str(),
        nullptr);
    if (error) {
        const bool cancelled = g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED);
        Failure failure{cancelled ? SecretServiceLegacyStorage::kUserCancelled
                                  : SecretServiceLegacyStorage::kNotAvailable,
                        error->message ? error->message : "Secret Service failure"};
        g_error_free(error);
        return failure;
    }
    if (!password) return SecretText();
    SecretText text = makeSecretText(std::string(password));
    secret_password_free(password);  // zero-fills before it frees
    return text;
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
    if (auto* failure = std::get_if<Failure>(&outcome)) {
        throw ChannelException(
            ChannelError{"Unexpected security result code", failure->message, failure->status});
    }
    const SecretText& text = std::get<SecretText>(outcome);
    if (!text) co_return std::nullopt;
    co_return std::optional<std::string>(*text);
}

}  // namespace lumavine
