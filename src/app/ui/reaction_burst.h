// ReactionBurst: the 720 ms motion a message bubble plays over its card when a reaction is added:
// the emoji pops up above its chip, pulses, wobbles and flies down into it while eight particles
// burst around the peak; `badgeScale` is the swelling of the chip itself. Everything is a pure
// function of the progress t (0 to 1): nothing is drawn for t <= 0, t >= 1 or a t that is not a
// number, and the chip's scale is then 1.
//
//     ReactionBurst::Frame f = ReactionBurst::frame(emoji, t, QSizeF(w, h), chipCentre);
//     if (f.visible) { draw particles(f.kind, t, f.peak, size); glyph of f.glyphSize at f.centre }
//
//     // QML: ReactionBurstItem { anchors.fill: card; emoji: e; progress: motion.value;
//     //                          origin: chipCentre }   // paints the particles, and gives
//     //      glyphX/glyphY/glyphSize/glyphScale/glyphRotation (degrees)/glyphOpacity for the glyph
//
// ReactionMotion is the bubble's clock for it: frames come from `advance` (QML drives it from a
// FrameAnimation while `needsFrames`; tests pump it), a queued motion starts on the next frame.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QColor>
#include <QPointF>
#include <QQuickPaintedItem>
#include <QSizeF>
#include <QString>
#include <QVariantList>
#include <array>

namespace lumavine {

class ReactionBurst {
public:
    enum class Kind { Heart, Laugh, Confetti, Sparkle };

    struct Frame {
        bool visible = false;
        Kind kind = Kind::Sparkle;
        double glyphSize = 0;
        QPointF end;     // where the glyph lands (the chip's centre)
        QPointF peak;    // the highest point of its flight, where the particles burst
        QPointF centre;  // the glyph's centre now
        double scale = 1;
        double rotation = 0;  // radians, about the glyph's centre
        double opacity = 0;
    };

    struct Particle {
        bool alive = false;
        QPointF centre;
        double radius = 0;
        double rotation = 0;  // radians
        QColor colour;        // with its opacity
    };

    static constexpr double kDurationMs = 720;

    static Kind kindFor(const QString& emoji);
    static double unit(double x);
    static double badgeScale(double t);
    static Frame frame(const QString& emoji, double t, QSizeF area, QPointF origin);
    static std::array<Particle, 8> particles(Kind kind, double t, QPointF peak, QSizeF area);
};

// The particle layer and the glyph's placement of one burst, over the area it fills.
class ReactionBurstItem : public QQuickPaintedItem {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(QString emoji READ emoji WRITE setEmoji NOTIFY frameChanged)
    Q_PROPERTY(double progress READ progress WRITE setProgress NOTIFY frameChanged)
    Q_PROPERTY(QPointF origin READ origin WRITE setOrigin NOTIFY frameChanged)
    Q_PROPERTY(bool active READ active NOTIFY frameChanged)
    Q_PROPERTY(double glyphX READ glyphX NOTIFY frameChanged)
    Q_PROPERTY(double glyphY READ glyphY NOTIFY frameChanged)
    Q_PROPERTY(double glyphSize READ glyphSize NOTIFY frameChanged)
    Q_PROPERTY(double glyphScale READ glyphScale NOTIFY frameChanged)
    Q_PROPERTY(double glyphRotation READ glyphRotation NOTIFY frameChanged)
    Q_PROPERTY(double glyphOpacity READ glyphOpacity NOTIFY frameChanged)
public:
    explicit ReactionBurstItem(QQuickItem* parent = nullptr);

    QString emoji() const { return emoji_; }
    void setEmoji(const QString& emoji);
    double progress() const { return progress_; }
    void setProgress(double progress);
    QPointF origin() const { return origin_; }
    void setOrigin(QPointF origin);

    bool active() const { return frame_.visible; }
    double glyphX() const { return frame_.centre.x(); }
    double glyphY() const { return frame_.centre.y(); }
    double glyphSize() const { return frame_.glyphSize; }
    double glyphScale() const { return frame_.scale; }
    double glyphRotation() const;  // degrees
    double glyphOpacity() const { return frame_.opacity; }

    void paint(QPainter* painter) override;

signals:
    void frameChanged();

protected:
    void geometryChange(const QRectF& newGeometry, const QRectF& oldGeometry) override;

private:
    void recompute();

    QString emoji_;
    double progress_ = 0;
    QPointF origin_;
    ReactionBurst::Frame frame_;
};

// The bubble's reaction motion: 720 ms from 0 to 1, made finished (value 1). `queue` asks for a
// motion of an emoji; it starts on the next frame unless a newer queue or a stop came between, the
// motion is disabled by then (the bubble not interactive, reduced animations), or the same emoji
// already runs. `generation` rises with every queue and stop; `feedback(emoji, generation)`
// queues only while the generation is still the one given (a result that arrives after a newer
// motion or a stop shows nothing). Main thread only.
class ReactionMotion : public QObject {
    Q_OBJECT
    QML_ELEMENT
    Q_PROPERTY(bool enabled READ enabled WRITE setEnabled NOTIFY changed)
    Q_PROPERTY(double value READ value NOTIFY changed)
    Q_PROPERTY(bool running READ running NOTIFY changed)
    Q_PROPERTY(bool needsFrames READ needsFrames NOTIFY changed)
    // The emoji whose motion plays ("" none) and the chip scale for it.
    Q_PROPERTY(QString animatingEmoji READ animatingEmoji NOTIFY changed)
    Q_PROPERTY(double badgeScale READ badgeScale NOTIFY changed)
    Q_PROPERTY(int generation READ generation NOTIFY changed)
public:
    using QObject::QObject;

    bool enabled() const { return enabled_; }
    void setEnabled(bool enabled);
    double value() const { return value_; }
    bool running() const { return running_; }
    bool needsFrames() const { return running_ || !pending_.isEmpty(); }
    QString animatingEmoji() const { return animating_; }
    double badgeScale() const { return ReactionBurst::badgeScale(value_); }
    int generation() const { return generation_; }

    Q_INVOKABLE void queue(const QString& emoji);
    Q_INVOKABLE void feedback(const QString& emoji, int generation);
    Q_INVOKABLE void stop();
    // One frame, `elapsedMs` after the one before.
    Q_INVOKABLE void advance(double elapsedMs);

    // The emoji whose count grew from `before` to `after` (lists of maps of emoji and count), the
    // last one in the order of `after`; "" when none grew.
    Q_INVOKABLE static QString grownEmoji(const QVariantList& before, const QVariantList& after);

signals:
    void changed();
    // The motion of `emoji` begins now: the bubble places the burst at its chip.
    void starting(const QString& emoji);

private:
    bool enabled_ = true;
    double value_ = 1.0;
    double elapsedMs_ = 0;
    bool running_ = false;
    QString animating_;
    QString pending_;
    int pendingGeneration_ = 0;
    int generation_ = 0;
};

}  // namespace lumavine
