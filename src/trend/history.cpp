// SPDX-License-Identifier: MIT
#include "trend/history.h"

#include <algorithm>

namespace tiltcal::trend {

using std::chrono::milliseconds;

milliseconds spanLength(Span span) {
    switch (span) {
        case Span::Seconds10:
            return std::chrono::seconds(10);
        case Span::Minute1:
            return std::chrono::minutes(1);
        case Span::Minutes10:
            return std::chrono::minutes(10);
        case Span::WholeRun:
            break;
    }
    // Zero means no fixed length, so WholeRun must be handled before this is used as a length, as
    // TrendHistory::view() does.
    return milliseconds(0);
}

// At least 1, because the capacity is the divisor that wraps the indices.
PointRing::PointRing(std::size_t capacity) : capacity_(std::max<std::size_t>(capacity, 1)) {
    // Reserved, not filled: the pages are touched only as readings arrive.
    points_.reserve(capacity_);
}

void PointRing::push(const TrendPoint& point) {
    if (points_.size() < capacity_) {
        points_.push_back(point);
        ++size_;
        return;
    }
    // Once full, start_ is the oldest slot: it takes the new point and the next slot becomes the
    // oldest. With a, b, c kept, d replaces a and the order reads b, c, d.
    points_[start_] = point;
    start_ = (start_ + 1) % capacity_;
}

// Binary search, which needs times that never decrease; TrendHistory::add() sees to that. Equal
// times are all passed over: for 10, 20, 20, 30 and ms = 20 the result is 3.
std::size_t PointRing::firstAfter(std::int64_t ms) const {
    std::size_t lo = 0, hi = size_;
    while (lo < hi) {
        const std::size_t mid = lo + (hi - lo) / 2;
        if ((*this)[mid].ms <= ms) {
            lo = mid + 1;
        } else {
            hi = mid;
        }
    }
    return lo;
}

BucketHistory::BucketHistory(std::size_t maxBuckets, milliseconds firstWidth)
    : maxBuckets_(std::max<std::size_t>(maxBuckets, 2)),
      widthMs_(std::max<std::int64_t>(firstWidth.count(), 1)) {
    buckets_.reserve(maxBuckets_);
}

void BucketHistory::add(const TrendPoint& point) {
    TrendPoint p = point;
    if (buckets_.empty()) {
        originMs_ = p.ms;
    }
    // In time order: an earlier time joins the newest bucket.
    p.ms = std::max(p.ms, buckets_.empty() ? p.ms : buckets_.back().startMs);
    // One doubling may not be enough after a long gap. With 2048 buckets of 100 ms, a reading 500
    // s after the first has index 5000, then 2500, then 1250, so two merges run.
    while (static_cast<std::size_t>((p.ms - originMs_) / widthMs_) >= maxBuckets_) {
        mergePairs();
    }
    const std::int64_t start = originMs_ + (p.ms - originMs_) / widthMs_ * widthMs_;
    // A bucket is made only when a reading falls into it, so gaps in time leave no empty buckets.
    // Its ranges start from this reading, not from zero.
    if (buckets_.empty() || buckets_.back().startMs != start) {
        Bucket b;
        b.startMs = start;
        b.minX = b.maxX = p.x;
        b.minY = b.maxY = p.y;
        buckets_.push_back(b);
    }
    Bucket& b = buckets_.back();
    ++b.count;
    if (!p.checkOk) {
        ++b.failedChecks;
    }
    struct {
        std::int16_t minX, maxX, lastX, minY, maxY, lastY;
    } const reading{p.x, p.x, p.x, p.y, p.y, p.y};
    takeIn(b, reading);
}

void BucketHistory::mergePairs() {
    // The width doubles first, so that the starts are realigned to the wider grid. Going from 100
    // to 200 ms, starts 0, 100 and 300 become 0, 0 and 200: the first two merge and the third
    // stays alone.
    widthMs_ *= 2;
    std::size_t out = 0;
    for (std::size_t i = 0; i < buckets_.size(); ++i) {
        Bucket b = buckets_[i];
        b.startMs = originMs_ + (b.startMs - originMs_) / widthMs_ * widthMs_;
        if (out > 0 && buckets_[out - 1].startMs == b.startMs) {
            Bucket& into = buckets_[out - 1];
            into.count += b.count;
            into.failedChecks += b.failedChecks;
            takeIn(into, b);
        } else {
            // Compacts in place: out never passes i, so no bucket is overwritten before it has
            // been read.
            buckets_[out++] = b;
        }
    }
    buckets_.resize(out);
}

TrendHistory::TrendHistory() : raw_(kRawCapacity) {}

void TrendHistory::add(TrendPoint point) {
    // The time is corrected before the point goes to the three stores, so they agree on it and the
    // ring stays searchable.
    if (!empty()) {
        point.ms = std::max(point.ms, run_.lastMs());
    }
    raw_.push(point);
    buckets_.add(point);
    run_.add(point);
}

SpanView TrendHistory::view(Span span, std::int64_t endMs, bool withPoints) const {
    SpanView v;
    view(span, endMs, withPoints, v);
    return v;
}

void TrendHistory::view(Span span, std::int64_t endMs, bool withPoints, SpanView& v) const {
    v.span = span;
    v.endMs = endMs;
    v.run = run_;
    // Every field of the view is set again, as the caller may pass one that still holds another
    // span; clear() keeps the vectors' storage.
    v.stats = TrendStats();
    v.samples.clear();
    v.points.clear();
    if (span == Span::WholeRun) {
        // Limited to endMs, so that the span never starts after its end.
        v.startMs = empty() ? endMs : std::min(run_.firstMs(), endMs);
        // The whole run is not cut at endMs: statistics and buckets cover each reading taken in so
        // far.
        v.stats = run_;
        v.samples.reserve(buckets_.buckets().size());
        for (const Bucket& b : buckets_.buckets()) {
            v.samples.push_back(
                {b.startMs, b.minX, b.maxX, b.lastX, b.minY, b.maxY, b.lastY, b.failedChecks > 0});
        }
        if (withPoints) {
            v.points.reserve(raw_.size());
            for (std::size_t i = 0; i < raw_.size(); ++i) {
                v.points.push_back(raw_[i]);
            }
        }
        return;
    }
    v.startMs = endMs - spanLength(span).count();
    // Both ends use the same search, so a reading exactly at startMs is left out and one at endMs
    // is included. As startMs lies before endMs here, to is never less than from and the
    // subtraction cannot wrap.
    const std::size_t from = raw_.firstAfter(v.startMs);
    const std::size_t to = raw_.firstAfter(endMs);
    v.samples.reserve(to - from);
    if (withPoints) {
        v.points.reserve(to - from);
    }
    for (std::size_t i = from; i < to; ++i) {
        const TrendPoint& p = raw_[i];
        v.samples.push_back({p.ms, p.x, p.x, p.x, p.y, p.y, p.y, !p.checkOk});
        if (withPoints) {
            v.points.push_back(p);
        }
        // A shorter span's statistics are summed afresh from its raw readings, while v.run keeps
        // those of the run.
        v.stats.add(p);
    }
}

}  // namespace tiltcal::trend
