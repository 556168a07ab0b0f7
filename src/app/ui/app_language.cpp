#include "app/ui/app_language.h"

#include <atomic>
#include <cstdio>
#include <fstream>
#include <iterator>
#include <stdexcept>
#include <system_error>
#include <utility>

#include <QPointer>

#include "app/async/completer.h"
#include "app/async/detached.h"
#include "app/async/event_loop.h"
#include "app/store/app_folders.h"
#include "app/ui/system_text.h"
#include "channels/channel_value.h"
#include "channels/method_channel.h"

namespace lumavine {
namespace {

bool isCode(std::string_view code) {
    return code == "zh" || code == "en";
}

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view kSpace = " \t\n\r\f\v";
    const auto first = text.find_first_not_of(kSpace);
    if (first == std::string_view::npos) return {};
    const auto last = text.find_last_not_of(kSpace);
    return text.substr(first, last - first + 1);
}

int nextInstance() {
    static std::atomic<int> counter{0};
    return ++counter;
}

// Resumes the caller on a later turn of the event loop (at once when nothing can run later).
QCoro::Task<void> nextTurn() {
    Completer<void> turn;
    if (!postToEventLoop([turn]() mutable { turn.complete(); })) turn.complete();
    co_await turn.task();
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
        loading_.emplace(read());
        QPointer<AppLanguage> self(this);
        loading_->onDone([self] {
            if (self) self->loading_.reset();
        });
    }
    const SharedTask<void> running = *loading_;
    co_await running;
}

QCoro::Task<void> AppLanguage::read() {
    QPointer<AppLanguage> self(this);
    const int selectionsBefore = selections_;
    const std::filesystem::path file = filePath();
    co_await nextTurn();
    std::optional<std::string> stored;
    if (!folder_.empty()) stored = readStoredCode(file);
    if (!self || disposed_) co_return;
    loaded_ = true;
    if (selectionsBefore != 0 || selections_ != 0) co_return;
    if (stored && *stored != code_) {
        code_ = *stored;
        emit changed();
        if (!self) co_return;
    }
    mirror();
}

std::optional<std::string> AppLanguage::readStoredCode(const std::filesystem::path& file) {
    try {
        std::ifstream in(file, std::ios::binary);
        if (!in) return std::nullopt;
        std::string text;
        char buffer[kMaxFileBytes + 1];
        in.read(buffer, sizeof buffer);
        if (in.bad()) return std::nullopt;
        text.assign(buffer, static_cast<std::size_t>(in.gcount()));
        if (text.size() > kMaxFileBytes) return std::nullopt;
        const std::string_view code = trimmed(text);
        if (!isCode(code)) return std::nullopt;
        return std::string(code);
    } catch (const std::exception&) {
        return std::nullopt;
    }
}

QCoro::Task<void> AppLanguage::select(std::string code) {
    if (!isCode(code)) throw std::invalid_argument(kCodeError);
    if (disposed_) co_return;
    QPointer<AppLanguage> self(this);
    ++selections_;
    code_ = code;
    emit changed();
    if (self) mirror();
    if (folder_.empty()) co_return;  // the fallback keeps no file
    auto write = [folder = folder_, file = filePath(), code, instance = instance_] {
        return writeStep(folder, file, code, instance);
    };
    co_await writes_.run(std::move(write));
}

void AppLanguage::writeCode(const std::filesystem::path& folder, const std::filesystem::path& file,
                            const std::string& code, int instance) {
    if (!std::filesystem::is_directory(folder)) AppFolders::ensurePrivateFolder(folder);
    std::filesystem::path temporary = file;
    temporary += ".tmp-" + std::to_string(instance);
    std::error_code ignored;
    try {
        {
            std::ofstream out(temporary, std::ios::binary | std::ios::trunc);
            if (!out) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot write " + temporary.string());
            }
            out << code;
            out.close();
            if (!out) {
                throw std::system_error(errno, std::generic_category(),
                                        "cannot write " + temporary.string());
            }
        }
        std::filesystem::rename(temporary, file);
    } catch (...) {
        std::filesystem::remove(temporary, ignored);
        throw;
    }
    std::filesystem::remove(temporary, ignored);
}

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

QString AppLanguage::appText(const QString& text) const {
    return QString::fromStdString(appText(text.toStdString()));
}

std::string AppLanguage::appText(std::string_view text) const {
    return translateSystemText(text, isEnglish());
}

}  // namespace lumavine
