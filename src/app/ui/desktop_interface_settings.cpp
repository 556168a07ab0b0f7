/*
 * Reads two GNOME interface settings by running a command-line program and turns them into a
 * reduced-animations flag and a text scale. `load` awaits the reader once per key, parses the
 * texts and stores them as the desktop's values. Pinned values, from the environment at
 * construction or later from the setters, are kept apart and win in the getters. `changed` is
 * therefore decided by comparing what the getters return before and after an update, not by the
 * stored fields.
 */
#include "app/ui/desktop_interface_settings.h"

#include <QPointer>
#include <QProcess>
#include <QStringList>
#include <algorithm>
#include <cmath>
#include <memory>
#include <utility>

#include <qcoro/qcoroprocess.h>

namespace lumavine {
namespace {

const QString kSchema = QStringLiteral("org.gnome.desktop.interface");
const QString kEnableAnimations = QStringLiteral("enable-animations");
const QString kTextScalingFactor = QStringLiteral("text-scaling-factor");

double heldScale(double scale) {
    return std::clamp(scale, DesktopInterfaceSettings::kMinTextScale,
                      DesktopInterfaceSettings::kMaxTextScale);
}

// Parameters are taken by value because the coroutine's frame must own them across its
// suspensions; the caller's copies may be gone by then.
QCoro::Task<std::optional<QString>> readGsettings(QString program, std::chrono::milliseconds limit,
                                                  QString key) {
    auto process = std::make_unique<QProcess>();
    // Keeps error output out of the text that is parsed.
    process->setProcessChannelMode(QProcess::SeparateChannels);
    process->setStandardInputFile(QProcess::nullDevice());
    QStringList arguments;
    arguments << QString::fromLatin1("get") << kSchema << key;
    const bool started =
        co_await qCoro(*process).start(program, arguments, QIODevice::ReadOnly, limit);
    if (!started) co_return std::nullopt;
    const bool finished = co_await qCoro(*process).waitForFinished(limit);
    if (!finished) {
        process->kill();
        process->waitForFinished(1000);  // reaps it; a killed process ends at once
        co_return std::nullopt;
    }
    // A run that crashed or reported failure counts as no value, whatever it printed.
    if (process->exitStatus() != QProcess::NormalExit || process->exitCode() != 0) {
        co_return std::nullopt;
    }
    co_return QString::fromUtf8(process->readAllStandardOutput()).trimmed();
}

}  // namespace

DesktopInterfaceSettings::Reader DesktopInterfaceSettings::gsettingsReader(
    QString program, std::chrono::milliseconds limit) {
    return [program = std::move(program), limit](QString key) {
        return readGsettings(program, limit, std::move(key));
    };
}

DesktopInterfaceSettings::DesktopInterfaceSettings(Reader reader,
                                                   const QProcessEnvironment& environment,
                                                   QObject* parent)
    : QObject(parent), reader_(std::move(reader)) {
    const QString reduced = environment.value(QStringLiteral("LUMAVINE_REDUCED_ANIMATIONS"));
    // An unset variable or any other text, such as "yes", matches neither line and leaves the
    // desktop's value in force.
    if (reduced == QLatin1String("1") || reduced == QLatin1String("true")) pinnedReduced_ = true;
    if (reduced == QLatin1String("0") || reduced == QLatin1String("false")) pinnedReduced_ = false;
    // "5" pins 3.0, while "0" does not parse and pins nothing.
    if (const auto scale = parseScale(environment.value(QStringLiteral("LUMAVINE_TEXT_SCALE")))) {
        pinnedScale_ = heldScale(*scale);
    }
}

QCoro::Task<void> DesktopInterfaceSettings::load() {
    QPointer<DesktopInterfaceSettings> self(this);
    const Reader reader = reader_;  // the object may go while the reads wait
    std::optional<QString> animations;
    std::optional<QString> scale;
    try {
        // The reads run one after the other, so if the second throws, the first result is still
        // used.
        animations = co_await reader(kEnableAnimations);
        scale = co_await reader(kTextScalingFactor);
    } catch (const std::exception& e) {
        qWarning() << "desktop interface settings unreadable:" << e.what();
    }
    if (!self) co_return;
    // Taken after the waits, so a setter called meanwhile is not announced a second time here.
    const bool before = reducedAnimations();
    const double beforeScale = textScale();
    // A missing or unknown text gives the default, also replacing a value from an earlier load.
    desktopReduced_ = animations ? parseReduced(*animations).value_or(false) : false;
    desktopScale_ = scale ? heldScale(parseScale(*scale).value_or(1.0)) : 1.0;
    if (reducedAnimations() != before || textScale() != beforeScale) emit changed();
}

void DesktopInterfaceSettings::setReducedAnimations(bool reduced) {
    const bool before = reducedAnimations();
    pinnedReduced_ = reduced;
    if (reducedAnimations() != before) emit changed();
}

void DesktopInterfaceSettings::setTextScale(double scale) {
    // Clamping would let NaN through, and NaN differs from itself, so every later comparison would
    // report a change.
    if (!std::isfinite(scale)) return;
    const double before = textScale();
    pinnedScale_ = heldScale(scale);
    if (textScale() != before) emit changed();
}

std::optional<bool> DesktopInterfaceSettings::parseReduced(const QString& enableAnimations) {
    const QString text = enableAnimations.trimmed();
    if (text == QLatin1String("true")) return false;
    if (text == QLatin1String("false")) return true;
    return std::nullopt;
}

std::optional<double> DesktopInterfaceSettings::parseScale(const QString& textScalingFactor) {
    bool ok = false;
    const double scale = textScalingFactor.trimmed().toDouble(&ok);
    if (!ok || !std::isfinite(scale) || scale <= 0.0) return std::nullopt;
    return scale;
}

}  // namespace lumavine
