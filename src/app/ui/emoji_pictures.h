// EmojiPictures: the catalogue's emoji pictures as files on this machine. Every catalogue emoji has
// one 72x72 PNG named after its code points ("1f600.png"); they are installed with the app in its
// data folder ("share/lumavine/emojis/72x72", the licences beside them in "licenses") and the build
// tree holds the same folder, so the app finds them both where it was built and where it is
// installed. They are files rather than a resource: the 3,944 pictures weigh 12 MB, which a
// resource would add to libApp and, as generated source, to every build (rcc writes 63 MB of C++).
//
//     Image { source: UiKit.emojiPicture("❤️‍🔥") }   //
//     file:///…/2764-fe0f-200d-1f525.png
//
// QML's image cache keeps what Image loads; the folder is found once per process.
#pragma once

#include <QString>
#include <QStringList>
#include <QUrl>

namespace lumavine {

class EmojiPictures {
public:
    // The folder of the pictures: the first of candidateFolders() that holds them; empty when none
    // does.
    static const QString& folder();
    // Where the pictures may be, in this order: the installed data folder relative to the program's
    // own folder `programFolder` (an installation moved as a whole still finds them), the data
    // folder the build was configured to install to, and the build tree's copy.
    static QStringList candidateFolders(const QString& programFolder);
    // The first of `candidates` that holds the first catalogue emoji's picture; empty when none
    // does.
    static QString findFolder(const QStringList& candidates);
    // The file of the emoji's picture in `folder`; empty for text the catalogue does not know.
    static QString pictureFile(const QString& folder, const QString& emoji);
    // pictureFile() in folder() as a file URL; empty when there is none.
    static QUrl pictureUrl(const QString& emoji);
};

}  // namespace lumavine
