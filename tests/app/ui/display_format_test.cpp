#include "app/ui/display_format.h"

#include <gtest/gtest.h>

#include <QByteArray>
#include <cstdlib>
#include <ctime>
#include <optional>

namespace lumavine {
namespace {

QString zh(const char* text) {
    return QString::fromUtf8(text);
}

TEST(DisplayFormatTest, DisplayIdDropsOnlyALeadingTemporaryMark) {
    const std::pair<const char*, const char*> cases[] = {
        {"临时·abcdef", "abcdef"},
        {"旧ID·abcdef", "旧ID·abcdef"},  // another mark: unchanged
        {"临时·", ""},
        {"临时·临时·ab", "临时·ab"},  // one mark only
        {"临时", "临时"},
        {"临时.abcdef", "临时.abcdef"},    // an ASCII dot is not the mark
        {"临时・abcdef", "临时・abcdef"},  // nor the katakana middle dot
        {" 临时·abcdef", " 临时·abcdef"},  // not leading
        {"abc临时·", "abc临时·"},
        {"", ""},
        {"😀临时·", "😀临时·"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(displayId(zh(in)), zh(out)) << in;
    EXPECT_EQ(QString::fromUtf8(kTemporaryIdMark).size(), 3);
}

TEST(DisplayFormatTest, ClockTimeInTimeZones) {
    struct Case {
        qint64 ms;
        const char* zone;
        const char* expected;
    };
    const Case cases[] = {
        // 2023-11-14T22:13:20Z in zones with whole, half and quarter hour offsets, both sides of
        // midnight.
        {1700000000000, "UTC", "22:13"},
        {1700000000000, "Asia/Shanghai", "06:13"},
        {1700000000000, "America/New_York", "17:13"},
        {1700000000000, "Asia/Kolkata", "03:43"},
        {1700000000000, "Asia/Kathmandu", "03:58"},
        {1700000000000, "Pacific/Chatham", "11:58"},
        // Midnight in Shanghai (2026-12-17 00:00:59.999 local) and the minute before it.
        {1797436859999, "Asia/Shanghai", "00:00"},
        {1797436800000, "Asia/Shanghai", "00:00"},
        {1797436799999, "Asia/Shanghai", "23:59"},
        // 07:05 on a leap day of another year and century.
        {951807900000, "UTC", "07:05"},
        {951807900000 - 8 * 3600 * 1000, "Asia/Shanghai", "07:05"},
        // The epoch, just before it, and the latest time the formats allow (year 275760).
        {0, "UTC", "00:00"},
        {-1, "UTC", "23:59"},
        {8640000000000000, "UTC", "00:00"},
        // New York's clocks go back at 02:00 EDT: 01:30 comes twice; they go forward at 02:00 EST:
        // 01:59 is followed by 03:00.
        {1793511000000, "America/New_York", "01:30"},
        {1793514600000, "America/New_York", "01:30"},
        {1772953140000, "America/New_York", "01:59"},
        {1772953200000, "America/New_York", "03:00"},
    };
    for (const Case& c : cases) {
        const QTimeZone zone(c.zone);
        ASSERT_TRUE(zone.isValid()) << c.zone;
        EXPECT_EQ(clockTime(c.ms, zone), QString::fromLatin1(c.expected))
            << c.ms << " in " << c.zone;
    }
    // A fixed offset without a zone database entry.
    EXPECT_EQ(clockTime(0, QTimeZone(7 * 3600 + 5 * 60)), "07:05");
}

// The one-argument form uses the process's local time zone.
TEST(DisplayFormatTest, ClockTimeUsesTheLocalTimeZone) {
    const char* saved = std::getenv("TZ");
    const std::optional<QByteArray> before =
        saved != nullptr ? std::optional<QByteArray>(saved) : std::nullopt;
    for (const auto& [tz, expected] :
         {std::pair{"Asia/Shanghai", "06:13"}, std::pair{"America/New_York", "17:13"},
          std::pair{"UTC", "22:13"}}) {
        qputenv("TZ", tz);
        tzset();
        EXPECT_EQ(clockTime(1700000000000), QString::fromLatin1(expected)) << tz;
    }
    if (before) {
        qputenv("TZ", *before);
    } else {
        qunsetenv("TZ");
    }
    tzset();
}

}  // namespace
}  // namespace lumavine
