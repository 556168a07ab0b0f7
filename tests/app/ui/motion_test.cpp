/*
 * Compares the app's easing curves with fixed control points and with an independent evaluation of
 * the same Béziers. The reference solves the curve numerically, so an error in building the
 * QEasingCurve cannot hide in both sides. Lookup by name is checked for the curve itself and for
 * its list of numbers.
 */
#include "app/ui/motion.h"

#include <gtest/gtest.h>

#include <cmath>

namespace lumavine {
namespace {

// y at x of the cubic Bézier (0,0) c1 c2 (1,1), found by bisection on the curve's parameter (x
// grows with it for control points with x in [0, 1]).
double bezierAt(const Motion::Bezier& b, double x) {
    // One coordinate of the curve. The end points are 0 and 1, so the first Bernstein term
    // vanishes and the last is just s cubed.
    const auto coordinate = [](double a, double c, double s) {
        const double r = 1.0 - s;
        return 3.0 * r * r * s * a + 3.0 * r * s * s * c + s * s * s;
    };
    double low = 0.0;
    double high = 1.0;
    // Each step halves the interval, so 60 of them use up the precision of a double. If the
    // curve's x is still short of the target, the lower bound moves up, otherwise the upper one
    // comes down.
    for (int i = 0; i < 60; ++i) {
        const double mid = (low + high) / 2.0;
        (coordinate(b.c1.x(), b.c2.x(), mid) < x ? low : high) = mid;
    }
    const double s = (low + high) / 2.0;
    return coordinate(b.c1.y(), b.c2.y(), s);
}

TEST(MotionTest, CurvesFollowTheirPinnedBeziers) {
    struct Case {
        Motion::Curve curve;
        double c1x, c1y, c2x, c2y;
    };
    // Linear is not in the table; it is checked on its own at the end.
    const Case cases[] = {
        {Motion::Curve::EaseOut, 0.25, 0.1, 0.25, 1.0},
        {Motion::Curve::EaseOutCubic, 0.215, 0.61, 0.355, 1.0},
        {Motion::Curve::EaseInOutCubic, 0.645, 0.045, 0.355, 1.0},
        {Motion::Curve::EaseOutBack, 0.175, 0.885, 0.32, 1.275},
    };
    for (const Case& c : cases) {
        const Motion::Bezier pinned{{c.c1x, c.c1y}, {c.c2x, c.c2y}};
        const Motion::Bezier b = Motion::bezier(c.curve);
        EXPECT_EQ(b.c1, pinned.c1);
        EXPECT_EQ(b.c2, pinned.c2);
        const QEasingCurve easing = Motion::curve(c.curve);
        EXPECT_EQ(easing.type(), QEasingCurve::BezierSpline);
        EXPECT_NEAR(easing.valueForProgress(0.0), 0.0, 1e-9);
        EXPECT_NEAR(easing.valueForProgress(1.0), 1.0, 1e-9);
        // Samples x from 0.05 to 0.95. The tolerance is wider than at the ends, as two different
        // numeric evaluations are compared.
        for (int i = 1; i < 20; ++i) {
            const double x = i / 20.0;
            EXPECT_NEAR(easing.valueForProgress(x), bezierAt(pinned, x), 2e-3)
                << static_cast<int>(c.curve) << " at " << x;
        }
    }
    // The shapes the names promise: ease-out cubic is ahead of linear, ease-in-out cubic behind
    // it in the first half, ease-out back overshoots before settling.
    EXPECT_GT(Motion::curve(Motion::Curve::EaseOutCubic).valueForProgress(0.3), 0.6);
    EXPECT_LT(Motion::curve(Motion::Curve::EaseInOutCubic).valueForProgress(0.25), 0.1);
    // The overshoot comes from the second control point, whose y of 1.275 lies above 1.
    EXPECT_GT(Motion::curve(Motion::Curve::EaseOutBack).valueForProgress(0.6), 1.05);
    EXPECT_NEAR(Motion::curve(Motion::Curve::Linear).valueForProgress(0.37), 0.37, 1e-9);
}

TEST(MotionTest, CurvesByName) {
    // The four Béziers and Linear. Each listed name must lead back to its own curve.
    EXPECT_EQ(Motion::curves().size(), 5U);
    for (const auto& named : Motion::curves()) {
        EXPECT_EQ(Motion::byName(QString::fromLatin1(named.name)), named.curve) << named.name;
    }
    // Names are case-sensitive and begin with a small letter; a wrong or empty one gives no curve.
    EXPECT_EQ(Motion::byName(QStringLiteral("EaseOutCubic")), std::nullopt);
    EXPECT_EQ(Motion::byName(QString()), std::nullopt);
    const QVariantList back = Motion::bezierByName(QStringLiteral("easeOutBack"));
    // The two control points followed by the end point (1, 1), the six-number form a QML
    // bezierCurve takes.
    const QVariantList expected{0.175, 0.885, 0.32, 1.275, 1.0, 1.0};
    EXPECT_EQ(back, expected);
    EXPECT_TRUE(Motion::bezierByName(QStringLiteral("bounce")).isEmpty());
}

}  // namespace
}  // namespace lumavine
