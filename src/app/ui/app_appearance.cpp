/*
 * Loads and saves the palette as steps on one serial queue. Each step holds its own copy of the
 * folder and a shared link to the object, not the object itself, so it can finish after the object
 * is gone. Before changing the palette or emitting, a step checks that link and disposed_.
 */
#include "app/ui/app_appearance.h"

#include <exception>
#include <string>
#include <utility>

#include <QDebug>

#include "app/async/detached.h"
#include "app/store/app_folders.h"
#include "app/ui/preference_file.h"

namespace lumavine {

AppAppearance::AppAppearance(std::filesystem::path folder, QObject* parent)
    : QObject(parent),
      folder_(std::move(folder)),
      shared_(std::make_shared<Shared>(Shared{this})) {}

AppAppearance::~AppAppearance() {
    dispose();
    // Steps still holding the shared link see null from here on and leave the object alone.
    shared_->owner = nullptr;
}

std::filesystem::path AppAppearance::defaultFolder() {
    return AppFolders::appData();
}

AppAppearance& AppAppearance::fallback() {
    // Never deleted, so no destructor runs at process exit. The empty folder makes loads and
    // selections skip the file.
    static AppAppearance* const instance = new AppAppearance({});
    return *instance;
}

QString AppAppearance::qmlPalette() const {
    const std::string_view name = paletteName(palette_);
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

std::optional<AppPalette> AppAppearance::readStoredPalette(const std::filesystem::path& file) {
    const std::optional<std::string> text = PreferenceFile::readTrimmed(file, kMaxFileBytes);
    if (!text) return std::nullopt;
    return paletteFromName(*text);
}

QCoro::Task<void> AppAppearance::load() {
    // Captures copies rather than `this`; loadStep takes them by value into its own coroutine
    // frame.
    auto step = [shared = shared_, folder = folder_] { return loadStep(shared, folder); };
    co_await queue_.run(std::move(step));
}

QCoro::Task<void> AppAppearance::loadStep(std::shared_ptr<Shared> shared,
                                          std::filesystem::path folder) {
    try {
        // The read waits for a later turn, so that a selection made in the same turn as the
        // start-up load is seen as made first.
        co_await PreferenceFile::laterTurn();
        std::optional<AppPalette> stored;
        if (!folder.empty()) stored = readStoredPalette(folder / kFileName);
        AppAppearance* self = shared->owner;
        // Checked after the wait, because the object may have been deleted or disposed, or a
        // palette selected, in the meantime.
        if (!self || self->disposed_ || self->chosen_) co_return;
        self->palette_ = stored.value_or(AppPalette::warm);
        emit self->changed();
    } catch (const std::exception& e) {
        qWarning() << "appearance not loaded:" << e.what();
    }
}

QCoro::Task<void> AppAppearance::select(AppPalette palette) {
    // Set before queueing, so a load already waiting in the queue sees it and does not apply the
    // stored palette over the choice.
    chosen_ = true;
    auto step = [shared = shared_, folder = folder_, palette] {
        return selectStep(shared, folder, palette);
    };
    co_await queue_.run(std::move(step));
}

QCoro::Task<void> AppAppearance::selectStep(std::shared_ptr<Shared> shared,
                                            std::filesystem::path folder, AppPalette palette) {
    if (!folder.empty()) {  // the fallback keeps no file
        const std::filesystem::path file = folder / kFileName;
        // If the write throws, the lines below are skipped and the failure reaches whoever awaits
        // select().
        PreferenceFile::write(folder, file, paletteName(palette),
                              PreferenceFile::temporaryFor(file, ".tmp"));
    }
    AppAppearance* self = shared->owner;
    if (!self || self->disposed_) co_return;
    self->palette_ = palette;
    emit self->changed();
}

void AppAppearance::dispose() {
    disposed_ = true;
}

void AppAppearance::choose(const QString& palette) {
    const std::optional<AppPalette> chosen = paletteFromName(palette.toStdString());
    if (!chosen) return;
    // The task can outlast this call and the object, so it gets a QPointer, which turns null on
    // deletion.
    startDetached(chooseAndReport(QPointer<AppAppearance>(this), *chosen), "select the palette");
}

QCoro::Task<void> AppAppearance::chooseAndReport(QPointer<AppAppearance> self, AppPalette palette) {
    bool failed = false;
    try {
        co_await self->select(palette);
    } catch (const std::exception& e) {
        qWarning() << "palette not saved:" << e.what();
        failed = true;
    }
    // `self` is tested again because the object may have been destroyed while the write was
    // pending.
    if (failed && self && !self->disposed_) emit self->selectFailed();
}

}  // namespace lumavine
