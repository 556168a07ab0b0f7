// The Lumavine program as built, under the offscreen platform against a real gnome-keyring on a
// private session bus: its window's vault bridge runs the product's vault service, which accepts
// it and keeps a new master key in the Secret Service; `Lumavine --quit` then ends it cleanly.
#include <QProcess>
#include <QProcessEnvironment>

#include <gtest/gtest.h>

#include "keychain/keychain_status.h"
#include "keychain/secret_service_keychain.h"
#include "support/async_test_support.h"
#include "support/private_secret_service.h"
#include "support/test_support.h"
#include "vault_service/vault_service_core.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;

std::optional<std::string> itemValue(std::string_view account) {
    SecretServiceKeychain keychain;
    SecretBuffer value;
    if (keychain.read(std::string(account), Keychain::Interaction::Never, value) !=
        KeychainStatus::kSuccess) {
        return std::nullopt;
    }
    return std::string(value.text());
}

TEST(LumavineProgram, KeepsANewMasterKeyThroughTheVaultServiceAndQuitsCleanly) {
    if (!test::PrivateSecretService::available()) {
        GTEST_SKIP() << test::PrivateSecretService::kMissing;
    }
    test::PrivateSecretService bus;
    bus.startKeyring();
    test::TempDir dir;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert("XDG_DATA_HOME", QString::fromStdString((dir.path() / "data").string()));
    environment.insert("XDG_CONFIG_HOME", QString::fromStdString((dir.path() / "config").string()));
    environment.insert("QT_QPA_PLATFORM", "offscreen");
    auto start = [&](QStringList arguments) {
        auto program = std::make_unique<QProcess>();
        program->setProcessEnvironment(environment);
        program->setProcessChannelMode(QProcess::ForwardedChannels);
        program->start(QStringLiteral(LUMAVINE_PROGRAM), arguments);
        return program;
    };

    auto app = start({});
    // The engine's start-up reads the master key, finds none and has one created.
    const bool kept = test::runEventLoopUntil(
        [&] {
            return itemValue(VaultServiceCore::kMarkerAccount).has_value() ||
                   app->state() == QProcess::NotRunning;
        },
        60s);
    EXPECT_TRUE(kept);
    EXPECT_EQ(itemValue(VaultServiceCore::kMarkerAccount), VaultServiceCore::kCommittedMarker);
    const std::optional<std::string> key = itemValue(VaultServiceCore::kKeyAccount);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->size(), VaultServiceCore::kKeyBytes);

    auto quit = start({QStringLiteral("--quit")});
    EXPECT_TRUE(
        test::runEventLoopUntil([&] { return quit->state() == QProcess::NotRunning; }, 60s));
    ASSERT_TRUE(test::runEventLoopUntil([&] { return app->state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(app->exitStatus(), QProcess::NormalExit);
    EXPECT_EQ(app->exitCode(), 0);  // under the sanitizers: nothing left behind either
}

}  // namespace
}  // namespace lumavine
