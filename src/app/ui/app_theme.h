// The app's two palettes and the theme each one gives the screens.
//
//     const AppTheme theme = appTheme(AppPalette::black);
//     QColor background = theme.color(AppColorRole::surface);     // pure black
//     // QML (through AppAppearance.theme): color: appearance.theme.colors.surface
//     //                                    font.pixelSize:
//     appearance.theme.textStyles.headlineLarge.size
//
// Colours start from the scheme derived from the seed colour 0xFF786449 (light for `warm`, dark
// for `black`; tools/palette/ generates it into app_color_scheme_data.inc) and some roles are
// replaced by the app's own colours (the surfaces, the text on them, the primary colours and the
// outline variant); secondary, tertiary, error and the rest stay as derived.
#pragma once

#include <QtQmlIntegration/qqmlintegration.h>
#include <QColor>
#include <QObject>
#include <QRgb>
#include <QString>
#include <QVariantMap>
#include <array>
#include <cstddef>
#include <optional>
#include <string_view>

namespace lumavine {

// The value's name is what the appearance preference file stores.
enum class AppPalette { warm, black };

std::string_view paletteName(AppPalette palette);
// "warm" or "black" exactly; none for anything else.
std::optional<AppPalette> paletteFromName(std::string_view name);

// The colour roles of a scheme, in the generator's order.
enum class AppColorRole {
    primary,
    onPrimary,
    primaryContainer,
    onPrimaryContainer,
    primaryFixed,
    primaryFixedDim,
    onPrimaryFixed,
    onPrimaryFixedVariant,
    secondary,
    onSecondary,
    secondaryContainer,
    onSecondaryContainer,
    secondaryFixed,
    secondaryFixedDim,
    onSecondaryFixed,
    onSecondaryFixedVariant,
    tertiary,
    onTertiary,
    tertiaryContainer,
    onTertiaryContainer,
    tertiaryFixed,
    tertiaryFixedDim,
    onTertiaryFixed,
    onTertiaryFixedVariant,
    error,
    onError,
    errorContainer,
    onErrorContainer,
    surface,
    onSurface,
    surfaceDim,
    surfaceBright,
    surfaceContainerLowest,
    surfaceContainerLow,
    surfaceContainer,
    surfaceContainerHigh,
    surfaceContainerHighest,
    onSurfaceVariant,
    outline,
    outlineVariant,
    shadow,
    scrim,
    inverseSurface,
    onInverseSurface,
    inversePrimary,
    surfaceTint,
};
inline constexpr std::size_t kColorRoleCount =
    static_cast<std::size_t>(AppColorRole::surfaceTint) + 1;

// The role's name as QML sees it ("surfaceContainerLow").
std::string_view colorRoleName(AppColorRole role);

// ARGB per role.
class AppColorScheme {
public:
    QRgb argb(AppColorRole role) const { return values_.at(static_cast<std::size_t>(role)); }
    void set(AppColorRole role, QRgb argb) { values_.at(static_cast<std::size_t>(role)) = argb; }

    // The scheme derived from the seed alone, without the app's own colours.
    static AppColorScheme seeded(bool dark);

private:
    std::array<QRgb, kColorRoleCount> values_{};
};

// The theme of the whole app for one palette. A value type; QML reads its properties.
class AppTheme {
    Q_GADGET
    QML_VALUE_TYPE(appTheme)
    Q_PROPERTY(QString palette READ qmlPalette CONSTANT)
    Q_PROPERTY(bool dark READ dark CONSTANT)
    // Role name → colour.
    Q_PROPERTY(QVariantMap colors READ colors CONSTANT)
    // The screens' and app bars' background (the surface, without tint) and the bottom sheets'.
    Q_PROPERTY(QColor background READ background CONSTANT)
    Q_PROPERTY(QColor sheetBackground READ background CONSTANT)
    // "headlineLarge", "headlineMedium", "titleLarge", "bodyMedium": maps of "size" (logical
    // pixels), "weight" (100..900, as Font.weight takes it), "letterSpacing" (pixels) and
    // "lineHeight" (a factor of the size, for lineHeightMode Text.ProportionalHeight).
    Q_PROPERTY(QVariantMap textStyles READ textStyles CONSTANT)
    // "fill", "outline" (colours), "outlineWidth", "radius", "paddingHorizontal",
    // "paddingVertical".
    Q_PROPERTY(QVariantMap textField READ textField CONSTANT)
    // "minWidth", "minHeight", "radius", "borderWidth".
    Q_PROPERTY(QVariantMap filledButton READ filledButton CONSTANT)
    Q_PROPERTY(bool sheetDragHandle READ sheetDragHandle CONSTANT)
    // The widest a column of reading content grows in a wide window (settings, home, forms,
    // pages of text): wider windows centre it on the background.
    Q_PROPERTY(int readingWidth READ readingWidth CONSTANT)

public:
    AppTheme() : AppTheme(AppPalette::warm) {}
    explicit AppTheme(AppPalette palette);

    AppPalette palette() const { return palette_; }
    bool dark() const { return palette_ == AppPalette::black; }
    const AppColorScheme& scheme() const { return scheme_; }
    QColor color(AppColorRole role) const { return QColor::fromRgba(scheme_.argb(role)); }
    QColor background() const { return color(AppColorRole::surface); }
    static bool sheetDragHandle() { return true; }
    static constexpr int kReadingWidth = 760;
    static int readingWidth() { return kReadingWidth; }

    QVariantMap colors() const;
    static QVariantMap textStyles();
    QVariantMap textField() const;
    static QVariantMap filledButton();

    friend bool operator==(const AppTheme& a, const AppTheme& b) {
        return a.palette_ == b.palette_;
    }

private:
    QString qmlPalette() const;

    AppPalette palette_;
    AppColorScheme scheme_;
};

// The theme of the app for `palette`: brightness, the colour scheme with the app's own colours,
// and the component styles.
AppTheme appTheme(AppPalette palette);

}  // namespace lumavine
