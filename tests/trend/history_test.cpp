// SPDX-License-Identifier: MIT
// What the trend keeps of a run: bounded raw readings, bounded buckets that keep every extreme,
// and the spans cut from them.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>

#include "trend/columns.h"
#include "trend/history.h"

namespace tiltcal::trend {
namespace {

constexpr std::int64_t kStart = 1'700'000'000'000;

TEST(PointRing, KeepsTheNewestInOrderOnceFull) {
    PointRing ring(4);
    for (int i = 0; i < 10; ++i) {
        ring.push({kStart + i, static_cast<std::int16_t>(i), 0, true});
    }
    ASSERT_EQ(ring.size(), 4u);
    for (std::size_t i = 0; i < 4; ++i) {
        EXPECT_EQ(ring[i].x, static_cast<std::int16_t>(6 + i));
    }
    EXPECT_EQ(ring.firstAfter(kStart + 5), 0u);
    EXPECT_EQ(ring.firstAfter(kStart + 7), 2u);
    EXPECT_EQ(ring.firstAfter(kStart + 9), 4u);
}

TEST(TrendHistory, RawReadingsAreBoundedAtTenMinutesOf256PerSecond) {
    TrendHistory history;
    const std::size_t n = kRawCapacity + 1000;
    for (std::size_t i = 0; i < n; ++i) {
        // 256 a second: one every 3.90625 ms.
        history.add({kStart + static_cast<std::int64_t>(i * 1000 / 256), 0, 0, true});
    }
    EXPECT_EQ(history.raw().size(), kRawCapacity);
    EXPECT_EQ(history.raw().capacity(), kRawCapacity);
    EXPECT_EQ(history.run().count(), static_cast<std::int64_t>(n));
    EXPECT_LE(history.buckets().buckets().size(), history.buckets().maxBuckets());
    // The 10-minute span still holds all readings of the last ten minutes.
    const SpanView v = history.view(Span::Minutes10, history.run().lastMs());
    EXPECT_GE(v.stats.count(), static_cast<std::int64_t>(kRawCapacity) - 1);
}

TEST(BucketHistory, StaysBoundedAndKeepsEveryExtremeAndCount) {
    BucketHistory buckets(16, std::chrono::milliseconds(100));
    std::int64_t total = 0;
    // An hour at 10 a second, with one spike up in X and one down in Y.
    for (int i = 0; i < 36'000; ++i) {
        const auto x = static_cast<std::int16_t>(i == 20'000 ? 4000 : i % 7);
        const auto y = static_cast<std::int16_t>(i == 31'234 ? -4000 : -(i % 5));
        buckets.add({kStart + i * 100, x, y, i != 5});
        ++total;
    }
    // A time before the run's start (a clock set back) joins the newest bucket.
    buckets.add({kStart - 5000, 35'999 % 7, 0, true});
    ++total;
    const auto& b = buckets.buckets();
    ASSERT_LE(b.size(), 16u);
    EXPECT_GE(buckets.width(), std::chrono::milliseconds(3'600'000 / 16));
    std::int64_t count = 0, failed = 0;
    std::int16_t maxX = 0, minY = 0;
    for (std::size_t i = 0; i < b.size(); ++i) {
        count += b[i].count;
        failed += b[i].failedChecks;
        maxX = std::max(maxX, b[i].maxX);
        minY = std::min(minY, b[i].minY);
        if (i > 0) {
            EXPECT_GT(b[i].startMs, b[i - 1].startMs);
        }
    }
    EXPECT_EQ(count, total);
    EXPECT_EQ(failed, 1);
    EXPECT_EQ(maxX, 4000);
    EXPECT_EQ(minY, -4000);
    EXPECT_EQ(b.back().lastX, static_cast<std::int16_t>(35'999 % 7));
}

// One reading a bucket's width after another, right up to the bound and past it: never a
// bucket more than the bound, whatever reading brings the width to double.
TEST(BucketHistory, NeverHoldsABucketOverTheBound) {
    BucketHistory buckets(4, std::chrono::milliseconds(100));
    for (int i = 0; i < 40; ++i) {
        buckets.add({kStart + i * 100, static_cast<std::int16_t>(i), 0, true});
        ASSERT_LE(buckets.buckets().size(), 4u) << "after reading " << i;
    }
    EXPECT_EQ(buckets.buckets().back().lastX, 39);
}

TEST(TrendHistory, AReadingStampedEarlierThanTheLastKeepsTheOrder) {
    TrendHistory history;
    history.add({kStart + 1000, 1, 1, true});
    history.add({kStart + 400, 2, 2, true});  // the clock went back
    ASSERT_EQ(history.raw().size(), 2u);
    EXPECT_EQ(history.raw()[1].ms, kStart + 1000);
    EXPECT_EQ(history.view(Span::Seconds10, kStart + 1000).stats.count(), 2);
}

TEST(TrendHistory, WholeRunViewShowsBucketsAndExportsTheKeptReadings) {
    TrendHistory history;
    for (int i = 0; i < 50; ++i) {
        history.add({kStart + i * 1000, static_cast<std::int16_t>(i), 0, true});
    }
    const SpanView v = history.view(Span::WholeRun, kStart + 60'000, true);
    EXPECT_EQ(v.startMs, kStart);
    EXPECT_EQ(v.stats.count(), 50);
    EXPECT_EQ(v.samples.size(), history.buckets().buckets().size());
    EXPECT_EQ(v.points.size(), 50u);
    // Without export the points are not copied.
    EXPECT_TRUE(history.view(Span::WholeRun, kStart + 60'000).points.empty());
}

TEST(Columns, FoldTheSpanIntoPixelColumnsNewestAtTheRight) {
    SpanView v;
    v.startMs = 0;
    v.endMs = 1000;
    v.samples = {{1, 5, 5, 5, 0, 0, 0, false},
                 {2, -3, -3, -3, 0, 0, 0, true},
                 {500, 7, 7, 7, 1, 1, 1, false},
                 {1000, 9, 9, 9, 2, 2, 2, false}};
    const std::vector<Column> cols = columnsOf(v, 10);
    ASSERT_EQ(cols.size(), 10u);
    EXPECT_TRUE(cols[0].any);
    EXPECT_EQ(cols[0].minX, -3);
    EXPECT_EQ(cols[0].maxX, 5);
    EXPECT_EQ(cols[0].lastX, -3);
    EXPECT_TRUE(cols[0].failedCheck);
    EXPECT_TRUE(cols[4].any);
    EXPECT_EQ(cols[4].maxX, 7);
    EXPECT_TRUE(cols[9].any);
    EXPECT_EQ(cols[9].lastY, 2);
    EXPECT_EQ(std::count_if(cols.begin(), cols.end(), [](const Column& c) { return c.any; }), 3);
}

TEST(Columns, AutoRangeShowsEverySampleWithAMargin) {
    const std::vector<Sample> samples = {{0, -100, 50, 0, 0, 0, 0, false},
                                         {1, 20, 300, 0, 7, 7, 7, false}};
    const Range x = autoRange(samples, Axis::X, {});
    EXPECT_LT(x.min, -1.0);
    EXPECT_GT(x.max, 3.0);
    // A still axis still gets a range of its own.
    const Range y = autoRange(samples, Axis::Y, {});
    EXPECT_LT(y.min, 0.0);
    EXPECT_GT(y.max, 0.07);
    EXPECT_GE(y.max - y.min, 0.1);
    const Range none = autoRange({}, Axis::X, {-2, 2});
    EXPECT_EQ(none.min, -2);
}

}  // namespace
}  // namespace tiltcal::trend
