#include "app/secrets/secret_service_legacy_storage.h"

#include <cstdlib>

#include <gtest/gtest.h>

#include "app/async/shared_task.h"
#include "channels/channel_exception.h"
#include "support/async_test_support.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

// Without a reachable Secret Service the read fails with the "no keychain" status on
// the event loop, and never hangs. (No Secret Service runs where the tests run.)
TEST(SecretServiceLegacyStorageTest, AnUnreachableServiceFailsAsNotAvailable) {
    test::TempDir dir;
    const std::string address = "unix:path=" + (dir.path() / "no-bus").string();
    ASSERT_EQ(setenv("DBUS_SESSION_BUS_ADDRESS", address.c_str(), 1), 0);
    SecretServiceLegacyStorage storage;
    SharedTask<std::optional<std::string>> read(storage.read("identity-seed"));
    EXPECT_FALSE(read.isDone());  // the lookup runs on its own thread
    ASSERT_TRUE(test::runEventLoopUntil([&] { return read.isDone(); }));
    try {
        read.result();
        FAIL() << "no failure";
    } catch (const ChannelException& e) {
        EXPECT_EQ(e.code(), "Unexpected security result code");
        EXPECT_EQ(e.details(), ChannelValue(-25294));  // no Secret Service: the user can retry
        EXPECT_FALSE(e.message().value_or("").empty());
    }
}

}  // namespace
}  // namespace lumavine
