/*
 * Keeps every easing curve as one row of a table and derives the other forms from it: a
 * QEasingCurve for C++ and a flat list of numbers for QML. Apart from linear, which curve() hands
 * to Qt's own type, both forms read the same control points, so editing a row changes them
 * together.
 */
#include "app/ui/motion.h"

#include <algorithm>

namespace lumavine {

const std::array<Motion::Named, 5>& Motion::curves() {
    // A new Curve value needs a row here, because bezier() dereferences its search result without
    // an end check.
    static const std::array<Named, 5> table{{
        {"linear", Curve::Linear, {{0.0, 0.0}, {1.0, 1.0}}},
        {"easeOut", Curve::EaseOut, {{0.25, 0.1}, {0.25, 1.0}}},
        {"easeOutCubic", Curve::EaseOutCubic, {{0.215, 0.61}, {0.355, 1.0}}},
        {"easeInOutCubic", Curve::EaseInOutCubic, {{0.645, 0.045}, {0.355, 1.0}}},
        {"easeOutBack", Curve::EaseOutBack, {{0.175, 0.885}, {0.32, 1.275}}},
    }};
    return table;
}

Motion::Bezier Motion::bezier(Curve curve) {
    const auto& table = curves();
    const auto* found = std::find_if(table.begin(), table.end(),
                                     [curve](const Named& named) { return named.curve == curve; });
    return found->bezier;  // every Curve is in the table
}

QEasingCurve Motion::curve(Curve curve) {
    if (curve == Curve::Linear) return QEasingCurve(QEasingCurve::Linear);
    const Bezier points = bezier(curve);
    QEasingCurve easing(QEasingCurve::BezierSpline);
    // One segment is the whole curve: a spline starts at (0, 0) by itself and must end at (1, 1).
    easing.addCubicBezierSegment(points.c1, points.c2, QPointF(1.0, 1.0));
    return easing;
}

std::optional<Motion::Curve> Motion::byName(const QString& name) {
    for (const Named& named : curves()) {
        if (name == QLatin1String(named.name)) return named.curve;
    }
    return std::nullopt;
}

QVariantList Motion::bezierByName(const QString& name) {
    const auto curve = byName(name);
    if (!curve) return {};
    const Bezier points = bezier(*curve);
    return {points.c1.x(), points.c1.y(), points.c2.x(), points.c2.y(), 1.0, 1.0};
}

}  // namespace lumavine
