/*
 * Gathers licence texts and prepares them for display as titles with counts and as indented
 * paragraphs. Collectors are added to the single LicenseRegistry and run when collect is called. A
 * LicenseList does that once, in its constructor, so a collector added later does not appear in an
 * existing list. LicenseEntry::paragraphs joins hard-wrapped lines again, and LicenseList passes
 * the result on as variant maps.
 */
#include "app/ui/license_registry.h"

#include <QFile>
#include <QRegularExpression>
#include <QVariantMap>
#include <algorithm>
#include <memory>
#include <optional>

namespace lumavine {
namespace {

// A line at least this long that does not end a sentence was wrapped by its author: the next line
// continues the paragraph.
constexpr qsizetype kWrappedLineLength = 50;
constexpr int kTabWidth = 4;
constexpr int kIndentStep = 4;
constexpr int kMaxIndent = 4;

int leadingWidth(const QString& line) {
    int width = 0;
    for (const QChar c : line) {
        if (c == u' ') {
            ++width;
        } else if (c == u'\t') {
            // A tab adds a fixed 4 wherever it stands; it does not advance to the next tab stop.
            width += kTabWidth;
        } else {
            break;
        }
    }
    return width;
}

bool startsListItem(const QString& text) {
    // Matches openings such as "-", "12.", "a)" or "(iv)". The whitespace required after them
    // keeps "3.14" and "e.g." from counting as items.
    static const QRegularExpression item(
        QStringLiteral(R"(^([-*•]|\d{1,3}[.)]|[A-Za-z][.)]|\([A-Za-z0-9]{1,4}\))\s)"));
    return item.match(text).hasMatch();
}

bool endsSentence(const QString& text) {
    // Also the full-width ones: 。：；！？
    static const QString enders = QStringLiteral(u".:;!?\u3002\uff1a\uff1b\uff01\uff1f");
    return !text.isEmpty() && enders.contains(text.back());
}

}  // namespace

std::vector<LicenseParagraph> LicenseEntry::paragraphs() const {
    std::vector<LicenseParagraph> out;
    std::optional<LicenseParagraph> current;
    int currentWidth = 0;
    QString lastLine;
    const auto flush = [&] {
        if (current) out.push_back(std::move(*current));
        // A moved-from optional still holds a value, so without the reset the next flush would add
        // an emptied paragraph.
        current.reset();
    };
    for (QString line : text.split(u'\n')) {
        if (line.endsWith(u'\r')) line.chop(1);
        const QString content = line.trimmed().replace(u'\t', u' ');
        if (content.isEmpty()) {
            flush();
            continue;
        }
        const int width = leadingWidth(line);
        // All four conditions must hold to join lines. A 60-character line ending in "the" takes
        // in the next line at the same indentation, while a 20-character heading stays alone, and
        // a change of indentation starts a new paragraph.
        const bool runsOn = current && width == currentWidth && !startsListItem(content) &&
                            lastLine.size() >= kWrappedLineLength && !endsSentence(lastLine);
        if (runsOn) {
            current->text += u' ' + content;
        } else {
            flush();
            // Rounds up to whole steps: width 1 or 4 gives 1, width 5 gives 2, and width 20 would
            // give 5 but is held at 4.
            const int indent = std::min(kMaxIndent, (width + kIndentStep - 1) / kIndentStep);
            current = LicenseParagraph{content, indent};
            currentWidth = width;
        }
        // The single line is remembered, not the joined text, whose growing length would make a
        // short last line look wrapped.
        lastLine = content;
    }
    // The last paragraph may have no blank line after it to end it.
    flush();
    return out;
}

LicenseRegistry& LicenseRegistry::instance() {
    static LicenseRegistry registry;
    return registry;
}

void LicenseRegistry::addCollector(Collector collector) {
    collectors_.push_back(std::move(collector));
}

std::vector<LicenseEntry> LicenseRegistry::collect() const {
    std::vector<LicenseEntry> entries;
    for (const Collector& collector : collectors_) {
        // Entries keep the order in which their collectors were added; every call runs the
        // collectors again.
        for (LicenseEntry& entry : collector()) entries.push_back(std::move(entry));
    }
    return entries;
}

void LicenseRegistry::reset() {
    collectors_.clear();
}

const EmojiLicenseFile kEmojiLicenseFiles[5] = {
    {"Twemoji graphics — CC BY 4.0", "LICENSE-TWEMOJI-GRAPHICS.txt"},
    {"Twemoji code — MIT", "LICENSE-TWEMOJI-CODE.txt"},
    {"Unicode emoji data", "LICENSE-UNICODE.txt"},
    {"Unicode CLDR annotations", "LICENSE-CLDR.txt"},
    {"Emoji attribution and source versions", "NOTICE.txt"},
};

void registerEmojiLicenses() {
    static bool registered = false;
    if (registered) return;
    registered = true;
    // The texts are read on the first collection and kept for the process.
    auto cache = std::make_shared<std::optional<std::vector<LicenseEntry>>>();
    // The shared pointer lets copies of this lambda use one cache, and the optional tells "not
    // read yet" from a finished read.
    LicenseRegistry::instance().addCollector([cache] {
        if (!*cache) {
            std::vector<LicenseEntry> entries;
            for (const EmojiLicenseFile& license : kEmojiLicenseFiles) {
                QFile file(QStringLiteral(":/lumavine/assets/emojis/licenses/") +
                           QString::fromUtf8(license.file));
                QString text;
                // A file that does not open still yields an entry, with its title and an empty
                // text.
                if (file.open(QIODevice::ReadOnly)) text = QString::fromUtf8(file.readAll());
                entries.push_back({QStringList{QString::fromUtf8(license.package)}, text});
            }
            *cache = std::move(entries);
        }
        // Handed out as a copy, because collect moves the entries out of what it receives.
        return **cache;
    });
}

LicenseList::LicenseList(QObject* parent)
    : QObject(parent), entries_(LicenseRegistry::instance().collect()) {
    for (const LicenseEntry& entry : entries_) {
        for (const QString& title : entry.packages) {
            // Each title is kept once, in the order first met, though several entries may name it.
            if (!titles_.contains(title)) titles_.append(title);
        }
    }
}

QVariantList LicenseList::packages() const {
    QVariantList list;
    for (const QString& title : titles_) {
        // An entry naming several packages counts under each, so the counts can add up to more
        // than the number of entries.
        const auto count = std::count_if(entries_.begin(), entries_.end(),
                                         [&](const auto& e) { return e.packages.contains(title); });
        list.append(QVariantMap{{QStringLiteral("name"), title},
                                {QStringLiteral("count"), static_cast<int>(count)}});
    }
    return list;
}

QVariantList LicenseList::paragraphs(const QString& package) const {
    QVariantList list;
    for (const LicenseEntry& entry : entries_) {
        if (!entry.packages.contains(package)) continue;
        // Placed before an entry only when something is already listed, so the list never begins
        // with a separator.
        if (!list.isEmpty()) list.append(QVariantMap{{QStringLiteral("separator"), true}});
        for (const LicenseParagraph& paragraph : entry.paragraphs()) {
            list.append(QVariantMap{{QStringLiteral("text"), paragraph.text},
                                    {QStringLiteral("indent"), paragraph.indent}});
        }
    }
    return list;
}

}  // namespace lumavine
