#include <algorithm>
#include <cctype>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"
#include "app/core/json_util.h"
#include "app/core/uuid.h"
#include "relay/group_store.h"
#include "relay/media_store.h"
#include "relay/relay_error.h"
#include "relay/relay_log.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

namespace http = boost::beast::http;

namespace {

// The largest upload body: the longest ciphertext text and the other fields with room to spare.
constexpr std::size_t kMaxMediaBody = kMaxMediaText + 1024;

RelayError mediaNotFound() {
    return RelayError(404, "media_not_found", "语音不存在或已过期");
}

RelayError mediaTaken() {
    return RelayError(409, "media_exists", "语音编号已被另一段语音使用");
}

RelayError storageFull() {
    return RelayError(507, "media_storage_full", "群语音存储空间已满");
}

RelayError unsupportedType() {
    return RelayError(415, "unsupported_media_type", "请求内容须为 JSON");
}

// The media id of the path, checked (a UUID v4, either case) and in lower case: the form it is
// stored and named under.
std::string mediaIdOf(const RelayRequest& request) {
    std::string id = request.match.param("mediaId");
    if (!isUuidText(id, 4, 4)) throw RelayError::badRequest("语音标识无效");
    std::ranges::transform(id, id.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return id;
}

// An upload is JSON; its type may carry parameters ("application/json; charset=utf-8").
void requireJson(const RelayRequest& request) {
    auto found = request.headers.find(http::field::content_type);
    if (found == request.headers.end()) throw unsupportedType();
    std::string_view value = found->value();
    value = value.substr(0, value.find(';'));
    while (!value.empty() && (value.back() == ' ' || value.back() == '\t')) {
        value.remove_suffix(1);
    }
    std::string lower(value);
    std::ranges::transform(lower, lower.begin(),
                           [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    if (lower != "application/json") throw unsupportedType();
}

Json answer(const std::string& mediaId, const media::MediaRow& row) {
    return Json{{"v", 1}, {"mediaId", mediaId}, {"size", row.size}, {"sha256", row.sha256}};
}

// PUT ".../media/{mediaId}" {"v": 1, "ciphertext", "sha256"}: a member stores a sealed clip of
// 17 bytes to 1 MiB under a new media id. The digest is checked against the bytes received. The
// same clip again is answered alike (and mends a stored copy that was damaged); another clip
// under a stored id is refused. The group's clips together stay within its allowance.
RelayResponse putMedia(RelayState& state, const RelayRequest& request) {
    requireJson(request);
    const std::string mediaId = mediaIdOf(request);
    Json body = request.jsonObject();
    auto version = groups::integerField(body, "v");
    if (!version || *version != 1) throw RelayError::badRequest("语音上传格式无效");
    // The ciphertext is read in place: it is a mebibyte and more.
    const Json* ciphertext = jsonField(body, "ciphertext");
    const std::string* text = ciphertext != nullptr && ciphertext->is_string()
                                  ? &ciphertext->get_ref<const std::string&>()
                                  : nullptr;
    auto digest = jsonText(body, "sha256");
    if (!text || !digest || !isCanonicalB64(*digest, 32)) {
        throw RelayError::badRequest("语音上传格式无效");
    }
    if (text->size() > kMaxMediaText) throw RelayError::payloadTooLarge();
    // Only the text b64 writes: one clip has one upload body.
    std::optional<Bytes> decoded = unb64Canonical(*text);
    if (!decoded) throw RelayError::badRequest("语音编码无效");
    Bytes bytes = std::move(*decoded);
    if (bytes.size() < kMinMediaBytes || bytes.size() > kMaxMediaBytes) {
        throw RelayError::badRequest("语音长度无效");
    }
    const media::MediaRow row{static_cast<std::int64_t>(bytes.size()), b64(crypto::sha256(bytes))};
    if (row.sha256 != *digest) throw RelayError::badRequest("语音校验失败");

    const std::string_view view(reinterpret_cast<const char*>(bytes.data()), bytes.size());
    auto upload = state.media.writeTemporary(view);
    const std::string& groupId = request.match.param("groupId");
    bool installed = false;
    try {
        state.store.transaction([&](SqliteConnection& db) {
            groups::requireMember(db, groupId, request.signer().deviceId);
            if (auto existing = media::find(db, groupId, mediaId)) {
                if (existing->sha256 != row.sha256 || existing->size != row.size) {
                    throw mediaTaken();
                }
                // The same clip: put it back if the stored copy is missing or damaged.
                if (!state.media.read(groupId, mediaId, row.size, row.sha256)) {
                    state.media.install(*upload, groupId, mediaId);
                }
                return;
            }
            if (media::groupBytes(db, groupId) + row.size > state.config.media.groupBytes) {
                throw storageFull();
            }
            media::insert(db, groupId, mediaId, row, request.nowMs);
            state.media.install(*upload, groupId, mediaId);
            installed = true;
        });
    } catch (...) {
        // A clip whose row did not commit must not stay behind (no file exists without a row).
        if (installed) state.media.remove(groupId, mediaId);
        throw;
    }
    return RelayResponse{200, answer(request.match.param("mediaId"), row), {}};
}

// GET ".../media/{mediaId}": a stored clip to a member, as {"v": 1, "mediaId", "size",
// "sha256", "ciphertext"}. A file that no longer has its recorded length and digest is not
// served.
RelayResponse getMedia(RelayState& state, const RelayRequest& request) {
    const std::string mediaId = mediaIdOf(request);
    const std::string& groupId = request.match.param("groupId");
    media::MediaRow row = state.store.read([&](SqliteConnection& db) {
        groups::requireMember(db, groupId, request.signer().deviceId);
        auto found = media::find(db, groupId, mediaId);
        if (!found) throw mediaNotFound();
        return *found;
    });
    auto bytes = state.media.read(groupId, mediaId, row.size, row.sha256);
    if (!bytes) {
        logLine("a stored voice clip is missing or damaged and was not served");
        throw mediaNotFound();
    }
    Json body = answer(request.match.param("mediaId"), row);
    body["ciphertext"] = b64(crypto::view(*bytes));
    return RelayResponse{200, std::move(body), {}};
}

}  // namespace

void installMediaRoutes(RelayState& state) {
    state.routes.add({http::verb::get, "/v1/groups/{groupId}/media/{mediaId}", 0, false,
                      [&state](const RelayRequest& r) { return getMedia(state, r); }});
    state.routes.add({http::verb::put, "/v1/groups/{groupId}/media/{mediaId}", kMaxMediaBody, true,
                      [&state](const RelayRequest& r) { return putMedia(state, r); }});
}

}  // namespace lumavine::relay
