/*
 * Checks how classifyRelayFailure turns a captured exception into a RelayFailure that callers can
 * switch on. The exception's type decides the kind, and whatever has no kind of its own becomes
 * Other. Only a refusal also carries the relay's error, with its message, code and status.
 */
#include "app/net/relay_failure.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "app/core/errors.h"
#include "app/net/api_errors.h"

namespace lumavine {
namespace {

TEST(RelayFailure, EachFailureHasItsKind) {
    using Kind = RelayFailure::Kind;
    struct Case {
        const char* name;
        // Held as a pointer so that one table can mix unrelated exception types, even a thrown int
        // that no handler for std::exception would catch.
        std::exception_ptr failure;
        Kind kind;
    };
    // An ApiException counts as a refusal even without a status. FormatException has its own kind,
    // but Base64Exception falls under Other, so a change to either type's base class could move
    // its row.
    const std::vector<Case> cases = {
        {"refusal", std::make_exception_ptr(ApiException("refused", "group_left", 403)),
         Kind::Refusal},
        {"refusal without a status", std::make_exception_ptr(ApiException("failed")),
         Kind::Refusal},
        {"blocked", std::make_exception_ptr(UpgradeRequiredException("old", std::nullopt, false)),
         Kind::UpgradeRequired},
        {"policy missing",
         std::make_exception_ptr(UpgradeRequiredException("", std::nullopt, true)),
         Kind::UpgradeRequired},
        {"quota", StorageQuotaException::pointer(), Kind::StorageQuota},
        {"records", std::make_exception_ptr(FormatException("bad")), Kind::Format},
        {"transport changed", TransportChangedException::pointer(), Kind::Other},
        {"route", std::make_exception_ptr(SocketException("unreachable")), Kind::Other},
        {"base64", std::make_exception_ptr(Base64Exception("x")), Kind::Other},
        {"anything else", std::make_exception_ptr(std::runtime_error("x")), Kind::Other},
        {"not an exception", std::make_exception_ptr(7), Kind::Other},
    };
    for (const Case& c : cases) {
        const RelayFailure relay = classifyRelayFailure(c.failure);
        EXPECT_EQ(relay.kind, c.kind) << c.name;
        // Checked for every row: refusal is set exactly when the kind is Refusal, so code may read
        // it after testing the kind alone.
        EXPECT_EQ(relay.refusal.has_value(), c.kind == Kind::Refusal) << c.name;
    }
}

TEST(RelayFailure, ARefusalKeepsTheRelaysError) {
    const RelayFailure relay =
        classifyRelayFailure(std::make_exception_ptr(ApiException("refused", "group_left", 403)));
    ASSERT_TRUE(relay.refusal);
    EXPECT_EQ(relay.refusal->message(), "refused");
    EXPECT_EQ(relay.refusal->code(), "group_left");
    EXPECT_EQ(relay.refusal->status(), 403);
}

}  // namespace
}  // namespace lumavine
