// SPDX-License-Identifier: MIT
#pragma once
// A span's samples folded into the plot's pixel columns, so that drawing costs the same for 10
// readings or 150 000, and the axis ranges to draw them in. Plain C++, no Qt.

#include <cstdint>
#include <vector>

#include "trend/history.h"

namespace tiltcal::trend {

/// The samples of one pixel column, per axis in hundredths of a degree.
struct Column {
    bool any = false;
    std::int16_t minX = 0, maxX = 0, lastX = 0;
    std::int16_t minY = 0, maxY = 0, lastY = 0;
    bool failedCheck = false;
};

/// `width` columns over the span (startMs, endMs]; the newest reading lands in the last column.
std::vector<Column> columnsOf(const SpanView& view, int width);

/// The column of an instant in a span of `width` columns (clamped to the columns).
int columnOf(std::int64_t ms, std::int64_t startMs, std::int64_t endMs, int width);

/// Columns fixed in time, for a span of fixed length L over W columns: column k holds the
/// instants (k-1)*L/W < ms <= k*L/W. From frame to frame a column keeps its readings and only
/// moves left, by whole columns, so that a plot can move its pixels instead of drawing them again.
std::int64_t alignedColumnOf(std::int64_t ms, std::int64_t lengthMs, int width);

/// The `width` aligned columns that end with column `last`, into `cols` (whose storage is kept);
/// samples before or after them are left out.
void alignedColumnsOf(const SpanView& view, std::int64_t lengthMs, int width, std::int64_t last,
                      std::vector<Column>& cols);

enum class Axis { X, Y };

/// A value range in degrees, min < max.
struct Range {
    double min = 0.0;
    double max = 1.0;
};

/// The range that shows every sample of the axis with a margin of a twentieth either side, and
/// at least 0.1 degrees high; `fallback` when there are none.
Range autoRange(const std::vector<Sample>& samples, Axis axis, Range fallback);

}  // namespace tiltcal::trend
