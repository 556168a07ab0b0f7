/*
 * Loads a list of emoji from a JSON file once, through a task that all callers share, and then
 * applies choices one at a time through a serial chain. Each choice waits for the load, changes
 * the list in memory, signals the change and only then writes the file. The coroutines hold a
 * QPointer and test it after their waits, because the store may be destroyed while they are
 * suspended.
 */
#include "app/ui/emoji_recents.h"

#include <QDebug>
#include <QPointer>
#include <algorithm>
#include <exception>
#include <fstream>
#include <iterator>
#include <utility>

#include <nlohmann/json.hpp>

#include "app/async/detached.h"
#include "app/core/emoji_catalog.h"
#include "app/store/app_folders.h"
#include "app/ui/preference_file.h"

namespace lumavine {
namespace {

// The file's bytes; none when it is missing, unreadable or above the limit.
std::optional<std::string> readFile(const std::filesystem::path& file) {
    std::error_code error;
    const auto size = std::filesystem::file_size(file, error);
    if (error || size > EmojiRecents::kMaxFileBytes) return std::nullopt;
    std::ifstream in(file, std::ios::binary);
    if (!in) return std::nullopt;
    std::string text;
    // One more byte than the limit tells a file that grew after the size was read.
    text.resize(EmojiRecents::kMaxFileBytes + 1);
    // A file within the limit ends before the buffer is full, which sets the fail and end-of-file
    // bits but not the bad bit. So only bad() counts as a failure, and gcount() gives the real
    // length.
    in.read(text.data(), static_cast<std::streamsize>(text.size()));
    if (in.bad()) return std::nullopt;
    text.resize(static_cast<std::size_t>(in.gcount()));
    if (text.size() > EmojiRecents::kMaxFileBytes) return std::nullopt;
    return text;
}

}  // namespace

EmojiRecents::EmojiRecents(std::filesystem::path folder, QObject* parent)
    : QObject(parent), folder_(std::move(folder)) {}

EmojiRecents& EmojiRecents::instance() {
    // Kept for the whole process.
    static EmojiRecents* const store = new EmojiRecents(AppFolders::appData());
    return *store;
}

std::optional<std::vector<std::string>> EmojiRecents::parse(std::string_view text) {
    if (text.size() > kMaxFileBytes) return std::nullopt;
    // This limit counts UTF-16 units rather than bytes: "👍" is four bytes but two units.
    if (QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size())).size() >
        kMaxTextCharacters) {
        return std::nullopt;
    }
    // With exceptions off, malformed text gives a discarded value, for which is_array() is false,
    // so one test rejects both broken JSON and other types.
    const nlohmann::json json = nlohmann::json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (!json.is_array()) return std::nullopt;
    std::vector<std::string> list;
    for (const nlohmann::json& item : json) {
        // The limit counts accepted items, so skipped ones use up no place: 30 strings of which 10
        // are unknown can still give 20.
        if (list.size() >= kLimit) break;
        if (!item.is_string()) continue;
        const auto& emoji = item.get_ref<const std::string&>();
        if (!EmojiCatalog::contains(emoji)) continue;
        if (std::find(list.begin(), list.end(), emoji) != list.end()) continue;
        list.push_back(emoji);
    }
    return list;
}

std::vector<std::string> EmojiRecents::chosen(const std::string& emoji,
                                              const std::vector<std::string>& old) {
    std::vector<std::string> list{emoji};
    std::copy_if(old.begin(), old.end(), std::back_inserter(list),
                 [&](const std::string& item) { return item != emoji; });
    // Choosing "c" from a, b, c gives c, a, b with no growth. A new emoji on a full list makes 25
    // items, and the cut drops the last, which is the oldest.
    if (list.size() > kLimit) list.resize(kLimit);
    return list;
}

SharedTask<void> EmojiRecents::load() {
    // The task stays set after it has finished, so a store reads its file at most once, also when
    // that read gave nothing.
    if (!loading_) loading_.emplace(read());
    return *loading_;
}

QCoro::Task<void> EmojiRecents::read() {
    const QPointer<EmojiRecents> self(this);
    const std::filesystem::path file = filePath();
    // Runs on a later turn, so that a caller's own steps queued now go first.
    co_await PreferenceFile::laterTurn();
    std::optional<std::vector<std::string>> list;
    try {
        if (const auto text = readFile(file)) list = parse(*text);
    } catch (const std::exception&) {
        list.reset();  // any failure keeps the list
    }
    // A rejected file changes nothing and sends no signal, while a valid empty array does replace
    // the list.
    if (!self || !list) co_return;
    values_ = std::move(*list);
    emit changed();
}

QCoro::Task<void> EmojiRecents::remember(std::string emoji) {
    if (!EmojiCatalog::contains(emoji)) co_return;
    // The store may be gone when the step's turn comes: the step holds a guard, not `this`.
    auto step = [self = QPointer<EmojiRecents>(this), emoji = std::move(emoji)] {
        // The coroutine takes both arguments by value, so its frame does not depend on how long
        // this closure lives.
        return rememberStep(self, emoji);
    };
    co_await updates_.run(std::move(step));
}

QCoro::Task<void> EmojiRecents::rememberStep(QPointer<EmojiRecents> self, std::string emoji) {
    if (!self) co_return;
    const SharedTask<void> loaded = self->load();
    // The load replaces the whole list, so it must be over before the choice is added; otherwise
    // it could wipe the choice out.
    co_await loaded;
    if (!self) co_return;
    self->values_ = chosen(emoji, self->values_);
    // The text and the folder are copied before the signal, since a handler of changed() may
    // destroy the store. Nothing after the signal touches `self`.
    const std::string text = nlohmann::json(self->values_).dump();
    const std::filesystem::path folder = self->folder_;
    emit self->changed();
    try {
        const std::filesystem::path file = folder / kFileName;
        PreferenceFile::write(folder, file, text, PreferenceFile::temporaryFor(file, ".tmp"));
    } catch (const std::exception& e) {
        // Only the file is lost; the list in memory has changed.
        qWarning() << "recent emoji not saved:" << e.what();
    }
}

void EmojiRecents::rememberLater(const QString& emoji) {
    startDetached(remember(emoji.toStdString()), "remember a chosen emoji");
}

QStringList EmojiRecents::qmlValues() const {
    QStringList list;
    list.reserve(static_cast<qsizetype>(values_.size()));
    for (const std::string& emoji : values_) list.append(QString::fromStdString(emoji));
    return list;
}

}  // namespace lumavine
