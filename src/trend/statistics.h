// SPDX-License-Identifier: MIT
#pragma once
// Running statistics of the readings: count, failed checks, last value, mean and variance by
// Welford's method, minimum and maximum of each axis, and the reading rate. Constant memory
// whatever the number of readings. Plain C++, no Qt.

#include <cstdint>
#include <limits>

namespace tiltcal::trend {

/// One reading as the trend keeps it: wall time in milliseconds since the epoch, both angles in
/// hundredths of a degree (as the sensor sends them), and the check verdict.
struct TrendPoint {
    std::int64_t ms = 0;
    std::int16_t x = 0;
    std::int16_t y = 0;
    bool checkOk = true;
};

/// Welford's running mean and variance of one axis, in degrees.
class AxisStats {
  public:
    void add(double value);

    std::int64_t count() const { return count_; }
    double last() const { return last_; }
    double mean() const { return mean_; }
    /// Sample standard deviation (n - 1 in the denominator); 0 for fewer than two values.
    double stddev() const;
    double min() const { return min_; }
    double max() const { return max_; }

  private:
    std::int64_t count_ = 0;
    double last_ = 0.0;
    double mean_ = 0.0;
    double m2_ = 0.0;  // sum of squared differences from the running mean
    double min_ = std::numeric_limits<double>::infinity();
    double max_ = -std::numeric_limits<double>::infinity();
};

/// The statistics of a run of readings (a span or the whole run).
class TrendStats {
  public:
    void add(const TrendPoint& point);

    std::int64_t count() const { return x_.count(); }
    /// Readings whose check byte was wrong; they count in every other figure too.
    std::int64_t failedChecks() const { return failed_; }
    const AxisStats& x() const { return x_; }
    const AxisStats& y() const { return y_; }
    std::int64_t firstMs() const { return firstMs_; }
    std::int64_t lastMs() const { return lastMs_; }
    /// Readings a second between the first and the last reading: (count - 1) / their distance
    /// in seconds; 0 with fewer than two readings or no time between them.
    double ratePerSecond() const;

  private:
    AxisStats x_;
    AxisStats y_;
    std::int64_t failed_ = 0;
    std::int64_t firstMs_ = 0;
    std::int64_t lastMs_ = 0;
};

/// Fewest readings in a span for it to count as settled.
constexpr std::int64_t kSettledMinReadings = 10;

/// Settled: at least kSettledMinReadings readings, and the standard deviation of both X and Y
/// at or below `thresholdDegrees`.
bool settled(const TrendStats& span, double thresholdDegrees);

/// Hundredths of a degree as degrees.
constexpr double degrees(std::int16_t hundredths) {
    return hundredths / 100.0;
}

}  // namespace tiltcal::trend
