#include "app/ui/user_characters.h"

#include <QTextBoundaryFinder>
#include <algorithm>

namespace lumavine {
namespace {

// Whether the code point at `position` is a regional indicator (half of a flag): U+1F1E6 to
// U+1F1FF, in UTF-16 the high surrogate 0xD83C and a low one from 0xDDE6 to 0xDDFF.
bool regionalIndicatorAt(const QString& text, qsizetype position) {
    return position >= 0 && position + 1 < text.size() && text[position].unicode() == 0xD83C &&
           text[position + 1].unicode() >= 0xDDE6 && text[position + 1].unicode() <= 0xDDFF;
}

// A code point that stays with the character before it (a mark, a variation selector, a joiner).
bool extendsAt(const QString& text, qsizetype position, qsizetype* length) {
    char32_t code = text[position].unicode();
    *length = 1;
    if (text[position].isHighSurrogate() && position + 1 < text.size() &&
        text[position + 1].isLowSurrogate()) {
        code = QChar::surrogateToUcs4(text[position], text[position + 1]);
        *length = 2;
    }
    return code == 0x200D || QChar::isMark(code);
}

// The next character boundary after `position` (< text.size()).
// Qt 6.4's finder pairs regional indicators (the halves of flags) wrongly after a pictograph: it
// breaks inside the first flag and then pairs each second half with the next first half. Flags
// are therefore cut here: indicators pair up from the start of their run, a pair (or a lone one)
// keeps the marks that follow it, and a character that does not begin with an indicator ends
// where a run of them begins.
qsizetype nextBoundary(QTextBoundaryFinder& finder, const QString& text, qsizetype position) {
    if (regionalIndicatorAt(text, position)) {
        qsizetype end = position + (regionalIndicatorAt(text, position + 2) ? 4 : 2);
        qsizetype length = 0;
        // Each step moves forward by one code point, so this ends at the text's end at the latest.
        while (end < text.size() && extendsAt(text, end, &length)) end += length;
        return end;
    }
    finder.setPosition(position);
    const qsizetype next = finder.toNextBoundary();
    if (next < 0) return text.size();
    for (qsizetype p = position + 1; p < next; ++p) {
        if (regionalIndicatorAt(text, p)) return p;
    }
    return next;
}

// The UTF-16 position after the first `max` characters (the text's length when it has fewer).
qsizetype endOfCharacters(const QString& text, int max) {
    if (max <= 0) return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    for (int i = 0; i < max && position < text.size(); ++i) {
        position = nextBoundary(finder, text, position);
    }
    return position;
}

}  // namespace

int UserCharacters::count(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int characters = 0;
    // Each step moves forward by at least one unit, so the loop ends within text.size() steps.
    for (qsizetype position = 0; position < text.size(); ++characters) {
        position = nextBoundary(finder, text, position);
    }
    return characters;
}

QString UserCharacters::truncate(const QString& text, int max) {
    return text.left(endOfCharacters(text, max));
}

QString UserCharacters::first(const QString& text) {
    return truncate(text, 1);
}

UserCharacters::EditValue UserCharacters::limitEdit(const EditValue& before, const EditValue& after,
                                                    int max) {
    if (max < 1 || count(after.text) <= max) return after;
    if (before.selectionStart == before.selectionEnd && count(before.text) == max) return before;
    EditValue cut;
    cut.text = truncate(after.text, max);
    const auto length = static_cast<int>(cut.text.size());
    cut.selectionStart = std::clamp(after.selectionStart, 0, length);
    cut.selectionEnd = std::clamp(after.selectionEnd, 0, length);
    return cut;
}

}  // namespace lumavine
