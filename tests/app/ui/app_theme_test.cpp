// The palettes' themes: the app's own colours over the seed-derived scheme, the roles left as
// derived, and the component styles.
#include "app/ui/app_theme.h"

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

namespace lumavine {
namespace {

// The colours are written as 0xAARRGGBB. Each row is checked twice: the theme must have the app's
// value, and the derived scheme must differ from it, since a row where both agreed could not show
// that the override was applied.
TEST(AppThemeTest, TheAppsOwnColoursReplaceTheSeededRoles) {
    struct Case {
        AppColorRole role;
        QRgb warm;
        QRgb black;
    };
    const std::vector<Case> cases = {
        {AppColorRole::surface, 0xFFF7F3EB, 0xFF000000},
        {AppColorRole::surfaceContainerLow, 0xFFF0EAE0, 0xFF000000},
        {AppColorRole::surfaceContainerHigh, 0xFFE5DCCD, 0xFF1A1A1A},
        {AppColorRole::onSurfaceVariant, 0xFF716B60, 0xFFAAA69F},
        {AppColorRole::primary, 0xFF796144, 0xFFE0C69F},
        {AppColorRole::onPrimary, 0xFFFFFCF7, 0xFF000000},
        {AppColorRole::outlineVariant, 0xFFDCD3C5, 0xFF33312D},
    };
    const AppTheme warm = appTheme(AppPalette::warm);
    const AppTheme black = appTheme(AppPalette::black);
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(colorRoleName(c.role)));
        EXPECT_EQ(warm.scheme().argb(c.role), c.warm);
        EXPECT_EQ(black.scheme().argb(c.role), c.black);
        // The generated scheme has its own values there.
        EXPECT_NE(AppColorScheme::seeded(false).argb(c.role), c.warm);
        EXPECT_NE(AppColorScheme::seeded(true).argb(c.role), c.black);
    }
    EXPECT_FALSE(warm.dark());
    EXPECT_TRUE(black.dark());
    EXPECT_EQ(black.background(), QColor(Qt::black));
    EXPECT_EQ(warm.background(), QColor::fromRgba(0xFFF7F3EB));
}

TEST(AppThemeTest, RolesWithoutAnOwnColourStayAsDerivedFromTheSeed) {
    // These roles are left out of the comparison below. A role that gains its own colour in
    // appTheme must be added here or the loop fails, while a role listed without need goes
    // unchecked unnoticed.
    const std::set<AppColorRole> own = {
        AppColorRole::surface,
        AppColorRole::surfaceContainerLowest,
        AppColorRole::surfaceContainerLow,
        AppColorRole::surfaceContainer,
        AppColorRole::surfaceContainerHigh,
        AppColorRole::onSurface,
        AppColorRole::onSurfaceVariant,
        AppColorRole::primary,
        AppColorRole::onPrimary,
        AppColorRole::primaryContainer,
        AppColorRole::onPrimaryContainer,
        AppColorRole::outlineVariant,
    };
    for (const bool dark : {false, true}) {
        const AppTheme theme = appTheme(dark ? AppPalette::black : AppPalette::warm);
        const AppColorScheme seeded = AppColorScheme::seeded(dark);
        // The cast walks the enum by number, so the roles have to run from 0 to kColorRoleCount -
        // 1 without gaps.
        for (std::size_t i = 0; i < kColorRoleCount; ++i) {
            const auto role = static_cast<AppColorRole>(i);
            if (own.count(role) != 0) continue;
            EXPECT_EQ(theme.scheme().argb(role), seeded.argb(role))
                << colorRoleName(role) << (dark ? " black" : " warm");
            // A derived colour must be fully opaque; a value written without its alpha byte would
            // have alpha 0 and be caught here.
            EXPECT_EQ(qAlpha(seeded.argb(role)), 255) << colorRoleName(role);
        }
    }
    // The seed's scheme is a light one and a dark one: the error colours of the design system
    // and a tertiary hue apart from the primary.
    EXPECT_EQ(AppColorScheme::seeded(false).argb(AppColorRole::error), 0xFFBA1A1AU);
    EXPECT_EQ(AppColorScheme::seeded(true).argb(AppColorRole::error), 0xFFFFB4ABU);
    // The dark scheme needs the lighter secondary colour to stand out from its ground, so swapped
    // schemes would fail this comparison of grey levels.
    EXPECT_GT(qGray(AppColorScheme::seeded(true).argb(AppColorRole::secondary)),
              qGray(AppColorScheme::seeded(false).argb(AppColorRole::secondary)));
}

TEST(AppThemeTest, QmlSeesEveryRoleAndTheComponentStyles) {
    const AppTheme black = appTheme(AppPalette::black);
    const QVariantMap colors = black.colors();
    // A map keeps one entry per key, so the full count also proves that no two roles share a name.
    // With a shared name, one role would silently hide the other from QML.
    EXPECT_EQ(static_cast<std::size_t>(colors.size()), kColorRoleCount);
    EXPECT_EQ(colors.value(QStringLiteral("surfaceContainer")).value<QColor>(),
              QColor::fromRgba(0xFF111111));
    EXPECT_EQ(colors.value(QStringLiteral("onInverseSurface")).value<QColor>(),
              black.color(AppColorRole::onInverseSurface));
    const QVariantMap field = black.textField();
    // A missing key gives an invalid QVariant, which turns into an invalid colour or the number 0.
    // A renamed key therefore fails these checks, which matters because QML looks the styles up by
    // name.
    EXPECT_EQ(field.value(QStringLiteral("fill")).value<QColor>(), QColor(Qt::black));
    EXPECT_EQ(field.value(QStringLiteral("outline")).value<QColor>(), QColor::fromRgba(0xFF33312D));
    EXPECT_EQ(field.value(QStringLiteral("radius")).toInt(), 16);
    EXPECT_EQ(field.value(QStringLiteral("paddingVertical")).toInt(), 17);
    // Called on the class, like textStyles() below: these styles do not depend on the palette,
    // while textField() carries colours and needs a theme.
    EXPECT_EQ(AppTheme::filledButton().value(QStringLiteral("minHeight")).toInt(), 52);
    const QVariantMap headline =
        AppTheme::textStyles().value(QStringLiteral("headlineLarge")).toMap();
    // Each text style is a map nested in the outer one. A missing headlineLarge would become an
    // empty map and give 0 here.
    EXPECT_EQ(headline.value(QStringLiteral("size")).toDouble(), 34);
    EXPECT_EQ(headline.value(QStringLiteral("weight")).toInt(), 800);
    EXPECT_EQ(headline.value(QStringLiteral("letterSpacing")).toDouble(), -1.2);
}

TEST(AppThemeTest, PaletteNamesAreExact) {
    EXPECT_EQ(paletteFromName("warm"), AppPalette::warm);
    EXPECT_EQ(paletteFromName("black"), AppPalette::black);
    // The lookup neither trims nor ignores case, so " black" has no palette here although the
    // preference file may hold spaces around the name. Code that reads outside text has to trim it
    // first.
    for (const char* name : {"Black", "dark", "", " black"}) {
        EXPECT_EQ(paletteFromName(name), std::nullopt) << name;
    }
    // The names must come back exactly as the lookup above takes them, because the name is what
    // the preference file stores.
    EXPECT_EQ(paletteName(AppPalette::black), "black");
    EXPECT_EQ(paletteName(AppPalette::warm), "warm");
}

}  // namespace
}  // namespace lumavine
