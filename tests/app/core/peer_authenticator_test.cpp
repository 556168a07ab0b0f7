/*
 * Plays both ends of a peer handshake in one process. The hello of one authenticator goes into the
 * other's receive, which answers with a proof, and that proof goes back into the first one's
 * receive. A side counts as authenticated once it has verified the peer's proof and has been told
 * through markProofSent that its own has gone out, in either order. Both sides share the fixture's
 * manual clock, signer and list of observed policies, so moving the clock affects every
 * authenticator alive at that moment. Refusals are compared by their exact message text, as
 * failureOf returns it.
 */
#include <gtest/gtest.h>

#include <memory>

#include "app/core/b64.h"
#include "app/core/crypto_service.h"
#include "app/core/errors.h"
#include "app/core/peer_authenticator.h"
#include "support/policy_signer.h"
#include "support/test_support.h"

using namespace lumavine;
using lumavine::test::failureOf;
using lumavine::test::PolicySigner;

namespace {

// Wall-clock start of every test, in milliseconds. Ticket and policy times are written as offsets
// from it.
constexpr std::int64_t kNow = 1'700'000'000'000;
constexpr const char* kGroupId = "6f1c2a4e-8b3d-4c5e-9f7a-0b1c2d3e4f50";
// The message of a call on an authenticator that is no longer live, whether through an earlier
// refusal, invalidate or the end of its lease.
constexpr const char* kExpired = "群参与凭证已过期";

class PeerAuthenticatorTest : public ::testing::Test {
protected:
    // Members are initialised in declaration order, so crypto must stay above alice and bob, which
    // are made from it.
    CryptoService crypto;
    PolicySigner signer;
    // Wall time and the monotonic stopwatch move separately. Ticket freshness follows the first
    // and the lease follows the second, so a test can push one past its limit while the other
    // still allows the peer.
    test::ManualClock time{kNow, 5000};
    Identity alice = crypto.identity();
    Identity bob = crypto.identity();
    Group group = makeGroup();
    // Issued 60000 ms ago and valid for 540000 ms more, so the full lifetime is 600000 ms.
    ClientPolicy policy = PolicySigner::policyAt(kNow - 60000);  // expires at kNow + 540000
    // Filled by the default observer in call order. Both sides append to it, so one full handshake
    // leaves two entries.
    std::vector<ClientPolicy> observed;

    // A group that the default tickets fit. Tests of refusals change one or two fields of it and
    // leave the rest acceptable, so the changed field is what causes the refusal.
    static Group makeGroup() {
        Group g;
        g.groupId = kGroupId;
        g.keyEpoch = 4;
        g.protocolVersion = 2;
        g.privacyEpoch = 2;
        g.minClientBuild = 12;
        return g;
    }

    // Handed out by reference: authenticators must see the changes tests make to time after
    // construction.
    const CoreClock& clock() const { return time; }

    // Takes the key epoch from the fixture's group, so a test that edits its own copy of the group
    // still gets a ticket for epoch 4.
    ParticipationTicket ticketFor(const Identity& who, const ClientPolicy& p) {
        return signer.ticket(signer.claimsFor(who, kGroupId, group.keyEpoch, p));
    }

    // The ticket is the one self presents, while peer supplies only a device id and public key.
    // The constructor checks the ticket at once, so an unusable one throws here and not at the
    // first hello.
    std::unique_ptr<PeerAuthenticator> make(const Identity& self, const Identity& peer,
                                            const ParticipationTicket& ticket,
                                            PeerAuthenticator::PolicyObserver observer = {}) {
        // The recording lambda captures the fixture, which outlives the authenticators made in a
        // test body.
        if (!observer) observer = [this](const ClientPolicy& p) { observed.push_back(p); };
        return std::make_unique<PeerAuthenticator>(crypto, group, self, observer, ticket,
                                                   peer.deviceId(), peer.publicKey(), clock(),
                                                   signer.publicKey);
    }

    std::unique_ptr<PeerAuthenticator> makeAlice() {
        return make(alice, bob, ticketFor(alice, policy));
    }
    std::unique_ptr<PeerAuthenticator> makeBob() {
        return make(bob, alice, ticketFor(bob, policy));
    }
};

}  // namespace

TEST_F(PeerAuthenticatorTest, BothSidesAuthenticateInEitherOrder) {
    // Each side's proof goes out before the other's arrives.
    {
        auto a = makeAlice();
        auto b = makeBob();
        auto proofFromB = b->receive(a->hello());
        ASSERT_TRUE(proofFromB);
        // Tells b that its proof has left. The proof itself is still held in proofFromB and
        // reaches a further down.
        b->markProofSent();
        auto proofFromA = a->receive(b->hello());
        ASSERT_TRUE(proofFromA);
        a->markProofSent();
        // Each side has its own nonce and ticket, yet both must build the same text, because a
        // proof is a signature that the other side checks against its own copy.
        EXPECT_EQ(a->transcript(), b->transcript());
        // Having the peer's hello and having sent its own proof is not enough; Bob's proof is
        // still outstanding.
        EXPECT_FALSE(a->authenticated());
        // A proof needs no answer, so receive returns nothing here, unlike for a hello.
        EXPECT_FALSE(a->receive(*proofFromB));
        EXPECT_TRUE(a->authenticated());
        EXPECT_FALSE(b->receive(*proofFromA));
        EXPECT_TRUE(b->authenticated());
        // One report per side, made when the peer's hello arrives. Construction and proofs add
        // none.
        EXPECT_EQ(observed.size(), 2u);
        EXPECT_EQ(observed[0], policy);
    }
    // Alice verifies Bob's proof before her own proof has gone out.
    {
        auto a = makeAlice();
        auto b = makeBob();
        auto proofFromA = a->receive(b->hello());
        auto proofFromB = b->receive(a->hello());
        b->markProofSent();
        a->receive(*proofFromB);
        EXPECT_FALSE(a->authenticated());
        // The peer's proof is already verified, so this call is the one that completes Alice's
        // side.
        a->markProofSent();
        EXPECT_TRUE(a->authenticated());
        b->receive(*proofFromA);
        EXPECT_TRUE(b->authenticated());
    }
}

TEST_F(PeerAuthenticatorTest, TranscriptOrdersTriplesByDeviceId) {
    auto a = makeAlice();
    auto b = makeBob();
    const Json helloA = a->hello();
    const Json helloB = b->hello();
    // Without the peer's nonce and ticket there is nothing to build the text from. Asking too
    // early throws but does not end the authenticator, as the receive below still works.
    EXPECT_EQ(failureOf([&] { a->transcript(); }), "握手不完整");
    a->receive(helloB);
    // Sorting by device id gives both ends the same order without agreeing on who started. The
    // test computes the order because it does not know which of the two ids is smaller.
    const bool aliceFirst = alice.deviceId() < bob.deviceId();
    const Json& first = aliceFirst ? helloA : helloB;
    const Json& second = aliceFirst ? helloB : helloA;
    auto triple = [](const Json& hello, const Identity& who) {
        return who.deviceId() + "\n" + hello["nonce"].get<std::string>() + "\n" +
               hello["ticket"]["payload"].get<std::string>();
    };
    // Nine lines joined by newlines: a label, the group id, key epoch 4, then device id, nonce and
    // ticket payload for each of the two devices. There is no newline at the end.
    EXPECT_EQ(a->transcript(), std::string("amber-harbor-peer-proof-v2\n") + kGroupId + "\n4\n" +
                                   triple(first, aliceFirst ? alice : bob) + "\n" +
                                   triple(second, aliceFirst ? bob : alice));
    // Exactly type, nonce and ticket. The receiver holds to that number too: a hello with a fourth
    // key is refused in HelloRefusals.
    EXPECT_EQ(helloA.size(), 3u);
    EXPECT_EQ(helloA["type"], "hello");
    EXPECT_EQ(ParticipationTicket::verify(helloA["ticket"], alice.deviceId(), kGroupId, 4,
                                          alice.publicKey(), signer.options(kNow))
                  .payload,
              helloA["ticket"]["payload"].get<std::string>());
    EXPECT_TRUE(isCanonicalB64(helloA["nonce"].get<std::string>(), 32));
}

TEST_F(PeerAuthenticatorTest, HelloRefusals) {
    const Identity carol = crypto.identity();
    ClientPolicy otherRevision = policy;
    otherRevision.policyRevision = 8;
    ClientPolicy higherMinimum = policy;
    higherMinimum.minClientBuild = 13;

    TicketClaims newerBuild = signer.claimsFor(bob, kGroupId, 4, higherMinimum);
    // Raised together with the policy's minimum so that Bob's ticket satisfies its own policy. The
    // refusal then comes from what that minimum of 13 means for Alice.
    newerBuild.clientBuild = 13;

    // Each case edits Bob's hello (or replaces it) before Alice receives it.
    struct Case {
        const char* what;
        // The second argument is Alice's own hello, needed by the case that sends her nonce back
        // to her.
        std::function<void(Json& hello, const Json& ownHello)> edit;
        const char* error;
    };
    // The expected texts separate the kinds of refusal: a bad nonce, a malformed hello, a ticket
    // for the wrong device, a policy that does not match, and a frame that is no handshake message
    // at all.
    const Case cases[] = {
        {"echoed nonce", [](Json& h, const Json& own) { h["nonce"] = own["nonce"]; },
         "握手随机数无效"},
        {"padded nonce",
         [](Json& h, const Json&) { h["nonce"] = h["nonce"].get<std::string>() + "="; },
         "握手随机数无效"},
        {"fourth key", [](Json& h, const Json&) { h["extra"] = 1; }, "重复或无效的群握手"},
        {"ticket not an object", [](Json& h, const Json&) { h["ticket"] = "x"; },
         "重复或无效的群握手"},
        {"ticket of another device",
         [&](Json& h, const Json&) { h["ticket"] = ticketFor(carol, policy).toJson(); },
         "群参与凭证身份不匹配"},
        {"other policy revision",
         [&](Json& h, const Json&) { h["ticket"] = ticketFor(bob, otherRevision).toJson(); },
         "对方安全策略过期或客户端需要更新"},
        {"peer requires a newer build",
         [&](Json& h, const Json&) { h["ticket"] = signer.ticket(newerBuild).toJson(); },
         "对方安全策略过期或客户端需要更新"},
        {"legacy frame",
         [](Json& h, const Json&) {
             h = Json{{"type", "envelope"}};
         },
         "未经认证的旧协议消息已拒绝"},
        {"not an object", [](Json& h, const Json&) { h = Json::array({"hello"}); },
         "未经认证的旧协议消息已拒绝"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        observed.clear();
        // A new pair for each case, since a refusal ends Alice's authenticator for good.
        auto a = makeAlice();
        auto b = makeBob();
        Json frame = b->hello();
        c.edit(frame, a->hello());
        EXPECT_EQ(failureOf([&] { a->receive(frame); }), c.error);
        EXPECT_FALSE(a->isLive());
        // Even an unedited hello is turned away after a refusal, so a peer gets no second attempt
        // on the same authenticator.
        EXPECT_EQ(failureOf([&] { a->receive(b->hello()); }), kExpired);
    }
    // The refused revision reached the observer before the refusal.
    observed.clear();
    auto a = makeAlice();
    Json h = makeBob()->hello();
    h["ticket"] = ticketFor(bob, otherRevision).toJson();
    // The observer runs before the comparison that throws, so the owner learns of revision 8
    // although this peer is rejected.
    EXPECT_THROW(a->receive(h), FormatException);
    ASSERT_EQ(observed.size(), 1u);
    EXPECT_EQ(observed[0].policyRevision, 8);
}

TEST_F(PeerAuthenticatorTest, DuplicateHelloAndProofRefusals) {
    auto a = makeAlice();
    auto b = makeBob();
    const Json helloB = b->hello();
    a->receive(helloB);
    // Resending the very same hello is refused as well; after the first one, the peer's nonce and
    // ticket are fixed.
    EXPECT_EQ(failureOf([&] { a->receive(helloB); }), "重复或无效的群握手");
    EXPECT_FALSE(a->isLive());

    struct Case {
        const char* what;
        // False leaves Alice without Bob's hello, so even a valid proof has no transcript to be
        // checked against.
        bool helloFirst;
        std::function<Json(const Json& goodProof)> frame;
        const char* error;
    };
    const Case cases[] = {
        {"proof before hello", false, [](const Json& p) { return p; }, "群握手身份验证失败"},
        {"third key", true,
         [](const Json& p) {
             // Starts from a proof that would verify, so the added key is the only reason for the
             // refusal.
             Json f = p;
             f["extra"] = 1;
             return f;
         },
         "群握手身份验证失败"},
        {"short signature", true,
         [](const Json& p) {
             Json f = p;
             f["signature"] = b64(Bytes(63, 1));
             return f;
         },
         "群握手身份验证失败"},
        {"signature of another text", true,
         [&](const Json&) {
             // Signed with Bob's real key and of the right shape, so only the signed text is
             // wrong.
             return Json{{"type", "proof"}, {"signature", crypto.sign(bob, "something else")}};
         },
         "群握手身份验证失败"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        auto a2 = makeAlice();
        auto b2 = makeBob();
        // The proof covers the nonces of this pair, so it cannot be prepared once and reused for
        // all cases.
        const Json goodProof = *b2->receive(a2->hello());
        if (c.helloFirst) a2->receive(b2->hello());
        EXPECT_EQ(failureOf([&] { a2->receive(c.frame(goodProof)); }), c.error);
        EXPECT_FALSE(a2->isLive());
    }

    // A second proof after a verified one.
    auto a3 = makeAlice();
    auto b3 = makeBob();
    const Json proof = *b3->receive(a3->hello());
    a3->receive(b3->hello());
    a3->receive(proof);
    // The same bytes verified a moment ago. A repeat is an error, not a harmless no-op.
    EXPECT_EQ(failureOf([&] { a3->receive(proof); }), "群握手身份验证失败");
}

TEST_F(PeerAuthenticatorTest, OrderAndInvalidation) {
    auto a = makeAlice();
    // There is no proof to send before the peer's hello has arrived. Calling out of order ends the
    // authenticator, as a bad frame does.
    EXPECT_EQ(failureOf([&] { a->markProofSent(); }), "握手顺序无效");
    EXPECT_FALSE(a->isLive());

    auto a2 = makeAlice();
    auto b2 = makeBob();
    const Json proofB = *b2->receive(a2->hello());
    a2->receive(b2->hello());
    a2->markProofSent();
    a2->receive(proofB);
    ASSERT_TRUE(a2->authenticated());
    // Withdraws a completed authentication. From here on hello, receive and markProofSent all
    // throw, and none of them can bring it back.
    a2->invalidate();
    EXPECT_FALSE(a2->authenticated());
    EXPECT_FALSE(a2->isLive());
    EXPECT_EQ(failureOf([&] { a2->hello(); }), kExpired);
    EXPECT_EQ(failureOf([&] { a2->receive(proofB); }), kExpired);
    EXPECT_EQ(failureOf([&] { a2->markProofSent(); }), kExpired);
    EXPECT_FALSE(a2->authenticated());
}

TEST_F(PeerAuthenticatorTest, ConstructionRefusals) {
    struct Case {
        const char* what;
        // Edits run before the ticket is signed, so a changed policy is part of a correctly signed
        // ticket and the refusal is about its content.
        std::function<void(Group&, ClientPolicy&, Identity&)> edit;
        const char* error;
    };
    const Identity carol = crypto.identity();
    // The first row changes nothing and expects an empty text, which is what failureOf gives when
    // nothing is thrown; it shows that the base values pass. In the last row expiresAt equals
    // kNow, so a ticket is already stale at the exact millisecond of its expiry.
    const Case cases[] = {
        {"usable", [](Group&, ClientPolicy&, Identity&) {}, ""},
        {"peer is this device", [&](Group&, ClientPolicy&, Identity& peer) { peer = alice; },
         "本机群参与凭证不可用"},
        {"group without key epoch", [](Group& g, ClientPolicy&, Identity&) { g.keyEpoch = 0; },
         "本机群参与凭证不可用"},
        {"group on protocol 1", [](Group& g, ClientPolicy&, Identity&) { g.protocolVersion = 1; },
         "本机群参与凭证不可用"},
        {"group on privacy epoch 3", [](Group& g, ClientPolicy&, Identity&) { g.privacyEpoch = 3; },
         "本机群参与凭证不可用"},
        {"group needs build 13", [](Group& g, ClientPolicy&, Identity&) { g.minClientBuild = 13; },
         "本机群参与凭证不可用"},
        {"policy needs build 13", [](Group&, ClientPolicy& p, Identity&) { p.minClientBuild = 13; },
         "本机群参与凭证不可用"},
        {"policy below the group's minimum",
         [](Group& g, ClientPolicy& p, Identity&) { g.minClientBuild = 5, p.minClientBuild = 4; },
         "本机群参与凭证不可用"},
        {"policy on protocol 3", [](Group&, ClientPolicy& p, Identity&) { p.protocolVersion = 3; },
         "本机群参与凭证不可用"},
        {"ticket not fresh",
         [](Group&, ClientPolicy& p, Identity&) { p.expiresAt = kNow, p.issuedAt = kNow - 1000; },
         "本机群参与凭证不可用"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        // Copies, so that one row's edits do not carry over into the next.
        Group g = makeGroup();
        ClientPolicy p = policy;
        Identity peer = bob;
        c.edit(g, p, peer);
        const ParticipationTicket ticket = ticketFor(alice, p);
        EXPECT_EQ(failureOf([&] {
                      PeerAuthenticator(crypto, g, alice, {}, ticket, peer.deviceId(),
                                        peer.publicKey(), clock(), signer.publicKey);
                  }),
                  c.error);
    }
    // A ticket of another device, group or key epoch.
    const ParticipationTicket carolsTicket = ticketFor(carol, policy);
    // Epoch 5 against the group's 4: properly signed for Alice, but for a different group key.
    TicketClaims otherEpoch = signer.claimsFor(alice, kGroupId, 5, policy);
    for (const ParticipationTicket& t : {carolsTicket, signer.ticket(otherEpoch)}) {
        EXPECT_EQ(failureOf([&] {
                      PeerAuthenticator(crypto, group, alice, {}, t, bob.deviceId(),
                                        bob.publicKey(), clock(), signer.publicKey);
                  }),
                  "本机群参与凭证不可用");
    }
}

// The budget is fixed in stopwatch time when the authenticator is made. If the lease were measured
// by the wall clock, setting that back would lengthen it.
TEST_F(PeerAuthenticatorTest, LeaseEndsOnTheStopwatchEvenWhenTheWallClockGoesBack) {
    auto a = makeAlice();  // budget: policy expiry - now = 540000 ms
    time.wall -= 60000;    // the wall clock moves back a minute; the tickets are still fresh
    time.monotonic += 539999;
    EXPECT_TRUE(a->isLive());
    // Elapsed time is now exactly 540000 ms. The lease ends on reaching the budget, not one
    // millisecond later.
    time.monotonic += 1;
    EXPECT_FALSE(a->isLive());
    EXPECT_EQ(failureOf([&] { a->hello(); }), kExpired);
}

TEST_F(PeerAuthenticatorTest, PeerPolicyExpiringEarlierShortensTheLease) {
    auto a = makeAlice();
    ClientPolicy early = policy;
    // Moved back together with the expiry so that the lifetime stays 600000 ms: 500000 before kNow
    // and 100000 after it.
    early.issuedAt = kNow - 500000;
    early.expiresAt = kNow + 100000;
    auto b = make(bob, alice, ticketFor(bob, early));
    time.monotonic += 1000;
    time.wall += 1000;
    a->receive(b->hello());
    // Budget: 1000 elapsed + (kNow + 100000 - (kNow + 1000)) = 100000 ms on the stopwatch.
    time.wall -= 60000;
    // Set from the starting value of 5000, so 99999 ms have passed since Alice was made. Under her
    // own ticket alone she would have had 540000.
    time.monotonic = 5000 + 99999;
    EXPECT_TRUE(a->isLive());
    time.monotonic += 1;
    EXPECT_FALSE(a->isLive());
}

TEST_F(PeerAuthenticatorTest, StaleTicketEndsLiveness) {
    auto a = makeAlice();
    auto b = makeBob();
    const Json proof = *b->receive(a->hello());
    a->receive(b->hello());
    a->markProofSent();
    a->receive(proof);
    ASSERT_TRUE(a->authenticated());
    // Elapsed stopwatch time is 0 of 540000 ms, so only the ticket's wall-clock expiry can end
    // liveness. Both limits have to hold, and authenticated follows isLive.
    time.wall = policy.expiresAt;  // the stopwatch has not moved
    EXPECT_FALSE(a->isLive());
    EXPECT_FALSE(a->authenticated());
}

TEST_F(PeerAuthenticatorTest, ObserverThatDropsTheAuthenticatorEndsTheCallSafely) {
    auto b = makeBob();
    std::unique_ptr<PeerAuthenticator> a;
    bool called = false;
    a = make(alice, bob, ticketFor(alice, policy), [&](const ClientPolicy&) {
        called = true;
        // Destroys the authenticator while its own receive is still on the call stack. After the
        // observer returns, receive has to notice this without touching its members, and reports
        // the same error as for an expired one.
        a.reset();  // the owner drops the peer while the policy is being reported
    });
    // The owning pointer becomes null during the call, so the call goes through a plain pointer,
    // which is not used again afterwards.
    PeerAuthenticator* raw = a.get();
    EXPECT_EQ(failureOf([&] { raw->receive(b->hello()); }), kExpired);
    EXPECT_TRUE(called);
    EXPECT_EQ(a, nullptr);

    // An observer that only invalidates ends the call the same way, without a proof.
    std::unique_ptr<PeerAuthenticator> c;
    // The lambda refers to c before it is assigned. That works because the observer first runs
    // inside receive, when c already holds the object.
    c = make(alice, bob, ticketFor(alice, policy), [&](const ClientPolicy&) { c->invalidate(); });
    EXPECT_EQ(failureOf([&] { c->receive(makeBob()->hello()); }), kExpired);
    EXPECT_FALSE(c->authenticated());
}
