// SPDX-License-Identifier: MIT
// The run statistics and the settled rule, over readings stamped by a fake clock.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <string>
#include <vector>

#include "trend/history.h"
#include "trend/statistics.h"

namespace tiltcal::trend {
namespace {

/// A clock that moves only when told: each reading comes `periodMs` after the one before.
struct FakeClock {
    std::int64_t ms = 1'700'000'000'000;
    std::int64_t tick(std::int64_t periodMs) { return ms += periodMs; }
};

TEST(AxisStats, WelfordGivesMeanSampleDeviationExtremesAndLast) {
    AxisStats a;
    for (double v : {2.0, 4.0, 4.0, 4.0, 5.0, 5.0, 7.0, 9.0}) {
        a.add(v);
    }
    EXPECT_EQ(a.count(), 8);
    EXPECT_DOUBLE_EQ(a.mean(), 5.0);
    EXPECT_NEAR(a.stddev(), std::sqrt(32.0 / 7.0), 1e-12);  // n - 1
    EXPECT_EQ(a.min(), 2.0);
    EXPECT_EQ(a.max(), 9.0);
    EXPECT_EQ(a.last(), 9.0);
}

TEST(AxisStats, StaysExactFarFromZero) {
    // A large mean and a tiny spread: the sum-of-squares formula loses the spread here.
    AxisStats a;
    for (int i = 0; i < 100'000; ++i) {
        a.add(300.0 + (i % 2 == 0 ? 0.01 : -0.01));
    }
    EXPECT_NEAR(a.mean(), 300.0, 1e-9);
    EXPECT_NEAR(a.stddev(), 0.01, 1e-6);
}

TEST(AxisStats, OneValueHasNoDeviation) {
    AxisStats a;
    a.add(-3.5);
    EXPECT_EQ(a.stddev(), 0.0);
    EXPECT_EQ(a.min(), -3.5);
    EXPECT_EQ(a.max(), -3.5);
}

struct Reading {
    std::int16_t x;
    std::int16_t y;
    bool ok = true;
};

struct SpanCase {
    std::string name;
    std::vector<Reading> readings;  // oldest first
    std::int64_t periodMs;
    Span span;
    double threshold;  // degrees
    std::int64_t count;
    std::int64_t failed;
    double rate;
    bool settled;
};

std::vector<Reading> still(int n, std::int16_t x = 1234, std::int16_t y = -567) {
    return std::vector<Reading>(static_cast<std::size_t>(n), Reading{x, y});
}
std::vector<Reading> operator+(std::vector<Reading> a, const std::vector<Reading>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}
/// Alternating +-d around x (Y still): sample deviation d * sqrt(n / (n - 1)) for even n.
std::vector<Reading> wobbleX(int n, std::int16_t d) {
    std::vector<Reading> out;
    for (int i = 0; i < n; ++i) {
        out.push_back({static_cast<std::int16_t>(1000 + (i % 2 == 0 ? d : -d)), 0});
    }
    return out;
}

class SpanStatistics : public ::testing::TestWithParam<SpanCase> {};

TEST_P(SpanStatistics, CountsRateAndSettledOverTheSpan) {
    const SpanCase& c = GetParam();
    FakeClock clock;
    TrendHistory history;
    for (const Reading& r : c.readings) {
        history.add({clock.tick(c.periodMs), r.x, r.y, r.ok});
    }
    const SpanView view = history.view(c.span, clock.ms);
    EXPECT_EQ(view.stats.count(), c.count);
    EXPECT_EQ(view.stats.failedChecks(), c.failed);
    EXPECT_NEAR(view.stats.ratePerSecond(), c.rate, 1e-9);
    EXPECT_EQ(settled(view.stats, c.threshold), c.settled);
    EXPECT_EQ(view.run.count(), static_cast<std::int64_t>(c.readings.size()));
}

// clang-format off
INSTANTIATE_TEST_SUITE_P(Table, SpanStatistics, ::testing::Values(
    SpanCase{"NoReadings", {}, 100, Span::Seconds10, 0.05, 0, 0, 0.0, false},
    SpanCase{"NineStillReadingsAreTooFew", still(9), 100, Span::Seconds10, 0.05, 9, 0, 10.0, false},
    SpanCase{"TenStillReadingsSettle", still(10), 100, Span::Seconds10, 0.0, 10, 0, 10.0, true},
    // 1 s apart: the 10 s span holds the last ten; the jumps before it do not count.
    SpanCase{"OldJumpsOutsideTheSpan", wobbleX(20, 500) + still(10), 1000, Span::Seconds10, 0.01, 10, 0, 1.0, true},
    SpanCase{"SameReadingsOverTheWholeRun", wobbleX(20, 500) + still(10), 1000, Span::WholeRun, 0.01, 30, 0, 1.0, false},
    SpanCase{"XBelowThreshold", wobbleX(10, 2), 50, Span::Seconds10, 0.03, 10, 0, 20.0, true},
    SpanCase{"XAboveThreshold", wobbleX(10, 2), 50, Span::Seconds10, 0.02, 10, 0, 20.0, false},
    SpanCase{"YJumpOnceUnsettles", still(12) + std::vector<Reading>{{1234, 0}} + still(2), 100, Span::Seconds10, 0.5, 15, 0, 10.0, false},
    SpanCase{"FailedChecksCountedAndKept", still(5) + std::vector<Reading>{{1234, -567, false}, {1234, -567, false}} + still(5), 250, Span::Minute1, 0.0, 12, 2, 4.0, true},
    // 10 minutes at 2 a second: the 1-minute span holds 120, the 10-minute one all but none.
    SpanCase{"MinuteOfTenMinutes", still(1200), 500, Span::Minute1, 0.0, 120, 0, 2.0, true},
    SpanCase{"TenMinutesOfTenMinutes", still(1200), 500, Span::Minutes10, 0.0, 1200, 0, 2.0, true}),
    [](const auto& info) { return info.param.name; });
// clang-format on

TEST(SpanStatistics, AtTheThresholdIsSettled) {
    // Ten readings, five at 0.00 and five at 0.02: sample deviation sqrt(10 * 0.01^2 / 9).
    FakeClock clock;
    TrendStats s;
    for (int i = 0; i < 10; ++i) {
        s.add({clock.tick(100), static_cast<std::int16_t>(i < 5 ? 0 : 2), 0, true});
    }
    const double deviation = s.x().stddev();
    EXPECT_TRUE(settled(s, deviation));
    EXPECT_FALSE(settled(s, deviation * (1 - 1e-9)));
}

}  // namespace
}  // namespace tiltcal::trend
