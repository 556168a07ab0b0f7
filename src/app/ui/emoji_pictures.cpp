/*
 * Finds an emoji's PNG on disk in steps: list the folders that may hold the pictures, take the
 * first that passes a one-file probe, then append the file name from the catalogue entry. Each
 * step takes its input as arguments and keeps nothing; only folder() holds state, the result of
 * the first search.
 */
#include "app/ui/emoji_pictures.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <string_view>

#include "app/core/emoji_catalog.h"

// LUMAVINE_EMOJI_PICTURES_FROM_BINDIR, _INSTALLED and _BUILD are set for this file by its
// CMakeLists.txt.

namespace lumavine {
namespace {

// The catalogue's paths are "assets/emojis/72x72/<code points>.png"; the folder holds the files.
QString fileName(const EmojiEntry& entry) {
    const std::string_view path = entry.assetPath;
    const std::size_t slash = path.rfind('/');
    const std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
    return QString::fromUtf8(name.data(), static_cast<qsizetype>(name.size()));
}

}  // namespace

QStringList EmojiPictures::candidateFolders(const QString& programFolder) {
    QStringList folders;
    // Without a program folder the relative entry would start with "/" and point at the root of
    // the file system, so it is left out.
    if (!programFolder.isEmpty()) {
        folders << QDir::cleanPath(programFolder + u'/' +
                                   QStringLiteral(LUMAVINE_EMOJI_PICTURES_FROM_BINDIR));
    }
    folders << QStringLiteral(LUMAVINE_EMOJI_PICTURES_INSTALLED)
            << QStringLiteral(LUMAVINE_EMOJI_PICTURES_BUILD);
    return folders;
}

QString EmojiPictures::findFolder(const QStringList& candidates) {
    // One file stands for the whole set, so front() needs a catalogue with at least one entry.
    const QString first = fileName(EmojiCatalog::entries().front());
    for (const QString& folder : candidates) {
        if (QFileInfo(folder + u'/' + first).isFile()) return folder;
    }
    return {};
}

const QString& EmojiPictures::folder() {
    // The first call settles the answer, even an empty one, so it should come after the
    // application object exists.
    static const QString found = findFolder(candidateFolders(
        QCoreApplication::instance() ? QCoreApplication::applicationDirPath() : QString()));
    return found;
}

QString EmojiPictures::pictureFile(const QString& folder, const QString& emoji) {
    const QByteArray bytes = emoji.toUtf8();
    // The view borrows from `bytes`, which therefore has to outlive the lookup.
    const EmojiEntry* entry = EmojiCatalog::find(
        std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())));
    if (entry == nullptr || folder.isEmpty()) return {};
    return folder + u'/' + fileName(*entry);
}

QUrl EmojiPictures::pictureUrl(const QString& emoji) {
    const QString file = pictureFile(folder(), emoji);
    return file.isEmpty() ? QUrl() : QUrl::fromLocalFile(file);
}

}  // namespace lumavine
