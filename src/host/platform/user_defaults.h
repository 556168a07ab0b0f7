// UserDefaults: the settings the host keeps for itself (display language, reminder switches, the
// window's frame), one JSON object in a file under the XDG config folder.
//
//     UserDefaults& defaults = UserDefaults::standard();   // $XDG_CONFIG_HOME/lumavine/...
//     defaults.setValue("lumavine-display-language-v1", QStringLiteral("zh"));
//     std::optional<QString> language = defaults.string("lumavine-display-language-v1");
//
// The file is read once, when the object is made; every change is written at once, whole, through
// a temporary file that replaces the old one (QSaveFile), so a crash or a full disk leaves either
// the old file or the new one, never a mix. A write that fails keeps the value in memory for this
// run and is logged. A file that is not a JSON object is logged and read as empty. The folder is
// made private to the user (0700), the file 0600. Main thread only.
#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>
#include <filesystem>
#include <optional>

namespace lumavine {

class UserDefaults {
public:
    explicit UserDefaults(std::filesystem::path file);

    // <config home>/lumavine/user-defaults.json; the config home is $XDG_CONFIG_HOME when it is an
    // absolute path, else ~/.config.
    static std::filesystem::path standardFile();
    // One object over standardFile() for the whole process.
    static UserDefaults& standard();

    const std::filesystem::path& file() const { return file_; }

    // Undefined when nothing is stored under `key`.
    QJsonValue value(const QString& key) const;
    std::optional<QString> string(const QString& key) const;
    std::optional<bool> boolean(const QString& key) const;

    // Store, or take away, one value and write the file; false when the file could not be written
    // (the value is kept in memory all the same).
    bool setValue(const QString& key, const QJsonValue& value);
    bool remove(const QString& key);

private:
    bool write() const;

    std::filesystem::path file_;
    QJsonObject values_;
};

}  // namespace lumavine
