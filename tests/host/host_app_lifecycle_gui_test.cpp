// The app's lifecycle as the host reports it, from the application state and the main window,
// under the offscreen platform; and the app root handing it to the engine.
#include "host/host_app_lifecycle.h"

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "app/ui/quill_bay_app.h"
#include "channels/in_process_messenger.h"
#include "support/async_test_support.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

// Child processes of this test (the app's desktop-settings reads run `gsettings`), from /proc.
int childProcesses() {
    int count = 0;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream children(task.path() / "children");
        std::string pid;
        while (children >> pid) ++count;
    }
    return count;
}

int gsettingsCalls(const std::filesystem::path& file) {
    std::ifstream lines(file);
    std::string line;
    int count = 0;
    while (std::getline(lines, line)) ++count;
    return count;
}

using S = AppLifecycleState;

TEST(HostAppLifecycle, StateForTheApplicationAndTheWindow) {
    struct Case {
        Qt::ApplicationState application;
        QWindow::Visibility window;
        S state;
    };
    const Case cases[] = {
        {Qt::ApplicationActive, QWindow::Windowed, S::resumed},
        {Qt::ApplicationActive, QWindow::Maximized, S::resumed},
        {Qt::ApplicationActive, QWindow::FullScreen, S::resumed},
        {Qt::ApplicationInactive, QWindow::Windowed, S::inactive},
        {Qt::ApplicationHidden, QWindow::Windowed, S::hidden},
        {Qt::ApplicationSuspended, QWindow::Windowed, S::paused},
        {Qt::ApplicationActive, QWindow::Minimized, S::hidden},
        {Qt::ApplicationActive, QWindow::Hidden, S::hidden},
        {Qt::ApplicationInactive, QWindow::Hidden, S::hidden},
        {Qt::ApplicationSuspended, QWindow::Minimized, S::hidden},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(testing::Message() << c.application << " " << c.window);
        EXPECT_EQ(HostAppLifecycle::stateFor(c.application, c.window), c.state);
    }
}

TEST(HostAppLifecycle, FollowsTheWindowAndTheApplication) {
    HostAppLifecycle lifecycle;
    std::vector<S> heard;
    lifecycle.setListener([&](S state) { heard.push_back(state); });
    QWindow window;
    EXPECT_EQ(lifecycle.state(), std::nullopt);  // no window yet: nothing known
    lifecycle.follow(window);
    EXPECT_EQ(lifecycle.state(), S::hidden);

    window.show();
    window.requestActivate();
    ASSERT_TRUE(test::runEventLoopUntil([&] { return lifecycle.state() == S::resumed; }));
    window.showMinimized();
    ASSERT_TRUE(test::runEventLoopUntil([&] { return lifecycle.state() == S::hidden; }));
    window.showNormal();
    window.requestActivate();
    ASSERT_TRUE(test::runEventLoopUntil([&] { return lifecycle.state() == S::resumed; }));
    // Another program in front: this platform has none to hand the focus to, so the application
    // state arrives as the platform would send it.
    emit qGuiApp->applicationStateChanged(Qt::ApplicationInactive);
    EXPECT_EQ(lifecycle.state(), S::inactive);
    emit qGuiApp->applicationStateChanged(Qt::ApplicationActive);
    EXPECT_EQ(lifecycle.state(), S::resumed);
    window.hide();  // what closing the main window does
    ASSERT_TRUE(test::runEventLoopUntil([&] { return lifecycle.state() == S::hidden; }));
    QCoreApplication::processEvents();  // anything still queued

    // Every change once, in order (the first showing is inactive until the window is activated);
    // nothing after the listener is removed.
    EXPECT_EQ(heard, (std::vector<S>{S::hidden, S::inactive, S::resumed, S::hidden, S::resumed,
                                     S::inactive, S::resumed, S::hidden}));
    lifecycle.setListener({});
    window.show();
    window.requestActivate();
    ASSERT_TRUE(test::runEventLoopUntil([&] { return lifecycle.state() == S::resumed; }));
    EXPECT_EQ(heard.size(), 8u);
}

TEST(HostAppLifecycle, TheAppRootGivesItToTheEngine) {
    test::TempDir dir;
    setenv("XDG_DATA_HOME", (dir.path() / "data").c_str(), 1);
    setenv("XDG_CONFIG_HOME", (dir.path() / "config").c_str(), 1);
    // Voice playback folders (cleaned up at start) fall back to this cache.
    setenv("XDG_CACHE_HOME", (dir.path() / "cache").c_str(), 1);
    setenv("XDG_RUNTIME_DIR", (dir.path() / "no-runtime").c_str(), 1);
    // The desktop's settings are read with a `gsettings` of the test's own that counts its calls.
    const auto bin = dir.path() / "bin";
    const auto calls = dir.path() / "gsettings-calls";
    std::filesystem::create_directories(bin);
    {
        std::ofstream script(bin / "gsettings");
        script << "#!/bin/sh\necho called >> '" << calls.string() << "'\nexit 1\n";
    }
    std::filesystem::permissions(bin / "gsettings", std::filesystem::perms::owner_all);
    const std::string path = bin.string() + ":" + std::getenv("PATH");
    setenv("PATH", path.c_str(), 1);
    InProcessMessenger messenger;  // no host: the engine's start-up fails, which is not looked at
    ManualAppLifecycle lifecycle;
    {
        QuillBayApp app(messenger.app(), &lifecycle);
        // The root's feed follows the host's source and passes each state on to the engine and
        // the screens.
        EXPECT_TRUE(lifecycle.hasListener());
        app.start();
        lifecycle.report(S::inactive);
        EXPECT_EQ(app.lifecycle()->state(), S::inactive);
        EXPECT_FALSE(app.lifecycle()->resumed());
        // Both of the app's reads of the desktop's settings end too, so that no read is left
        // waiting on its process when the app goes.
        test::runEventLoopUntil([&] {
            return !app.error().isEmpty() && gsettingsCalls(calls) == 2 && childProcesses() == 0;
        });
        drainPostedEvents();
    }
    EXPECT_FALSE(lifecycle.hasListener());  // disposed with the root
    drainPostedEvents();
}

}  // namespace
}  // namespace lumavine
