#include "trend/columns.h"

#include <algorithm>

namespace tiltcal::trend {

int columnOf(std::int64_t ms, std::int64_t startMs, std::int64_t endMs, int width) {
    if (width <= 0) {
        return 0;
    }
    const std::int64_t length = std::max<std::int64_t>(endMs - startMs, 1);
    // (start, end] maps onto columns 0 .. width-1; the end itself is in the last column.
    const std::int64_t c = ((ms - startMs) * width + length - 1) / length - 1;
    return static_cast<int>(std::clamp<std::int64_t>(c, 0, width - 1));
}

std::vector<Column> columnsOf(const SpanView& view, int width) {
    std::vector<Column> cols(static_cast<std::size_t>(std::max(width, 0)));
    if (width <= 0) {
        return cols;
    }
    for (const Sample& s : view.samples) {
        Column& c = cols[static_cast<std::size_t>(columnOf(s.ms, view.startMs, view.endMs, width))];
        if (!c.any) {
            c.any = true;
            c.minX = s.minX;
            c.maxX = s.maxX;
            c.minY = s.minY;
            c.maxY = s.maxY;
        } else {
            c.minX = std::min(c.minX, s.minX);
            c.maxX = std::max(c.maxX, s.maxX);
            c.minY = std::min(c.minY, s.minY);
            c.maxY = std::max(c.maxY, s.maxY);
        }
        c.lastX = s.lastX;
        c.lastY = s.lastY;
        c.failedCheck = c.failedCheck || s.failedCheck;
    }
    return cols;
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
    if (max - min < kLeastHeight) {
        const double mid = (min + max) / 2;
        min = mid - kLeastHeight / 2;
        max = mid + kLeastHeight / 2;
    }
    const double margin = (max - min) / 20;
    return {min - margin, max + margin};
}

}  // namespace tiltcal::trend
