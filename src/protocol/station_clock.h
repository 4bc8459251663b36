// SPDX-License-Identifier: MIT
#pragma once
// The wall clock behind a small interface, and the fixed regional forms of the date and time
// texts. Every station writes the same forms, whatever the machine's locale.

#include <chrono>

#include "text.h"

namespace tiltcal {

struct LocalDateTime {
    int year = 0;
    int month = 0;  // 1-12
    int day = 0;    // 1-31
    int hour = 0;   // 0-23
    int minute = 0;
    int second = 0;
};

/// A point on the machine's monotonic clock: never set back, never jumps with the wall clock.
using MonotonicTime = std::chrono::steady_clock::time_point;

class Clock {
  public:
    virtual ~Clock() = default;
    /// Local wall-clock time now.
    virtual LocalDateTime now() const = 0;
    /// The monotonic clock, which times the serial line; the machine's own unless a test puts
    /// its own.
    virtual MonotonicTime monotonicNow() const { return std::chrono::steady_clock::now(); }
};

/// The machine's local time.
class SystemClock final : public Clock {
  public:
    LocalDateTime now() const override;
};

/// Short date, yyyy-M-d without leading zeros: 2024-3-7.
Text shortDateText(const LocalDateTime& t);
/// Short time, HH:mm with two-digit hour and minute: 14:05, 09:30.
Text shortTimeText(const LocalDateTime& t);

}  // namespace tiltcal
