/*
 * Gives QML the theme, motion, character and emoji helpers, converting between Qt's types and
 * theirs. The methods keep no state and leave the rules to the helpers, apart from the fallback
 * palette chosen here.
 */
#include "app/ui/ui_kit.h"

#include "app/ui/app_theme.h"
#include "app/ui/emoji_pictures.h"
#include "app/ui/motion.h"
#include "app/ui/reaction_picker_model.h"
#include "app/ui/user_characters.h"

namespace lumavine {
namespace {

// A missing key reads as an invalid QVariant, so an absent text becomes empty and an absent
// position 0.
UserCharacters::EditValue editValue(const QVariantMap& map) {
    return UserCharacters::EditValue{map.value(QStringLiteral("text")).toString(),
                                     map.value(QStringLiteral("selectionStart")).toInt(),
                                     map.value(QStringLiteral("selectionEnd")).toInt()};
}

}  // namespace

AppTheme UiKit::theme(const QString& palette) const {
    return appTheme(paletteFromName(palette.toStdString()).value_or(AppPalette::warm));
}

QVariantList UiKit::bezier(const QString& name) const {
    return Motion::bezierByName(name);
}

int UiKit::countCharacters(const QString& text) const {
    return UserCharacters::count(text);
}

QString UiKit::truncateCharacters(const QString& text, int max) const {
    return UserCharacters::truncate(text, max);
}

QString UiKit::firstCharacter(const QString& text) const {
    return UserCharacters::first(text);
}

QVariantMap UiKit::limitEdit(const QVariantMap& before, const QVariantMap& after, int max) const {
    // The limit counts characters, the positions UTF-16 units. With max 1, an empty text before
    // and "ab" with the cursor at 2 after, the result is "a" with both positions held to 1.
    const auto limited = UserCharacters::limitEdit(editValue(before), editValue(after), max);
    return {{QStringLiteral("text"), limited.text},
            {QStringLiteral("selectionStart"), limited.selectionStart},
            {QStringLiteral("selectionEnd"), limited.selectionEnd}};
}

}  // namespace lumavine

namespace lumavine {

QString UiKit::emojiName(const QString& emoji, bool english) const {
    return ReactionPickerModel::emojiName(emoji, english);
}

QUrl UiKit::emojiPicture(const QString& emoji) const {
    return EmojiPictures::pictureUrl(emoji);
}

}  // namespace lumavine
