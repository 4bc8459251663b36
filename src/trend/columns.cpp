// SPDX-License-Identifier: MIT
#include "trend/columns.h"

#include <algorithm>

namespace tiltcal::trend {

namespace {

// Folds one sample into its column. The first sample seeds both ranges, because the zeros of a
// fresh Column would otherwise count as readings: 1200 and 1234 would give a minimum of 0. Samples
// must come oldest first, since takeIn() lets the last one folded set the last values.
void fold(Column& c, const Sample& s) {
    if (!c.any) {
        c.any = true;
        c.minX = s.minX;
        c.maxX = s.maxX;
        c.minY = s.minY;
        c.maxY = s.maxY;
    }
    takeIn(c, s);
    c.failedCheck = c.failedCheck || s.failedCheck;
}

/// a / b rounded up, for b > 0 and a of either sign.
std::int64_t ceilDiv(std::int64_t a, std::int64_t b) {
    // Integer division cuts toward zero, which already rounds a negative quotient up: -7 / 2 gives
    // -3, while 7 / 2 needs the added b - 1 to give 4.
    return a >= 0 ? (a + b - 1) / b : -((-a) / b);
}

}  // namespace

int columnOf(std::int64_t ms, std::int64_t startMs, std::int64_t endMs, int width) {
    if (width <= 0) {
        return 0;
    }
    // At least 1, so that a span whose start equals its end does not divide by zero.
    const std::int64_t length = std::max<std::int64_t>(endMs - startMs, 1);
    // (start, end] maps onto columns 0 .. width-1; the end itself is in the last column.
    const std::int64_t c = ceilDiv((ms - startMs) * width, length) - 1;
    // An instant at startMs itself gives -1 and is clamped into column 0; the first bucket of a
    // whole run lies there.
    return static_cast<int>(std::clamp<std::int64_t>(c, 0, width - 1));
}

std::vector<Column> columnsOf(const SpanView& view, int width) {
    std::vector<Column> cols(static_cast<std::size_t>(std::max(width, 0)));
    if (width <= 0) {
        return cols;
    }
    for (const Sample& s : view.samples) {
        fold(cols[static_cast<std::size_t>(columnOf(s.ms, view.startMs, view.endMs, width))], s);
    }
    return cols;
}

std::int64_t alignedColumnOf(std::int64_t ms, std::int64_t lengthMs, int width) {
    // Epoch milliseconds times a few thousand columns stay far inside 64 bits.
    return ceilDiv(ms * std::max(width, 1), std::max<std::int64_t>(lengthMs, 1));
}

void alignedColumnsOf(const SpanView& view, std::int64_t lengthMs, int width, std::int64_t last,
                      std::vector<Column>& cols) {
    cols.assign(static_cast<std::size_t>(std::max(width, 0)), Column{});
    const std::int64_t first = last - width + 1;
    for (const Sample& s : view.samples) {
        // Samples outside the columns are dropped, not clamped as in columnOf(), or they would
        // pile up at the edges.
        const std::int64_t i = alignedColumnOf(s.ms, lengthMs, width) - first;
        if (i >= 0 && i < width) {
            fold(cols[static_cast<std::size_t>(i)], s);
        }
    }
}

Range autoRange(const std::vector<Sample>& samples, Axis axis, Range fallback) {
    if (samples.empty()) {
        return fallback;
    }
    int lo = 1 << 20, hi = -(1 << 20);
    for (const Sample& s : samples) {
        lo = std::min<int>(lo, axis == Axis::X ? s.minX : s.minY);
        hi = std::max<int>(hi, axis == Axis::X ? s.maxX : s.maxY);
    }
    double min = lo / 100.0, max = hi / 100.0;
    constexpr double kLeastHeight = 0.1;  // degrees
    // Readings that are all 12.34 would give a range of no height; they get 12.29 to 12.39, then
    // the margin.
    if (max - min < kLeastHeight) {
        const double mid = (min + max) / 2;
        min = mid - kLeastHeight / 2;
        max = mid + kLeastHeight / 2;
    }
    const double margin = (max - min) / 20;
    return {min - margin, max + margin};
}

}  // namespace tiltcal::trend
