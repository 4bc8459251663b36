// SPDX-License-Identifier: MIT
// The CSV export's bytes.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "protocol/station_clock.h"
#include "trend/csv.h"

namespace tiltcal::trend {
namespace {

// 2024-03-07T06:05:03.120Z, that is 14:05:03.120 in UTC+8.
constexpr std::int64_t kInstant = 1'709'791'503'120;

TEST(Csv, BytesOfASmallFixture) {
    const std::vector<TrendPoint> points = {
        {kInstant, 1234, -56, true},
        {kInstant + 880, -5, 0, false},                        // 14:05:04.000
        {kInstant + 86'400'000 - 3'120, -32768, 32767, true},  // the next day, 14:05:00.000
    };
    const std::string bytes = csvBytes(points, [](std::int64_t) { return 8 * 3600; });
    EXPECT_EQ(bytes,
              "time,x,y,check\n"
              "2024-03-07T14:05:03.120+08:00,12.34,-0.56,ok\n"
              "2024-03-07T14:05:04.000+08:00,-0.05,0.00,bad\n"
              "2024-03-08T14:05:00.000+08:00,-327.68,327.67,ok\n");
}

TEST(Csv, NoReadingsIsTheHeaderAlone) {
    EXPECT_EQ(csvBytes({}), "time,x,y,check\n");
}

TEST(Csv, OffsetsWestAndAcrossTheDayAndYear) {
    // 2024-01-01T02:00:00.007Z at UTC-03:30 is the last day of 2023.
    const std::int64_t ms = 1'704'074'400'007;
    EXPECT_EQ(isoLocalTime(ms, -(3 * 3600 + 1800)), "2023-12-31T22:30:00.007-03:30");
    EXPECT_EQ(isoLocalTime(ms, 0), "2024-01-01T02:00:00.007+00:00");
    // A leap day.
    EXPECT_EQ(isoLocalTime(1'709'164'800'000, 0), "2024-02-29T00:00:00.000+00:00");
}

TEST(Csv, LocalTimeIsTheProgramClocks) {
    // The trend's times and the data log's read the same zone: on Windows the one Windows is set
    // to, whatever a TZ variable tells the C runtime (the tests run with TZ set).
    const SystemClock clock;
    for (int attempt = 0; attempt < 3; ++attempt) {
        const LocalDateTime before = clock.now();
        const std::int64_t ms = std::chrono::duration_cast<std::chrono::milliseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count();
        const LocalDateTime after = clock.now();
        if (before.minute != after.minute) {
            continue;  // the minute turned between the readings
        }
        char expected[32];
        std::snprintf(expected, sizeof expected, "%04d-%02d-%02dT%02d:%02d", before.year,
                      before.month, before.day, before.hour, before.minute);
        EXPECT_EQ(isoLocalTime(ms, localUtcOffsetSeconds(ms)).substr(0, 16), expected);
        return;
    }
    FAIL() << "the minute kept turning";
}

}  // namespace
}  // namespace tiltcal::trend
