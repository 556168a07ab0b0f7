/*
 * Computes and paints a short reaction animation: an emoji pops up, hangs at a peak and flies to
 * its end point while eight particles spread out. ReactionBurst holds the geometry as functions of
 * a progress t, which draw nothing at or outside 0 and 1. ReactionBurstItem caches the frame for
 * its current inputs and paints the particles from it. ReactionMotion is the clock: queue() stores
 * an emoji, the next advance() starts it, and further calls move its value to 1. Its generation
 * counter makes late feedback for superseded requests harmless.
 */
#include "app/ui/reaction_burst.h"

#include <QPainter>
#include <QPainterPath>
#include <QVariantMap>
#include <algorithm>
#include <cmath>
#include <numbers>

#include "app/ui/motion.h"

namespace lumavine {
namespace {

constexpr double kPi = std::numbers::pi;

// The curves are built once and then sampled. Only the three cubic and back curves are handled;
// another value returns x unchanged.
double ease(Motion::Curve curve, double x) {
    static const QEasingCurve inOutCubic = Motion::curve(Motion::Curve::EaseInOutCubic);
    static const QEasingCurve outCubic = Motion::curve(Motion::Curve::EaseOutCubic);
    static const QEasingCurve outBack = Motion::curve(Motion::Curve::EaseOutBack);
    switch (curve) {
        case Motion::Curve::EaseInOutCubic:
            return inOutCubic.valueForProgress(x);
        case Motion::Curve::EaseOutCubic:
            return outCubic.valueForProgress(x);
        case Motion::Curve::EaseOutBack:
            return outBack.valueForProgress(x);
        default:
            return x;
    }
}

// `value` held between `low` and `high`; `high` wins when they cross (a tiny area).
double hold(double value, double low, double high) {
    // std::clamp would be undefined with low above high; here hold(7, 10, 4) gives 4.
    return std::min(std::max(value, low), high);
}

// Both ends are excluded, so a motion resting at 0 or 1 shows nothing.
bool drawn(double t) {
    return std::isfinite(t) && t > 0 && t < 1;
}

}  // namespace

// Matches the whole string, variation selectors and joiners included, so a different encoding of a
// listed emoji falls through to Sparkle.
ReactionBurst::Kind ReactionBurst::kindFor(const QString& emoji) {
    static const QStringList hearts{QStringLiteral("\u2665\uFE0F"),
                                    QStringLiteral("\u2764\uFE0F"),
                                    QStringLiteral("\U0001FA77"),
                                    QStringLiteral("\U0001F9E1"),
                                    QStringLiteral("\U0001F49B"),
                                    QStringLiteral("\U0001F49A"),
                                    QStringLiteral("\U0001F499"),
                                    QStringLiteral("\U0001FA75"),
                                    QStringLiteral("\U0001F49C"),
                                    QStringLiteral("\U0001F90E"),
                                    QStringLiteral("\U0001F5A4"),
                                    QStringLiteral("\U0001FA76"),
                                    QStringLiteral("\U0001F90D"),
                                    QStringLiteral("\U0001F496"),
                                    QStringLiteral("\U0001F497"),
                                    QStringLiteral("\U0001F493"),
                                    QStringLiteral("\U0001F49E"),
                                    QStringLiteral("\U0001F495"),
                                    QStringLiteral("\U0001F498"),
                                    QStringLiteral("\U0001F49D"),
                                    QStringLiteral("\u2764\uFE0F\u200D\U0001F525")};
    static const QStringList laughs{QStringLiteral("\U0001F602"), QStringLiteral("\U0001F923"),
                                    QStringLiteral("\U0001F606"), QStringLiteral("\U0001F601"),
                                    QStringLiteral("\U0001F639")};
    static const QStringList confetti{QStringLiteral("\U0001F389"), QStringLiteral("\U0001F38A"),
                                      QStringLiteral("\U0001F44F"), QStringLiteral("\U0001F973"),
                                      QStringLiteral("\U0001F64C")};
    if (hearts.contains(emoji)) return Kind::Heart;
    if (laughs.contains(emoji)) return Kind::Laugh;
    if (confetti.contains(emoji)) return Kind::Confetti;
    return Kind::Sparkle;
}

// Used to cut phases out of t: unit((t - start) / length) stays 0 before the phase, rises through
// it and stays 1 after.
double ReactionBurst::unit(double x) {
    return std::clamp(x, 0.0, 1.0);
}

double ReactionBurst::badgeScale(double t) {
    if (!drawn(t)) return 1.0;
    // Two separate bumps: the first peaks at t = 0.18 with a scale of 1.1, the second at t = 0.81
    // with 1.16. Between 0.36 and 0.62 both sines are at zero and the badge keeps its normal size.
    return 1.0 + 0.1 * std::sin(kPi * unit(t / 0.36)) +
           0.16 * std::sin(kPi * unit((t - 0.62) / 0.38));
}

// Works out the glyph's place, size, opacity and turn at t. Bad progress or an empty or non-finite
// area returns the default frame before visible is set.
ReactionBurst::Frame ReactionBurst::frame(const QString& emoji, double t, QSizeF area,
                                          QPointF origin) {
    Frame f;
    const double w = area.width();
    const double h = area.height();
    if (!drawn(t) || !std::isfinite(w) || !std::isfinite(h) || w <= 0 || h <= 0) return f;
    f.visible = true;
    f.kind = kindFor(emoji);
    // The tightest limit wins: an area of 200 by 100 gives min(60, 48, 52) = 48.
    const double s = std::min({0.3 * w, 0.48 * h, 52.0});
    f.glyphSize = s;
    // An origin outside the area is pulled to its edge; a non-finite coordinate falls back to the
    // middle across or three quarters down.
    f.end = QPointF(std::isfinite(origin.x()) ? std::clamp(origin.x(), 0.0, w) : w / 2,
                    std::isfinite(origin.y()) ? std::clamp(origin.y(), 0.0, h) : 0.75 * h);
    // The distance the peak keeps from each edge, 31.2 for a glyph of 48.
    const double g = 0.65 * s;
    const QPointF e = f.end;
    // The peak lies up to 56 towards the horizontal middle and up to 62 above the end point. In a
    // 200 by 100 area with the end at (20, 75), it is (76, 43).
    f.peak = QPointF(hold(e.x() + std::clamp(w / 2 - e.x(), -56.0, 56.0), g, w - g),
                     hold(e.y() - std::min(0.32 * h, 62.0), g, h - g));
    const QPointF p = f.peak;
    // The control point sits midway across and 22 above the higher of the two points, so the
    // flight arcs upwards; the margin g limits how high. In the same example 43 - 22 = 21 is
    // raised to 31.2.
    const QPointF c((p.x() + e.x()) / 2, std::max(g, std::min(p.y(), e.y()) - 22));
    // Zero until t = 0.48, which holds the glyph at its peak, then eased to 1 for the flight.
    const double tau = ease(Motion::Curve::EaseInOutCubic, unit((t - 0.48) / 0.52));
    // A quadratic Bézier from the peak p through the pull of c to the end e.
    f.centre = (1 - tau) * (1 - tau) * p + 2 * (1 - tau) * tau * c + tau * tau * e;
    // This curve passes above 1 before settling, so the glyph briefly grows beyond its full size.
    const double pop = ease(Motion::Curve::EaseOutBack, unit(t / 0.23));
    double pulse = 1.0;
    if (f.kind == Kind::Heart) {
        const double a = (t - 0.27) / 0.055;
        const double b = (t - 0.42) / 0.05;
        // Two narrow bell-shaped beats, centred on t = 0.27 and t = 0.42, add up to 13% and 10% to
        // the size.
        pulse = 1 + 0.13 * std::exp(-(a * a)) + 0.1 * std::exp(-(b * b));
    }
    const double wobble = std::sin(kPi * t * (f.kind == Kind::Laugh ? 7 : 3));
    // Fades in by t = 0.08, stays opaque until 0.8 and fades out after that; at t = 0.9 it is half
    // transparent.
    f.opacity = unit(t / 0.08) * (1 - unit((t - 0.8) / 0.2));
    // The flight shrinks the glyph to 43% of its size.
    f.scale = pop * pulse * (1 - 0.57 * tau);
    // In radians. The swing dies away as tau reaches 1, so the glyph lands upright.
    f.rotation = (f.kind == Kind::Laugh ? 0.18 : 0.07) * wobble * (1 - tau);
    return f;
}

// Every slot is returned whatever happens; callers must skip those whose alive flag is unset.
std::array<ReactionBurst::Particle, 8> ReactionBurst::particles(Kind kind, double t, QPointF peak,
                                                                QSizeF area) {
    static const std::array<QColor, 4> colours{QColor(0xF3, 0x70, 0x21), QColor(0xDE, 0x5C, 0x13),
                                               QColor(0xF5, 0xAD, 0x6D), QColor(0xFF, 0xC8, 0x71)};
    std::array<Particle, 8> out{};
    const double m = std::min(area.width(), area.height());
    if (!drawn(t) || !std::isfinite(m) || m <= 0) return out;
    const double reach = std::min(0.34 * m, 46.0);
    for (int i = 0; i < 8; ++i) {
        // Each particle starts 0.012 after the one before and lives for 0.68: the first from t =
        // 0.06 to 0.74, the last from 0.144 to 0.824.
        const double p = unit((t - 0.06 - 0.012 * i) / 0.68);
        if (p <= 0 || p >= 1) continue;
        Particle& particle = out[static_cast<std::size_t>(i)];
        particle.alive = true;
        const double e = ease(Motion::Curve::EaseOutCubic, p);
        // Eight directions 45 degrees apart, the first straight up because y grows downwards.
        const double theta = i * kPi / 4 - kPi / 2;
        // Particles appear at 35% of the reach, not on top of each other at the peak.
        const double distance = (0.35 + 0.65 * e) * reach;
        // Base radii repeat as 3, 4, 5 and shrink by up to 35% over the particle's life; the cap
        // keeps them small in a tiny area.
        const double r = std::min((i % 3 + 3) * (1 - 0.35 * p), 0.18 * m);
        // Hearts rise steadily by up to 18, while the other kinds sink by up to 8, slowly at
        // first.
        const double drift = kind == Kind::Heart ? -18 * p : 8 * p * p;
        particle.radius = r;
        particle.centre =
            QPointF(hold(peak.x() + std::cos(theta) * distance, r, area.width() - r),
                    hold(peak.y() + std::sin(theta) * distance + drift, r, area.height() - r));
        particle.colour = colours[static_cast<std::size_t>(i % 4)];
        // Transparent at birth and death, strongest at 0.85 halfway, so particles never pop in or
        // out.
        particle.colour.setAlphaF(static_cast<float>(0.85 * std::sin(kPi * p)));
        // Confetti spins as it ages; the other kinds keep a fixed tilt.
        particle.rotation = kind == Kind::Confetti ? theta + 4 * p : 0.12 * theta;
    }
    return out;
}

ReactionBurstItem::ReactionBurstItem(QQuickItem* parent) : QQuickPaintedItem(parent) {
    setAntialiasing(true);
    // Leaves clicks to the items beneath.
    setAcceptedMouseButtons(Qt::NoButton);
}

void ReactionBurstItem::setEmoji(const QString& emoji) {
    if (emoji == emoji_) return;
    emoji_ = emoji;
    recompute();
}

void ReactionBurstItem::setProgress(double progress) {
    if (progress == progress_) return;
    progress_ = progress;
    recompute();
}

void ReactionBurstItem::setOrigin(QPointF origin) {
    if (origin == origin_) return;
    origin_ = origin;
    recompute();
}

// The frame holds radians; this gives degrees.
double ReactionBurstItem::glyphRotation() const {
    return frame_.rotation * 180.0 / kPi;
}

void ReactionBurstItem::geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) {
    QQuickPaintedItem::geometryChange(newGeometry, oldGeometry);
    // The frame is in local coordinates, so moving the item without resizing it changes nothing.
    if (newGeometry.size() != oldGeometry.size()) recompute();
}

// Each input change ends here. The frame is replaced before the signal, so listeners read the new
// values, and update() schedules the repaint of the particles.
void ReactionBurstItem::recompute() {
    frame_ = ReactionBurst::frame(emoji_, progress_, size(), origin_);
    emit frameChanged();
    update();
}

void ReactionBurstItem::paint(QPainter* painter) {
    if (!frame_.visible) return;
    // Uses the kind and peak of the cached frame, so the particles spread from the same point as
    // the glyph.
    const auto particles = ReactionBurst::particles(frame_.kind, progress_, frame_.peak, size());
    painter->setRenderHint(QPainter::Antialiasing);
    painter->setPen(Qt::NoPen);
    for (const ReactionBurst::Particle& particle : particles) {
        if (!particle.alive) continue;
        const double r = particle.radius;
        // Each particle is drawn around its own origin; restoring undoes the shift and turn before
        // the next one.
        painter->save();
        painter->translate(particle.centre);
        painter->rotate(particle.rotation * 180.0 / kPi);
        painter->setBrush(particle.colour);
        QPainterPath path;
        switch (frame_.kind) {
            case ReactionBurst::Kind::Heart:
                // Starts at the lower tip, curves up the left lobe to the notch at -0.5 r, then
                // mirrors it down the right.
                path.moveTo(0, 0.85 * r);
                path.cubicTo(-1.7 * r, -0.1 * r, -0.7 * r, -1.4 * r, 0, -0.5 * r);
                path.cubicTo(0.7 * r, -1.4 * r, 1.7 * r, -0.1 * r, 0, 0.85 * r);
                path.closeSubpath();
                break;
            case ReactionBurst::Kind::Confetti:
                path.addRoundedRect(QRectF(-0.4 * r, -r, 0.8 * r, 2 * r), 1, 1);
                break;
            default:
                // A four-pointed star for Laugh and Sparkle, its inner corners at 0.3 r.
                path.moveTo(0, -r);
                path.lineTo(0.3 * r, -0.3 * r);
                path.lineTo(r, 0);
                path.lineTo(0.3 * r, 0.3 * r);
                path.lineTo(0, r);
                path.lineTo(-0.3 * r, 0.3 * r);
                path.lineTo(-r, 0);
                path.lineTo(-0.3 * r, -0.3 * r);
                path.closeSubpath();
                break;
        }
        painter->drawPath(path);
        painter->restore();
    }
}

void ReactionMotion::setEnabled(bool enabled) {
    if (enabled == enabled_) return;
    enabled_ = enabled;
    if (!enabled) {
        // stop() emits changed itself, so the signal is sent only once on either branch.
        stop();  // reduced animations switched on, or the bubble stopped being interactive
    } else {
        emit changed();
    }
}

// Asking again for the emoji already running is ignored so that it does not restart. Another emoji
// replaces what is pending and takes over from a running motion at the next advance().
void ReactionMotion::queue(const QString& emoji) {
    if (!enabled_ || emoji.isEmpty()) return;
    if (running_ && animating_ == emoji) return;
    ++generation_;
    pending_ = emoji;
    pendingGeneration_ = generation_;
    emit changed();
}

void ReactionMotion::feedback(const QString& emoji, int generation) {
    // Each accepted queue() and each stop() raises the generation, so feedback carrying an older
    // number is dropped.
    if (generation != generation_) return;
    queue(emoji);
}

void ReactionMotion::stop() {
    // Raised even when nothing runs, so that feedback still on its way cannot start a motion after
    // the stop.
    ++generation_;
    pending_.clear();
    running_ = false;
    // A progress of 1 counts as finished and draws nothing.
    value_ = 1.0;
    animating_.clear();
    emit changed();
}

// Call once per frame with the milliseconds since the last one. A pending emoji takes precedence
// over the running one, and the call that starts it ignores the elapsed time, so the motion begins
// at exactly 0.
void ReactionMotion::advance(double elapsedMs) {
    if (!pending_.isEmpty()) {
        // The frame the motion was queued in has been drawn: it starts now.
        const QString emoji = pending_;
        // Cleared before starting is emitted, so an emoji queued by a listener survives for the
        // next call.
        pending_.clear();
        if (pendingGeneration_ != generation_ || !enabled_) {
            emit changed();
            return;
        }
        animating_ = emoji;
        running_ = true;
        value_ = 0.0;
        elapsedMs_ = 0;
        emit starting(emoji);
        emit changed();
        return;
    }
    if (!running_ || !std::isfinite(elapsedMs) || elapsedMs < 0) return;
    elapsedMs_ += elapsedMs;
    // Capped so that a long frame ends the motion at exactly 1.
    value_ = std::min(1.0, elapsedMs_ / ReactionBurst::kDurationMs);
    if (value_ >= 1.0) {
        running_ = false;
        animating_.clear();
    }
    emit changed();
}

// Finds the emoji whose count rose between two lists of summaries. One absent from `before` counts
// as 0: going from A 2 to A 2, B 1 returns B. If several grew, the last in `after` wins; if none
// did, the result is empty.
QString ReactionMotion::grownEmoji(const QVariantList& before, const QVariantList& after) {
    QString grown;
    for (const QVariant& item : after) {
        const QVariantMap summary = item.toMap();
        const QString emoji = summary.value(QStringLiteral("emoji")).toString();
        int old = 0;
        for (const QVariant& previous : before) {
            const QVariantMap map = previous.toMap();
            if (map.value(QStringLiteral("emoji")).toString() == emoji) {
                old = map.value(QStringLiteral("count")).toInt();
                break;
            }
        }
        if (summary.value(QStringLiteral("count")).toInt() > old) grown = emoji;
    }
    return grown;
}

}  // namespace lumavine
