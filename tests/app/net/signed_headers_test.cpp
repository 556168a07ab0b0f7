/*
 * Checks the text that is signed for a relay request and the headers that carry the signature.
 * signingTextOf joins the request's fields into lines, with the body present only as a digest.
 * signedRequestHeaders signs that text with the device identity and sends the other values the
 * verifier needs to rebuild it. The tests pin the exact bytes and the header order, because a
 * difference in the text makes verification fail.
 */
#include "app/net/signed_headers.h"

#include <gtest/gtest.h>

#include "app/core/b64.h"
#include "app/core/crypto_primitives.h"
#include "app/core/crypto_service.h"

namespace lumavine {
namespace {

// Built from constant bytes, so the key does not vary between runs.
Identity fixedIdentity() {
    return CryptoService().identity(Bytes(32, 7));
}

// Written out rather than computed with b64 and sha256, so a mistake in those helpers cannot
// cancel itself out. It uses the URL-safe alphabet without padding.
const char* const kEmptyDigest = "47DEQpj8HBSa-_TImW-5JCeuQeRkm5NMpJWZG3hSuFU";

TEST(SignedHeaders, SigningTextHasNineLinesWithoutFinalLineFeed) {
    const CryptoService crypto;
    const std::string text = signingTextOf(
        crypto, {"POST", "/v1/groups/g1/messages?x=1", "{\"a\":1}", 1700000000123, "nonce-1"});
    // The closing 12, 2 and 2 are the values the header test expects for the build, protocol
    // version and privacy epoch, so raising one of them changes both tests.
    const std::string expected =
        std::string("quillbay-request-v2\nPOST\n/v1/groups/g1/messages?x=1\n") +
        "1700000000123\nnonce-1\n" + b64(crypto::sha256(std::string_view("{\"a\":1}"))) +
        "\n12\n2\n2";
    EXPECT_EQ(text, expected);
}

TEST(SignedHeaders, EmptyBodySignsTheDigestOfTheEmptyText) {
    const std::string text = signingTextOf(CryptoService(), {"GET", "/v1/groups", "", 5, "n"});
    // The line feeds on both sides make the digest match as a whole line.
    EXPECT_NE(text.find(std::string("\n") + kEmptyDigest + "\n"), std::string::npos);
}

TEST(SignedHeaders, HeadersInOrderAndSignatureVerifies) {
    const CryptoService crypto;
    const Identity identity = fixedIdentity();
    const SignedRequest request{"GET", "/v1/groups", "", 1700000000000, "3f1c"};
    const HeaderList headers = signedRequestHeaders(identity, crypto, "", request);
    std::vector<std::string> names;
    for (const auto& [name, value] : headers) names.push_back(name);
    // The order matters below, where values are read by position.
    EXPECT_EQ(names, (std::vector<std::string>{"Content-Type", "X-Device-Key", "X-Timestamp",
                                               "X-Nonce", "X-Client-Build", "X-Protocol-Version",
                                               "X-Privacy-Epoch", "X-Signature"}));
    EXPECT_EQ(headers[0].second, "application/json");
    EXPECT_EQ(headers[1].second, identity.publicKey());
    EXPECT_EQ(headers[2].second, "1700000000000");
    EXPECT_EQ(headers[3].second, "3f1c");
    EXPECT_EQ(headers[4].second, "12");
    EXPECT_EQ(headers[5].second, "2");
    EXPECT_EQ(headers[6].second, "2");
    // An Ed25519 signature has 64 bytes, which take 86 base64 characters without padding.
    EXPECT_EQ(headers[7].second.size(), 86u);
    EXPECT_TRUE(
        crypto.verify(identity.publicKey(), signingTextOf(crypto, request), headers[7].second));
    // A signature over another path does not verify.
    EXPECT_FALSE(
        crypto.verify(identity.publicKey(),
                      signingTextOf(crypto, {"GET", "/v1/groupz", "", 1700000000000, "3f1c"}),
                      headers[7].second));
}

TEST(SignedHeaders, RegistrationCodeOnlyWhenSetAndNothingElseChanges) {
    const CryptoService crypto;
    const Identity identity = fixedIdentity();
    const SignedRequest request{"POST", "/v1/ice", "{}", 42, "n"};
    HeaderList without = signedRequestHeaders(identity, crypto, "", request);
    HeaderList with = signedRequestHeaders(identity, crypto, "code-123", request);
    ASSERT_EQ(with.size(), without.size() + 1);
    // The code comes last, after the signature, and the signed text does not include it, which is
    // why removing it must leave two equal lists.
    EXPECT_EQ(with.back(),
              (std::pair<std::string, std::string>{"X-Registration-Code", "code-123"}));
    with.pop_back();
    EXPECT_EQ(with, without);  // Ed25519 signatures are deterministic
}

}  // namespace
}  // namespace lumavine
