/*
 * Checks the emoji table against fixed positions, names and file names, and against the picture
 * files in the source tree. The table is one ordered list split into consecutive category ranges;
 * indexOf, find and contains look up exact text in it and must agree. Positions are pinned, so
 * inserting or reordering entries makes these tests fail.
 */
#include <filesystem>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include "app/core/emoji_catalog.h"

using namespace lumavine;

namespace {

// Comes from the build, so the pictures are found whatever directory the test runs in.
const std::filesystem::path kSourceRoot = LUMAVINE_SOURCE_DIR;

}  // namespace

TEST(EmojiCatalog, CategoriesFillTheirRangesInOrder) {
    const auto entries = EmojiCatalog::entries();
    ASSERT_EQ(entries.size(), 3944u);
    // One size per category, in the order of EmojiCatalog::categories. The first range covers
    // positions 0 to 170, the second 171 to 2588, and the sizes add up to 3944.
    const std::size_t sizes[] = {171, 2418, 160, 131, 219, 85, 266, 224, 270};
    std::size_t start = 0;
    for (std::size_t c = 0; c < EmojiCatalog::categories.size(); ++c) {
        SCOPED_TRACE(std::string(EmojiCatalog::categories[c]));
        for (std::size_t i = start; i < start + sizes[c]; ++i) {
            // Stops at the first wrong entry; one shifted range would otherwise report thousands.
            ASSERT_EQ(entries[i].category, EmojiCatalog::categories[c]) << "position " << i;
        }
        start += sizes[c];
    }
    // Ensures that no entries are left over behind the last range.
    EXPECT_EQ(start, entries.size());
}

TEST(EmojiCatalog, FixedRows) {
    struct Row {
        int index;
        const char* emoji;
        const char* nameZh;
        const char* nameEn;
        const char* assetPath;
    };
    // A null pointer means that the column is not checked for that row. Picture names are the code
    // points in lowercase hex joined by "-", as in 1f64f-1f3fc for folded hands followed by a skin
    // tone.
    const Row rows[] = {
        {0, "\U0001F600", "嘿嘿", "grinning face", "assets/emojis/72x72/1f600.png"},
        {7, "\U0001F602", nullptr, nullptr, "assets/emojis/72x72/1f602.png"},
        {81, "\U0001F62E", nullptr, nullptr, nullptr},
        {93, "\U0001F622", nullptr, nullptr, nullptr},
        {144, "\u2764\uFE0F", "红心", "red heart", "assets/emojis/72x72/2764.png"},
        {333, "\U0001F44D", "拇指向上", "thumbs up", nullptr},
        {425, "\U0001F64F", "双手合十", "folded hands", nullptr},
        {427, "\U0001F64F\U0001F3FC", "双手合十: 中等-浅肤色", nullptr,
         "assets/emojis/72x72/1f64f-1f3fc.png"},
        {3170, "\u2665\uFE0F", nullptr, nullptr, "assets/emojis/72x72/2665.png"},
        {3943, "\U0001F3F4\U000E0067\U000E0062\U000E0077\U000E006C\U000E0073\U000E007F",
         "旗: 威尔士", "flag: Wales",
         "assets/emojis/72x72/1f3f4-e0067-e0062-e0077-e006c-e0073-e007f.png"},
    };
    const auto entries = EmojiCatalog::entries();
    for (const auto& r : rows) {
        SCOPED_TRACE(r.index);
        const auto& e = entries[r.index];
        EXPECT_EQ(e.emoji, r.emoji);
        EXPECT_EQ(EmojiCatalog::indexOf(r.emoji), r.index);
        // Compares addresses, so find has to return the table's own entry and not a copy.
        EXPECT_EQ(EmojiCatalog::find(r.emoji), &e);
        if (r.nameZh) {
            EXPECT_EQ(e.nameZh, r.nameZh);
        }
        if (r.nameEn) {
            EXPECT_EQ(e.nameEn, r.nameEn);
        }
        if (r.assetPath) {
            EXPECT_EQ(e.assetPath, r.assetPath);
        }
    }
    EXPECT_EQ(entries[0].keywords,
              "嘿嘿 | grinning face | 嘿嘿 | 笑脸 | 脸 | 高兴 | cheerful | cheery | face | grin | "
              "grinning | happy | laugh | nice | smile | smiling | teeth");
    // A skin-tone variant carries only its names.
    EXPECT_EQ(entries[427].keywords,
              "双手合十: 中等-浅肤色 | folded hands: medium-light skin tone | ");
}

TEST(EmojiCatalog, FileNamesFollowTheJoinerRule) {
    // U+FE0F dropped without a joiner, kept with one, except in the eye in a speech bubble.
    const std::pair<const char*, const char*> cases[] = {
        {"\U0001F3F3\uFE0F\u200D\U0001F308", "assets/emojis/72x72/1f3f3-fe0f-200d-1f308.png"},
        {"\U0001F441\uFE0F\u200D\U0001F5E8\uFE0F", "assets/emojis/72x72/1f441-200d-1f5e8.png"},
        {"#\uFE0F\u20E3", "assets/emojis/72x72/23-20e3.png"},
        {"\u00A9\uFE0F", "assets/emojis/72x72/a9.png"},
    };
    for (const auto& [emoji, path] : cases) {
        const EmojiEntry* e = EmojiCatalog::find(emoji);
        // Must stop the test here, because the pointer is read on the next line.
        ASSERT_NE(e, nullptr) << path;
        EXPECT_EQ(e->assetPath, path);
    }
}

TEST(EmojiCatalog, EveryEntryIsUniqueAndHasItsPicture) {
    std::set<std::string_view> emoji;
    std::set<std::string_view> paths;
    for (const auto& e : EmojiCatalog::entries()) {
        // The insert reports false when the text was seen before, which exposes a duplicate.
        EXPECT_TRUE(emoji.insert(e.emoji).second) << e.emoji;
        EXPECT_TRUE(paths.insert(e.assetPath).second) << e.assetPath;
        EXPECT_FALSE(e.nameZh.empty());
        EXPECT_FALSE(e.nameEn.empty());
        // Keywords begin with the Chinese and then the English name, each followed by " | ", even
        // when no further words come after them.
        EXPECT_TRUE(
            e.keywords.starts_with(std::string(e.nameZh) + " | " + std::string(e.nameEn) + " | "));
        const auto file = kSourceRoot / std::string(e.assetPath);
        EXPECT_TRUE(std::filesystem::is_regular_file(file)) << file;
    }
    // No other pictures lie beside them.
    std::size_t files = 0;
    for (const auto& f : std::filesystem::directory_iterator(kSourceRoot / "assets/emojis/72x72")) {
        files += f.is_regular_file() ? 1 : 0;
    }
    // The paths are unique and each was found on disk, so an equal count means the directory holds
    // no unused picture.
    EXPECT_EQ(files, paths.size());
    for (const char* name : {"LICENSE-TWEMOJI-GRAPHICS.txt", "LICENSE-TWEMOJI-CODE.txt",
                             "LICENSE-UNICODE.txt", "LICENSE-CLDR.txt", "NOTICE.txt"}) {
        // A missing licence file makes file_size throw, so this covers presence as well as
        // content.
        EXPECT_GT(std::filesystem::file_size(kSourceRoot / "assets/emojis/licenses" / name), 0u);
    }
}

TEST(EmojiCatalog, LookupsCompareExactText) {
    const std::pair<const char*, int> cases[] = {
        {"\U0001F44D", 333},
        {"\U0001F44D\uFE0F", -1},  // thumbs up with a stray variation selector
        {"\u2764\uFE0F", 144},
        {"\u2764", -1},  // heart without U+FE0F is another text
        {"\U0001F64F\U0001F3FC", 427},
        {"\U0001F600\U0001F600", -1},
        {"a", -1},
        {"", -1},
        {"\u263A", -1},  // smiling face without its variation selector
    };
    // An unknown text gives -1, false and a null pointer from the three lookups. Nothing is
    // normalised: a variation selector too many or too few makes it a different text.
    for (const auto& [text, index] : cases) {
        SCOPED_TRACE(text);
        EXPECT_EQ(EmojiCatalog::indexOf(text), index);
        EXPECT_EQ(EmojiCatalog::contains(text), index >= 0);
        EXPECT_EQ(EmojiCatalog::find(text) != nullptr, index >= 0);
    }
}
