#pragma once
// The two receive pollers, HexPoller and AsciiPoller, over one intake. Neither ticks: the port
// says when bytes arrive, the intake takes them (see intake.h), and the console wakes the
// pollers at the intake's deadline. An enabled poller takes the readings of its mode; with
// neither enabled, what arrives is kept for the next one (see intake.h).
//
// dateText and timeText hold the clock's date and time, both of one moment, while a poller is
// enabled (refreshed as a poller starts or stops, before a reading is handed on and whenever
// refreshTexts() is asked), their last values while none is, and are empty before any poller
// was enabled: the data log, the factory record and the run end read them.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/clock.h"
#include "protocol/reply_frame.h"
#include "protocol/text.h"
#include "serial/intake.h"
#include "serial/serial_port.h"

namespace tiltcal::serial {

/// The run-state fields the pollers write.
struct PollerState {
    Text dateText;
    Text timeText;
};

/// Receives each reading.
using ReadingHandler = std::function<void(const protocol::ReplyBytes&)>;

class ReceivePollers;

/// One of the two pollers: enable and disable. Enabling an enabled poller, or disabling a
/// disabled one, changes nothing.
class Poller {
  public:
    void enable() { set(true); }
    void disable() { set(false); }
    bool isEnabled() const { return enabled_; }

  private:
    friend class ReceivePollers;
    explicit Poller(ReceivePollers& owner) : owner_(owner) {}
    void set(bool enabled);

    ReceivePollers& owner_;
    bool enabled_ = false;
};

class ReceivePollers {
  public:
    /// `onHex` gets every reading of hexadecimal mode, `onAscii` every 15 characters of ASCII
    /// mode. dateText and timeText are refreshed before either is called.
    ReceivePollers(SerialPort& port, const Clock& clock, PollerState& state, ReadingHandler onHex,
                   ReadingHandler onAscii);
    ReceivePollers(const ReceivePollers&) = delete;
    ReceivePollers& operator=(const ReceivePollers&) = delete;

    Poller& hex() { return hex_; }
    Poller& ascii() { return ascii_; }
    const Poller& hex() const { return hex_; }
    const Poller& ascii() const { return ascii_; }

    /// The port has bytes waiting: all of them go to the intake, stamped with the clock's
    /// monotonic time.
    void bytesArrived();
    /// Time has passed; call at deadline() or later.
    void timePassed();
    /// When timePassed() has something to do; empty while the intake holds nothing.
    std::optional<MonotonicTime> deadline() const { return intake_.deadline(); }

    /// The line's rate, for the intake's quiet window and hold bound.
    void setBaud(int baud) { intake_.setBaud(baud); }
    /// dateText := the date and timeText := the time of one reading of the clock, when a
    /// poller is enabled; nothing otherwise.
    void refreshTexts();

    /// The port was opened: what the intake held is forgotten and its count of dropped bytes
    /// starts again.
    void portOpened();
    /// Bytes the line brought that went into no reading, since the port was opened.
    std::uint64_t droppedCount() const { return intake_.droppedCount(); }

    const Intake& intake() const { return intake_; }

  private:
    friend class Poller;
    void modesChanged();
    void handOn(const ReadingHandler& handler, const protocol::ReplyBytes& reading);

    /// `text` := the form of `t`; formatted again only when `t` differs in a field the form
    /// shows, so a reading in the same minute allocates nothing.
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
    ReadingHandler onHex_;
    ReadingHandler onAscii_;
    Poller hex_{*this};
    Poller ascii_{*this};
    Intake intake_;
    std::vector<std::uint8_t> buffer_;
    CachedForm date_;
    CachedForm time_;
};

}  // namespace tiltcal::serial
