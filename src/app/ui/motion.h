// Motion: the app's easing curves, pinned as cubic Béziers, and the durations of its motions.
// The curves are the standard easing curves of those names (the control points common animation
// libraries use), so a motion looks the same whatever draws it.
//
//     QEasingCurve curve = Motion::curve(Motion::Curve::EaseOutCubic);
//     animation.setDuration(int(Motion::kSwipeSettle.count()));
//
// In QML the same curves come by name from `Motion::bezierByName` (an animation's
// `easing.bezierCurve`, with `easing.type: Easing.BezierSpline`) as `UiKit.bezier(name)`.
// With reduced animations (DesktopInterfaceSettings) a motion jumps to its end instead.
#pragma once

#include <QEasingCurve>
#include <QPointF>
#include <QString>
#include <QVariantList>
#include <array>
#include <chrono>
#include <optional>

namespace lumavine {

class Motion {
public:
    enum class Curve { Linear, EaseOut, EaseOutCubic, EaseInOutCubic, EaseOutBack };

    // The two inner control points of a curve from (0, 0) to (1, 1).
    struct Bezier {
        QPointF c1;
        QPointF c2;
    };

    struct Named {
        const char* name;
        Curve curve;
        Bezier bezier;
    };
    // Every curve with its name ("linear", "easeOut", "easeOutCubic", "easeInOutCubic",
    // "easeOutBack") and control points.
    static const std::array<Named, 5>& curves();

    static Bezier bezier(Curve curve);
    static QEasingCurve curve(Curve curve);
    static std::optional<Curve> byName(const QString& name);
    // [c1.x, c1.y, c2.x, c2.y, 1, 1] for QML's `easing.bezierCurve`; empty for an unknown name.
    static QVariantList bezierByName(const QString& name);

    // Durations the screens name.
    static constexpr std::chrono::milliseconds kThemeChange{200};  // palette, linear
    static constexpr std::chrono::milliseconds kSwipeSettle{180};  // swipe controls, ease-out cubic
    static constexpr std::chrono::milliseconds kColourChange{180};  // card colours
    static constexpr std::chrono::milliseconds kSheetOpen{220};     // modal bottom sheets
    static constexpr std::chrono::milliseconds kSheetClose{180};
    static constexpr std::chrono::milliseconds kChipChange{150};  // chip decoration, ease-out
    static constexpr std::chrono::milliseconds kIconCrossFade{150};
    static constexpr std::chrono::milliseconds kReactionMotion{720};
    static constexpr std::chrono::milliseconds kFollowNear{130};  // list follow, ease-out cubic
    static constexpr std::chrono::milliseconds kFollowFar{220};
    static constexpr std::chrono::milliseconds kLocateReveal{320};  // locate, ease-in-out cubic
    static constexpr std::chrono::milliseconds kLocateStep{280};
};

}  // namespace lumavine
