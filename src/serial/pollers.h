#pragma once
// The two receive pollers. Each tick refreshes the date and time texts, waits until the count of
// waiting bytes stops changing, takes all waiting bytes and accepts them only when there are
// exactly 15. A tick is a plain function; the window's timers call it.

#include <chrono>
#include <cstdint>
#include <functional>
#include <vector>

#include "protocol/clock.h"
#include "protocol/reply_frame.h"
#include "protocol/text.h"
#include "serial/serial_port.h"

namespace tiltcal::serial {

/// The run-state fields the pollers share: one lastInCount for both pollers.
struct PollerState {
    int lastInCount = 0;
    Text dateText;
    Text timeText;
};

/// Poll period at a baud rate: max(3 ms, two byte times at 10 bits a byte), rounded up to whole
/// milliseconds: 17 ms at 1200, 9 at 2400, 5 at 4800, 3 at 9600 and above.
std::chrono::milliseconds pollPeriodForBaud(int baud);

/// The baud rate of a settings text such as "2400,N,8,1"; 9600 when it has none.
int baudOfSettings(const Text& settings);

/// Receives each accepted batch of exactly 15 bytes.
using ReadingHandler = std::function<void(const protocol::ReplyBytes&)>;

class Poller {
  public:
    Poller(SerialPort& port, const Clock& clock, PollerState& state, ReadingHandler onReading);

    void enable() { enabled_ = true; }
    void disable() { enabled_ = false; }
    bool isEnabled() const { return enabled_; }

    /// One poll. Runs whether or not enabled (the timer decides when to call it).
    void tick();

  private:
    SerialPort& port_;
    const Clock& clock_;
    PollerState& state_;
    ReadingHandler onReading_;
    std::vector<std::uint8_t> buffer_;
    bool enabled_ = false;
};

/// HexPoller hands each reading to the per-reading pipeline; AsciiPoller to the character
/// display. They differ only in what they are given.
using HexPoller = Poller;
using AsciiPoller = Poller;

}  // namespace tiltcal::serial
