// AppAppearance: the palette the user chose (warm white or pure black), kept in a small preference
// file, and the theme it gives the screens.
//
//     AppAppearance appearance(AppAppearance::defaultFolder());   // `warm` until loaded
//     startDetached(appearance.load(), "appearance");              // never fails
//     co_await appearance.select(AppPalette::black);               // fails when the write fails
//     // QML: color: appearance.theme.colors.surface; appearance.choose("black")
//     //      Connections { target: appearance; function onSelectFailed() { ... } }
//
// The file "appearance-v2.txt" in the folder holds "warm" or "black" and nothing else; when
// reading, a file longer than 32 bytes is ignored and white space around the name is dropped;
// any other content (another word, capitals) counts as `warm`.
// Loads and selections run one after another on a single queue in call order, a failed step never
// stopping later ones. The load applies the stored palette only when no palette has been chosen
// in this run (a selection marks the choice at once, before its write), and notifies even when
// nothing changed. A selection writes the file first (a temporary file renamed over it) and only
// then switches the palette and notifies; a failed write fails the call and keeps the palette
// shown. After `dispose`, queued steps change nothing and notify no one (a queued write still
// runs). Everything runs on the UI event loop.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>

#include <QtQmlIntegration/qqmlintegration.h>
#include <qcoro/qcorotask.h>
#include <QObject>
#include <QPointer>
#include <QString>

#include "app/async/serial_chain.h"
#include "app/ui/app_theme.h"

namespace lumavine {

class AppAppearance : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app's root")
    Q_PROPERTY(QString palette READ qmlPalette NOTIFY changed)
    Q_PROPERTY(bool dark READ dark NOTIFY changed)
    Q_PROPERTY(lumavine::AppTheme theme READ theme NOTIFY changed)

public:
    static constexpr const char* kFileName = "appearance-v2.txt";
    static constexpr std::size_t kMaxFileBytes = 32;

    // `folder` holds the preference file (the app passes `defaultFolder()`); an empty folder keeps
    // no file (the fallback).
    explicit AppAppearance(std::filesystem::path folder, QObject* parent = nullptr);
    ~AppAppearance() override;
    AppAppearance(const AppAppearance&) = delete;
    AppAppearance& operator=(const AppAppearance&) = delete;

    // The application-support folder of the app.
    static std::filesystem::path defaultFolder();
    // The appearance used where none has been handed down: `warm`, never loaded, kept for the
    // whole process.
    static AppAppearance& fallback();

    AppPalette palette() const { return palette_; }
    bool dark() const { return palette_ == AppPalette::black; }
    AppTheme theme() const { return appTheme(palette_); }
    bool isChosen() const { return chosen_; }
    bool isDisposed() const { return disposed_; }
    std::filesystem::path filePath() const { return folder_ / kFileName; }

    // Completes when the stored palette has been read and applied (or not, see above). Never
    // fails.
    QCoro::Task<void> load();
    // Completes when the choice has been written and applied; fails with the write's failure.
    QCoro::Task<void> select(AppPalette palette);
    void dispose();

    // For the screens: selects the palette named "warm" or "black" (other names do nothing) and
    // emits `selectFailed` when its write fails.
    Q_INVOKABLE void choose(const QString& palette);

    // What a preference file's text means: the palette for "warm" or "black" after trimming.
    static std::optional<AppPalette> readStoredPalette(const std::filesystem::path& file);

signals:
    void changed();
    void selectFailed();

private:
    struct Shared {
        AppAppearance* owner;  // null once the instance is gone
    };

    QString qmlPalette() const;
    static QCoro::Task<void> loadStep(std::shared_ptr<Shared> shared, std::filesystem::path folder);
    static QCoro::Task<void> selectStep(std::shared_ptr<Shared> shared,
                                        std::filesystem::path folder, AppPalette palette);
    static QCoro::Task<void> chooseAndReport(QPointer<AppAppearance> self, AppPalette palette);

    std::filesystem::path folder_;
    AppPalette palette_ = AppPalette::warm;
    bool disposed_ = false;
    bool chosen_ = false;
    SerialChain queue_;
    std::shared_ptr<Shared> shared_;
};

}  // namespace lumavine
