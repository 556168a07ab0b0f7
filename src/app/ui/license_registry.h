// LicenseRegistry: the licence texts the app ships, collected once at start-up and listed by the
// licence page. Each collector yields its entries when the page asks for them; the page groups
// them by package title.
//
//     registerEmojiLicenses();                          // once, before the first screen; later
//                                                       // calls do nothing
//     for (const LicenseEntry& e : LicenseRegistry::instance().collect()) ...
//
//     // QML: LicenseList { id: licences }   licences.packages -> [{name, count}]
//     //      licences.paragraphs("Twemoji code — MIT") -> [{text, indent}]
//
// Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QString>
#include <QStringList>
#include <QVariantList>
#include <functional>
#include <vector>

namespace lumavine {

struct LicenseParagraph {
    QString text;
    int indent = 0;  // 0 for body text, 1 for an indented line or a list item

    friend bool operator==(const LicenseParagraph&, const LicenseParagraph&) = default;
};

struct LicenseEntry {
    QStringList packages;  // the package titles it covers
    QString text;          // the licence as written, its line breaks intact

    // The text as paragraphs: a blank line ends one; a line that is indented, or starts a list
    // item, starts its own; the other lines of a hard-wrapped paragraph are joined with a space.
    std::vector<LicenseParagraph> paragraphs() const;
};

class LicenseRegistry {
public:
    using Collector = std::function<std::vector<LicenseEntry>()>;

    static LicenseRegistry& instance();

    void addCollector(Collector collector);
    // Every collector's entries, in the order the collectors were added.
    std::vector<LicenseEntry> collect() const;
    // Forgets every collector (tests only).
    void reset();

private:
    std::vector<Collector> collectors_;
};

// The asset files of the emoji licences, in the order they are listed, with their package titles.
struct EmojiLicenseFile {
    const char* package;
    const char* file;  // under ":/lumavine/assets/emojis/licenses/"
};
extern const EmojiLicenseFile kEmojiLicenseFiles[5];

// Adds the collector of the five emoji licence texts (read from the app's resources on the first
// collection and kept); later calls in the same process do nothing.
void registerEmojiLicenses();

// The licence page's list: the registry's entries grouped by package title, in the order the
// titles first appear, read when the object is made.
class LicenseList : public QObject {
    Q_OBJECT
    QML_ELEMENT
    // Maps of "name" (the package title) and "count" (its licence entries).
    Q_PROPERTY(QVariantList packages READ packages CONSTANT)
public:
    explicit LicenseList(QObject* parent = nullptr);

    QVariantList packages() const;
    // The paragraphs of every entry of `package`, as maps of "text" and "indent", the entries
    // separated by a map with "separator": true; empty for an unknown title.
    Q_INVOKABLE QVariantList paragraphs(const QString& package) const;

private:
    std::vector<LicenseEntry> entries_;
    QStringList titles_;
};

}  // namespace lumavine
