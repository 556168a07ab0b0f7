// The host's notifications against a notification server double (python3-dbusmock's
// notification_daemon template) on a private session bus that the test starts and stops: what is
// shown, replaced and withdrawn, a click that reaches the app, and notifications that outlive the
// run that showed them.
#include "host/platform/freedesktop_notification_center.h"

#include <QDBusConnection>
#include <QDBusConnectionInterface>
#include <QDBusMessage>
#include <QDBusReply>
#include <QProcess>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "channels/in_process_messenger.h"
#include "channels/method_channel.h"
#include "host/message_notifications.h"
#include "host_test_support.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using test::callHost;

// Both tests show notifications under this token and expect the same text back as the argument of
// "opened", which ties a click to what was shown.
const std::string kToken = "AbCdEfGhIjKlMnOpQrStUv-_";
constexpr const char* kChannel = MessageNotifications::kChannel;

// One call as the double logged it. The arguments keep their D-Bus order, so for Notify index 0 is
// the application name, 3 the summary, 4 the body and 5 the actions.
struct Call {
    QString method;
    QVariantList args;
};

// A dbus-daemon of its own and the notification server double on it.
class PrivateBus {
public:
    // Nothing is thrown or asserted here: if the daemon does not start, bus_ stays null and
    // connected() is false, so a test has to check connected() before it uses bus().
    PrivateBus() {
        daemon_.start(QStringLiteral("dbus-daemon"),
                      {QStringLiteral("--session"), QStringLiteral("--nofork"),
                       QStringLiteral("--print-address=1")});
        if (!daemon_.waitForStarted(10000)) return;
        // Waits for a whole line, because reading earlier could give an address that is cut short.
        test::runEventLoopUntil([&] { return daemon_.canReadLine(); }, 10s);
        address_ = QString::fromUtf8(daemon_.readLine()).trimmed();
        // The connection name is fixed, and Qt hands back the existing connection for a name
        // already in use. Two of these objects must therefore not live at once, and the destructor
        // has to release the name for the next test.
        bus_ = std::make_unique<QDBusConnection>(
            QDBusConnection::connectToBus(address_, QStringLiteral("lumavine-test-bus")));
    }
    // Takes things down in the reverse order of their start: the double first, then this process's
    // connection, and the daemon that carries both last.
    ~PrivateBus() {
        if (mock_.state() != QProcess::NotRunning) {
            mock_.terminate();
            mock_.waitForFinished(10000);
        }
        bus_.reset();
        QDBusConnection::disconnectFromBus(QStringLiteral("lumavine-test-bus"));
        if (daemon_.state() != QProcess::NotRunning) {
            ::kill(static_cast<pid_t>(daemon_.processId()), SIGTERM);
            daemon_.waitForFinished(10000);
        }
    }
    bool connected() const { return bus_ && bus_->isConnected(); }
    QDBusConnection& bus() { return *bus_; }

    bool startNotificationServer() {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        // Without this the double would join the session bus of whoever runs the test instead of
        // the private one.
        env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
        mock_.setProcessEnvironment(env);
        mock_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // Debian's python, which has python3-dbusmock, whatever python3 is first on the PATH.
        mock_.start(QStringLiteral("/usr/bin/python3"),
                    {QStringLiteral("-m"), QStringLiteral("dbusmock"), QStringLiteral("--template"),
                     QStringLiteral("notification_daemon")});
        // Two things end the wait: the service name appearing on the bus, or the process stopping,
        // so a missing python module fails quickly instead of using up the 30 seconds.
        test::runEventLoopUntil(
            [&] {
                return mock_.state() == QProcess::NotRunning ||
                       bus_->interface()->isServiceRegistered(
                           QString::fromLatin1(FreedesktopNotificationCenter::kService));
            },
            30s);
        // The name is looked up again because the wait may also have ended by an exit or by the
        // timeout.
        return bus_->interface()->isServiceRegistered(
            QString::fromLatin1(FreedesktopNotificationCenter::kService));
    }

    // The double's log grows from its start and is not reset between reads, so indexes and sizes
    // in the tests count from the first call. Calls other than Notify and CloseNotification are
    // left out, which keeps queries to the server from shifting the indexes. An error reply gives
    // an empty list.
    std::vector<Call> calls() {
        QDBusMessage m = QDBusMessage::createMethodCall(
            QString::fromLatin1(FreedesktopNotificationCenter::kService),
            QString::fromLatin1(FreedesktopNotificationCenter::kPath),
            QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("GetCalls"));
        const QDBusMessage reply = bus_->call(m);
        std::vector<Call> out;
        if (reply.type() != QDBusMessage::ReplyMessage) return out;
        const QDBusArgument list = reply.arguments().at(0).value<QDBusArgument>();
        list.beginArray();
        while (!list.atEnd()) {
            Call call;
            qulonglong time = 0;
            list.beginStructure();
            // Each log entry is a structure of a 64-bit time, the method name and an array of
            // variants; they must be read in this order and with these types.
            list >> time >> call.method >> call.args;
            list.endStructure();
            if (call.method == QLatin1String("Notify") ||
                call.method == QLatin1String("CloseNotification")) {
                out.push_back(call);
            }
        }
        list.endArray();
        return out;
    }

    // Makes the double emit the signal a real server sends for a click. The id is not checked
    // against what was shown, so a click on another program's notification can be imitated. The
    // signal reaches the center through the event loop, so a caller has to run the loop before
    // looking for the effect.
    void click(uint id) {
        QDBusMessage m = QDBusMessage::createMethodCall(
            QString::fromLatin1(FreedesktopNotificationCenter::kService),
            QString::fromLatin1(FreedesktopNotificationCenter::kPath),
            QStringLiteral("org.freedesktop.DBus.Mock"), QStringLiteral("EmitSignal"));
        // The signature "us" needs an unsigned 32-bit id followed by a string, which is why the id
        // is wrapped as a uint.
        m << QStringLiteral("org.freedesktop.Notifications") << QStringLiteral("ActionInvoked")
          << QStringLiteral("us")
          << QVariantList{QVariant::fromValue(id), QStringLiteral("default")};
        bus_->call(m);
    }

private:
    QProcess daemon_;
    QProcess mock_;
    QString address_;
    std::unique_ptr<QDBusConnection> bus_;
};

uint idOf(const QVariant& v) {
    return v.toUInt();
}

TEST(FreedesktopNotifications, ShownReplacedWithdrawnAndClicked) {
    PrivateBus bus;
    ASSERT_TRUE(bus.connected()) << "dbus-daemon did not start";
    test::TempDir dir;
    UserDefaults defaults(dir.path() / "defaults.json");
    InProcessMessenger messenger;
    // Made before the server is on the bus, so the two "state" answers below show that the same
    // center notices a server that arrives later.
    FreedesktopNotificationCenter center(bus.bus());
    int activations = 0;
    MessageNotifications bridge(messenger.host(), center, defaults, [&] { ++activations; });

    // No server yet: nothing is allowed, nothing was settled.
    EXPECT_EQ(callHost(messenger.app(), kChannel, "state").value(),
              ChannelValue(ChannelMap{{"enabled", true}, {"granted", false}, {"prompted", false}}));
    ASSERT_TRUE(bus.startNotificationServer()) << "the notification server double did not start";
    EXPECT_EQ(callHost(messenger.app(), kChannel, "state").value(),
              ChannelValue(ChannelMap{{"enabled", true}, {"granted", true}, {"prompted", true}}));

    const ChannelValue show{
        ChannelMap{{"token", kToken}, {"count", 1}, {"badge", 4}, {"sound", true}}};
    EXPECT_TRUE(callHost(messenger.app(), kChannel, "show", show).value().isNull());
    std::vector<Call> calls = bus.calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].method, "Notify");
    EXPECT_EQ(calls[0].args.at(0).toString(), "Lumavine");
    EXPECT_EQ(calls[0].args.at(3).toString(), "Lumavine");
    EXPECT_EQ(calls[0].args.at(4).toString(), "You have new messages");
    // The "default" action is the one click() reports; without it a server has no action to invoke
    // for a click on the notification itself.
    EXPECT_TRUE(calls[0].args.at(5).toStringList().contains(QStringLiteral("default")));

    // Replaced: the second show of the token closes the first notification.
    EXPECT_TRUE(callHost(messenger.app(), kChannel, "show", show).value().isNull());
    calls = bus.calls();
    // The log is cumulative: Notify from the first show, then CloseNotification and Notify from
    // the second. The double numbers notifications from 1, so the closed one is 1 and the live one
    // is 2.
    ASSERT_EQ(calls.size(), 3u);
    EXPECT_EQ(calls[1].method, "CloseNotification");
    EXPECT_EQ(idOf(calls[1].args.at(0)), 1u);
    EXPECT_EQ(calls[2].method, "Notify");

    // A click on the live one brings the window and reaches the app.
    std::vector<std::string> opened;
    // Declared after the list its handler writes to, so the list outlives the handler.
    MethodChannel appSide(messenger.app(), kChannel);
    // The handler never waits, so it reads its captures before it returns.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines)
    appSide.setMethodCallHandler([&](MethodCall call) -> QCoro::Task<MethodReply> {
        if (call.method == "opened") opened.push_back(call.arguments.asString());
        co_return MethodReply::success();
    });
    bus.click(2);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return !opened.empty(); }, 10s));
    EXPECT_EQ(opened, std::vector<std::string>{kToken});
    // Exactly one activation for one click; it is already counted when "opened" arrives, so no
    // further wait is needed.
    EXPECT_EQ(activations, 1);

    // Withdrawn: clear closes it.
    EXPECT_TRUE(
        callHost(messenger.app(), kChannel, "clear", ChannelMap{{"token", kToken}, {"badge", 0}})
            .value()
            .isNull());
    // The answer to "clear" may come before the close has reached the server, so the log is polled
    // until the fourth call is there.
    ASSERT_TRUE(test::runEventLoopUntil([&] { return bus.calls().size() == 4; }, 10s));
    calls = bus.calls();
    EXPECT_EQ(calls[3].method, "CloseNotification");
    EXPECT_EQ(idOf(calls[3].args.at(0)), 2u);
}

// A file that cannot be opened gives an empty string, not an error.
std::string fileText(const std::filesystem::path& path) {
    std::ifstream in(path);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Plays two runs against one bus, one server and one defaults file. Only the list on disk carries
// the notification from the first run to the second.
TEST(FreedesktopNotifications, ARunsNotificationsAreClosedAtQuitOrByTheNextRun) {
    namespace fs = std::filesystem;
    PrivateBus bus;
    ASSERT_TRUE(bus.connected()) << "dbus-daemon did not start";
    ASSERT_TRUE(bus.startNotificationServer()) << "the notification server double did not start";
    test::TempDir dir;
    UserDefaults defaults(dir.path() / "defaults.json");
    const fs::path list = dir.path() / "shown.json";
    const ChannelValue show{
        ChannelMap{{"token", kToken}, {"count", 1}, {"badge", 1}, {"sound", false}}};

    // A run shows a notification and lists it, for the user's eyes only.
    std::string leftBehind;
    {
        // The end of this scope stands for quitting: the bridge goes first, then the center, then
        // the messenger.
        InProcessMessenger messenger;
        FreedesktopNotificationCenter center(bus.bus(), list);
        MessageNotifications bridge(messenger.host(), center, defaults, [] {});
        EXPECT_TRUE(callHost(messenger.app(), kChannel, "show", show).value().isNull());
        ASSERT_TRUE(test::runEventLoopUntil([&] { return fs::exists(list); }, 10s));
        EXPECT_EQ(fs::status(list).permissions(), fs::perms::owner_read | fs::perms::owner_write);
        // Kept now because quitting removes the file; written back later, it imitates a run that
        // had no chance to clean up.
        leftBehind = fileText(list);
    }
    // It quits: its notification is closed and the list goes.
    std::vector<Call> calls = bus.calls();
    // Read without waiting, so this also requires that the close has reached the server by the
    // time the first run's objects are gone.
    ASSERT_EQ(calls.size(), 2u);
    EXPECT_EQ(calls[0].method, "Notify");
    EXPECT_EQ(calls[1].method, "CloseNotification");
    EXPECT_EQ(idOf(calls[1].args.at(0)), 1u);
    EXPECT_FALSE(fs::exists(list));

    // Had it been killed instead, the next run finds the list: a click on that notification
    // brings the window back (one of another program does not), and clearAll closes it.
    { std::ofstream(list) << leftBehind; }
    InProcessMessenger messenger;
    // The list has to be on disk before this center is made, as it would be when a new run starts.
    FreedesktopNotificationCenter center(bus.bus(), list);
    int activations = 0;
    MessageNotifications bridge(messenger.host(), center, defaults, [&] { ++activations; });
    std::vector<std::string> opened;
    MethodChannel appSide(messenger.app(), kChannel);
    // The handler never waits, so it reads its captures before it returns.
    // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines)
    appSide.setMethodCallHandler([&](MethodCall call) -> QCoro::Task<MethodReply> {
        if (call.method == "opened") opened.push_back(call.arguments.asString());
        co_return MethodReply::success();
    });
    // The order matters. Signals from one sender arrive in the order sent, so once the click on 1
    // has been heard, the one on 7 has been handled too, and a single activation proves that it
    // was ignored.
    bus.click(7);
    bus.click(1);
    ASSERT_TRUE(test::runEventLoopUntil([&] { return !opened.empty(); }, 10s));
    EXPECT_EQ(activations, 1);
    EXPECT_EQ(opened, std::vector<std::string>{kToken});

    EXPECT_TRUE(callHost(messenger.app(), kChannel, "clearAll").value().isNull());
    // Two calls are left in the log from the first run, so the close made by clearAll is the
    // third.
    ASSERT_TRUE(test::runEventLoopUntil([&] { return bus.calls().size() == 3; }, 10s));
    calls = bus.calls();
    EXPECT_EQ(calls[2].method, "CloseNotification");
    // This run showed nothing itself, so it can know id 1 only from the list.
    EXPECT_EQ(idOf(calls[2].args.at(0)), 1u);
    EXPECT_FALSE(fs::exists(list));
}

}  // namespace
}  // namespace lumavine
