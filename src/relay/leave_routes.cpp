#include "app/core/uuid.h"
#include "relay/group_store.h"
#include "relay/invite_store.h"
#include "relay/media_store.h"
#include "relay/message_store.h"
#include "relay/relay_error.h"
#include "relay/relay_routes.h"
#include "relay/relay_state.h"

namespace lumavine::relay {

namespace http = boost::beast::http;

namespace {

// A group whose last member left: nobody can read or join it again, so what it kept goes; the
// group row and the departures stay to answer its former members. The clips' files go once the
// transaction has committed (removeGroup).
void closeGroup(SqliteConnection& db, const std::string& groupId) {
    messages::removeAll(db, groupId);
    media::removeAll(db, groupId);
    for (const char* sql :
         {"DELETE FROM shortCodes WHERE groupId = ?1", "DELETE FROM invites WHERE groupId = ?1",
          "DELETE FROM wrappedKeys WHERE groupId = ?1",
          "DELETE FROM rotations WHERE groupId = ?1"}) {
        db.cached(sql).bind(1, groupId).run();
    }
}

// POST ".../leave" {"leaveId"}: the device stops being a member. The membership revision rises
// and the group needs a new key epoch without the leaver's key. When the owner leaves, its
// invites are revoked and nobody can act as owner any more; when the last member leaves, the
// group is closed. The same leave again, and any leave of a device that left before, gets the
// same answer without a change.
RelayResponse leave(RelayState& state, const RelayRequest& request) {
    Json body = request.jsonObject();
    auto leaveId = jsonText(body, "leaveId");
    if (!leaveId || !isUuidText(*leaveId, 4, 4)) throw RelayError::badRequest("退群请求无效");
    const std::string& groupId = request.match.param("groupId");
    const std::string& deviceId = request.signer().deviceId;
    bool left = false;
    bool closed = false;
    state.store.transaction([&](SqliteConnection& db) {
        auto group = groups::find(db, groupId);
        if (!group) throw groups::notFound();
        if (groups::hasDeparture(db, groupId, deviceId, *leaveId)) return;
        if (!groups::findMember(db, groupId, deviceId)) {
            if (!groups::hasLeft(db, groupId, deviceId)) throw groups::notFound();
            groups::recordDeparture(db, groupId, deviceId, *leaveId, request.nowMs);
            return;
        }
        left = true;
        groups::removeMember(db, groupId, deviceId);
        groups::recordDeparture(db, groupId, deviceId, *leaveId, request.nowMs);
        groups::bumpRevision(db, groupId);
        if (groups::memberCount(db, groupId) == 0) {
            closeGroup(db, groupId);
            closed = true;
            return;
        }
        db.cached("UPDATE groups SET rekeyRequired = 1 WHERE groupId = ?1").bind(1, groupId).run();
        if (group->ownerId == deviceId) invites::revokeAll(db, groupId);
    });
    // The leaver's watches of the group end; the other members see the new membership.
    if (left) {
        state.watches.memberEnded(groupId, deviceId, "group_left");
        state.sessions.memberEnded(groupId, deviceId, "group_left");
    }
    // A closed group's rows are gone, so its clips can no longer be read or written: remove them.
    if (closed) state.media.removeGroup(groupId);
    return RelayResponse{
        200, Json{{"left", true}, {"leaveId", *leaveId}, {"groupId", groupId}}, {}};
}

}  // namespace

void installLeaveRoutes(RelayState& state) {
    state.routes.add({http::verb::post, "/v1/groups/{groupId}/leave", 1024, true,
                      [&state](const RelayRequest& r) { return leave(state, r); }});
}

}  // namespace lumavine::relay
