#include "app/engine/short_invite_service.h"

#include "app/core/bytes.h"
#include "app/core/errors.h"
#include "app/net/api_client.h"

namespace lumavine {
namespace {

// Sends one request; an ApiException whose code the short-code table names becomes its text.
// The client is a long-lived service that cannot be copied; callers keep it alive until the
// task ends, as for every ApiClient request.
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): see above
QCoro::Task<Json> requestMapped(ApiClient& api, std::string method, std::string path,
                                std::optional<Json> body, ShortInviteService::Step step) {
    try {
        co_return co_await api.request(std::move(method), std::move(path), std::move(body));
    } catch (const ApiException& e) {
        if (auto text = ShortInviteService::errorText(e.code(), step)) {
            throw FormatException(*text);
        }
        throw;
    }
}

}  // namespace

std::optional<std::string> ShortInviteService::errorText(std::string_view code, Step step) {
    if (code == "invite_unavailable") return "邀请码已失效，请重新获取";
    if (code == "not_found") {
        return step == Step::fetch ? "邀请码无效，请确认连接的服务或重新获取"
                                   : "当前服务尚未支持短邀请码";
    }
    if (code == "rate_limited") return "操作过于频繁，请稍后重试";
    if (code == "invite_code_conflict") return "请重新生成邀请码";
    return std::nullopt;
}

// The caller owns the client and keeps it alive until the task ends (see requestMapped).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): see above
QCoro::Task<std::string> ShortInviteService::create(Invite invite, ApiClient& api) {
    const std::string server = api.server();
    if (invite.server != server) {
        secureWipe(invite.secret);
        secureWipe(invite.groupKey);
        throw FormatException(kShortInviteWrongServer);
    }
    const ShortInviteCode code = ShortInviteCode::generate();
    Json body = shortInviteStoreBody(code, invite, server);
    const std::int64_t expiresAt = invite.expiresAt;
    const std::string path = ApiClient::groupPath(
        invite.groupId, "/invites/" + ApiClient::pathSegment(invite.inviteId) + "/short");
    // The secrets are sealed in the body now; this copy is no longer needed.
    secureWipe(invite.secret);
    secureWipe(invite.groupKey);

    const Json answer = co_await requestMapped(api, "POST", path, std::move(body), Step::store);
    checkShortInviteStored(answer, expiresAt);
    co_return code.text();
}

// The caller owns the client and keeps it alive until the task ends (see requestMapped).
// NOLINTNEXTLINE(cppcoreguidelines-avoid-reference-coroutine-parameters): see above
QCoro::Task<Invite> ShortInviteService::resolve(std::string text, ApiClient& api) {
    const std::optional<ShortInviteCode> code = ShortInviteCode::fromText(text);
    secureWipe(text);
    if (!code) throw FormatException(kShortInviteNotACode);
    const std::string server = api.server();

    const Json answer = co_await requestMapped(api, "GET", "/v1/invite-codes/" + code->lookupHash(),
                                               std::nullopt, Step::fetch);
    co_return openShortInvite(answer, *code, server);
}

}  // namespace lumavine
