/*
 * Checks how classifyResponse sorts a relay answer by its status, body and retry header. Decoded
 * objects, storage quota answers and upgrade demands come back as a ClassifiedResponse, and other
 * answers are thrown as an ApiException. The outcome helper flattens both paths into one string,
 * so a single table can cover them, and two further tests look at the returned JSON itself.
 */
#include "app/net/response_classifier.h"

#include <gtest/gtest.h>

#include "app/net/api_errors.h"

namespace lumavine {
namespace {

// One answer and its expected outcome. An empty retryAfter means that the answer had no such
// header.
struct Case {
    const char* name;
    int status;
    std::string body;
    std::optional<std::string> retryAfter;
    // Expected outcome: "object", "quota:<seconds>", "upgrade", "upgrade+policy", or
    // "error:<message>|<code>|<status or ->".
    std::string expected;
};

// Turns a returned value or a thrown ApiException into text. Another exception type is not caught
// here and fails the test that called it.
std::string outcome(const Case& c) {
    try {
        const ClassifiedResponse r = classifyResponse(c.status, c.body, c.retryAfter);
        switch (r.kind) {
            case ClassifiedResponse::Kind::Object:
                return "object";
            case ClassifiedResponse::Kind::StorageQuota:
                return "quota:" + std::to_string(r.retryAfterSeconds);
            case ClassifiedResponse::Kind::UpgradeRequired:
                return r.policy ? "upgrade+policy" : "upgrade";
        }
    } catch (const ApiException& e) {
        return "error:" + e.message() + "|" + e.code() + "|" +
               (e.status() ? std::to_string(*e.status()) : "-");
    }
    // Reached only when the kind matches none of the cases above; no row expects it, so a new kind
    // shows up as a mismatch.
    return "?";
}

// Left without its two closing braces so that a row can add members inside the error object:
// kQuota + "}}" is the plain form, and a row with retryAfterSeconds puts it before them.
const std::string kQuota = R"({"error":{"code":"storage_quota_exceeded","message":"m")";

// About 150 KB: nested far deeper than any answer, deep enough that a copy exhausts the stack.
const std::string kDeep = std::string(75000, '[') + std::string(75000, ']');

TEST(ResponseClassifier, Table) {
    // The wait is a whole number from the body, else from the header, else 60, and is held between
    // 1 and 900: 0 gives 1, 5000 gives 900, and a header of -5 gives 1. A body value of 30.5 is
    // not whole, so the header's 7 is used, while a date in the header falls back to 60. An error
    // shown with "-" has no status: the 2xx array is valid JSON of the wrong shape, unlike a body
    // that cannot be decoded, which keeps its status. The NUL row passes a length of 5, since a
    // plain literal would end at the NUL.
    const std::vector<Case> cases = {
        {"2xx object", 200, R"({"a":1})", {}, "object"},
        {"201 object", 201, "{}", {}, "object"},
        {"2xx array", 200, "[1]", {}, "error:服务响应格式错误|request_failed|-"},
        {"204 empty body", 204, "", {}, "error:服务返回了无法识别的响应（204）|request_failed|204"},
        {"not json", 502, "<html>", {}, "error:服务返回了无法识别的响应（502）|request_failed|502"},
        {"bad utf-8",
         200,
         "{\"a\":\"\xff\"}",
         {},
         "error:服务返回了无法识别的响应（200）|request_failed|200"},
        {"quota default", 503, kQuota + "}}", {}, "quota:60"},
        {"quota zero", 503, kQuota + R"(,"retryAfterSeconds":0}})", {}, "quota:1"},
        {"quota capped", 503, kQuota + R"(,"retryAfterSeconds":5000}})", {}, "quota:900"},
        {"quota body wins", 503, kQuota + R"(,"retryAfterSeconds":30}})", "120", "quota:30"},
        {"quota header", 503, kQuota + "}}", "120", "quota:120"},
        {"quota header date", 503, kQuota + "}}", "Wed, 21 Oct 2026 07:28:00 GMT", "quota:60"},
        {"quota fraction ignored", 503, kQuota + R"(,"retryAfterSeconds":30.5}})", "7", "quota:7"},
        {"quota negative header", 503, kQuota + "}}", "-5", "quota:1"},
        {"503 other code",
         503,
         R"({"error":{"code":"busy","message":"稍后"}})",
         {},
         "error:稍后|busy|503"},
        {"upgrade", 426, R"({"error":{"code":"client_upgrade_required"}})", {}, "upgrade"},
        {"upgrade with policy",
         426,
         R"({"error":{"code":"client_upgrade_required","policy":{"minClientBuild":13}}})",
         {},
         "upgrade+policy"},
        {"upgrade policy not object",
         426,
         R"({"error":{"code":"client_upgrade_required","policy":"x"}})",
         {},
         "upgrade"},
        {"426 other code", 426, R"({"error":{"code":"nope"}})", {}, "error:请求失败|nope|426"},
        {"error defaults", 400, R"({"error":{}})", {}, "error:请求失败|request_failed|400"},
        {"no error member", 404, R"({"x":1})", {}, "error:请求失败|request_failed|404"},
        {"numbers as text", 409, R"({"error":{"message":12,"code":34}})", {}, "error:12|34|409"},
        {"error not object", 500, R"({"error":"boom"})", {}, "error:请求失败|request_failed|500"},
        {"redirect not followed", 302, "{}", {}, "error:请求失败|request_failed|302"},
        {"deeply nested error",
         400,
         R"({"error":)" + kDeep + "}",
         {},
         "error:服务返回了无法识别的响应（400）|request_failed|400"},
        {"deeply nested object",
         200,
         R"({"a":)" + kDeep + "}",
         {},
         "error:服务返回了无法识别的响应（200）|request_failed|200"},
        {"trailing NUL and more",
         200,
         std::string("{}\0{}", 5),
         {},
         "error:服务返回了无法识别的响应（200）|request_failed|200"},
    };
    for (const Case& c : cases) EXPECT_EQ(outcome(c), c.expected) << c.name;
}

// The keys are deliberately out of alphabetical order: dump must give b before a, so the decoded
// object has to keep the order of the answer.
TEST(ResponseClassifier, ObjectIsReturnedAsDecoded) {
    const auto r = classifyResponse(200, R"({"b":1,"a":[true]})", std::nullopt);
    EXPECT_EQ(r.object.dump(), R"({"b":1,"a":[true]})");
}

TEST(ResponseClassifier, UpgradePolicyIsCopied) {
    const auto r = classifyResponse(
        426, R"({"error":{"code":"client_upgrade_required","policy":{"minClientBuild":13}}})", {});
    // ASSERT rather than EXPECT, because the next line dereferences the policy.
    ASSERT_TRUE(r.policy);
    EXPECT_EQ((*r.policy)["minClientBuild"], 13);
}

}  // namespace
}  // namespace lumavine
