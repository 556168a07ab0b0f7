// AppLanguage: the app's display language ("zh" or "en"), kept in a small preference file and
// mirrored to the host so that its own texts (notifications, menus) use the same language.
//
//     AppLanguage language(AppLanguage::defaultFolder(), &messenger.app());  // "en" until loaded
//     co_await language.load();          // adopts the stored choice, never fails
//     co_await language.select("zh");    // switches at once; completes when the file is written
//     label = language.tr("设置", "Settings");
//     status = language.appText(controller.status());   // Chinese logic text, in English if chosen
//
// The file "language-v1.txt" in the folder holds the two letters of the code and nothing else;
// when reading, a file longer than 16 bytes is ignored and white space around the code is
// dropped. A choice made before the stored value was read always wins: the load adopts the stored
// code only when no selection has been made since creation. Writes run one after another in the
// order of the selections (a temporary file renamed over the preference file); a failed write
// fails its `select` but leaves the new code in force for this run. Host mirroring runs on its own
// queue and never fails towards the caller. After `dispose`, `load` and `select` do nothing and
// pending mirror steps are skipped; a write already queued still runs.
// Everything runs on the UI event loop; `changed` is emitted on every selection and adoption.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <QtQmlIntegration/qqmlintegration.h>
#include <qcoro/qcorotask.h>
#include <QLocale>
#include <QObject>
#include <QString>

#include "app/async/serial_chain.h"
#include "app/async/shared_task.h"
#include "app/ui/system_text.h"

namespace lumavine {

class BinaryMessenger;

class AppLanguage : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app's root")
    Q_PROPERTY(QString code READ qmlCode NOTIFY changed)
    Q_PROPERTY(bool isEnglish READ isEnglish NOTIFY changed)

public:
    static constexpr const char* kFileName = "language-v1.txt";
    static constexpr std::size_t kMaxFileBytes = 16;
    static constexpr const char* kChannel = "quillbay/app_language";
    static constexpr const char* kCodeError = "Expected zh or en";

    // `folder` holds the preference file (the app passes `defaultFolder()`); `host` receives the
    // mirror calls (none without it). The code is "zh" when `initialLocale`'s language is Chinese
    // (whatever its country or script), otherwise "en".
    explicit AppLanguage(std::filesystem::path folder, BinaryMessenger* host = nullptr,
                         const QLocale& initialLocale = QLocale(QLocale::English),
                         QObject* parent = nullptr);
    ~AppLanguage() override;
    AppLanguage(const AppLanguage&) = delete;
    AppLanguage& operator=(const AppLanguage&) = delete;

    // The application-support folder of the app.
    static std::filesystem::path defaultFolder();
    // The language of texts shown where no language has been handed down: Chinese, never loaded.
    static AppLanguage& fallback();

    const std::string& code() const { return code_; }
    bool isEnglish() const { return code_ == "en"; }
    QLocale locale() const;
    bool isLoaded() const { return loaded_; }
    bool isDisposed() const { return disposed_; }
    std::filesystem::path filePath() const { return folder_ / kFileName; }

    // Reads the stored choice once; callers during a running read share it. Never fails.
    QCoro::Task<void> load();
    // Fails with std::invalid_argument (kCodeError) for a code other than "zh" or "en", and with
    // the write's failure when the file cannot be written.
    QCoro::Task<void> select(std::string code);
    void dispose();

    // A pair of literals written in a screen: the English one when English is selected.
    Q_INVOKABLE QString tr(const QString& chinese, const QString& english) const;
    // The same for a screen's pair kept as a constant.
    QString tr(const TextPair& pair) const;
    // A Chinese text produced by the logic, translated when English is selected.
    Q_INVOKABLE QString appText(const QString& text) const;
    std::string appText(std::string_view text) const;

    // Tells the host the code ("zh" or "en"; anything else does nothing); a missing host handler
    // and an error answer are ignored.
    static QCoro::Task<void> syncNativeAppLanguage(BinaryMessenger* host, std::string code);

signals:
    void changed();

private:
    QString qmlCode() const { return QString::fromStdString(code_); }
    QCoro::Task<void> read();
    void mirror();
    static QCoro::Task<void> writeStep(std::filesystem::path folder, std::filesystem::path file,
                                       std::string code, int instance);
    static QCoro::Task<void> mirrorStep(std::shared_ptr<bool> alive, BinaryMessenger* host,
                                        std::string code);
    static std::optional<std::string> readStoredCode(const std::filesystem::path& file);
    static void writeCode(const std::filesystem::path& folder, const std::filesystem::path& file,
                          const std::string& code, int instance);

    std::filesystem::path folder_;
    BinaryMessenger* host_;
    std::string code_;
    int instance_;
    bool disposed_ = false;
    bool loaded_ = false;
    int selections_ = 0;
    std::optional<SharedTask<void>> loading_;
    SerialChain writes_;
    SerialChain mirrors_;
    std::shared_ptr<bool> alive_;  // false once disposed; read by queued mirror steps
};

}  // namespace lumavine
