/*
 * Runs one side of a mutual handshake in which each device shows a signed ticket and a fresh
 * nonce, then signs a text that binds both. The state starts live; receive takes the peer's hello
 * and answers with a proof frame, the session reports through markProofSent that this frame went
 * out, and the peer's own proof is checked in a later receive. These steps share one State block,
 * where each live check that fails and each exception out of receive sets a flag that nothing here
 * clears. A failed handshake therefore needs a new authenticator.
 */
#include "app/core/peer_authenticator.h"

#include "app/core/b64.h"
#include "app/core/build_constants.h"
#include "app/core/crypto_primitives.h"
#include "app/core/errors.h"

namespace lumavine {
namespace {

// Random bytes of each side's handshake nonce.
constexpr std::size_t kNonceBytes = 32;

// Also thrown after an earlier invalidation, since liveCheck does not tell the causes apart.
constexpr const char* kExpired = "群参与凭证已过期";
constexpr const char* kBadProof = "群握手身份验证失败";

}  // namespace

// The constructor fills the fields from crypto to policyKey by position, so their order must match
// its initializer list.
struct PeerAuthenticator::State {
    CryptoService crypto;
    Group group;
    Identity ownIdentity;
    PolicyObserver policyObserver;
    ParticipationTicket ownTicket;
    std::string peerDeviceId;
    std::string peerPublicKey;
    const CoreClock* clock;
    std::string policyKey;
    std::string ownNonce;
    std::int64_t startedAt = 0;
    // Milliseconds counted from startedAt on the monotonic clock, not a point in time.
    std::int64_t leaseBudget = 0;
    std::optional<ParticipationTicket> peerTicket;
    std::string peerNonce;
    bool invalidated = false;
    bool helloReceived = false;
    bool proofReceived = false;
    bool ownProofSent = false;
    bool peerProofVerified = false;

    std::int64_t elapsed() const { return clock->monotonicMs() - startedAt; }

    // Two clocks are consulted: the stopwatch caps the total duration, while the wall clock
    // catches a ticket that goes stale when the clock jumps forward. With a budget of 60000, an
    // elapsed time of 60000 is already too late.
    bool isLive() const {
        if (invalidated || elapsed() >= leaseBudget) return false;
        const std::int64_t now = clock->nowMs();
        return ownTicket.isFreshAt(now) && (!peerTicket || peerTicket->isFreshAt(now));
    }

    // Clearing the two proof flags as well means no half-finished handshake can count towards
    // authenticated.
    void invalidate() {
        invalidated = true;
        ownProofSent = false;
        peerProofVerified = false;
    }

    void liveCheck() {
        if (!isLive()) {
            invalidate();
            throw FormatException(kExpired);
        }
    }

    // Both devices must build identical bytes, so the blocks are ordered by device id instead of
    // by own and peer. For ids "a" and "b", both sides put the block of "a" first. The constructor
    // refuses equal ids, so the order is never ambiguous.
    std::string transcript() const {
        if (!peerTicket) throw FormatException("握手不完整");
        std::string own = ownIdentity.deviceId() + "\n" + ownNonce + "\n" + ownTicket.payload;
        std::string peer = peerDeviceId + "\n" + peerNonce + "\n" + peerTicket->payload;
        const bool ownFirst = ownIdentity.deviceId() < peerDeviceId;
        return std::string(kPeerProofLabel) + group.groupId + "\n" +
               std::to_string(group.keyEpoch) + "\n" + (ownFirst ? own : peer) + "\n" +
               (ownFirst ? peer : own);
    }

    Json receiveHello(const Json& frame) {
        if (helloReceived || !hasExactKeys(frame, {"type", "ticket", "nonce"}) ||
            !frame.at("ticket").is_object() || !frame.at("nonce").is_string()) {
            throw FormatException("重复或无效的群握手");
        }
        // Set before the nonce and ticket are examined, so a hello that fails further down uses up
        // the single attempt too.
        helloReceived = true;
        const std::string nonce = frame.at("nonce").get<std::string>();
        // A nonce equal to ours would be our own hello echoed back, not a fresh contribution from
        // the peer.
        if (!isCanonicalB64(nonce, kNonceBytes) || nonce == ownNonce) {
            throw FormatException("握手随机数无效");
        }
        TicketCheckOptions options;
        options.nowMs = clock->nowMs();
        options.policyKey = policyKey;
        ParticipationTicket ticket =
            ParticipationTicket::verify(frame.at("ticket"), peerDeviceId, group.groupId,
                                        group.keyEpoch, peerPublicKey, options);
        liveCheck();
        // The observer may drop the authenticator that owns this state; the state stays alive
        // through the caller's reference and the check after it sees the invalidation.
        const PolicyObserver observer = policyObserver;
        // The observer gets the policy once the ticket has been verified but before the
        // compatibility checks below, so it learns of a policy even when this handshake then
        // refuses it.
        if (observer) observer(ticket.policy);
        liveCheck();

        const ClientPolicy& peer = ticket.policy;
        const ClientPolicy& own = ownTicket.policy;
        // Both tickets must carry the same policy revision, and the peer's minimum build may be
        // higher than ours but not lower. With our minimum at 40, a peer minimum of 39 is refused,
        // while 42 passes if this build is at least 42.
        if (peer.minClientBuild > currentClientBuild ||
            peer.protocolVersion != currentProtocolVersion ||
            peer.privacyEpoch != currentPrivacyEpoch || peer.policyRevision != own.policyRevision ||
            peer.minClientBuild < own.minClientBuild || ticket.clientBuild < own.minClientBuild) {
            throw FormatException("对方安全策略过期或客户端需要更新");
        }
        const std::int64_t now = clock->nowMs();
        // The remaining wall time of the peer's policy is converted to the stopwatch scale. With a
        // budget of 60000, 5000 elapsed and 20000 left for the peer, the new budget is 25000.
        leaseBudget = std::min(leaseBudget, elapsed() + (peer.expiresAt - now));
        // The reference named peer points into ticket, so the move has to follow its last use.
        // transcript needs both the ticket and the nonce stored before signing.
        peerTicket = std::move(ticket);
        peerNonce = nonce;

        const std::string signature = crypto.sign(ownIdentity, transcript());
        liveCheck();
        return Json{{"type", "proof"}, {"signature", signature}};
    }

    void receiveProof(const Json& frame) {
        // Without an accepted hello there is no peer ticket and hence no transcript to check, so
        // an early proof fails here.
        if (!peerTicket || proofReceived || !hasExactKeys(frame, {"type", "signature"}) ||
            !frame.at("signature").is_string() ||
            !isCanonicalB64(frame.at("signature").get<std::string>(),
                            crypto::kEd25519SignatureBytes)) {
            throw FormatException(kBadProof);
        }
        proofReceived = true;
        if (!crypto.verify(peerPublicKey, transcript(), frame.at("signature").get<std::string>())) {
            throw FormatException(kBadProof);
        }
        // Checked again so that a lease that ran out meanwhile cannot still yield a verified peer.
        liveCheck();
        peerProofVerified = true;
    }

    std::optional<Json> receive(const Json& frame) {
        try {
            liveCheck();
            const auto type = jsonText(frame, "type");
            if (type == "hello") return receiveHello(frame);
            if (type == "proof") {
                receiveProof(frame);
                return std::nullopt;
            }
            throw FormatException("未经认证的旧协议消息已拒绝");
        } catch (...) {
            // Reached for an unknown frame type as well, so one stray frame ends the handshake.
            invalidate();
            throw;
        }
    }
};

PeerAuthenticator::PeerAuthenticator(const CryptoService& crypto, const Group& group,
                                     const Identity& ownIdentity, PolicyObserver policyObserver,
                                     const ParticipationTicket& ownTicket,
                                     const std::string& peerDeviceId,
                                     const std::string& peerPublicKey, const CoreClock& clock,
                                     std::string policyKey)
    : state_(std::make_shared<State>(State{crypto, group, ownIdentity, std::move(policyObserver),
                                           ownTicket, peerDeviceId, peerPublicKey, &clock,
                                           std::move(policyKey)})) {
    State& s = *state_;
    s.startedAt = s.clock->monotonicMs();
    s.ownNonce = b64(crypto::randomBytes(kNonceBytes));
    const std::int64_t now = s.clock->nowMs();
    const ClientPolicy& policy = ownTicket.policy;
    // The build limits form a chain: group minimum, then policy minimum, then this build, for
    // example 40, 42, 45.
    const bool usable =
        peerDeviceId != ownIdentity.deviceId() && group.keyEpoch > 0 &&
        ownTicket.deviceId == ownIdentity.deviceId() &&
        ownTicket.publicKey == ownIdentity.publicKey() && ownTicket.groupId == group.groupId &&
        ownTicket.keyEpoch == group.keyEpoch && group.protocolVersion == currentProtocolVersion &&
        group.privacyEpoch == currentPrivacyEpoch &&
        ownTicket.clientBuild >= group.minClientBuild &&
        policy.minClientBuild >= group.minClientBuild &&
        policy.minClientBuild <= currentClientBuild &&
        policy.protocolVersion == currentProtocolVersion &&
        policy.privacyEpoch == currentPrivacyEpoch && ownTicket.isFreshAt(now);
    if (!usable) throw FormatException("本机群参与凭证不可用");
    // startedAt was read slightly before now, so the lease ends a little early, not late.
    s.leaseBudget = policy.expiresAt - now;
}

PeerAuthenticator::~PeerAuthenticator() {
    state_->invalidate();
}

Json PeerAuthenticator::hello() {
    state_->liveCheck();
    return Json{
        {"type", "hello"}, {"ticket", state_->ownTicket.toJson()}, {"nonce", state_->ownNonce}};
}

std::optional<Json> PeerAuthenticator::receive(const Json& frame) {
    // Holds the state while the policy observer runs, even if it drops this authenticator.
    const std::shared_ptr<State> state = state_;
    return state->receive(frame);
}

void PeerAuthenticator::markProofSent() {
    // To be called after receive has accepted the hello; calling it earlier invalidates the
    // handshake, not just this call.
    state_->liveCheck();
    if (!state_->peerTicket) {
        state_->invalidate();
        throw FormatException("握手顺序无效");
    }
    state_->ownProofSent = true;
}

bool PeerAuthenticator::isLive() const {
    return state_->isLive();
}

bool PeerAuthenticator::authenticated() const {
    // The two proof flags may be set in either order; both directions must be complete and the
    // lease still running.
    return !state_->invalidated && state_->ownProofSent && state_->peerProofVerified &&
           state_->isLive();
}

void PeerAuthenticator::invalidate() {
    state_->invalidate();
}

std::string PeerAuthenticator::transcript() const {
    return state_->transcript();
}

}  // namespace lumavine
