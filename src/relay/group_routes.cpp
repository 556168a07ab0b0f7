/*
 * Lists, creates and reads groups for the signed device. installGroupRoutes enters the handlers in
 * the route table. The two GET handlers query inside state.store.read, creation checks and inserts
 * inside state.store.transaction, and the functions of the groups namespace supply the rows and
 * the JSON. A refusal is thrown as RelayError, which HttpSession turns into the answer.
 */
#include "app/core/text.h"
#include "app/core/uuid.h"
#include "relay/group_store.h"
#include "relay/group_summary.h"
#include "relay/relay_error.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

namespace http = boost::beast::http;

namespace {

// Counted in UTF-16 units, not bytes: 60 Chinese characters of the basic plane fit, while 30 emoji
// of two units each already fill the name.
constexpr std::size_t kMaxGroupNameUnits = 60;
// The group list offers the watch socket of each group (".../watch").
constexpr int kWatchVersion = 1;

// GET "/v1/groups": the summaries of the caller's groups.
RelayResponse listGroups(RelayState& state, const RelayRequest& request) {
    const std::string& deviceId = request.signer().deviceId;
    state.reads.admit(deviceId, request.nowMs);
    // Bounded by the groups a device may belong to; read beside the writer.
    Json list = state.store.read([&](SqliteConnection& db) {
        Json out = Json::array();
        for (const auto& [group, member] : groups::ofDevice(db, deviceId)) {
            out.push_back(groups::summaryJson(db, state.presence, group, member, request.nowMs));
        }
        return out;
    });
    // The charge is the number of groups listed, known only after the read. The size must be taken
    // before the list is moved into the answer.
    state.reads.charge(deviceId, static_cast<std::int64_t>(list.size()), request.nowMs);
    return RelayResponse{
        200, Json{{"groups", std::move(list)}, {"watchVersion", kWatchVersion}}, {}};
}

// GET "/v1/groups/{groupId}": the record and the member list, to members only.
RelayResponse getGroup(RelayState& state, const RelayRequest& request) {
    const std::string& groupId = request.match.param("groupId");
    Json body = state.store.read([&](SqliteConnection& db) {
        auto [group, member] = groups::requireMember(db, groupId, request.signer().deviceId);
        Json record = groups::recordJson(group, member);
        Json list = Json::array();
        for (const MemberRow& m : groups::members(db, groupId)) {
            list.push_back(groups::memberJson(m));
        }
        record["members"] = std::move(list);
        return record;
    });
    return RelayResponse{200, std::move(body), {}};
}

// POST "/v1/groups" {"groupId", "name"}: a new group owned by the caller, its only member, at key
// epoch 1. Repeating the creation (a reply lost on the way) answers the stored record.
RelayResponse createGroup(RelayState& state, const RelayRequest& request) {
    Json body = request.jsonObject();
    auto groupId = jsonText(body, "groupId");
    auto rawName = jsonText(body, "name");
    if (!groupId || !isUuidText(*groupId, 4, 4)) throw RelayError::badRequest("群编号无效");
    // Trimmed before it is tested and stored, so a name of spaces counts as empty and a repeat
    // with other outer spaces still matches.
    std::string name = rawName ? trimWhiteSpace(*rawName) : std::string();
    if (!rawName || !isValidUtf8(name) || name.empty() || utf16Length(name) > kMaxGroupNameUnits) {
        throw RelayError::badRequest("群名称需要 1～60 个字符");
    }
    const VerifiedDevice& signer = request.signer();
    auto device = state.store.device(signer.deviceId);
    if (!device) throw groups::deviceNotRegistered();
    Json record = state.store.transaction([&](SqliteConnection& db) {
        // Looked up before the cap is tested: a device whose last allowed creation lost its reply
        // gets the record on repeating it, not too_many_groups.
        if (auto existing = groups::find(db, *groupId)) {
            auto member = groups::findMember(db, *groupId, signer.deviceId);
            // An owner who has since left the group is refused here as well.
            if (existing->ownerId != signer.deviceId || existing->name != name || !member) {
                throw RelayError(409, "group_exists", "群编号已被使用，请重试");
            }
            return groups::recordJson(*existing, *member);
        }
        if (groups::countOf(db, signer.deviceId) >= state.config.groups.maxPerDevice) {
            throw groups::tooManyGroups(state.config.groups.maxPerDevice);
        }
        GroupRow group;
        group.groupId = *groupId;
        group.name = name;
        group.ownerId = signer.deviceId;
        group.createdAt = request.nowMs;
        group.keyEpoch = 1;
        group.protocolVersion = 2;
        group.privacyEpoch = 2;
        group.minClientBuild = state.config.policy.minClientBuild;
        group.membershipRevision = 1;
        MemberRow owner{groups::memberOf(signer, *device, group.keyEpoch), request.nowMs, 0};
        // Both rows or neither: a group row alone would hold the id, and the owner's repeat would
        // get 409 for lack of a member row.
        groups::insert(db, group);
        groups::insertMember(db, group.groupId, owner);
        return groups::recordJson(group, owner);
    });
    return RelayResponse{200, std::move(record), {}};
}

}  // namespace

// The handlers keep a reference to state, which must outlive the routes. The GET routes allow no
// body (limit 0); creation allows 1024 bytes and counts as a write.
void installGroupRoutes(RelayState& state) {
    state.routes.add({http::verb::get, "/v1/groups", 0, false,
                      [&state](const RelayRequest& r) { return listGroups(state, r); }});
    state.routes.add({http::verb::post, "/v1/groups", 1024, true,
                      [&state](const RelayRequest& r) { return createGroup(state, r); }});
    state.routes.add({http::verb::get, "/v1/groups/{groupId}", 0, false,
                      [&state](const RelayRequest& r) { return getGroup(state, r); }});
}

}  // namespace lumavine::relay
