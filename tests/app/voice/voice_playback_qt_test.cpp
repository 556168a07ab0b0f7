// Voice playback with a scripted player: one playback in the whole app, the private playback
// folders and their removal, the player's end and errors, stale events and abandoned folders.
#include "app/voice/voice_playback.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <sys/stat.h>

#include "app/voice/voice_recorder.h"
#include "app/voice/voice_wav.h"
#include "support/async_test_support.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

namespace fs = std::filesystem;

// Shared by the backends of a test, so calls from different players land in one list and their
// order can be compared.
struct PlayerLog {
    std::vector<std::string> calls;
    std::vector<Bytes> played;
};

// A player that records what it is asked and whose events the test fires.
struct FakeBackend final : VoicePlayerBackend {
    std::shared_ptr<PlayerLog> log;
    std::string name;
    Events events;
    fs::path file;
    bool failPlay = false;

    void setEvents(Events e) override { events = std::move(e); }
    // The clip is copied here because its folder is removed when playback ends. A refused play
    // throws before anything is noted, leaving no file for a later stop to report.
    void play(const fs::path& f) override {
        if (failPlay) throw std::runtime_error("player refused");
        file = f;
        std::ifstream in(f, std::ios::binary);
        log->played.emplace_back(std::istreambuf_iterator<char>(in),
                                 std::istreambuf_iterator<char>());
        log->calls.push_back(name + " play");
    }
    // Logs a stop just when a file is loaded, so repeated or precautionary stops do not upset the
    // expected call lists.
    void stop() override {
        if (!file.empty()) log->calls.push_back(name + " stop");
        file.clear();
    }
    void dispose() override { log->calls.push_back(name + " dispose"); }
};

// The length identifies a clip: 1600 samples last 100 ms and 3200 last 200 ms.
SecretBytes clip(std::size_t samples, float value = 0.25F) {
    const std::vector<float> s(samples, value);
    return SecretBytes::adopt(encodeVoiceWav(s));
}

// lstat reports a symbolic link itself rather than its target, so a link in place of a folder or
// file would not pass for one. The mask keeps the set-id and sticky bits along with the
// permissions.
int modeOf(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0);
    return static_cast<int>(st.st_mode & 07777);
}

class VoicePlaybackTest : public ::testing::Test {
protected:
    // The runtime folder must be open to its owner alone, or playback falls back to the cache
    // folder. Pointing the three variables at temporary folders keeps each test away from real
    // data and from other tests.
    void SetUp() override {
        fs::permissions(runtime.path(), fs::perms::owner_all, fs::perm_options::replace);
        ::setenv("XDG_RUNTIME_DIR", runtime.path().c_str(), 1);
        ::setenv("XDG_CACHE_HOME", cache.path().c_str(), 1);
        ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    }

    // The optional pointer receives the backend without owning it. It is valid just as long as the
    // backend lives, so a test that outlasts the player must copy what it needs. The factory also
    // captures the fixture and must not run after it.
    std::shared_ptr<VoicePlayback> make(const std::string& name, FakeBackend** backend = nullptr) {
        return VoicePlayback::create([this, name, backend]() {
            auto b = std::make_unique<FakeBackend>();
            b->log = log;
            b->name = name;
            if (backend != nullptr) *backend = b.get();
            return b;
        });
    }
    static fs::path root() { return VoicePlayback::playbackRoot(); }
    // The root must exist, since the iterator throws otherwise. Directory order is unspecified,
    // hence the sort.
    std::vector<std::string> entries() const {
        std::vector<std::string> names;
        for (const auto& e : fs::directory_iterator(root())) names.push_back(e.path().filename());
        std::sort(names.begin(), names.end());
        return names;
    }

    test::TempDir runtime;
    test::TempDir cache;
    test::TempDir data;
    std::shared_ptr<PlayerLog> log = std::make_shared<PlayerLog>();
};

TEST_F(VoicePlaybackTest, PlaysFromAPrivateFolderAndCleansUpAtTheEnd) {
    FakeBackend* backend = nullptr;
    auto player = make("a", &backend);
    int changes = 0;
    QObject::connect(player.get(), &VoicePlayer::changed, [&] { ++changes; });
    const SecretBytes wav = clip(1600);
    test::finishPosted(player->play(wav));
    EXPECT_TRUE(player->playing());
    ASSERT_TRUE(player->playbackFolder());
    const fs::path folder = *player->playbackFolder();
    EXPECT_EQ(folder.parent_path(), root());
    EXPECT_EQ(root().parent_path(), runtime.path() / "lumavine-voice");
    EXPECT_TRUE(folder.filename().string().starts_with("quillbay-voice-"));
    EXPECT_EQ(modeOf(root().parent_path()), 0700);
    EXPECT_EQ(modeOf(root()), 0700);
    EXPECT_EQ(modeOf(folder), 0700);
    EXPECT_EQ(modeOf(folder / "changed.wav"), 0600);
    ASSERT_EQ(log->played.size(), 1U);
    // The copy taken inside play is compared, so this proves the file was complete by the time the
    // player was started.
    EXPECT_EQ(log->played[0], Bytes(wav.data(), wav.data() + wav.size()));

    // The end is handled through posted events, so the queue has to be drained before the state
    // and the folder are checked.
    backend->events.ended(folder / "changed.wav");
    drainPostedEvents();
    EXPECT_FALSE(player->playing());
    EXPECT_FALSE(fs::exists(folder));
    EXPECT_GE(changes, 3);  // clean before play, playing, stopped
}

TEST_F(VoicePlaybackTest, OnlyOnePlaybackInTheApp) {
    auto first = make("a");
    auto second = make("b");
    test::finishPosted(first->play(clip(1600)));
    const fs::path firstFolder = *first->playbackFolder();
    test::finishPosted(second->play(clip(3200)));
    EXPECT_FALSE(first->playing());
    EXPECT_TRUE(second->playing());
    EXPECT_FALSE(fs::exists(firstFolder));
    // The first was stopped before the second began.
    EXPECT_EQ(log->calls, (std::vector<std::string>{"a play", "a stop", "b play"}));
    // One entry is left, the second player's folder; the first one's went when its playback was
    // stopped.
    EXPECT_EQ(entries().size(), 1U);
}

TEST_F(VoicePlaybackTest, OnlyTheLastOfQuickPlaysRuns) {
    auto player = make("a");
    // Both plays are requested before any posted work runs, so the second replaces the first while
    // that is still waiting. The first ends as cancelled and never reaches the player.
    SharedTask<void> first(player->play(clip(1600)));
    SharedTask<void> second(player->play(clip(3200)));
    drainPostedEvents();
    EXPECT_THROW(first.result(), VoiceCancelled);
    EXPECT_NO_THROW(second.result());
    ASSERT_EQ(log->played.size(), 1U);
    // 200 ms is the length of the 3200-sample clip, so the one that ran is the second.
    EXPECT_EQ(voiceWavDurationMs(log->played[0]), 200);
    EXPECT_EQ(entries().size(), 1U);
}

TEST_F(VoicePlaybackTest, StaleEndsAreIgnoredAndErrorsEndPlayback) {
    FakeBackend* backend = nullptr;
    auto player = make("a", &backend);
    test::finishPosted(player->play(clip(1600)));
    // The path must be taken before the next play, which gets a folder of its own. That difference
    // in path is what tells a late event from a current one.
    const fs::path old = *player->playbackFolder() / "changed.wav";
    test::finishPosted(player->play(clip(1600)));
    backend->events.ended(old);  // the first clip's end, arriving late
    drainPostedEvents();
    EXPECT_TRUE(player->playing());
    // An error for the current file ends playback just as a normal end does, including removal of
    // the folder.
    backend->events.failed(*player->playbackFolder() / "changed.wav");
    drainPostedEvents();
    EXPECT_FALSE(player->playing());
    EXPECT_TRUE(entries().empty());
}

TEST_F(VoicePlaybackTest, FailuresLeaveNoFolder) {
    FakeBackend* backend = nullptr;
    auto player = make("a", &backend);
    EXPECT_EQ(test::failureOf([&] {
                  test::finishPosted(player->play(SecretBytes{1, 2, 3}));
              }),
              "无效的变声语音");
    // The bad clip is refused before anything is created on disk, so not even the root exists.
    EXPECT_FALSE(fs::exists(root()));
    // A good play and stop come first, so the root exists for the entries check below, and the
    // later failure meets a player that has already worked.
    test::finishPosted(player->play(clip(1600)));
    player->stop();
    drainPostedEvents();
    backend->failPlay = true;
    EXPECT_EQ(test::failureOf([&] { test::finishPosted(player->play(clip(1600))); }),
              "other: player refused");
    EXPECT_FALSE(player->playing());
    EXPECT_TRUE(entries().empty());
}

TEST_F(VoicePlaybackTest, AbandonedFoldersAreRemovedOnce) {
    // Three kinds of entry: a folder with the prefix, which is removed with its contents, a plain
    // file with the prefix and a folder without it, which both stay.
    fs::create_directories(root() / "quillbay-voice-old" / "x");
    std::ofstream(root() / "quillbay-voice-file") << "kept";
    fs::create_directories(root() / "other");
    auto player = make("a");
    test::finishPosted(player->play(clip(1600)));
    const std::string mine = player->playbackFolder()->filename();
    std::vector<std::string> expected{"other", "quillbay-voice-file", mine};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(entries(), expected);
    // Once per run: a folder appearing later is left to the next run.
    fs::create_directories(root() / "quillbay-voice-later");
    test::finishPosted(player->play(clip(1600)));
    EXPECT_TRUE(fs::exists(root() / "quillbay-voice-later"));
    EXPECT_TRUE(player->playing());
}

// Two instances of the app (each with a data folder of its own) on one runtime folder: the
// clean-up at one's start leaves the folder the other plays from.
TEST_F(VoicePlaybackTest, EachDataFolderHasAPlaybackRootOfItsOwn) {
    const fs::path mine = root();
    test::TempDir otherData;
    ::setenv("XDG_DATA_HOME", otherData.path().c_str(), 1);
    // The root follows the environment at the time of the call, so the same function now yields
    // the other instance's folder.
    const fs::path theirs = root();
    EXPECT_NE(mine, theirs);
    for (const auto& r : {mine, theirs}) {
        EXPECT_EQ(r.parent_path(), runtime.path() / "lumavine-voice");
        const std::string name = r.filename().string();
        EXPECT_EQ(name.size(), 16U) << name;
        EXPECT_TRUE(std::ranges::all_of(name, [](char c) { return std::isxdigit(c) != 0; }))
            << name;
    }
    // The other instance plays; this one starts and cleans up.
    const fs::path playing = theirs / "quillbay-voice-theirs";
    fs::create_directories(playing);
    std::ofstream(playing / "changed.wav") << "clip";
    ::setenv("XDG_DATA_HOME", data.path().c_str(), 1);
    fs::create_directories(mine / "quillbay-voice-abandoned");
    // The data folder was switched back above, so this clean-up works on the first root. The
    // second root, with a clip still in use, must be left alone even though its folder has the
    // same prefix.
    const SharedTask<void> cleanup = VoicePlayback::cleanupAbandonedFiles();
    drainPostedEvents();
    ASSERT_TRUE(cleanup.isDone());
    // Rethrows a failure of the clean-up, which being done alone would not reveal.
    cleanup.result();
    EXPECT_FALSE(fs::exists(mine / "quillbay-voice-abandoned"));
    EXPECT_TRUE(fs::exists(playing / "changed.wav"));
    // The test made these folders with whatever mode the umask allows; the clean-up is expected to
    // narrow them to their owner.
    EXPECT_EQ(modeOf(mine), 0700);
    EXPECT_EQ(modeOf(mine.parent_path()), 0700);
}

TEST_F(VoicePlaybackTest, ASharedRuntimeFolderIsNotUsed) {
    // Mode 0777 lets other users into the runtime folder, so the root has to move under the cache
    // folder. An unset variable, checked at the end, leads to the same place.
    fs::permissions(runtime.path(), fs::perms::all, fs::perm_options::replace);
    EXPECT_EQ(root().parent_path(), cache.path() / "lumavine" / "voice-playback");
    auto player = make("a");
    test::finishPosted(player->play(clip(1600)));
    EXPECT_EQ(player->playbackFolder()->parent_path(), root());
    EXPECT_EQ(modeOf(root()), 0700);
    EXPECT_EQ(modeOf(root().parent_path()), 0700);
    ::unsetenv("XDG_RUNTIME_DIR");
    EXPECT_EQ(root().parent_path(), cache.path() / "lumavine" / "voice-playback");
}

TEST_F(VoicePlaybackTest, InstancesMayGoWhileTheirWorkWaits) {
    FakeBackend* backend = nullptr;
    auto first = make("a", &backend);
    test::finishPosted(first->play(clip(1600)));
    // The backend goes with its player, so the handlers are copied to fire one after both are
    // gone.
    auto events = backend->events;
    const fs::path file = *first->playbackFolder() / "changed.wav";
    // The second's play waits for the first's stop; the caller drops both meanwhile.
    auto second = make("b");
    SharedTask<void> play(second->play(clip(1600)));
    first.reset();
    second.reset();
    drainPostedEvents();
    // The waiting play must settle one way or the other; being left pending forever would be the
    // failure. Which outcome it gets is not checked.
    EXPECT_TRUE(play.isDone());
    events.ended(file);  // the handler of an instance that is gone
    drainPostedEvents();
    SUCCEED();
}

// Disposing stops the running clip before releasing the player, removes the folder and sends no
// further change signal. A later play is cancelled instead of starting the player again.
TEST_F(VoicePlaybackTest, DisposeStopsAndReleasesThePlayer) {
    auto player = make("a");
    int changes = 0;
    QObject::connect(player.get(), &VoicePlayer::changed, [&] { ++changes; });
    test::finishPosted(player->play(clip(1600)));
    const int before = changes;
    player->dispose();
    drainPostedEvents();
    EXPECT_EQ(changes, before);
    EXPECT_FALSE(player->playing());
    EXPECT_EQ(log->calls, (std::vector<std::string>{"a play", "a stop", "a dispose"}));
    EXPECT_TRUE(entries().empty());
    EXPECT_THROW(test::finishPosted(player->play(clip(1600))), VoiceCancelled);
}

}  // namespace
}  // namespace lumavine
