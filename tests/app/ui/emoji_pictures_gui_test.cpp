// The emoji pictures on disk: found in the build tree and in an installation (also one moved as a
// whole), one 72x72 PNG for every catalogue emoji; a picture that cannot be read gives the text
// form. Screenshots of the picker and of reaction chips with joined and skin-toned sequences, in
// both languages and palettes.
#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QImageReader>
#include <QQuickItem>
#include <functional>
#include <vector>

#include "app/core/emoji_catalog.h"
#include "app/ui/emoji_picture_item.h"
#include "app/ui/emoji_pictures.h"
#include "chat_screen_fixture.h"
#include "support/screen_harness.h"

namespace lumavine::test {
namespace {

const bool kPrivateDataHome = usePrivateDataHome();

QString text(std::string_view view) {
    return QString::fromUtf8(view.data(), static_cast<qsizetype>(view.size()));
}

TEST(EmojiPictures, EveryCatalogueEmojiHasA72PixelPictureInTheBuildTree) {
    const QString folder = EmojiPictures::folder();
    ASSERT_FALSE(folder.isEmpty());
    EXPECT_EQ(QDir(folder).canonicalPath(),
              QDir(QStringLiteral(LUMAVINE_SOURCE_DIR "/assets/emojis/72x72")).canonicalPath());
    int pictures = 0;
    for (const EmojiEntry& entry : EmojiCatalog::entries()) {
        const QString file = EmojiPictures::pictureFile(folder, text(entry.emoji));
        ASSERT_TRUE(
            file.endsWith(text(entry.assetPath).mid(QStringLiteral("assets/emojis/72x72").size())))
            << file.toStdString();
        QImageReader reader(file);
        ASSERT_EQ(reader.format(), "png") << file.toStdString();
        ASSERT_EQ(reader.size(), QSize(72, 72)) << file.toStdString();
        ++pictures;
    }
    EXPECT_EQ(pictures, 3944);
    // The licences of the pictures are beside them.
    EXPECT_TRUE(
        QFile::exists(folder + QStringLiteral("/../licenses/LICENSE-TWEMOJI-GRAPHICS.txt")));
    EXPECT_EQ(EmojiPictures::pictureUrl(QString::fromUtf8("\U0001FAE9")),
              QUrl::fromLocalFile(folder + QStringLiteral("/1fae9.png")));
    EXPECT_EQ(EmojiPictures::pictureUrl(QString::fromUtf8("\u2764")), QUrl());
}

// An installation found from the program's folder wherever it was put; folders without the
// pictures are passed over.
TEST(EmojiPictures, AnInstallationIsFoundFromTheProgramsFolder) {
    TempDir prefix;
    const QString root = QString::fromStdString(prefix.path().string());
    ASSERT_TRUE(QDir(root).mkpath(QStringLiteral("bin")));
    const QStringList candidates = EmojiPictures::candidateFolders(root + QStringLiteral("/bin"));
    ASSERT_FALSE(candidates.isEmpty());
    const QString installed = candidates.front();
    EXPECT_EQ(installed, root + QStringLiteral("/share/lumavine/emojis/72x72"));
    EXPECT_EQ(EmojiPictures::findFolder({installed}), QString());
    ASSERT_TRUE(QDir(root).mkpath(installed));
    EXPECT_EQ(EmojiPictures::findFolder({installed}), QString());  // an empty folder
    ASSERT_TRUE(QFile::copy(QStringLiteral(LUMAVINE_SOURCE_DIR "/assets/emojis/72x72/1f600.png"),
                            installed + QStringLiteral("/1f600.png")));
    EXPECT_EQ(EmojiPictures::findFolder(
                  {root + QStringLiteral("/elsewhere"), installed, EmojiPictures::folder()}),
              installed);
}

// An item gets its source before its size: the picture is decoded once, at the size it is shown,
// never first as shipped.
TEST(EmojiPictures, APictureIsDecodedOnlyOnceTheItemHasItsSize) {
    const QString emoji = QString::fromUtf8("\U0001F600");
    EmojiPictureItem item;
    item.setSource(EmojiPictures::pictureUrl(emoji));
    ASSERT_FALSE(item.source().isEmpty());
    EXPECT_FALSE(item.ready());
    EXPECT_TRUE(item.pixelSize().isEmpty());
    item.setSize(QSizeF(29, 29));
    EXPECT_TRUE(item.ready());
    EXPECT_EQ(item.pixelSize(), QSize(29, 29));
}

// What follows an item's size (the glyph's fallback text, which lays the emoji out in the colour
// font when a sized item has no picture) sees the picture already decoded at that size.
TEST(EmojiPictures, ThePictureIsReadyWhenTheNewSizeIsAnnounced) {
    EmojiPictureItem item;
    item.setSource(EmojiPictures::pictureUrl(QString::fromUtf8("\U0001F600")));
    std::vector<bool> readyAtWidth;
    QObject::connect(&item, &QQuickItem::widthChanged,
                     [&] { readyAtWidth.push_back(item.ready()); });
    item.setSize(QSizeF(29, 29));
    item.setSize(QSizeF(15, 15));
    EXPECT_EQ(readyAtWidth, (std::vector<bool>{true, true}));
    EXPECT_EQ(item.pixelSize(), QSize(15, 15));
}

// Text stands in for the picture where there is no source, or where the sized item could not read
// it; an item without its size has no picture yet and no text either.
TEST(EmojiPictures, TheFallbackFollowsTheSourceTheSizeAndTheRead) {
    TempDir folder;
    const QString broken = QString::fromStdString((folder.path() / "1f600.png").string());
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
    }
    struct Case {
        const char* name;
        QUrl source;
        qreal side;
        bool fallback;
    };
    const QUrl picture = EmojiPictures::pictureUrl(QString::fromUtf8("\U0001F600"));
    const std::vector<Case> cases = {
        {"no source", QUrl(), 0, true},
        {"no source, sized", QUrl(), 29, true},
        {"a picture, no size yet", picture, 0, false},
        {"a picture, sized", picture, 29, false},
        {"not a picture, no size yet", QUrl::fromLocalFile(broken), 0, false},
        {"not a picture, sized", QUrl::fromLocalFile(broken), 29, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        EmojiPictureItem item;
        // Each announcement is a change, from the start without a source.
        std::vector<bool> announced{true};
        QObject::connect(&item, &EmojiPictureItem::fallbackChanged, [&] {
            EXPECT_NE(item.fallback(), announced.back());
            announced.push_back(item.fallback());
        });
        item.setSource(c.source);
        item.setSize(QSizeF(c.side, c.side));
        EXPECT_EQ(item.fallback(), c.fallback);
        EXPECT_EQ(announced.back(), c.fallback);
    }
}

TEST(EmojiPictures, APictureThatCannotBeReadGivesTheText) {
    ScreenHarness h(QStringLiteral("en"), QStringLiteral("warm"));
    TempDir folder;
    const QString broken = QString::fromStdString((folder.path() / "1f600.png").string());
    {
        QFile file(broken);
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        file.write("not a picture");
    }
    QQuickItem* glyph =
        h.load(QStringLiteral("EmojiGlyph"), {{"emoji", QString::fromUtf8("\U0001F600")},
                                              {"size", 40},
                                              {"picture", QUrl::fromLocalFile(broken)}});
    ASSERT_NE(glyph, nullptr);
    h.settle();
    EXPECT_FALSE(glyph->property("showsPicture").toBool());
    QQuickItem* label = h.item(QStringLiteral("dataEmoji"));
    ASSERT_NE(label, nullptr);
    EXPECT_EQ(label->property("text").toString(), QString::fromUtf8("\U0001F600"));
}

// A chat whose last message carries joined, skin-toned and newer emoji as reactions.
void chatState(ScreenHarness& h) {
    showChat(
        h,
        reactedMessages(
            {reaction("\u2764\uFE0F\u200D\U0001F525", 3, true),
             reaction("\u2764\uFE0F\u200D\U0001FA79", 1, false),
             reaction("\U0001F469\U0001F3FD\u200D\u2764\uFE0F\u200D\U0001F468\U0001F3FB", 2, false),
             reaction("\U0001FAE9", 1, false)}));
}

// Every glyph below `item` that shows, drawn from its picture.
void expectPictures(QQuickItem* item, int* glyphs) {
    if (!item->isVisible()) return;
    if (item->objectName() == QLatin1String("emojiPicture")) {
        ++*glyphs;
        EXPECT_TRUE(item->property("ready").toBool())
            << item->property("source").toUrl().toString().toStdString();
    }
    if (item->objectName() == QLatin1String("dataEmoji") &&
        item->parentItem()->property("showsPicture").isValid()) {
        ADD_FAILURE() << "drawn as text: " << item->property("text").toString().toStdString();
    }
    for (QQuickItem* child : item->childItems()) expectPictures(child, glyphs);
}

// The picker opened from a bubble, searching `query`.
std::function<void(ScreenHarness&)> pickerWith(const char* query) {
    return [query](ScreenHarness& h) {
        openReactionPicker(h, QString::fromLatin1(query));
        int glyphs = 0;
        expectPictures(h.window().contentItem(), &glyphs);
        EXPECT_GT(glyphs, 8);
    };
}

void chips(ScreenHarness& h) {
    ASSERT_NE(h.waitForItem(QStringLiteral("message-card-m2")), nullptr);
    int glyphs = 0;
    expectPictures(h.window().contentItem(), &glyphs);
    EXPECT_EQ(glyphs, 4);
}

TEST(EmojiPictureScreens, PickerAndChipsDrawPicturesInBothLanguagesAndPalettes) {
    const std::vector<ChatShot> shots = {
        {"emoji-pictures-picker-couple", "RouteNavigator", pickerWith("couple")},
        {"emoji-pictures-picker-heart", "RouteNavigator", pickerWith("heart")},
        {"emoji-pictures-chips", "ChatScreen", chips},
    };
    expectShotsKeepTheTextRulesAndRepeat(shots, chatShotRender(chatState));
}

}  // namespace
}  // namespace lumavine::test
