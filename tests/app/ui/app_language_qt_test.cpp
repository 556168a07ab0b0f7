// The display language: the preference file as read (sizes, trimming, what is ignored), a choice
// made before the stored value was read winning, writes and their failures, the host mirror, and
// the texts a screen picks.
#include "app/ui/app_language.h"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include <unistd.h>

#include "app/async/event_loop.h"
#include "app/async/shared_task.h"
#include "channels/in_process_messenger.h"
#include "channels/method_channel.h"
#include "support/async_test_support.h"
#include "support/preference_files.h"
#include "support/test_support.h"

namespace lumavine {
namespace {

using test::fileText;
using test::finishPosted;
using test::folderEntries;
using test::TempDir;
using test::writeFile;

// Gives the message of the exception the task ended with, or an empty string on success, so
// refusals can be compared by their exact text.
std::string failureOf(QCoro::Task<void> task) {
    try {
        finishPosted(std::move(task));
        return "";
    } catch (const std::exception& e) {
        return e.what();
    }
}

// The host side of the language channel, recording the codes it was told.
class FakeHost {
public:
    // The handler keeps a pointer to this object, so a FakeHost must stay at its address for as
    // long as calls can arrive. With fail set it records the call and then answers with an error.
    explicit FakeHost(InProcessMessenger& messenger, bool fail = false) {
        // The handler never waits, so it reads its captures before it returns.
        MethodChannel(messenger.host(), AppLanguage::kChannel)
            // NOLINTNEXTLINE(cppcoreguidelines-avoid-capturing-lambda-coroutines)
            .setMethodCallHandler([this, fail](MethodCall call) -> QCoro::Task<MethodReply> {
                // Arguments that are no map, or lack a text under "language", are recorded as "?".
                // A malformed call then shows up as "setLanguage:?" in a comparison and does not
                // stop the handler.
                const ChannelValue* code =
                    call.arguments.isMap() ? call.arguments.asMap().find("language") : nullptr;
                calls.push_back(call.method + ":" +
                                (code && code->isString() ? code->asString() : std::string("?")));
                co_return fail ? MethodReply::error("broken", "host failed")
                               : MethodReply::success();
            });
    }
    std::vector<std::string> calls;
};

class AppLanguageTest : public ::testing::Test {
protected:
    std::filesystem::path file() const { return dir.path() / "language-v1.txt"; }

    TempDir dir;
    InProcessMessenger messenger;
    // Has to stay below messenger: members are built in the order they are declared, and the host
    // registers its handler on the messenger while being built.
    FakeHost host{messenger};
};

TEST_F(AppLanguageTest, TheStoredFileIsAdoptedOnlyWhenItHoldsExactlyACode) {
    struct Case {
        const char* name;
        std::optional<std::string> content;
        const char* expected;
    };
    // The limit is on the raw size, before trimming: "zh" with 14 spaces is 16 bytes and accepted,
    // with 15 it is 17 and the code stays en.
    const std::vector<Case> cases = {
        {"no file", std::nullopt, "en"},
        {"zh", "zh", "zh"},
        {"zh with a line end", "zh\n", "zh"},
        {"spaces around", "  zh \t", "zh"},
        {"16 bytes", "zh" + std::string(14, ' '), "zh"},
        {"17 bytes", "zh" + std::string(15, ' '), "en"},
        {"capitals", "ZH", "en"},
        {"another language", "fr", "en"},
        {"empty", "", "en"},
        {"two codes", "zh en", "en"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::filesystem::remove(file());
        if (c.content) writeFile(file(), *c.content);
        // One host serves all rows, so calls from the row before would otherwise be counted in
        // this one.
        host.calls.clear();
        AppLanguage language(dir.path(), &messenger.app());
        int notified = 0;
        QObject::connect(&language, &AppLanguage::changed, [&] { ++notified; });
        EXPECT_EQ(language.code(), "en");
        finishPosted(language.load());
        // The load may finish while its call to the host is still under way, so the remaining
        // events run before the host's list is read.
        drainPostedEvents();
        EXPECT_TRUE(language.isLoaded());
        EXPECT_EQ(language.code(), c.expected);
        // The code starts as en, so a signal is expected just for the rows that switch to zh.
        // AppAppearance differs here: its load notifies even when nothing changed.
        EXPECT_EQ(notified, std::string(c.expected) == "zh" ? 1 : 0);
        // The host is told once in every row, also when the code stayed en, because it cannot know
        // the app's language before the first call.
        EXPECT_EQ(host.calls, std::vector<std::string>{std::string("setLanguage:") + c.expected});
        if (c.content) {
            EXPECT_EQ(fileText(file()), *c.content);  // reading never rewrites
        }
    }
}

TEST_F(AppLanguageTest, AnUnreadableFileLeavesTheCodeUnchanged) {
    std::filesystem::create_directories(file() / "inside");
    // Starting from a Chinese locale makes the test meaningful: with the usual en at the start,
    // falling back to en and leaving the code alone would look the same.
    AppLanguage language(dir.path(), &messenger.app(), QLocale(QLocale::Chinese));
    finishPosted(language.load());
    EXPECT_EQ(language.code(), "zh");
}

TEST_F(AppLanguageTest, AChoiceMadeWhileTheFileIsReadWins) {
    writeFile(file(), "zh");
    AppLanguage language(dir.path(), &messenger.app());
    SharedTask<void> loading(language.load());
    EXPECT_FALSE(loading.isDone());  // the read waits for a later turn
    // The selection is made while the load is still pending. The stored zh must then be dropped,
    // although the load itself still finishes and counts as loaded.
    finishPosted(language.select("en"));
    drainPostedEvents();
    EXPECT_TRUE(loading.isDone());
    EXPECT_TRUE(language.isLoaded());
    EXPECT_EQ(language.code(), "en");
    EXPECT_EQ(fileText(file()), "en");
    ASSERT_FALSE(host.calls.empty());
    EXPECT_EQ(host.calls, std::vector<std::string>{"setLanguage:en"});  // the load mirrors nothing
    // A later load does nothing.
    writeFile(file(), "zh");
    // The file says zh again while en is in force, so a load that read it once more would change
    // the code.
    finishPosted(language.load());
    EXPECT_EQ(language.code(), "en");
}

TEST_F(AppLanguageTest, OverlappingLoadsShareOneReadAndLoadOnlyOnce) {
    writeFile(file(), "zh");
    AppLanguage language(dir.path(), &messenger.app());
    int notified = 0;
    QObject::connect(&language, &AppLanguage::changed, [&] { ++notified; });
    // The second load is called before the first has read anything. Two separate reads would each
    // apply their result, while the single signal and single host call below allow one.
    SharedTask<void> first(language.load());
    SharedTask<void> second(language.load());
    drainPostedEvents();
    ASSERT_TRUE(first.isDone() && second.isDone());
    EXPECT_EQ(language.code(), "zh");
    EXPECT_EQ(notified, 1);
    writeFile(file(), "en");
    // The file now says en, but a finished load is not repeated, so zh stays and the host hears
    // nothing more.
    finishPosted(language.load());
    drainPostedEvents();
    EXPECT_EQ(language.code(), "zh");
    EXPECT_EQ(host.calls, std::vector<std::string>{"setLanguage:zh"});
}

TEST_F(AppLanguageTest, SelectingSwitchesAtOnceAndWritesOnlyTheCode) {
    const std::filesystem::path folder = dir.path() / "new" / "support";
    AppLanguage language(folder, &messenger.app());
    int notified = 0;
    QObject::connect(&language, &AppLanguage::changed, [&] { ++notified; });
    SharedTask<void> choosing(language.select("zh"));
    // AppLanguage switches first and writes afterwards, the reverse of AppAppearance, which shows
    // a palette once it is written. A failed write therefore leaves the new language in force.
    EXPECT_EQ(language.code(), "zh");  // before the write has finished
    EXPECT_EQ(notified, 1);
    drainPostedEvents();
    // Throws if the write failed, so the file checks below start from a finished write.
    choosing.result();
    EXPECT_EQ(fileText(folder / "language-v1.txt"), "zh");
    EXPECT_EQ(folderEntries(folder), std::vector<std::string>{"language-v1.txt"});
    // The code already in force still notifies, mirrors and writes.
    std::filesystem::remove(folder / "language-v1.txt");
    // The file was deleted just before, so its return proves that choosing the same code writes
    // again and is not skipped as unchanged.
    finishPosted(language.select("zh"));
    drainPostedEvents();
    EXPECT_EQ(notified, 2);
    EXPECT_EQ(fileText(folder / "language-v1.txt"), "zh");
    EXPECT_EQ(host.calls, (std::vector<std::string>{"setLanguage:zh", "setLanguage:zh"}));
    // Writes and mirror calls keep the order of the selections.
    SharedTask<void> a(language.select("en"));
    SharedTask<void> b(language.select("zh"));
    SharedTask<void> c(language.select("en"));
    drainPostedEvents();
    ASSERT_TRUE(a.isDone() && b.isDone() && c.isDone());
    EXPECT_EQ(fileText(folder / "language-v1.txt"), "en");
    EXPECT_EQ(host.calls.back(), "setLanguage:en");
    // Two calls came from the zh selections above and three from this group. Five in all shows
    // that none was merged or dropped.
    EXPECT_EQ(host.calls.size(), 5U);
}

TEST_F(AppLanguageTest, AnotherCodeFailsAndChangesNothing) {
    AppLanguage language(dir.path(), &messenger.app());
    int notified = 0;
    QObject::connect(&language, &AppLanguage::changed, [&] { ++notified; });
    // The code must match exactly. "zh " is refused here although the same text in the preference
    // file is trimmed and accepted.
    for (const char* code : {"fr", "ZH", "", "zh "}) {
        EXPECT_EQ(failureOf(language.select(code)), "Expected zh or en") << code;
    }
    // failureOf catches every std::exception and so hides the type. This block checks that the
    // refusal is an invalid_argument, and ADD_FAILURE is reached if nothing is thrown.
    try {
        finishPosted(language.select("de"));
        ADD_FAILURE() << "accepted";
    } catch (const std::invalid_argument& e) {
        EXPECT_STREQ(e.what(), AppLanguage::kCodeError);
    }
    // Lets a write or host call that was queued by mistake run, so that the checks below would
    // notice it.
    drainPostedEvents();
    EXPECT_EQ(language.code(), "en");
    EXPECT_EQ(notified, 0);
    EXPECT_FALSE(std::filesystem::exists(file()));
    EXPECT_TRUE(host.calls.empty());
}

TEST_F(AppLanguageTest, AFailedWriteFailsTheChoiceButKeepsItAndLaterWritesStillRun) {
    for (const test::PreferenceWriteFailure& c :
         test::preferenceWriteFailures(dir.path(), "language-v1.txt")) {
        SCOPED_TRACE(c.name);
        c.block();
        host.calls.clear();
        AppLanguage language(c.folder, &messenger.app());
        // The call reports the failed write, yet the code and the host have already moved to zh,
        // as the next checks show.
        EXPECT_NE(failureOf(language.select("zh")), "");
        drainPostedEvents();
        EXPECT_EQ(language.code(), "zh");  // in force for this run
        EXPECT_EQ(host.calls, std::vector<std::string>{"setLanguage:zh"});
        c.unblock();
        for (const std::string& name : folderEntries(c.folder)) {
            EXPECT_EQ(name.find(".tmp-"), std::string::npos) << name;
        }
        // Uses the same instance after the folder is usable again: the earlier failure must not
        // block the write queue or come back as this call's error.
        EXPECT_EQ(failureOf(language.select("en")), "");
        EXPECT_EQ(fileText(c.folder / "language-v1.txt"), "en");
        EXPECT_EQ(folderEntries(c.folder), std::vector<std::string>{"language-v1.txt"});
    }
}

TEST_F(AppLanguageTest, MirroringIgnoresAMissingOrFailingHost) {
    // Nobody answers on this messenger. The choice must still succeed, since telling the host is a
    // side effect whose outcome does not reach the caller.
    InProcessMessenger bare;  // no handler on the host side
    AppLanguage silent(dir.path() / "a", &bare.app());
    EXPECT_EQ(failureOf(silent.select("zh")), "");
    drainPostedEvents();
    InProcessMessenger failing;
    FakeHost broken(failing, true);
    AppLanguage refused(dir.path() / "b", &failing.app());
    EXPECT_EQ(failureOf(refused.select("zh")), "");
    drainPostedEvents();
    // The host notes the call before answering with its error, so the entry shows that it was
    // asked and refused.
    EXPECT_EQ(broken.calls, std::vector<std::string>{"setLanguage:zh"});
    // Only the two codes reach the host.
    finishPosted(AppLanguage::syncNativeAppLanguage(&failing.app(), "fr"));
    finishPosted(AppLanguage::syncNativeAppLanguage(&failing.app(), "en"));
    // The list grows from one entry to two after two calls: "fr" was dropped on the app side, and
    // en was sent although this host answers with errors.
    EXPECT_EQ(broken.calls, (std::vector<std::string>{"setLanguage:zh", "setLanguage:en"}));
}

TEST_F(AppLanguageTest, AfterDisposeNothingChangesAndQueuedMirrorsAreSkipped) {
    writeFile(file(), "zh");
    AppLanguage language(dir.path(), &messenger.app());
    SharedTask<void> first(language.select("en"));   // its host call is on its way
    SharedTask<void> second(language.select("zh"));  // its mirror step waits behind it
    language.dispose();                              // both writes are queued already
    drainPostedEvents();
    first.result();
    second.result();
    // The second mirror step finds the instance disposed and sends nothing, so zh never reaches
    // the host, though it was written to the file.
    EXPECT_EQ(host.calls, std::vector<std::string>{"setLanguage:en"});
    finishPosted(language.select("en"));
    finishPosted(language.load());
    // zh was set by the second selection before disposal. The calls made afterwards end without an
    // error but neither switch to en, write it, nor mark the language as loaded.
    EXPECT_EQ(language.code(), "zh");
    EXPECT_FALSE(language.isLoaded());
    EXPECT_EQ(fileText(file()), "zh");
}

TEST(AppLanguageTexts, LocaleTrAndAppTextFollowTheCode) {
    const TempDir dir;
    // The language of the locale decides, not its script or country: both Chinese rows give zh,
    // and a language the app lacks, such as French, gives en.
    struct Case {
        QLocale locale;
        const char* code;
    };
    const Case cases[] = {
        {QLocale(QLocale::Chinese, QLocale::China), "zh"},
        {QLocale(QLocale::Chinese, QLocale::TraditionalChineseScript, QLocale::Taiwan), "zh"},
        {QLocale(QLocale::English, QLocale::UnitedKingdom), "en"},
        {QLocale(QLocale::French), "en"},
    };
    for (const Case& c : cases) {
        // No messenger is given, so an instance must work without a host to mirror to.
        const AppLanguage language(dir.path(), nullptr, c.locale);
        EXPECT_EQ(language.code(), c.code) << c.locale.name().toStdString();
        EXPECT_EQ(language.locale().language(),
                  std::string(c.code) == "zh" ? QLocale::Chinese : QLocale::English);
    }
    const AppLanguage english(dir.path());
    EXPECT_EQ(english.code(), "en");  // the app's instance before its load
    EXPECT_TRUE(english.isEnglish());
    EXPECT_EQ(english.tr(QStringLiteral("设置"), QStringLiteral("Settings")), "Settings");
    EXPECT_EQ(english.appText(QStringLiteral("已复制")), "Copied");
    // A text without an English entry comes back as it was given, so a gap in the table shows the
    // Chinese words and not an empty label.
    EXPECT_EQ(english.appText(std::string_view("未知文字")), "未知文字");

    AppLanguage& fallback = AppLanguage::fallback();
    EXPECT_EQ(&fallback, &AppLanguage::fallback());
    // The fallback starts in zh, unlike an instance built with the default locale, which starts in
    // en. A screen that falls back to it therefore shows the Chinese texts.
    EXPECT_EQ(fallback.code(), "zh");
    EXPECT_FALSE(fallback.isLoaded());
    EXPECT_EQ(fallback.tr(QStringLiteral("设置"), QStringLiteral("Settings")), "设置");
    EXPECT_EQ(fallback.appText(QStringLiteral("已复制")), "已复制");
}

}  // namespace
}  // namespace lumavine
