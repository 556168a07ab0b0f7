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

// Qt 6.4's finder splits a flag (two regional indicators) that follows an emoji: after a
// pictograph it breaks between the two indicators. Indicators pair up from the start of their
// run, so a break is kept only where an even number of them precede it.
bool splitsAFlag(const QString& text, qsizetype boundary) {
    if (!regionalIndicatorAt(text, boundary)) return false;
    int before = 0;
    // Each step goes back one indicator (two units); the run ends at the text's start.
    for (qsizetype p = boundary - 2; regionalIndicatorAt(text, p); p -= 2) ++before;
    return before % 2 == 1;
}

// The next character boundary after the finder's position, or -1 at the end.
qsizetype nextBoundary(QTextBoundaryFinder& finder, const QString& text) {
    qsizetype position = finder.toNextBoundary();
    // Each step moves forward, so this ends within text.size() steps.
    while (position > 0 && position < text.size() && splitsAFlag(text, position)) {
        position = finder.toNextBoundary();
    }
    return position;
}

// The UTF-16 position after the first `max` characters (the text's length when it has fewer).
qsizetype endOfCharacters(const QString& text, int max) {
    if (max <= 0) return 0;
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    qsizetype position = 0;
    for (int i = 0; i < max && position < text.size(); ++i) {
        position = nextBoundary(finder, text);
        if (position < 0) return text.size();
    }
    return position;
}

}  // namespace

int UserCharacters::count(const QString& text) {
    QTextBoundaryFinder finder(QTextBoundaryFinder::Grapheme, text);
    int characters = 0;
    // Each step moves forward by at least one unit, so the loop ends within text.size() steps.
    for (qsizetype position = 0; position < text.size(); ++characters) {
        position = nextBoundary(finder, text);
        if (position < 0) break;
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
