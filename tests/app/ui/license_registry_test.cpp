/*
 * Checks how license texts are collected, split into paragraphs and grouped for display.
 * Collectors feed entries to a shared registry, an entry splits its own text, and LicenseList
 * turns the collected entries into variant maps by package. The emoji licenses are compared with
 * the files in the source tree, so that test needs the tree at run time.
 */
#include "app/ui/license_registry.h"

#include <gtest/gtest.h>

#include <QFile>
#include <QVariantMap>

namespace lumavine {
namespace {

// The registry is one instance for the whole process. Resetting it on both sides keeps collectors
// of one test out of the next, whatever order they run in.
class LicenseRegistryTest : public ::testing::Test {
protected:
    void SetUp() override { LicenseRegistry::instance().reset(); }
    void TearDown() override { LicenseRegistry::instance().reset(); }
};

TEST(LicenseParagraphsTest, LineBreaksMarkParagraphsExceptInsideAWrappedOne) {
    // Long enough to count as a hard-wrapped line and without closing punctuation. Both matter: a
    // short title is not joined to the next line, and a full stop at the end closes the paragraph.
    const QString wrapped =
        QStringLiteral("Permission is hereby granted, free of charge, to any person obtaining a");
    struct Case {
        QString text;
        std::vector<LicenseParagraph> expected;
    };
    // The number is the indent depth. Five leading spaces give 2 and ten give 3, while the far
    // deeper last row stops at 4.
    const Case cases[] = {
        {QString(), {}},
        {QStringLiteral("\n\n  \n"), {}},
        // A title over a sentence: two paragraphs.
        {QStringLiteral("MIT License\nCopyright (c) 2021 A"),
         {{QStringLiteral("MIT License"), 0}, {QStringLiteral("Copyright (c) 2021 A"), 0}}},
        // A hard-wrapped paragraph is joined; a blank line ends it; CRLF is fine.
        {wrapped + QStringLiteral("\r\ncopy of this software.\r\n\r\nNext."),
         {{wrapped + QStringLiteral(" copy of this software."), 0}, {QStringLiteral("Next."), 0}}},
        // A long line that ends a sentence ends its paragraph.
        {wrapped + QStringLiteral(".\nSecond"),
         {{wrapped + QStringLiteral("."), 0}, {QStringLiteral("Second"), 0}}},
        // Indented list items stand alone and keep their depth; tabs become spaces.
        {wrapped + QStringLiteral("\n     a.\tAdapted Material\n          1. Subject"),
         {{wrapped, 0},
          {QStringLiteral("a. Adapted Material"), 2},
          {QStringLiteral("1. Subject"), 3}}},
        // A list item after a long line is not joined to it.
        {wrapped + QStringLiteral("\n- item"), {{wrapped, 0}, {QStringLiteral("- item"), 0}}},
        // Deep indentation is capped.
        {QStringLiteral("                              deep"), {{QStringLiteral("deep"), 4}}},
    };
    for (const Case& c : cases) {
        // The entry has no packages, as the splitting is about the text alone. The extra
        // parentheses keep the macro from cutting the braces at their commas.
        EXPECT_EQ((LicenseEntry{{}, c.text}.paragraphs()), c.expected) << c.text.toStdString();
    }
}

TEST_F(LicenseRegistryTest, EmojiLicensesAreListedOnceInOrderWithTheirAssetTexts) {
    registerEmojiLicenses();
    registerEmojiLicenses();  // a second call adds nothing
    const std::vector<LicenseEntry> entries = LicenseRegistry::instance().collect();
    // Fatal on purpose: the loop below indexes two fixed tables by entry, so a larger count would
    // read past them.
    ASSERT_EQ(entries.size(), 5U);
    const char* const titles[] = {"Twemoji graphics — CC BY 4.0", "Twemoji code — MIT",
                                  "Unicode emoji data", "Unicode CLDR annotations",
                                  "Emoji attribution and source versions"};
    // One index runs through the entries, the titles and kEmojiLicenseFiles, so the three have to
    // keep the same order.
    for (std::size_t i = 0; i < entries.size(); ++i) {
        EXPECT_EQ(entries[i].packages, QStringList{QString::fromUtf8(titles[i])});
        QFile source(QStringLiteral(LUMAVINE_SOURCE_DIR "/assets/emojis/licenses/") +
                     QString::fromUtf8(kEmojiLicenseFiles[i].file));
        ASSERT_TRUE(source.open(QIODevice::ReadOnly)) << kEmojiLicenseFiles[i].file;
        EXPECT_EQ(entries[i].text, QString::fromUtf8(source.readAll()));
        EXPECT_FALSE(entries[i].paragraphs().empty());
    }
    // A second collection gives the same entries (kept from the first).
    EXPECT_EQ(LicenseRegistry::instance().collect().at(4).text, entries[4].text);
}

TEST_F(LicenseRegistryTest, TheListGroupsEntriesByPackageInFirstSeenOrder) {
    // B comes first so that first-seen order differs from alphabetical order. A is in both entries
    // and must be counted twice.
    LicenseRegistry::instance().addCollector([] {
        return std::vector<LicenseEntry>{
            {{QStringLiteral("B"), QStringLiteral("A")}, QStringLiteral("one")},
            {{QStringLiteral("A")}, QStringLiteral("two\n\nthree")},
        };
    });
    const LicenseList list;
    const QVariantList expected{
        QVariantMap{{QStringLiteral("name"), QStringLiteral("B")}, {QStringLiteral("count"), 1}},
        QVariantMap{{QStringLiteral("name"), QStringLiteral("A")}, {QStringLiteral("count"), 2}},
    };
    EXPECT_EQ(list.packages(), expected);
    const auto paragraph = [](const char* text) {
        return QVariantMap{{QStringLiteral("text"), QString::fromUtf8(text)},
                           {QStringLiteral("indent"), 0}};
    };
    // The separator stands between entries, not between paragraphs: "two" and "three" come from
    // one entry and follow each other directly. Nothing precedes the first entry, so B has no
    // separator at all.
    EXPECT_EQ(list.paragraphs(QStringLiteral("A")),
              (QVariantList{paragraph("one"), QVariantMap{{QStringLiteral("separator"), true}},
                            paragraph("two"), paragraph("three")}));
    EXPECT_EQ(list.paragraphs(QStringLiteral("B")), QVariantList{paragraph("one")});
    // An unknown package gives an empty list rather than an error.
    EXPECT_TRUE(list.paragraphs(QStringLiteral("C")).isEmpty());
}

}  // namespace
}  // namespace lumavine
