// The host's window under the offscreen platform: closing hides it, a second start of the program
// brings it back, every host channel answers as soon as the window exists, the frame is kept, the
// app-actions and language handlers, and the user defaults written whole and read back.
#include "host/main_window.h"

#include <QFile>
#include <QProcess>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "app/async/shared_task.h"
#include "app/engine/app_actions.h"
#include "channels/channel_exception.h"
#include "channels/in_process_messenger.h"
#include "host/app_channels.h"
#include "host/app_display_language.h"
#include "host/platform/single_instance.h"
#include "host_test_support.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using namespace std::chrono_literals;
using test::callHost;

// Drives the host's window, its channel handlers, the single-instance socket and the stored
// defaults from outside. A call goes in at the app's end of an in-process messenger, the handler
// acts on a fake opener, path source or notification centre, and the test compares the decoded
// reply with what the fake recorded. Fixture members are shared by the windows a test builds, so a
// value kept in the defaults passes from one window to the next. Tests that start the real program
// must have the first instance listening beforehand and must keep this process's event loop
// running while they wait.
class FakeOpener : public UrlOpener {
public:
    bool accept = true;
    std::vector<QUrl> opened;
    bool open(const QUrl& url) override {
        opened.push_back(url);
        return accept;
    }
};

// Gives a default path and drops the callback, so no update ever arrives; "listen" has to succeed
// without one.
class FakePath : public NetworkPathSource {
public:
    NetworkPath current() const override { return {}; }
    void onUpdate(std::function<void(const NetworkPath&)>) override {}
};

class MainWindowTest : public ::testing::Test {
protected:
    // Declared before the defaults because their file path is built from it; being destroyed in
    // reverse order, the folder also outlives them.
    test::TempDir dir;
    UserDefaults defaults{dir.path() / "config" / "lumavine" / "user-defaults.json"};
    InProcessMessenger messenger;
    test::FakeNotificationCenter center;
    FakeOpener opener;
    FakePath path;

    std::unique_ptr<MainWindow> makeWindow(std::string downloadPage = "https://example.org/get") {
        return std::make_unique<MainWindow>(
            MainWindowServices{messenger.host(), defaults, center, opener, path, downloadPage});
    }
};

TEST_F(MainWindowTest, EveryHostChannelAnswersOnceTheWindowExists) {
    auto window = makeWindow();
    EXPECT_EQ(window->title(), "Lumavine");
    EXPECT_EQ(MainWindow::existingWindow(), window.get());
    auto& app = messenger.app();
    EXPECT_TRUE(callHost(app, "quillbay/message_notifications", "state").isSuccess());
    EXPECT_TRUE(
        callHost(app, "quillbay/app_language", "setLanguage", ChannelMap{{"language", "zh"}})
            .isSuccess());
    EXPECT_TRUE(callHost(app, "quillbay/app_actions", "openUpdatePage").isSuccess());
    // A refusal serves as proof here: the handler's own error code shows that something answers on
    // this channel. The arguments carry both a foreign scheme and an extra key, so the test does
    // not tell which of the two was refused.
    const MethodReply proxy = callHost(app, "quillbay/network_proxy", "proxyForUrl",
                                       ChannelMap{{"url", "ftp://x"}, {"extra", 1}});
    EXPECT_EQ(proxy.error().code, "invalid_proxy_url");
    EXPECT_EQ(callHost(app, "quillbay/network_path", "listen").kind(), MethodReply::Kind::Success);
    // Destroying the window, unlike closing it, must clear existingWindow(), or later callers
    // would get a dangling pointer.
    window.reset();
    EXPECT_EQ(MainWindow::existingWindow(), nullptr);
}

TEST_F(MainWindowTest, ClosingHidesAndActivationShowsTheSameWindow) {
    auto window = makeWindow();
    window->show();
    ASSERT_TRUE(window->isVisible());
    // False means that the close was not accepted: the window only hides, which keeps its platform
    // window and its channel handlers alive.
    EXPECT_FALSE(window->close());
    EXPECT_FALSE(window->isVisible());
    EXPECT_NE(window->handle(), nullptr);  // not destroyed
    // Its channels keep working while hidden.
    EXPECT_TRUE(callHost(messenger.app(), "quillbay/message_notifications", "state").isSuccess());
    // Minimised is the harder start for activate(): it has to clear the state bit as well as leave
    // the window visible.
    window->showMinimized();
    window->activate();
    EXPECT_TRUE(window->isVisible());
    EXPECT_FALSE(window->windowStates() & Qt::WindowMinimized);
}

TEST_F(MainWindowTest, TheFrameIsKeptAndTheFirstSizeFollowsTheScreen) {
    EXPECT_EQ(MainWindow::firstSize(QSize(1440, 900)), QSize(1080, 760));
    // The usual 1080 by 760 does not fit well on 1100 by 800, so the size drops to 1040 by 700,
    // which is 60 and 100 less than the screen. A 1440 by 900 screen has room for the usual size,
    // and an unknown screen gets it too.
    EXPECT_EQ(MainWindow::firstSize(QSize(1100, 800)), QSize(1040, 700));
    EXPECT_EQ(MainWindow::firstSize(std::nullopt), QSize(1080, 760));

    auto window = makeWindow();
    window->show();
    window->setGeometry(40, 50, 800, 600);
    window->close();
    // The first window is gone before the second is built, so the frame can only come from the
    // shared defaults. The second is never shown: the frame is already restored on construction.
    window.reset();
    auto again = makeWindow();
    EXPECT_EQ(again->geometry(), QRect(40, 50, 800, 600));
}

TEST_F(MainWindowTest, ASecondStartActivatesTheFirstInstance) {
    // Set in this process because both defaultSocketPath() and the programs started below, which
    // inherit the environment, must arrive at the same socket. The data and config folders keep
    // those programs away from the user's own files.
    setenv("XDG_RUNTIME_DIR", dir.path().c_str(), 1);
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    // The XDG rules require a runtime folder that is open to its owner alone, mode 0700.
    std::filesystem::permissions(dir.path(), std::filesystem::perms::owner_all);
    SingleInstance first(SingleInstance::defaultSocketPath());
    ASSERT_TRUE(first.listen());
    // The temporary second instance fails on the taken path, and its destruction must leave the
    // first one's socket in place, since the starts below still have to reach it.
    EXPECT_FALSE(SingleInstance(first.socketPath()).listen());  // taken

    auto window = makeWindow();
    // With the window as context object the connection ends with the window, which is destroyed
    // before `first`.
    QObject::connect(&first, &SingleInstance::activationRequested, window.get(),
                     &MainWindow::activate);
    int quits = 0;
    QObject::connect(&first, &SingleInstance::quitRequested, [&] { ++quits; });
    // Shown and then closed, so that being visible later can only come from the second start's
    // request.
    window->show();
    window->close();
    ASSERT_FALSE(window->isVisible());

    auto start = [](QStringList arguments) {
        auto program = std::make_unique<QProcess>();
        program->start(QStringLiteral(LUMAVINE_PROGRAM), arguments);
        return program;
    };
    auto second = start({});
    // Waiting runs the event loop here, as `first` must take the request from its socket in this
    // same process; a blocking wait on the child would keep it from being handled.
    ASSERT_TRUE(
        test::runEventLoopUntil([&] { return second->state() == QProcess::NotRunning; }, 60s));
    EXPECT_EQ(second->exitCode(), 0);
    EXPECT_TRUE(window->isVisible());

    auto quit = start({QStringLiteral("--quit")});
    ASSERT_TRUE(
        test::runEventLoopUntil([&] { return quit->state() == QProcess::NotRunning; }, 60s));
    // Counted since before both starts, so 1 also shows that the plain start asked for no quit.
    EXPECT_EQ(quits, 1);
}

TEST_F(MainWindowTest, OpenUpdatePage) {
    struct Case {
        const char* name;
        std::string page;
        ChannelValue arguments;
        bool accept;
        std::string code;  // "" for success
    };
    // Only null arguments pass; even an empty map is refused, because the address comes from the
    // installed page and never from the caller. A page that is empty or not https gives the same
    // code, although the call itself was well formed.
    const std::vector<Case> cases = {
        {"opens", "https://example.org/get", {}, true, ""},
        {"an empty map", "https://example.org/get", ChannelMap{}, true, "INVALID_ARGUMENTS"},
        {"an address argument", "https://example.org/get", ChannelValue("https://x"), true,
         "INVALID_ARGUMENTS"},
        {"no page set", "", {}, true, "INVALID_ARGUMENTS"},
        {"not https", "file:///etc/passwd", {}, true, "INVALID_ARGUMENTS"},
        {"refused", "https://example.org/get", {}, false, "OPEN_UPDATE_FAILED"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A messenger and opener for each case keep one case's handler and recorded addresses out
        // of the next.
        InProcessMessenger local;
        FakeOpener fake;
        fake.accept = c.accept;
        AppChannels::installAppActions(local.host(), c.page, fake);
        const MethodReply reply =
            callHost(local.app(), "quillbay/app_actions", "openUpdatePage", c.arguments);
        if (c.code.empty()) {
            EXPECT_TRUE(reply.isSuccess());
            EXPECT_TRUE(reply.value().isNull());
            ASSERT_EQ(fake.opened.size(), 1u);
            EXPECT_EQ(fake.opened[0].toString().toStdString(), c.page);
        } else {
            EXPECT_EQ(reply.error().code, c.code);
            EXPECT_EQ(reply.error().message, c.code == "OPEN_UPDATE_FAILED"
                                                 ? "无法打开下载页，请复制网址后打开"
                                                 : "此操作不接受网址参数");
            // Invalid calls must stop before the opener. A refused open is left out of this check
            // because there the opener has been asked.
            if (c.code == "INVALID_ARGUMENTS") {
                EXPECT_TRUE(fake.opened.empty());
            }
        }
    }
    // The app's own client against the handler.
    InProcessMessenger local;
    FakeOpener fake;
    fake.accept = false;
    AppChannels::installAppActions(local.host(), "https://example.org/get", fake);
    AppActions actions(local.app());
    SharedTask<void> call(actions.openUpdatePage());
    ASSERT_TRUE(test::runEventLoopUntil([&] { return call.isDone(); }));
    // result() rethrows what ended the task, so the error reply has to surface as a
    // ChannelException with the handler's code; getting past it means that the refusal was lost.
    try {
        call.result();
        ADD_FAILURE() << "accepted";
    } catch (const ChannelException& e) {
        EXPECT_EQ(e.code(), "OPEN_UPDATE_FAILED");
    }
}

TEST_F(MainWindowTest, SetLanguage) {
    AppChannels::installAppLanguage(messenger.host(), defaults);
    // Nothing is stored yet, so the English text is chosen. The same call gives the Chinese one
    // after setLanguage, so the choice follows the stored value at each call.
    EXPECT_EQ(AppDisplayLanguage::text(defaults, "中", "en"), "en");
    EXPECT_TRUE(callHost(messenger.app(), "quillbay/app_language", "setLanguage",
                         ChannelMap{{"language", "zh"}})
                    .isSuccess());
    EXPECT_EQ(AppDisplayLanguage::text(defaults, "中", "en"), "中");
    // An unsupported language, an extra key, a value of the wrong type, a bare text and null: the
    // map must hold exactly one supported language.
    const ChannelValue refused[] = {ChannelMap{{"language", "fr"}},
                                    ChannelMap{{"language", "zh"}, {"x", 1}},
                                    ChannelMap{{"language", 1}},
                                    ChannelValue("zh"),
                                    {}};
    for (const auto& args : refused) {
        const MethodReply reply =
            callHost(messenger.app(), "quillbay/app_language", "setLanguage", args);
        EXPECT_EQ(reply.error().code, "INVALID_ARGUMENTS");
        EXPECT_EQ(reply.error().message, "Unsupported display language");
    }
    // Five refusals later the earlier choice still stands, so a refused call writes nothing.
    EXPECT_EQ(defaults.string(AppDisplayLanguage::kKey), "zh");
    EXPECT_TRUE(callHost(messenger.app(), "quillbay/app_language", "other").isNotImplemented());
}

TEST(UserDefaults, WrittenWholeAndReadBack) {
    test::TempDir dir;
    const auto file = dir.path() / "config" / "lumavine" / "user-defaults.json";
    {
        // The scope ends this object's life before the file is read again, so `read` sees only
        // what reached the disk.
        UserDefaults defaults(file);
        EXPECT_FALSE(defaults.string("a").has_value());
        EXPECT_TRUE(defaults.setValue("a", QStringLiteral("zh")));
        EXPECT_TRUE(defaults.setValue("b", true));
        EXPECT_TRUE(defaults.remove("a"));
        EXPECT_TRUE(defaults.setValue("c", QStringLiteral("x")));
    }
    UserDefaults read(file);
    EXPECT_FALSE(read.string("a").has_value());
    EXPECT_EQ(read.boolean("b"), true);
    EXPECT_EQ(read.string("c"), "x");
    EXPECT_FALSE(read.boolean("c").has_value());  // a text is not a boolean
    namespace fs = std::filesystem;
    // Mode 0600 for the file and 0700 for its folder: nobody but the owner may read the settings
    // or list them.
    EXPECT_EQ(fs::status(file).permissions() & fs::perms::all,
              fs::perms::owner_read | fs::perms::owner_write);
    EXPECT_EQ(fs::status(file.parent_path()).permissions() & fs::perms::all, fs::perms::owner_all);
    // Nothing but the file is left in its folder (the temporary file was renamed over it).
    EXPECT_EQ(std::distance(fs::directory_iterator(file.parent_path()), fs::directory_iterator()),
              1);

    // A damaged file reads as empty and the next write replaces it.
    {
        QFile damaged(QString::fromStdString(file.string()));
        ASSERT_TRUE(damaged.open(QIODevice::WriteOnly | QIODevice::Truncate));
        // Cut off in the middle of `true`, so the text is not valid JSON; "b", which was true
        // before, must now have no value.
        damaged.write("{\"b\": tr");
    }
    UserDefaults fresh(file);
    EXPECT_FALSE(fresh.boolean("b").has_value());
    EXPECT_TRUE(fresh.setValue("d", 1));
    EXPECT_EQ(UserDefaults(file).value("d").toInt(), 1);

    // A folder that cannot be made: the write fails, the value stays for this run.
    const auto blocked = dir.path() / "blocker";
    // An empty regular file stands where a folder is needed, so creating "blocker/lumavine" fails
    // whatever the user's rights; a folder without write permission would not stop root.
    QFile(QString::fromStdString(blocked.string())).open(QIODevice::WriteOnly);
    UserDefaults nowhere(blocked / "lumavine" / "user-defaults.json");
    EXPECT_FALSE(nowhere.setValue("a", QStringLiteral("en")));
    EXPECT_EQ(nowhere.string("a"), "en");
}

}  // namespace
}  // namespace lumavine
