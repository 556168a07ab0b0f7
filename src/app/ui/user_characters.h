// UserCharacters: lengths and limits of text in user-perceived characters (extended grapheme
// clusters), as the user counts them: an emoji built of several code points (a ZWJ family, a flag,
// a skin tone), a letter with combining marks and a CRLF pair are each one character.
//
//     UserCharacters::count(u"👨‍👩‍👧"_qs);                 // 1
//     UserCharacters::truncate(name, 60);                // never cuts inside a character
//     UserCharacters::first(groupName);                  // the avatar's letter ("" for "")
//     auto value = UserCharacters::limitEdit(before, after, 1000);  // a text field's edit
//
// QML text fields count UTF-16 units in `maximumLength`; the screens leave it unset and pass each
// edit through `limitEdit` instead (text, cursor and selection come back together).
#pragma once

#include <QString>

namespace lumavine {

class UserCharacters {
public:
    // A text field's content: the text and its selection (start == end: a cursor), in UTF-16
    // positions as QML's TextInput and TextEdit give them.
    struct EditValue {
        QString text;
        int selectionStart = 0;
        int selectionEnd = 0;
        bool operator==(const EditValue&) const = default;
    };

    static int count(const QString& text);
    // The first `max` characters of `text` (all of it when it has no more); nothing when max <= 0.
    static QString truncate(const QString& text, int max);
    // The first character, or an empty text for an empty one.
    static QString first(const QString& text);

    // An edit from `before` to `after` under a limit of `max` characters: `after` when it is within
    // the limit; `before` when `before` was already full and had no selection (more typing at the
    // limit changes nothing); else `after` cut to `max` characters with its selection held inside
    // the text. A `max` below 1 means no limit.
    static EditValue limitEdit(const EditValue& before, const EditValue& after, int max);
};

}  // namespace lumavine
