/*
 * Checks that text is counted, cut and limited by whole visible characters, so that no cut splits
 * an emoji, a flag or a letter with its marks. The sample strings are first counted alone and in
 * mixtures, then joined into longer texts for the truncation and edit tests. Limits are given in
 * characters, while string sizes and the cursor positions of an edit are in UTF-16 units.
 */
#include "app/ui/user_characters.h"

#include <gtest/gtest.h>

namespace lumavine {
namespace {

using Edit = UserCharacters::EditValue;

// A family (man ZWJ woman ZWJ girl), a thumbs-up with a skin tone, a flag, e with two combining
// marks, a CRLF pair: each is one character of several UTF-16 units.
const QString kFamily =
    QString::fromUtf8("\xF0\x9F\x91\xA8\xE2\x80\x8D\xF0\x9F\x91\xA9\xE2\x80\x8D\xF0\x9F\x91\xA7");
const QString kThumbTone = QString::fromUtf8("\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD");
// Two regional indicators of two UTF-16 units each, so left(2) in the table below gives a lone
// indicator and not half a surrogate pair.
const QString kFlag = QString::fromUtf8("\xF0\x9F\x87\xA8\xF0\x9F\x87\xB3");
const QString kMarked = QString::fromUtf8("e\xCC\x81\xCC\xA3");
const QString kCrLf = QStringLiteral("\r\n");
const QString kHan = QString::fromUtf8("\xE5\x91\xA8");

TEST(UserCharactersTest, CountsClustersNotCodeUnits) {
    struct Case {
        QString text;
        int characters;
    };
    const Case cases[] = {
        {QString(), 0},
        {QStringLiteral("abc"), 3},
        {kFamily, 1},
        {kThumbTone, 1},
        {kFlag, 1},
        {kMarked, 1},
        {kCrLf, 1},
        {kHan + kFamily + QStringLiteral("a") + kFlag + kMarked + kCrLf, 6},
        {kFlag + kFlag, 2},
        // a flag after a pictograph or a ZWJ sequence (Qt 6.4's finder splits it there)
        {kFamily + kFlag, 2},
        {kThumbTone + kFlag + kFlag, 3},
        {kFlag + kFlag.left(2), 2},  // a flag and a lone indicator
        {QString::fromUtf8("\xF0\x9F\x98\x80") + kFlag + kFlag, 3},
        {kFamily + kFlag + kFamily, 3},
        {kFlag + QString::fromUtf8("\xCC\x81") + kFlag, 2},  // a mark stays with its flag
        {kHan + kFlag + kMarked, 3},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UserCharacters::count(c.text), c.characters) << c.text.toStdString();
    }
    EXPECT_GT(kFamily.size(), 1);
}

TEST(UserCharactersTest, TruncatesAndTakesTheFirstCharacterWholly) {
    // Five characters in 17 units: the family (8), a, b, the marked e (3) and the flag (4). A
    // limit of 4 therefore drops just the flag.
    const QString mixed = kFamily + QStringLiteral("ab") + kMarked + kFlag;
    EXPECT_EQ(UserCharacters::truncate(mixed, 0), QString());
    // A negative limit acts like 0 and gives an empty string.
    EXPECT_EQ(UserCharacters::truncate(mixed, -3), QString());
    EXPECT_EQ(UserCharacters::truncate(mixed, 1), kFamily);
    EXPECT_EQ(UserCharacters::truncate(mixed, 4), kFamily + QStringLiteral("ab") + kMarked);
    EXPECT_EQ(UserCharacters::truncate(mixed, 5), mixed);
    EXPECT_EQ(UserCharacters::truncate(mixed, 99), mixed);
    EXPECT_EQ(UserCharacters::first(mixed), kFamily);
    EXPECT_EQ(UserCharacters::first(kMarked + QStringLiteral("x")), kMarked);
    EXPECT_EQ(UserCharacters::first(QString()), QString());
    const QString grin = QString::fromUtf8("\xF0\x9F\x98\x80");
    EXPECT_EQ(UserCharacters::truncate(grin + kFlag + kFlag, 2), grin + kFlag);
    // A 60-character group name of emoji keeps all 60 whole.
    QString sixty;
    // Sixty families take 480 units, so a limit applied to units would cut this far too early.
    for (int i = 0; i < 60; ++i) sixty += kFamily;
    EXPECT_EQ(UserCharacters::truncate(sixty + kThumbTone, 60), sixty);
}

// In the cut paste, "a", the family, the flag and "bc" make 15 units; three characters keep 1 + 8
// + 4 = 13, and the cursor moves from 15 back to 13. An edit that merely adds to a full text is
// refused whole, whereas a paste over a selection keeps what fits. A maximum of 0 means no limit
// here, unlike in truncate().
TEST(UserCharactersTest, LimitsEditsLikeATextField) {
    const QString full = QStringLiteral("abc") + kFamily;  // 4 characters
    struct Case {
        const char* what;
        Edit before;
        Edit after;
        int max;
        Edit expected;
    };
    const auto size = [](const QString& s) { return static_cast<int>(s.size()); };
    const Case cases[] = {
        {"within the limit", {"ab", 2, 2}, {"ab" + kFamily, 4, 4}, 3, {"ab" + kFamily, 4, 4}},
        {"typing at the limit keeps the old value",
         {full, size(full), size(full)},
         {full + "d", size(full) + 1, size(full) + 1},
         4,
         {full, size(full), size(full)}},
        {"a paste over a selection at the limit is cut",
         {full, 0, 3},
         {"xyzw" + kFlag + kFamily, 10, 10},
         4,
         {"xyzw", 4, 4}},
        {"a paste below the limit is cut, the cursor held inside",
         {"a", 1, 1},
         {"a" + kFamily + kFlag + "bc", 15, 15},
         3,
         {"a" + kFamily + kFlag, size("a" + kFamily + kFlag), size("a" + kFamily + kFlag)}},
        {"no limit", {"a", 1, 1}, {"abcdef", 6, 6}, 0, {"abcdef", 6, 6}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(UserCharacters::limitEdit(c.before, c.after, c.max), c.expected) << c.what;
    }
}

}  // namespace
}  // namespace lumavine
