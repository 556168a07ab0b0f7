// DesktopInterfaceSettings: the desktop's wishes that the screens follow, read from GNOME's
// interface settings: reduced animations ("enable-animations" off; motions then jump to their
// end) and the text scale ("text-scaling-factor", the size of a 1.0 text; a bubble switches to
// its compact arrangement above 1.3).
//
//     DesktopInterfaceSettings desktop(DesktopInterfaceSettings::gsettingsReader());
//     startDetached(desktop.load(), "desktop settings");   // never fails
//     // QML: duration: desktop.reducedAnimations ? 0 : 180; font.pixelSize: 15 * desktop.textScale
//
// Until the load has ended, and wherever the desktop has no such setting (another desktop, no
// gsettings program, no schema), animations are on and the scale is 1. The scale is held within
// the range GNOME itself allows (0.5 to 3). Tests and screenshots pin either value through the
// environment (LUMAVINE_REDUCED_ANIMATIONS=1 or 0, LUMAVINE_TEXT_SCALE=1.5) or the setters; a
// pinned value wins over the desktop's. Main thread only.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QObject>
#include <QProcessEnvironment>
#include <QString>
#include <chrono>
#include <functional>
#include <optional>

#include <qcoro/qcorotask.h>

namespace lumavine {

class DesktopInterfaceSettings : public QObject {
    Q_OBJECT
    QML_ELEMENT
    QML_UNCREATABLE("made by the app's root")
    Q_PROPERTY(bool reducedAnimations READ reducedAnimations NOTIFY changed)
    Q_PROPERTY(double textScale READ textScale NOTIFY changed)
public:
    // Reads one key of the schema "org.gnome.desktop.interface" as gsettings prints it ("false",
    // "1.25"); none when it cannot be read.
    using Reader = std::function<QCoro::Task<std::optional<QString>>(QString key)>;

    static constexpr double kMinTextScale = 0.5;
    static constexpr double kMaxTextScale = 3.0;

    // Runs `program get org.gnome.desktop.interface <key>` (a fixed argument list; the key is one
    // of this class's own), waiting at most `limit` for it.
    static Reader gsettingsReader(QString program = QStringLiteral("gsettings"),
                                  std::chrono::milliseconds limit = std::chrono::seconds(2));

    explicit DesktopInterfaceSettings(
        Reader reader,
        const QProcessEnvironment& environment = QProcessEnvironment::systemEnvironment(),
        QObject* parent = nullptr);

    // Reads both settings; `changed` when either changes. Never fails.
    QCoro::Task<void> load();

    bool reducedAnimations() const { return pinnedReduced_.value_or(desktopReduced_); }
    double textScale() const { return pinnedScale_.value_or(desktopScale_); }

    void setReducedAnimations(bool reduced);
    // Held within kMinTextScale..kMaxTextScale; a value that is not a number is ignored.
    void setTextScale(double scale);

    // What a text of the two settings means: "false" for enable-animations asks for reduced
    // animations; a scale that is not a number is none.
    static std::optional<bool> parseReduced(const QString& enableAnimations);
    static std::optional<double> parseScale(const QString& textScalingFactor);

signals:
    void changed();

private:
    Reader reader_;
    std::optional<bool> pinnedReduced_;
    std::optional<double> pinnedScale_;
    bool desktopReduced_ = false;
    double desktopScale_ = 1.0;
};

}  // namespace lumavine
