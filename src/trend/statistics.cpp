// SPDX-License-Identifier: MIT
#include "trend/statistics.h"

#include <algorithm>
#include <cmath>

namespace tiltcal::trend {

// The first factor of the m2_ step uses the mean before this value, the second the mean after it,
// so delta must be taken before mean_ moves. For 2 then 4: delta is 2, the mean becomes 3, m2_
// grows by 2 * 1 = 2, and stddev() gives sqrt(2 / 1), about 1.41.
void AxisStats::add(double value) {
    ++count_;
    last_ = value;
    const double delta = value - mean_;
    mean_ += delta / static_cast<double>(count_);
    m2_ += delta * (value - mean_);
    min_ = std::min(min_, value);
    max_ = std::max(max_, value);
}

double AxisStats::stddev() const {
    if (count_ < 2) {
        return 0.0;
    }
    // m2_ cannot go below 0 in exact arithmetic; rounding can make it a hair negative.
    return std::sqrt(std::max(0.0, m2_ / static_cast<double>(count_ - 1)));
}

void TrendStats::add(const TrendPoint& point) {
    // Must run before x_.add(), because count() is the count of x_.
    if (count() == 0) {
        firstMs_ = point.ms;
    }
    lastMs_ = point.ms;
    x_.add(degrees(point.x));
    y_.add(degrees(point.y));
    if (!point.checkOk) {
        ++failed_;
    }
}

double TrendStats::ratePerSecond() const {
    const std::int64_t spanMs = lastMs_ - firstMs_;
    if (count() < 2 || spanMs <= 0) {
        return 0.0;
    }
    // 11 readings over 1000 ms have 10 gaps between them, which gives 10 a second.
    return static_cast<double>(count() - 1) * 1000.0 / static_cast<double>(spanMs);
}

bool settled(const TrendStats& span, double thresholdDegrees) {
    return span.count() >= kSettledMinReadings && span.x().stddev() <= thresholdDegrees &&
           span.y().stddev() <= thresholdDegrees;
}

}  // namespace tiltcal::trend
