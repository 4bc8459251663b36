// SPDX-License-Identifier: MIT
#pragma once
// The trend's time source: wall time in milliseconds, never going back during a run.

#include <chrono>
#include <cstdint>

namespace tiltcal::trend {

class TrendClock {
  public:
    virtual ~TrendClock() = default;
    /// Milliseconds since the epoch, never less than at the last call.
    virtual std::int64_t nowMs() const = 0;
};

/// The wall time at construction plus the steady time since: a wall clock set back (or
/// forward) during the run cannot reorder the readings; the run's times stay those of its start
/// plus the time elapsed.
class RunClock final : public TrendClock {
  public:
    RunClock();
    std::int64_t nowMs() const override;

  private:
    std::int64_t wallAtStartMs_;
    std::chrono::steady_clock::time_point steadyAtStart_;
};

}  // namespace tiltcal::trend
