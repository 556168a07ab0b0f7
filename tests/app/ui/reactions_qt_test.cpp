// The reactions' logic: the recent-emoji file (size limit, unknown contents, order, 24 entries,
// serial writes), the picker's search over names and keywords, the burst's geometry and the
// bubble's reaction motion on a pumped frame clock.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "app/async/detached.h"
#include "app/core/emoji_catalog.h"
#include "app/ui/emoji_pictures.h"
#include "app/ui/emoji_recents.h"
#include "app/ui/reaction_burst.h"
#include "app/ui/reaction_picker_model.h"
#include "support/async_test_support.h"
#include "support/test_support.h"

namespace lumavine::test {
namespace {

using ::testing::ElementsAre;
using ::testing::ElementsAreArray;
using ::testing::IsEmpty;

// The first `n` emoji of the catalogue.
std::vector<std::string> catalogueEmoji(std::size_t n) {
    std::vector<std::string> out;
    for (const EmojiEntry& e : EmojiCatalog::entries()) {
        if (out.size() == n) break;
        out.emplace_back(e.emoji);
    }
    return out;
}

std::string json(const std::vector<std::string>& list) {
    std::string text = "[";
    for (std::size_t i = 0; i < list.size(); ++i) text += (i ? ",\"" : "\"") + list[i] + "\"";
    return text + "]";
}

void writeFile(const std::filesystem::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary) << text;
}

std::string readFile(const std::filesystem::path& file) {
    std::ifstream in(file, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

std::vector<std::string> loaded(const std::filesystem::path& folder) {
    EmojiRecents recents(folder);
    runToEnd(recents.load());
    return recents.values();
}

TEST(EmojiRecents, TheFileIsReadWithinItsLimitsAndUnknownContentsAreIgnored) {
    const auto thirty = catalogueEmoji(30);
    const std::vector<std::string> first24(thirty.begin(), thirty.begin() + 24);
    std::string padded = json({"😂"});
    padded.resize(EmojiRecents::kMaxFileBytes, ' ');
    std::string tooLong = json({"😂"});
    tooLong.resize(20000, ' ');
    struct Case {
        const char* name;
        std::optional<std::string> file;  // none: no file
        std::vector<std::string> expected;
    };
    const std::vector<Case> cases = {
        {"missing", std::nullopt, {}},
        {"empty", "", {}},
        {"20000 bytes", tooLong, {}},
        {"16384 bytes", padded, {"😂"}},
        {"an object", R"({"recent":["😂"]})", {}},
        {"not JSON", "😂,👍", {}},
        {"unknown items dropped, repeats once, order kept",
         R"(["👍", 5, "x", null, "😂", "👍", ["❤️"], "❤"])",
         {"👍", "😂"}},
        {"at most 24", json(thirty), first24},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        if (c.file) writeFile(dir.path() / "emoji-recents-v1.json", *c.file);
        EXPECT_EQ(loaded(dir.path()), c.expected);
    }
}

TEST(EmojiRecents, ChoosingPutsTheEmojiFirstKeeps24AndWritesTheFile) {
    TempDir dir;
    const auto file = dir.path() / "app" / "emoji-recents-v1.json";  // folder made on write
    EmojiRecents recents(dir.path() / "app");
    const auto twentyFive = catalogueEmoji(25);
    for (const std::string& emoji : twentyFive) runToEnd(recents.remember(emoji));
    std::vector<std::string> expected(twentyFive.rbegin(), twentyFive.rbegin() + 24);
    EXPECT_EQ(recents.values(), expected);  // the first chosen fell out
    EXPECT_EQ(readFile(file), json(expected));

    runToEnd(recents.remember(twentyFive[10]));  // already listed: moves to the front
    expected.erase(std::find(expected.begin(), expected.end(), twentyFive[10]));
    expected.insert(expected.begin(), twentyFive[10]);
    EXPECT_EQ(recents.values(), expected);
    EXPECT_EQ(loaded(dir.path() / "app"), expected);

    runToEnd(recents.remember("not an emoji"));
    runToEnd(recents.remember("❤"));  // the bare heart is not the catalogue's "❤️"
    EXPECT_EQ(recents.values(), expected);
    EXPECT_FALSE(std::filesystem::exists(file.string() + ".tmp"));
}

TEST(EmojiRecents, QuickChoicesRunInOrderAfterTheLoad) {
    TempDir dir;
    writeFile(dir.path() / "emoji-recents-v1.json", json({"😂", "👍"}));
    EmojiRecents recents(dir.path());
    // Both queued before the file has been read: each runs after the load, in call order.
    SharedTask<void> first(recents.remember("🎉"));
    SharedTask<void> second(recents.remember("👍"));
    runToEnd(second);
    ASSERT_TRUE(first.isDone());
    EXPECT_THAT(recents.values(), ElementsAre("👍", "🎉", "😂"));
    EXPECT_EQ(readFile(dir.path() / "emoji-recents-v1.json"), json({"👍", "🎉", "😂"}));
}

TEST(EmojiRecents, AFailedWriteStillChangesTheList) {
    TempDir dir;
    writeFile(dir.path() / "taken", "a file where the folder should be");
    EmojiRecents recents(dir.path() / "taken");
    EXPECT_NO_THROW(runToEnd(recents.remember("👍")));
    EXPECT_THAT(recents.values(), ElementsAre("👍"));
}

QString q(const char* utf8) {
    return QString::fromUtf8(utf8);
}

TEST(ReactionPicker, SearchFindsNamesAndKeywordsInCatalogueOrder) {
    ReactionPickerModel model;
    model.setRecentsStore(nullptr);
    ASSERT_EQ(model.rowCount(), static_cast<int>(EmojiCatalog::entries().size()));
    struct Case {
        const char* query;
        const char* category;
        const char* found;     // must be among the results
        const char* notFound;  // must not be ("" none)
    };
    const std::vector<Case> cases = {
        {"heart", "", "😍", "😀"},                        // an English keyword
        {"  HEART  ", "", "😍", "😀"},                    // trimmed and lower-cased
        {"Smiling Face With Hearts", "", "🥰", "😀"},  // an English name, in capitals
        {"花痴", "", "😍", "🥰"},                      // a Chinese name
        {"cupid", "", "💘", "😍"},                        // a keyword only
        {"PIÑATA", "", "🪅", "😍"},                    // lower-cased beyond ASCII
        {"😍", "", "😍", "🥰"},                         // the emoji itself
        {"heart", "活动与运动", "♥️", "😍"},         // the category narrows the query
        {"", "旗帜", "🇨🇳", "😀"},                        // a category alone
        {"zzzz-no-such-emoji", "", "", "😀"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.query) + " / " + c.category);
        model.setSearchText(q(c.query));
        model.setCategory(q(c.category));
        const QStringList found = model.emojis();
        if (*c.found) {
            EXPECT_TRUE(found.contains(q(c.found)));
        }
        if (*c.notFound) {
            EXPECT_FALSE(found.contains(q(c.notFound)));
        }
        int last = -1;
        for (const QString& emoji : found) {
            const int index = EmojiCatalog::indexOf(emoji.toStdString());
            ASSERT_GT(index, last);  // catalogue order
            last = index;
            if (*c.category) {
                EXPECT_EQ(EmojiCatalog::entries()[static_cast<std::size_t>(index)].category,
                          c.category);
            }
        }
    }
    model.setSearchText(q("zzzz-no-such-emoji"));
    EXPECT_EQ(model.rowCount(), 0);
}

// Typing, deleting and switching categories changes the rows by removes, in-place changes and
// inserts only (a view keeps its cells), and the rows those signals describe are the ones a fresh
// model finds for the same filter.
TEST(ReactionPicker, FilterChangesAreRowChangesNeverAReset) {
    ReactionPickerModel model;
    model.setRecentsStore(nullptr);
    QStringList mirror = model.emojis();
    const auto emojiAt = [&model](int row) {
        return model.data(model.index(row), ReactionPickerModel::EmojiRole).toString();
    };
    QObject::connect(&model, &QAbstractItemModel::rowsInserted,
                     [&](const QModelIndex&, int first, int last) {
                         for (int row = first; row <= last; ++row) mirror.insert(row, emojiAt(row));
                     });
    QObject::connect(
        &model, &QAbstractItemModel::rowsRemoved,
        [&](const QModelIndex&, int first, int last) { mirror.remove(first, last - first + 1); });
    QObject::connect(&model, &QAbstractItemModel::dataChanged,
                     [&](const QModelIndex& first, const QModelIndex& last) {
                         for (int row = first.row(); row <= last.row(); ++row) {
                             mirror[row] = emojiAt(row);
                         }
                     });
    QSignalSpy resets(&model, &QAbstractItemModel::modelAboutToBeReset);
    QSignalSpy changes(&model, &QAbstractItemModel::rowsRemoved);
    struct Step {
        const char* query;
        const char* category;
        const char* found;  // must be among the results ("" none)
    };
    const std::vector<Step> steps = {
        {"h", "", "😍"},
        {"he", "", "😍"},
        {"hea", "", "😍"},
        {"hear", "", "😍"},
        {"heart", "", "😍"},
        {"RED HEART", "", "❤️"},  // words, case
        {"red", "", "❤️"},
        {"", "", "😀"},  // an empty query shows everything again
        {"face with", "", "🥰"},
        {"face", "", "😀"},
        {"face", "活动与运动", ""},
        {"heart", "活动与运动", "♥️"},
        {"heart", "", "😍"},
        {"zzzz", "", ""},
        {"", "", "🇨🇳"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.query) + " / " + step.category);
        model.setSearchText(q(step.query));
        model.setCategory(q(step.category));
        ReactionPickerModel fresh;
        fresh.setRecentsStore(nullptr);
        fresh.setSearchText(q(step.query));
        fresh.setCategory(q(step.category));
        EXPECT_EQ(model.emojis(), fresh.emojis());
        EXPECT_EQ(mirror, model.emojis());
        if (*step.found) {
            EXPECT_TRUE(model.emojis().contains(q(step.found)));
        }
    }
    EXPECT_EQ(model.rowCount(), static_cast<int>(EmojiCatalog::entries().size()));
    EXPECT_EQ(resets.count(), 0);
    EXPECT_GT(changes.count(), 0);
}

// Deleting a letter brings back rows scattered over the catalogue, and the first letter typed
// drops rows in hundreds of runs: the rows from the first one that differs change in place and
// only the difference in length is inserted or removed at the end (a view would make a cell for
// every row inserted where it shows rows, and its bookkeeping grows with the square of the runs).
// A letter that drops a few runs removes just those. Never a reset.
TEST(ReactionPicker, ScatteredChangesAreMadeInPlaceAndAtTheEnd) {
    struct Step {
        const char* from;
        const char* to;
        bool inPlace;
    };
    const std::vector<Step> steps = {
        {"heart", "hear", true}, {"hear", "hea", true},  {"he", "h", true},
        {"", "h", true},         {"hea", "hear", false}, {"he", "hea", false},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(std::string(step.from) + " to " + step.to);
        ReactionPickerModel model;
        model.setRecentsStore(nullptr);
        model.setSearchText(q(step.from));
        const QStringList before = model.emojis();
        QSignalSpy inserts(&model, &QAbstractItemModel::rowsInserted);
        QSignalSpy removes(&model, &QAbstractItemModel::rowsRemoved);
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        QSignalSpy resets(&model, &QAbstractItemModel::modelAboutToBeReset);
        model.setSearchText(q(step.to));
        ReactionPickerModel fresh;
        fresh.setRecentsStore(nullptr);
        fresh.setSearchText(q(step.to));
        const QStringList after = fresh.emojis();
        EXPECT_EQ(model.emojis(), after);
        EXPECT_EQ(resets.count(), 0);
        if (!step.inPlace) {
            EXPECT_EQ(changes.count(), 0);
            EXPECT_EQ(inserts.count(), 0);
            EXPECT_GE(removes.count(), 1);
            continue;
        }
        // The rows before the first one that differs are not touched.
        qsizetype same = 0;
        while (same < before.size() && same < after.size() && before[same] == after[same]) ++same;
        ASSERT_EQ(changes.count(), 1);
        EXPECT_EQ(changes[0][0].value<QModelIndex>().row(), same);
        EXPECT_EQ(changes[0][1].value<QModelIndex>().row(),
                  std::min(before.size(), after.size()) - 1);
        // Every role: a row's name, label and picture are its new entry's as well.
        EXPECT_TRUE(changes[0][2].value<QList<int>>().isEmpty());
        QSignalSpy& tail = after.size() > before.size() ? inserts : removes;
        EXPECT_EQ(inserts.count() + removes.count(), 1);
        ASSERT_EQ(tail.count(), 1);
        EXPECT_EQ(tail[0][1].toInt(), std::min(before.size(), after.size()));
        EXPECT_EQ(tail[0][2].toInt(), std::max(before.size(), after.size()) - 1);
    }
}

TEST(ReactionPicker, TheRecentsRowShowsOnlyWithoutQueryAndCategory) {
    TempDir dir;
    EmojiRecents recents(dir.path());
    ReactionPickerModel model;
    model.setRecentsStore(&recents);
    runToEnd(recents.load());
    EXPECT_FALSE(model.showRecents());  // none yet
    runToEnd(recents.remember("👍"));
    EXPECT_TRUE(model.showRecents());
    EXPECT_EQ(model.recents(), QStringList{q("👍")});
    model.setSearchText(q("heart"));
    EXPECT_FALSE(model.showRecents());
    model.setSearchText(q("   "));  // only spaces: no query
    EXPECT_EQ(model.query(), QString());
    EXPECT_TRUE(model.showRecents());
    model.setCategory(q("活动与运动"));
    model.setSearchText(q("heart"));
    const int narrowed = model.rowCount();
    model.setCategory(QString());  // "All" clears the category, the query stays
    EXPECT_EQ(model.query(), q("heart"));
    EXPECT_GT(model.rowCount(), narrowed);
    EXPECT_FALSE(model.showRecents());
}

// The roles a cell shows are its entry's in the model's language and for its action; a change of
// either changes them on every row.
TEST(ReactionPicker, TheCellRolesFollowTheLanguageAndTheAction) {
    ReactionPickerModel model;
    model.setRecentsStore(nullptr);
    model.setSearchText(q("heart"));
    ASSERT_GT(model.rowCount(), 2);
    struct Case {
        bool english;
        bool insert;
    };
    for (const Case c :
         {Case{false, false}, Case{true, false}, Case{true, true}, Case{false, true}}) {
        SCOPED_TRACE(std::string(c.english ? "en" : "zh") + (c.insert ? " insert" : " react"));
        QSignalSpy changes(&model, &QAbstractItemModel::dataChanged);
        const bool changed = model.english() != c.english || model.insertMode() != c.insert;
        model.setEnglish(c.english);
        model.setInsertMode(c.insert);
        EXPECT_EQ(changes.isEmpty(), !changed);
        for (const QList<QVariant>& change : changes) {
            EXPECT_EQ(change[0].value<QModelIndex>().row(), 0);
            EXPECT_EQ(change[1].value<QModelIndex>().row(), model.rowCount() - 1);
            EXPECT_TRUE(change[2].value<QList<int>>().contains(ReactionPickerModel::LabelRole));
        }
        for (int row = 0; row < model.rowCount(); ++row) {
            const QModelIndex at = model.index(row);
            const QString emoji = model.data(at, ReactionPickerModel::EmojiRole).toString();
            EXPECT_EQ(model.data(at, ReactionPickerModel::LabelRole).toString(),
                      ReactionPickerModel::cellLabel(emoji, c.english, c.insert));
            EXPECT_EQ(model.data(at, ReactionPickerModel::NameRole).toString(),
                      ReactionPickerModel::emojiName(emoji, c.english));
            EXPECT_EQ(model.data(at, ReactionPickerModel::PictureRole).toUrl(),
                      EmojiPictures::pictureUrl(emoji));
        }
    }
    EXPECT_FALSE(model.data(model.index(0), ReactionPickerModel::PictureRole).toUrl().isEmpty());
}

TEST(ReactionPicker, CellsAndCategoriesAreNamedInBothLanguages) {
    EXPECT_EQ(ReactionPickerModel::cellLabel(q("😍"), false, false), q("花痴，回应"));
    EXPECT_EQ(ReactionPickerModel::cellLabel(q("😍"), true, true),
              q("smiling face with heart-eyes, Insert"));
    EXPECT_EQ(ReactionPickerModel::cellLabel(q("❤"), true, false), q("❤, React"));
    EXPECT_EQ(ReactionPickerModel::emojiName(q("😂"), true), q("face with tears of joy"));
    EXPECT_EQ(ReactionPickerModel::emojiName(q("😂"), false), q("笑哭了"));
    EXPECT_EQ(ReactionPickerModel::categoryLabel(q("旗帜"), true), q("Flags"));
    EXPECT_EQ(ReactionPickerModel::categoryLabel(QString(), false), q("全部"));
    EXPECT_EQ(ReactionPickerModel::categoryLabel(q("别的"), true), q("别的"));
}

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(ReactionBurst, TheChipSwellsTwiceAndNothingShowsOutsideTheMotion) {
    struct Case {
        double t;
        double scale;
    };
    const std::vector<Case> cases = {
        {0, 1},      {1, 1},      {-0.5, 1},  {kNaN, 1},   {kInf, 1},
        {0.18, 1.1}, {0.36, 1.0}, {0.5, 1.0}, {0.62, 1.0}, {0.81, 1.16},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.t);
        EXPECT_NEAR(ReactionBurst::badgeScale(c.t), c.scale, 1e-9);
        const auto frame = ReactionBurst::frame(q("👍"), c.t, QSizeF(300, 120), QPointF(40, 90));
        EXPECT_EQ(frame.visible, std::isfinite(c.t) && c.t > 0 && c.t < 1);
    }
    EXPECT_FALSE(ReactionBurst::frame(q("👍"), 0.5, QSizeF(0, 120), QPointF()).visible);
}

TEST(ReactionBurst, TheGlyphRisesFromItsChipAndLandsInIt) {
    const auto small = ReactionBurst::frame(q("👍"), 0.5, QSizeF(100, 60), QPointF(20, 40));
    EXPECT_NEAR(small.glyphSize, 28.8, 1e-9);
    const auto large = ReactionBurst::frame(q("👍"), 0.5, QSizeF(600, 400), QPointF(40, 360));
    EXPECT_NEAR(large.glyphSize, 52, 1e-9);
    // The peak leans at most 56 towards the middle and rises 62 above the chip.
    EXPECT_NEAR(large.peak.x(), 96, 1e-9);
    EXPECT_NEAR(large.peak.y(), 298, 1e-9);
    // Until 0.48 it stays at the peak; at the end it is at the chip, 43 % of its size.
    const auto before = ReactionBurst::frame(q("👍"), 0.4, QSizeF(600, 400), QPointF(40, 360));
    EXPECT_NEAR(before.centre.x(), 96, 1e-9);
    EXPECT_NEAR(before.centre.y(), 298, 1e-9);
    const auto landing = ReactionBurst::frame(q("👍"), 0.999999, QSizeF(600, 400), QPointF(40, 360));
    EXPECT_NEAR(landing.centre.x(), 40, 1e-3);
    EXPECT_NEAR(landing.centre.y(), 360, 1e-3);
    EXPECT_NEAR(landing.scale, 0.43, 1e-3);
    EXPECT_NEAR(landing.opacity, 0, 1e-3);
    // A coordinate that is not a number: the middle of the width, three quarters of the height.
    const auto lost = ReactionBurst::frame(q("👍"), 0.999999, QSizeF(200, 100), QPointF(kNaN, kInf));
    EXPECT_NEAR(lost.end.x(), 100, 1e-9);
    EXPECT_NEAR(lost.end.y(), 75, 1e-9);
}

TEST(ReactionBurst, EachKindMovesInItsOwnWay) {
    using Kind = ReactionBurst::Kind;
    EXPECT_EQ(ReactionBurst::kindFor(q("♥️")), Kind::Heart);
    EXPECT_EQ(ReactionBurst::kindFor(q("❤️‍🔥")), Kind::Heart);
    EXPECT_EQ(ReactionBurst::kindFor(q("😂")), Kind::Laugh);
    EXPECT_EQ(ReactionBurst::kindFor(q("🎉")), Kind::Confetti);
    EXPECT_EQ(ReactionBurst::kindFor(q("❤")), Kind::Sparkle);  // exact text only
    const QSizeF area(600, 400);
    const QPointF chip(40, 360);
    // A heart beats at 0.27 and 0.42 (the pop has settled by then, and the flight not begun).
    const double beat = ReactionBurst::frame(q("♥️"), 0.27, area, chip).scale;
    const double rest = ReactionBurst::frame(q("👍"), 0.27, area, chip).scale;
    EXPECT_NEAR(beat / rest, 1.13 + 0.1 * std::exp(-9.0), 1e-6);
    // 😂 wobbles seven half-turns, the others three.
    EXPECT_NEAR(ReactionBurst::frame(q("😂"), 0.1, area, chip).rotation, 0.18 * std::sin(M_PI * 0.7),
                1e-9);
    EXPECT_NEAR(ReactionBurst::frame(q("👍"), 0.1, area, chip).rotation, 0.07 * std::sin(M_PI * 0.3),
                1e-9);
    // Hearts rise, the others fall; confetti spins.
    const QPointF peak(300, 200);
    const auto hearts = ReactionBurst::particles(Kind::Heart, 0.5, peak, area);
    const auto sparks = ReactionBurst::particles(Kind::Sparkle, 0.5, peak, area);
    const auto confetti = ReactionBurst::particles(Kind::Confetti, 0.5, peak, area);
    EXPECT_LT(hearts[2].centre.y(), sparks[2].centre.y());
    EXPECT_GT(confetti[0].rotation, sparks[0].rotation);
    // Particle 7 starts last, at 0.144, and still lives at 0.8.
    EXPECT_FALSE(ReactionBurst::particles(Kind::Sparkle, 0.144, peak, area)[7].alive);
    EXPECT_TRUE(ReactionBurst::particles(Kind::Sparkle, 0.15, peak, area)[7].alive);
    EXPECT_TRUE(ReactionBurst::particles(Kind::Sparkle, 0.8, peak, area)[7].alive);
    EXPECT_FALSE(ReactionBurst::particles(Kind::Sparkle, 0.8, peak, area)[0].alive);
}

TEST(ReactionMotion, RunsFor720MsOnThePumpedFramesAfterTheFrameItWasQueuedIn) {
    ReactionMotion motion;
    QSignalSpy starting(&motion, &ReactionMotion::starting);
    EXPECT_EQ(motion.value(), 1.0);
    motion.queue(q("👍"));
    EXPECT_TRUE(motion.needsFrames());
    EXPECT_FALSE(motion.running());
    motion.advance(16);  // the frame it was queued in is drawn: it starts at 0
    ASSERT_EQ(starting.count(), 1);
    EXPECT_EQ(motion.animatingEmoji(), q("👍"));
    EXPECT_EQ(motion.value(), 0.0);
    motion.advance(129.6);
    EXPECT_NEAR(motion.value(), 0.18, 1e-9);
    EXPECT_NEAR(motion.badgeScale(), 1.1, 1e-9);
    motion.queue(q("👍"));  // the same emoji does not restart while it runs
    EXPECT_FALSE(motion.needsFrames() && !motion.running());
    motion.advance(450);
    EXPECT_TRUE(motion.running());
    motion.advance(140.4);
    EXPECT_FALSE(motion.running());
    EXPECT_EQ(motion.animatingEmoji(), QString());
    EXPECT_EQ(motion.badgeScale(), 1.0);
    EXPECT_FALSE(motion.needsFrames());
}

TEST(ReactionMotion, StopsReducedAnimationsAndStaleFeedbackPlayNothing) {
    ReactionMotion motion;
    QSignalSpy starting(&motion, &ReactionMotion::starting);
    // A stop before the next frame drops the queued motion.
    motion.queue(q("👍"));
    motion.stop();
    motion.advance(16);
    EXPECT_EQ(starting.count(), 0);
    // A result that comes after a newer motion began shows nothing.
    const int generation = motion.generation();
    motion.queue(q("😂"));
    motion.advance(16);
    motion.feedback(q("♥️"), generation);
    motion.advance(16);
    EXPECT_EQ(motion.animatingEmoji(), q("😂"));
    motion.feedback(q("♥️"), motion.generation());  // a current one does
    motion.advance(16);
    EXPECT_EQ(motion.animatingEmoji(), q("♥️"));
    // Reduced animations: the motion ends at once and none starts.
    motion.setEnabled(false);
    EXPECT_FALSE(motion.running());
    EXPECT_EQ(motion.value(), 1.0);
    motion.queue(q("👍"));
    EXPECT_FALSE(motion.needsFrames());
}

TEST(ReactionMotion, TheLastGrownCountOfAnUpdateIsTheOneThatPlays) {
    auto summary = [](const char* emoji, int count) {
        return QVariant(QVariantMap{{"emoji", q(emoji)}, {"count", count}});
    };
    const QVariantList before{summary("👍", 1), summary("😂", 2)};
    EXPECT_EQ(ReactionMotion::grownEmoji(before, {summary("👍", 2), summary("😂", 3)}), q("😂"));
    EXPECT_EQ(ReactionMotion::grownEmoji(before, {summary("👍", 2), summary("😂", 1)}), q("👍"));
    EXPECT_EQ(ReactionMotion::grownEmoji(before, {summary("👍", 1), summary("🎉", 1)}), q("🎉"));
    EXPECT_EQ(ReactionMotion::grownEmoji(before, {summary("👍", 1)}), QString());
}

}  // namespace
}  // namespace lumavine::test
