// SPDX-License-Identifier: MIT
#pragma once
// What the trend keeps of a run, from its first reading, whether the window is open or not:
// the raw readings of the last ten minutes (a ring buffer sized for 256 readings a second),
// minimum and maximum per time bucket for the whole run (a bounded number of buckets whose
// width doubles as the run grows), and the run's statistics as running sums. Memory is bounded
// whatever the run's length. Plain C++, no Qt.

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <vector>

#include "trend/statistics.h"

namespace tiltcal::trend {

/// The spans the operator can show, newest reading at the right.
enum class Span { Seconds10, Minute1, Minutes10, WholeRun };

/// Length of a span; WholeRun has none (zero).
std::chrono::milliseconds spanLength(Span span);

/// Raw readings are kept for this long, at up to kRawRatePerSecond.
constexpr std::chrono::minutes kRawKept{10};
constexpr std::size_t kRawRatePerSecond = 256;
constexpr std::size_t kRawCapacity =
    kRawRatePerSecond * std::chrono::duration_cast<std::chrono::seconds>(kRawKept).count();

/// The newest `capacity` points; the oldest is overwritten once it is full.
class PointRing {
  public:
    explicit PointRing(std::size_t capacity);

    void push(const TrendPoint& point);
    std::size_t size() const { return size_; }
    std::size_t capacity() const { return capacity_; }
    /// The i-th oldest point kept (0 is the oldest).
    const TrendPoint& operator[](std::size_t i) const { return points_[(start_ + i) % capacity_]; }
    /// Index of the first point with ms > `ms` (size() when none): points are kept in time order.
    std::size_t firstAfter(std::int64_t ms) const;

  private:
    std::size_t capacity_;
    std::vector<TrendPoint> points_;
    std::size_t start_ = 0;
    std::size_t size_ = 0;
};

/// Minimum and maximum of the readings in one time bucket.
/// One rule for every summary of readings (a bucket, a sample, a column): `into`'s range grows
/// to take in `from`'s, and `from` is the newer, so its last values stand.
template <class Into, class From>
void takeIn(Into& into, const From& from) {
    into.minX = std::min(into.minX, from.minX);
    into.maxX = std::max(into.maxX, from.maxX);
    into.minY = std::min(into.minY, from.minY);
    into.maxY = std::max(into.maxY, from.maxY);
    into.lastX = from.lastX;
    into.lastY = from.lastY;
}

struct Bucket {
    std::int64_t startMs = 0;
    std::int32_t count = 0;
    std::int32_t failedChecks = 0;
    std::int16_t minX = 0, maxX = 0, lastX = 0;
    std::int16_t minY = 0, maxY = 0, lastY = 0;
};

/// The whole run decimated: buckets of `width` from the first reading on. When a reading would
/// need more than `maxBuckets` buckets, neighbours are merged pairwise and the width doubles.
class BucketHistory {
  public:
    explicit BucketHistory(std::size_t maxBuckets = 2048,
                           std::chrono::milliseconds firstWidth = std::chrono::milliseconds(100));

    /// A reading; one older than the newest bucket is counted in that bucket.
    void add(const TrendPoint& point);
    /// The non-empty buckets, oldest first.
    const std::vector<Bucket>& buckets() const { return buckets_; }
    std::chrono::milliseconds width() const { return std::chrono::milliseconds(widthMs_); }
    std::size_t maxBuckets() const { return maxBuckets_; }

  private:
    void mergePairs();

    std::size_t maxBuckets_;
    std::int64_t widthMs_;
    std::int64_t originMs_ = 0;
    std::vector<Bucket> buckets_;
};

/// One sample of a span for the plot: a raw reading (minimum = maximum) or a bucket.
struct Sample {
    std::int64_t ms = 0;
    std::int16_t minX = 0, maxX = 0, lastX = 0;
    std::int16_t minY = 0, maxY = 0, lastY = 0;
    bool failedCheck = false;
};

/// What a span shows: its time range, its samples oldest first, its statistics and those of the
/// run, and (when asked for) the readings to export.
struct SpanView {
    Span span = Span::Minute1;
    std::int64_t startMs = 0;
    std::int64_t endMs = 0;
    std::vector<Sample> samples;
    std::vector<TrendPoint> points;
    TrendStats stats;
    TrendStats run;
};

class TrendHistory {
  public:
    TrendHistory();

    /// A reading at `ms`. A time before the last reading's is taken as the last reading's, so
    /// that the history stays in time order.
    void add(TrendPoint point);

    const TrendStats& run() const { return run_; }
    const PointRing& raw() const { return raw_; }
    const BucketHistory& buckets() const { return buckets_; }
    bool empty() const { return run_.count() == 0; }

    /// The span ending at `endMs`: readings with startMs < ms <= endMs. WholeRun starts at the
    /// first reading and shows the buckets. With `withPoints` the view also holds the span's
    /// readings for export; for WholeRun these are the raw readings still kept (ten minutes).
    SpanView view(Span span, std::int64_t endMs, bool withPoints = false) const;
    /// The same into `out`, whose vectors keep their storage: a window that shows a view at
    /// every frame allocates nothing once they are large enough.
    void view(Span span, std::int64_t endMs, bool withPoints, SpanView& out) const;

  private:
    PointRing raw_;
    BucketHistory buckets_;
    TrendStats run_;
};

}  // namespace tiltcal::trend
