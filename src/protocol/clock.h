#pragma once
// The wall clock behind a small interface, and the fixed regional forms of the date and time
// texts. Every station writes the same forms, whatever the machine's locale.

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

class Clock {
  public:
    virtual ~Clock() = default;
    /// Local wall-clock time now.
    virtual LocalDateTime now() const = 0;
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
