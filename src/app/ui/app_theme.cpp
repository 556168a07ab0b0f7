/*
 * Builds the colours and style maps of a theme from a palette. Construction fills the scheme from
 * the seeded table and then overwrites some roles with the app's own colours, so the order of the
 * two passes matters. Both tables carry a light and a dark column, and the black palette selects
 * the dark one. The QML-facing methods turn the finished scheme and the fixed measures into maps
 * keyed by name, so those strings must match what the screens read.
 */
#include "app/ui/app_theme.h"

#include <QVariant>
#include <iterator>

namespace lumavine {
namespace {

// One row of either colour table; in the app's own table `light` holds the warm colour and `dark`
// the black one.
struct SeededRole {
    AppColorRole role;
    QRgb light;
    QRgb dark;
};

constexpr SeededRole kSeeded[] = {
#include "app/ui/app_color_scheme_data.inc"
};
// Compares each row's role with its position. If the row at index 3 repeated role 2, the
// comparison 2 != 3 would fail; rows missing at the end are caught by the final count.
constexpr bool inRoleOrder() {
    std::size_t index = 0;
    for (const SeededRole& row : kSeeded) {
        if (static_cast<std::size_t>(row.role) != index++) return false;
    }
    return index == kColorRoleCount;
}
static_assert(inRoleOrder(), "the generated scheme must list every role once, in order");

// Indexed by the enum's value, so "surface" must stay at index 28. The assertion below compares
// only the number of entries, so a role inserted in the enum needs its name at the same position
// here.
constexpr std::string_view kRoleNames[] = {
    "primary",
    "onPrimary",
    "primaryContainer",
    "onPrimaryContainer",
    "primaryFixed",
    "primaryFixedDim",
    "onPrimaryFixed",
    "onPrimaryFixedVariant",
    "secondary",
    "onSecondary",
    "secondaryContainer",
    "onSecondaryContainer",
    "secondaryFixed",
    "secondaryFixedDim",
    "onSecondaryFixed",
    "onSecondaryFixedVariant",
    "tertiary",
    "onTertiary",
    "tertiaryContainer",
    "onTertiaryContainer",
    "tertiaryFixed",
    "tertiaryFixedDim",
    "onTertiaryFixed",
    "onTertiaryFixedVariant",
    "error",
    "onError",
    "errorContainer",
    "onErrorContainer",
    "surface",
    "onSurface",
    "surfaceDim",
    "surfaceBright",
    "surfaceContainerLowest",
    "surfaceContainerLow",
    "surfaceContainer",
    "surfaceContainerHigh",
    "surfaceContainerHighest",
    "onSurfaceVariant",
    "outline",
    "outlineVariant",
    "shadow",
    "scrim",
    "inverseSurface",
    "onInverseSurface",
    "inversePrimary",
    "surfaceTint",
};
static_assert(std::size(kRoleNames) == kColorRoleCount, "a role has no name");

// The app's own colours over the seeded scheme: role, warm, black.
constexpr SeededRole kOwnColors[] = {
    {AppColorRole::surface, 0xFFF7F3EBU, 0xFF000000U},
    {AppColorRole::surfaceContainerLowest, 0xFFFFFCF5U, 0xFF000000U},
    {AppColorRole::surfaceContainerLow, 0xFFF0EAE0U, 0xFF000000U},
    {AppColorRole::surfaceContainer, 0xFFECE4D7U, 0xFF111111U},
    {AppColorRole::surfaceContainerHigh, 0xFFE5DCCDU, 0xFF1A1A1AU},
    {AppColorRole::onSurface, 0xFF332F29U, 0xFFF2EEE7U},
    {AppColorRole::onSurfaceVariant, 0xFF716B60U, 0xFFAAA69FU},
    {AppColorRole::primary, 0xFF796144U, 0xFFE0C69FU},
    {AppColorRole::onPrimary, 0xFFFFFCF7U, 0xFF000000U},
    {AppColorRole::primaryContainer, 0xFFEDE0C9U, 0xFF29241DU},
    {AppColorRole::onPrimaryContainer, 0xFF51432FU, 0xFFEADBC6U},
    {AppColorRole::outlineVariant, 0xFFDCD3C5U, 0xFF33312DU},
};

QVariantMap textStyle(double size, int weight, double letterSpacing, double lineHeight) {
    return {{QStringLiteral("size"), size},
            {QStringLiteral("weight"), weight},
            {QStringLiteral("letterSpacing"), letterSpacing},
            {QStringLiteral("lineHeight"), lineHeight}};
}

}  // namespace

// These strings and those in `paletteFromName` must stay equal, or a name written by one is no
// longer recognised by the other.
std::string_view paletteName(AppPalette palette) {
    return palette == AppPalette::black ? "black" : "warm";
}

std::optional<AppPalette> paletteFromName(std::string_view name) {
    if (name == "warm") return AppPalette::warm;
    if (name == "black") return AppPalette::black;
    return std::nullopt;
}

// `role` must be a declared enumerator, since its value is used as the index directly.
std::string_view colorRoleName(AppColorRole role) {
    return kRoleNames[static_cast<std::size_t>(role)];
}

AppColorScheme AppColorScheme::seeded(bool dark) {
    AppColorScheme scheme;
    // The order check on `kSeeded` guarantees a row for every role, so none keeps the array's
    // initial zero, which would be fully transparent.
    for (const SeededRole& row : kSeeded) scheme.set(row.role, dark ? row.dark : row.light);
    return scheme;
}

AppTheme::AppTheme(AppPalette palette)
    : palette_(palette), scheme_(AppColorScheme::seeded(palette == AppPalette::black)) {
    // Roles without a row here, such as `surfaceContainerHighest`, keep their seeded colour. For
    // `surface` the warm palette ends with 0xFFF7F3EB and the black one with 0xFF000000. The
    // result depends on the palette alone, which is why equality can compare just that.
    for (const SeededRole& row : kOwnColors) scheme_.set(row.role, dark() ? row.dark : row.light);
}

QString AppTheme::qmlPalette() const {
    const std::string_view name = paletteName(palette_);
    return QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size()));
}

QVariantMap AppTheme::colors() const {
    QVariantMap colors;
    // Relies on the roles being numbered from 0 without gaps. The map is built anew on each call.
    for (std::size_t i = 0; i < kColorRoleCount; ++i) {
        const auto role = static_cast<AppColorRole>(i);
        const std::string_view name = colorRoleName(role);
        colors.insert(QString::fromLatin1(name.data(), static_cast<qsizetype>(name.size())),
                      QVariant::fromValue(color(role)));
    }
    return colors;
}

// The line heights are written as floating-point ratios on purpose: 40.0 / 32.0 gives 1.25, while
// 40 / 32 in integers would give 1.
QVariantMap AppTheme::textStyles() {
    // Sizes, weights and spacing the app sets; the rest (the line heights of the headlines and
    // the title, the body's size and spacing) are the design system's defaults.
    return {
        {QStringLiteral("headlineLarge"), textStyle(34, 800, -1.2, 40.0 / 32.0)},
        {QStringLiteral("headlineMedium"), textStyle(27, 700, -0.6, 36.0 / 28.0)},
        {QStringLiteral("titleLarge"), textStyle(20, 700, 0, 28.0 / 22.0)},
        {QStringLiteral("bodyMedium"), textStyle(14, 400, 0.25, 1.5)},
    };
}

// Not static, unlike the button's map, because fill and outline come from this theme's scheme.
QVariantMap AppTheme::textField() const {
    return {{QStringLiteral("fill"), color(AppColorRole::surfaceContainerLow)},
            {QStringLiteral("outline"), color(AppColorRole::outlineVariant)},
            {QStringLiteral("outlineWidth"), 1},
            {QStringLiteral("radius"), 16},
            {QStringLiteral("paddingHorizontal"), 16},
            {QStringLiteral("paddingVertical"), 17}};
}

QVariantMap AppTheme::filledButton() {
    return {{QStringLiteral("minWidth"), 48},
            {QStringLiteral("minHeight"), 52},
            {QStringLiteral("radius"), 16},
            {QStringLiteral("borderWidth"), 0}};
}

AppTheme appTheme(AppPalette palette) {
    return AppTheme(palette);
}

}  // namespace lumavine
