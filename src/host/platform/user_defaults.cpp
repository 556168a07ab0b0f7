/*
 * Keeps a JSON object in memory and mirrors it to a file. The constructor loads the file, the
 * getters answer from memory, and setValue() and remove() change memory first and then let write()
 * replace the file. Changes that others make to the file meanwhile are not noticed, and the next
 * write overwrites them.
 */
#include "host/platform/user_defaults.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QSaveFile>
#include <QtDebug>
#include <cstdlib>
#include <system_error>

namespace lumavine {
namespace {

namespace fs = std::filesystem;

QString pathText(const fs::path& path) {
    return QString::fromStdString(path.string());
}

// The error code is tested, not the result, because create_directories returns false for a folder
// that already exists. Only the last folder gets the private mode, and an existing one is reset to
// it on each write.
bool makePrivateFolder(const fs::path& folder) {
    std::error_code error;
    fs::create_directories(folder, error);
    if (error) return false;
    fs::permissions(folder, fs::perms::owner_all, fs::perm_options::replace, error);
    return !error;
}

}  // namespace

UserDefaults::UserDefaults(std::filesystem::path file) : file_(std::move(file)) {
    QFile input(pathText(file_));
    // A missing file is the normal first start and is not logged.
    if (!input.exists()) return;
    if (!input.open(QIODevice::ReadOnly)) {
        qWarning("The user defaults in %s cannot be read: %s", qPrintable(pathText(file_)),
                 qPrintable(input.errorString()));
        return;
    }
    QJsonParseError error{};
    const QJsonDocument document = QJsonDocument::fromJson(input.readAll(), &error);
    if (error.error != QJsonParseError::NoError || !document.isObject()) {
        qWarning("The user defaults in %s are not a JSON object; starting without them",
                 qPrintable(pathText(file_)));
        return;
    }
    values_ = document.object();
}

std::filesystem::path UserDefaults::standardFile() {
    fs::path home;
    // An empty or relative path is passed over: "conf" leads on to HOME, and without an absolute
    // HOME to the temporary folder.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg && xdg[0] == '/') {
        home = xdg;
    } else if (const char* user = std::getenv("HOME"); user && user[0] == '/') {
        home = fs::path(user) / ".config";
    } else {
        home = fs::temp_directory_path();
    }
    return home / "lumavine" / "user-defaults.json";
}

UserDefaults& UserDefaults::standard() {
    static UserDefaults defaults(standardFile());
    return defaults;
}

QJsonValue UserDefaults::value(const QString& key) const {
    return values_.value(key);
}

std::optional<QString> UserDefaults::string(const QString& key) const {
    const QJsonValue v = values_.value(key);
    // A value of another type reads as absent and is not converted; boolean() likewise does not
    // take the number 1 for true.
    return v.isString() ? std::optional<QString>(v.toString()) : std::nullopt;
}

std::optional<bool> UserDefaults::boolean(const QString& key) const {
    const QJsonValue v = values_.value(key);
    return v.isBool() ? std::optional<bool>(v.toBool()) : std::nullopt;
}

bool UserDefaults::setValue(const QString& key, const QJsonValue& value) {
    // Undefined means no value, so the key goes; a JSON null is stored.
    if (value.isUndefined()) return remove(key);
    values_.insert(key, value);
    return write();
}

bool UserDefaults::remove(const QString& key) {
    values_.remove(key);
    return write();
}

bool UserDefaults::write() const {
    if (!makePrivateFolder(file_.parent_path())) {
        qWarning("The folder of the user defaults %s cannot be made",
                 qPrintable(pathText(file_.parent_path())));
        return false;
    }
    QSaveFile output(pathText(file_));
    if (!output.open(QIODevice::WriteOnly)) {
        qWarning("The user defaults %s cannot be written: %s", qPrintable(pathText(file_)),
                 qPrintable(output.errorString()));
        return false;
    }
    // Set before the content is written, so that it does not lie in a file with wider permissions.
    output.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
    const QByteArray bytes = QJsonDocument(values_).toJson(QJsonDocument::Indented);
    // The old file stays in place until commit() succeeds.
    if (output.write(bytes) != bytes.size() || !output.commit()) {
        qWarning("The user defaults %s cannot be written: %s", qPrintable(pathText(file_)),
                 qPrintable(output.errorString()));
        return false;
    }
    return true;
}

}  // namespace lumavine
