/*
 * Checks how the built-in relay address is normalised and how the built-in access code is kept to
 * that relay. A DefaultConnection is built from an address and a code; isForServer compares
 * normalised addresses, and resolveCode either returns the trimmed code the user typed or throws
 * when the built-in code is aimed at another server.
 */
#include <gtest/gtest.h>

#include "app/core/default_connection.h"
#include "app/core/errors.h"

using namespace lumavine;

namespace {
const char* const kCode = "AbCdEfGhIjKlMnOpQrStUv-_";
const char* const kRefusal = "内置接入码仅用于默认服务；请填写这个服务自己的接入码";
}  // namespace

TEST(DefaultConnection, NormalisesTheBuiltInAddress) {
    struct Case {
        const char* server;
        const char* code;
        const char* normalized;  // nullptr: none
        bool available;
    };
    // Normalising trims, lowers the case of scheme and host, and drops port 443 and the final
    // slash; another port stays. Plain http and an address without a scheme give no result. A
    // blank code leaves the address usable but makes the connection unavailable.
    const Case cases[] = {
        {" HTTPS://Relay.Example.org:443/ ", kCode, "https://relay.example.org", true},
        {"https://relay.example.org:8443", " \t", "https://relay.example.org:8443", false},
        {"", kCode, nullptr, false},
        {"  ", kCode, nullptr, false},
        {"http://relay.example.org", kCode, nullptr, false},
        {"relay.example.org", kCode, nullptr, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.server);
        DefaultConnection d(c.server, c.code);
        EXPECT_EQ(d.normalizedServer().has_value(), c.normalized != nullptr);
        if (c.normalized) {
            EXPECT_EQ(*d.normalizedServer(), c.normalized);
        }
        EXPECT_EQ(d.available(), c.available);
    }
}

TEST(DefaultConnection, IsForServerComparesOrigins) {
    DefaultConnection d("https://relay.example.org", kCode);
    EXPECT_TRUE(d.isForServer("https://relay.example.org"));
    EXPECT_TRUE(d.isForServer("  https://RELAY.example.org:443/"));
    EXPECT_FALSE(d.isForServer("https://relay.example.org:8443"));
    EXPECT_FALSE(d.isForServer("https://other.example.org"));
    EXPECT_FALSE(d.isForServer("http://relay.example.org"));
    EXPECT_FALSE(d.isForServer("not an address"));
    // Two empty addresses do not match: without a normalised default there is nothing to be equal
    // to.
    EXPECT_FALSE(DefaultConnection("", kCode).isForServer(""));
    EXPECT_FALSE(DefaultConnection("", kCode).isForServer("https://relay.example.org"));
}

TEST(DefaultConnection, BuiltInCodeStaysWithTheDefaultRelay) {
    // The built-in code is given with spaces around it, so the comparison has to work on trimmed
    // text on both sides.
    DefaultConnection d("https://relay.example.org", std::string(" ") + kCode + " ");
    // Own relay, any spelling of its address: the code is returned trimmed.
    EXPECT_EQ(d.resolveCode("https://relay.example.org", kCode), kCode);
    EXPECT_EQ(d.resolveCode("HTTPS://relay.example.org:443", std::string("\n") + kCode + " "),
              kCode);
    // Another relay, or an address that does not normalise, with the built-in code: refused.
    for (const char* other :
         {"https://other.example.org", "https://relay.example.org:444", "x", ""}) {
        SCOPED_TRACE(other);
        try {
            d.resolveCode(other, std::string(" ") + kCode);
            // Reached when nothing was thrown. The try block is used instead of EXPECT_THROW
            // because the message text is compared as well.
            ADD_FAILURE() << "built-in code accepted for another relay";
        } catch (const FormatException& e) {
            EXPECT_EQ(e.message(), kRefusal);
        }
    }
    // Another relay with its own code.
    EXPECT_EQ(d.resolveCode("https://other.example.org", "  own-code  "), "own-code");
    // An empty code differs from the built-in one and passes through as empty.
    EXPECT_EQ(d.resolveCode("https://other.example.org", ""), "");
}

TEST(DefaultConnection, EmptyBuiltInCodeRefusesNothing) {
    for (const char* code : {"", "   "}) {
        DefaultConnection d("https://relay.example.org", code);
        EXPECT_FALSE(d.available());
        EXPECT_EQ(d.resolveCode("https://other.example.org", "  abc "), "abc");
        // A blank built-in code equals a blank entry once both are trimmed. It must not count as a
        // match, or leaving the field empty would be refused.
        EXPECT_EQ(d.resolveCode("nonsense", code), "");
    }
    // A default code without a usable address still never leaves for other relays.
    DefaultConnection noServer("", kCode);
    EXPECT_THROW(noServer.resolveCode("https://relay.example.org", kCode), FormatException);
}

TEST(DefaultConnection, BuiltInMatchesTheBuildSettings) {
    const auto& d = DefaultConnection::builtIn();
    // Repeated calls return the same object.
    EXPECT_EQ(&d, &DefaultConnection::builtIn());
    // Derives the expectation from the object itself, so the test holds for builds with and
    // without a configured address or code.
    EXPECT_EQ(d.available(), d.normalizedServer().has_value() &&
                                 d.accessCode().find_first_not_of(" \t\n") != std::string::npos);
}
