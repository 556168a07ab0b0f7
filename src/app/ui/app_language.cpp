/*
 * Holds the current language code in memory and keeps two outside copies in step with it: a
 * preference file and the host. `load` runs `read` as a shared task and may replace the starting
 * code; `select` changes the code first, then queues a host call on `mirrors_` and a file write on
 * `writes_`. The selection counter settles which of the two wins when they overlap. Queued steps
 * work on copied values, and `alive_` tells mirror steps that the object has been disposed.
 */
#include "app/ui/app_language.h"

#include <atomic>
#include <stdexcept>
#include <utility>

#include <QPointer>

#include "app/async/detached.h"
#include "app/store/app_folders.h"
#include "app/ui/preference_file.h"
#include "app/ui/system_text.h"
#include "channels/channel_value.h"
#include "channels/method_channel.h"

namespace lumavine {
namespace {

// Exact and case-sensitive: "EN" and "zh-CN" are refused. Stored text, selections and host calls
// all pass this test.
bool isCode(std::string_view code) {
    return code == "zh" || code == "en";
}

// Counts from 1 within the process; the number keeps the temporary file names of different objects
// apart.
int nextInstance() {
    static std::atomic<int> counter{0};
    return ++counter;
}

}  // namespace

AppLanguage::AppLanguage(std::filesystem::path folder, BinaryMessenger* host,
                         const QLocale& initialLocale, QObject* parent)
    : QObject(parent),
      folder_(std::move(folder)),
      host_(host),
      code_(initialLocale.language() == QLocale::Chinese ? "zh" : "en"),
      instance_(nextInstance()),
      alive_(std::make_shared<bool>(true)) {}

AppLanguage::~AppLanguage() {
    dispose();
}

std::filesystem::path AppLanguage::defaultFolder() {
    return AppFolders::appData();
}

AppLanguage& AppLanguage::fallback() {
    // Never loaded and without a host; kept for the whole process.
    static AppLanguage* const instance = new AppLanguage({}, nullptr, QLocale(QLocale::Chinese));
    return *instance;
}

QLocale AppLanguage::locale() const {
    return QLocale(isEnglish() ? QLocale::English : QLocale::Chinese, QLocale::AnyTerritory);
}

QCoro::Task<void> AppLanguage::load() {
    if (disposed_ || loaded_) co_return;
    if (!loading_) {
        // `loading_` stays set while the read runs, so a second `load` joins it instead of
        // starting another. The callback may run after the object is gone, hence the QPointer.
        loading_.emplace(read());
        QPointer<AppLanguage> self(this);
        loading_->onDone([self] {
            if (self) self->loading_.reset();
        });
    }
    // A local copy, because the callback above empties `loading_` while callers may still be
    // waiting.
    const SharedTask<void> running = *loading_;
    co_await running;
}

QCoro::Task<void> AppLanguage::read() {
    QPointer<AppLanguage> self(this);
    const int selectionsBefore = selections_;
    const std::filesystem::path file = filePath();
    co_await PreferenceFile::laterTurn();
    std::optional<std::string> stored;
    if (!folder_.empty()) stored = readStoredCode(file);
    if (!self || disposed_) co_return;
    // Set even when no valid code was found, so a later `load` returns at once.
    loaded_ = true;
    if (selectionsBefore != 0 || selections_ != 0) co_return;
    // Started as "en" with "zh" stored, the code switches and `changed` is emitted. With "en"
    // stored nothing is emitted, but the host is still told.
    if (stored && *stored != code_) {
        code_ = *stored;
        emit changed();
        if (!self) co_return;
    }
    mirror();
}

std::optional<std::string> AppLanguage::readStoredCode(const std::filesystem::path& file) {
    std::optional<std::string> code = PreferenceFile::readTrimmed(file, kMaxFileBytes);
    if (!code || !isCode(*code)) return std::nullopt;
    return code;
}

QCoro::Task<void> AppLanguage::select(std::string code) {
    // Comes before the `disposed_` test, so a bad code fails even on a disposed object.
    if (!isCode(code)) throw std::invalid_argument(kCodeError);
    if (disposed_) co_return;
    QPointer<AppLanguage> self(this);
    ++selections_;
    code_ = code;
    emit changed();
    if (self) mirror();
    if (folder_.empty()) co_return;  // the fallback keeps no file
    // Captures values rather than `this`, so a later selection cannot alter what this step writes.
    auto write = [folder = folder_, file = filePath(), code, instance = instance_] {
        return writeStep(folder, file, code, instance);
    };
    co_await writes_.run(std::move(write));
}

void AppLanguage::writeCode(const std::filesystem::path& folder, const std::filesystem::path& file,
                            const std::string& code, int instance) {
    // Instance 2 gets the suffix ".tmp-2", so two objects on one folder do not share a temporary
    // file.
    PreferenceFile::write(folder, file, code,
                          PreferenceFile::temporaryFor(file, ".tmp-" + std::to_string(instance)));
}

// Takes its parameters by value so that the coroutine frame owns them. An exception from
// `writeCode` ends up in the task and reaches the awaiting `select`.
QCoro::Task<void> AppLanguage::writeStep(std::filesystem::path folder, std::filesystem::path file,
                                         std::string code, int instance) {
    writeCode(folder, file, code, instance);
    co_return;
}

void AppLanguage::mirror() {
    if (!host_) return;
    auto step = [alive = alive_, host = host_, code = code_] {
        return mirrorStep(alive, host, code);
    };
    startDetached(mirrors_.run(std::move(step)), "mirror the language to the host");
}

QCoro::Task<void> AppLanguage::mirrorStep(std::shared_ptr<bool> alive, BinaryMessenger* host,
                                          std::string code) {
    // Tested when the step's turn comes, not when it was queued. The shared flag outlives the
    // object, so this read works after destruction too.
    if (!*alive) co_return;
    co_await syncNativeAppLanguage(host, std::move(code));
}

QCoro::Task<void> AppLanguage::syncNativeAppLanguage(BinaryMessenger* host, std::string code) {
    if (!host || !isCode(code)) co_return;
    MethodChannel channel(*host, kChannel);
    ChannelMap arguments;
    arguments.set("language", code);
    try {
        co_await channel.invokeMethod("setLanguage", std::move(arguments));
    } catch (const std::exception&) {  // NOLINT(bugprone-empty-catch): the host's language is
        // a courtesy; a missing handler or an error answer changes nothing here
    }
}

void AppLanguage::dispose() {
    if (disposed_) return;
    disposed_ = true;
    *alive_ = false;
}

QString AppLanguage::tr(const QString& chinese, const QString& english) const {
    return isEnglish() ? english : chinese;
}

QString AppLanguage::tr(const TextPair& pair) const {
    const std::string_view text = isEnglish() ? pair.english : pair.chinese;
    // The length is passed explicitly because a string_view need not end in a null character.
    return QString::fromUtf8(text.data(), static_cast<qsizetype>(text.size()));
}

QString AppLanguage::appText(const QString& text) const {
    return QString::fromStdString(appText(text.toStdString()));
}

std::string AppLanguage::appText(std::string_view text) const {
    return translateSystemText(text, isEnglish());
}

}  // namespace lumavine
