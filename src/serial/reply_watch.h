// SPDX-License-Identifier: MIT
#pragma once
// Whether the sensor answers at all. The protocol has no acknowledgement, so a sensor that does
// not hear the console (another rate, another bus address) leaves nothing to notice: no bytes,
// or, at the wrong rate, bytes that frame no reading. After a command that asks for readings
// the watch waits kPatience for the first reading to come; any reading ends the wait. Plain
// logic over the monotonic clock: the console wakes it at its deadline.

#include <chrono>
#include <optional>

#include "protocol/station_clock.h"

namespace tiltcal::serial {

class ReplyWatch {
  public:
    /// How long a command's first reading may take: a reply takes 0.13 s on the line at 1200
    /// baud, and continuous output at the slowest speed (one reading a second) has sent its
    /// first one within a second.
    static constexpr std::chrono::seconds kPatience{3};

    /// A command asking for readings went out at `now`. A wait already running keeps its end:
    /// it is the first command's answer that is overdue.
    void asked(MonotonicTime now) {
        if (!due_) {
            due_ = now + kPatience;
        }
    }
    /// A reading came, or nothing is to be waited for any more (the port closed or lent out).
    void stop() { due_.reset(); }
    /// When overdue() can become true; empty while nothing is awaited.
    std::optional<MonotonicTime> deadline() const { return due_; }
    /// True once, when the wait has run out by `now`; the watch then waits for nothing.
    bool overdue(MonotonicTime now) {
        if (!due_ || now < *due_) {
            return false;
        }
        due_.reset();
        return true;
    }

  private:
    std::optional<MonotonicTime> due_;
};

}  // namespace tiltcal::serial
