// EmojiRecents: the last 24 catalogue emoji the user chose (in the reaction picker), most recent
// first, kept for the whole process and in the small file "emoji-recents-v1.json" of the
// application-support folder.
//
//     EmojiRecents& recents = EmojiRecents::instance();   // made on first use
//     co_await recents.load();                           // once; later calls share it
//     startDetached(recents.remember("👍"), "remember an emoji");
//     std::vector<std::string> list = recents.values();  // {"👍", ...}
//
// The file is a JSON array of emoji texts, e.g. ["👍","😂"]. Reading never fails: a missing file,
// one above 16384 bytes, a text above 16384 characters, contents that are not a JSON array, or any
// read failure keep the list as it is; of an array only the string items that are catalogue emoji
// count, the first of repeats stays, and at most 24 are taken. `remember` ignores a text that is
// not a catalogue emoji; otherwise it queues a step (one after another, in call order, each after
// the load) that puts the emoji first, drops its older place, cuts the list to 24 and writes the
// file through "<file>.tmp" renamed over it. A failed write loses only the file: the list in memory
// changes all the same, and `remember` never fails. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QPointer>
#include <QString>
#include <QStringList>
#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <qcoro/qcorotask.h>

#include "app/async/serial_chain.h"
#include "app/async/shared_task.h"

namespace lumavine {

class EmojiRecents : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app's root")
    // The list as QML reads it; `changed` on every change.
    Q_PROPERTY(QStringList values READ qmlValues NOTIFY changed)
public:
    static constexpr const char* kFileName = "emoji-recents-v1.json";
    static constexpr std::size_t kMaxFileBytes = 16384;
    static constexpr qsizetype kMaxTextCharacters = 16384;
    static constexpr std::size_t kLimit = 24;

    // `folder` holds the file (the process-wide store uses the app's data folder).
    explicit EmojiRecents(std::filesystem::path folder, QObject* parent = nullptr);

    // The process-wide store, made on first use in AppFolders::appData().
    static EmojiRecents& instance();

    std::filesystem::path filePath() const { return folder_ / kFileName; }

    // The one load of the file: the first call starts it, later calls return the same operation.
    SharedTask<void> load();
    std::vector<std::string> values() const { return values_; }
    // Completes once the list and the file have been updated; never fails.
    QCoro::Task<void> remember(std::string emoji);
    // The same without waiting, for QML.
    Q_INVOKABLE void rememberLater(const QString& emoji);

    // The list a file's text gives, or none when the text is to be ignored (too long, not a JSON
    // array, unreadable).
    static std::optional<std::vector<std::string>> parse(std::string_view text);
    // The list after choosing `emoji`: it first, then `old` without it, at most kLimit.
    static std::vector<std::string> chosen(const std::string& emoji,
                                           const std::vector<std::string>& old);

signals:
    void changed();

private:
    QCoro::Task<void> read();
    static QCoro::Task<void> rememberStep(QPointer<EmojiRecents> self, std::string emoji);
    QStringList qmlValues() const;

    std::filesystem::path folder_;
    std::vector<std::string> values_;
    std::optional<SharedTask<void>> loading_;
    SerialChain updates_;
};

}  // namespace lumavine
