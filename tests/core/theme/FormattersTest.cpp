// Display texts of codec ids, bit rates and durations.
#include "halvex/core/Formatters.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace {

TEST(Formatters, CodecNames)
{
    // Each id is checked against both functions: an id named on one side must give "-" on the
    // other.
    struct Case {
        int id;
        const char *audio;
        const char *video;
    };
    // Ids between or outside the named ones (0, 1, 4, 14, -1) must give "-" from both functions.
    const Case cases[] = {
        {0, "-", "-"},   {1, "-", "-"},    {2, "-", "H264"},  {3, "-", "H265"},  {4, "-", "-"},
        {7, "PCM", "-"}, {11, "AAC", "-"}, {12, "G711A", "-"}, {13, "G711U", "-"}, {14, "-", "-"},
        {-1, "-", "-"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.id);
        EXPECT_EQ(audioCodecName(c.id), QLatin1String(c.audio));
        EXPECT_EQ(videoCodecName(c.id), QLatin1String(c.video));
    }
}

TEST(Formatters, BitrateSwitchesToMbpsAt4000)
{
    struct Case {
        float kbps;
        float value;
        const char *unit;
    };
    // Below 4000 the value passes through with "Kbps"; from 4000 on it is divided by 1000, so 4500
    // gives 4.5 "Mbps" and 3999.9 still stays in Kbps.
    const Case cases[] = {
        {0.0f, 0.0f, "Kbps"},        {512.5f, 512.5f, "Kbps"},  {3999.9f, 3999.9f, "Kbps"},
        {4000.0f, 4.0f, "Mbps"},     {4500.0f, 4.5f, "Mbps"},   {12345.0f, 12.345f, "Mbps"},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.kbps);
        // Preset to a value neither branch produces, so the test shows formatBitrate writes the
        // unit in both branches instead of leaving it as it was.
        QString unit = QStringLiteral("stale");
        // EXPECT_FLOAT_EQ allows a few units in the last place, so 12345 / 1000 need not be
        // exactly the float 12.345.
        EXPECT_FLOAT_EQ(formatBitrate(c.kbps, unit), c.value);
        EXPECT_EQ(unit, QLatin1String(c.unit));
    }
}

TEST(Formatters, DurationAsHoursMinutesSeconds)
{
    struct Case {
        int64_t ms;
        const char *text;
    };
    // 86399000 ms is 86399 s, that is 23 h, 59 min and 59 s; 8640000000000 ms is 8640000000 s,
    // that is 2400000 h, more than an int can hold in milliseconds.
    const Case cases[] = {
        {0, "00:00:00"},
        {999, "00:00:00"},          // whole seconds only
        {1000, "00:00:01"},
        {59999, "00:00:59"},
        {60000, "00:01:00"},
        {3599999, "00:59:59"},
        {3600000, "01:00:00"},
        {86399000, "23:59:59"},
        {90000000, "25:00:00"},     // hours do not wrap at 24
        {360000000, "100:00:00"},   // nor stop at two digits
        {INT64_C(8640000000000), "2400000:00:00"}, // beyond 32 bits
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(c.ms);
        EXPECT_EQ(formatDuration(c.ms), QLatin1String(c.text));
    }
}

} // namespace
