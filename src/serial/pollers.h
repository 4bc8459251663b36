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
    /// `text` := the form of `t`; formatted again only when `t` differs in a field the form
    /// shows, so a tick that finds the same minute allocates nothing.
    struct CachedForm {
        bool valid = false;
        int a = 0, b = 0, c = 0;
        Text form;
    };
    static void refresh(Text& text, CachedForm& cache, int a, int b, int c,
                        Text (*format)(const LocalDateTime&), const LocalDateTime& t);

    SerialPort& port_;
    const Clock& clock_;
    PollerState& state_;
    ReadingHandler onReading_;
    std::vector<std::uint8_t> buffer_;
    CachedForm date_;
    CachedForm time_;
    bool enabled_ = false;
};

/// HexPoller hands each reading to the per-reading pipeline; AsciiPoller to the character
/// display. They differ only in what they are given.
using HexPoller = Poller;
using AsciiPoller = Poller;

}  // namespace tiltcal::serial
