/*
 * Checks that the logo picture is the shipped 512 by 512 image for size 0 and otherwise a square
 * of the size asked for, with clear corners.
 */
#include "app/ui/app_logo_item.h"

#include <gtest/gtest.h>

#include <QColor>

namespace lumavine {
namespace {

TEST(AppLogoItem, TheShippedLogoScalesToTheSquareAskedFor) {
    const QImage shipped = AppLogoItem::picture(0);
    ASSERT_FALSE(shipped.isNull());
    EXPECT_EQ(shipped.size(), QSize(512, 512));
    for (const int pixels : {36, 56, 76, 152}) {
        const QImage logo = AppLogoItem::picture(pixels);
        EXPECT_EQ(logo.size(), QSize(pixels, pixels)) << pixels;
        EXPECT_EQ(qAlpha(logo.pixel(0, 0)), 0) << pixels;  // the rounded corner is clear
        // For 36 this reads pixel (18, 18), so an entirely clear picture would fail here.
        EXPECT_EQ(qAlpha(logo.pixel(pixels / 2, pixels / 2)), 255) << pixels;
        EXPECT_EQ(AppLogoItem::picture(pixels), logo);  // the same picture again
    }
}

}  // namespace
}  // namespace lumavine
