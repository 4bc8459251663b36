// SPDX-License-Identifier: MIT
#pragma once
// The reading receiver: the two output modes of the sensor the console listens for (hexadecimal
// and ASCII) over one intake. Nothing ticks: the port says when bytes arrive, the intake takes
// them (see intake.h), and the console wakes the receiver at the intake's deadline. An enabled
// mode takes the readings of that mode; with neither enabled, what arrives is kept for the next
// one (see intake.h).
//
// Each reading handed on comes with one reading of the clock, the instant it was taken. The
// run's date and time texts (ClockTexts) are made from that same reading of the clock, so a
// line written across midnight cannot get the old date with the new time. They follow the clock
// while a mode is enabled (refreshed as a mode starts or stops, before a reading is handed on
// and whenever refreshClockTexts() is asked), keep their last values while none is, and are
// empty before any mode was enabled: the factory record and the run end read them.

#include <cstdint>
#include <functional>
#include <optional>
#include <vector>

#include "protocol/reply_frame.h"
#include "protocol/station_clock.h"
#include "protocol/text.h"
#include "serial/intake.h"
#include "serial/serial_port.h"

namespace tiltcal::serial {

/// The run's date and time texts, both of one reading of the clock.
struct ClockTexts {
    Text dateText;
    Text timeText;
};

/// Receives each reading, with the instant it was taken (the ClockTexts are made from it).
using ReadingHandler =
    std::function<void(const protocol::ReplyBytes&, const LocalDateTime& takenAt)>;

class ReadingReceiver;

/// One of the two output modes listened for: enable and disable. Enabling an enabled mode, or
/// disabling a disabled one, changes nothing.
class ReceiveMode {
  public:
    void enable() { set(true); }
    void disable() { set(false); }
    bool isEnabled() const { return enabled_; }

  private:
    friend class ReadingReceiver;
    explicit ReceiveMode(ReadingReceiver& owner) : owner_(owner) {}
    void set(bool enabled);

    ReadingReceiver& owner_;
    bool enabled_ = false;
};

class ReadingReceiver {
  public:
    /// `onHex` gets every reading of hexadecimal mode, `onAscii` every 15 characters of ASCII
    /// mode. `texts` is refreshed from the reading's instant before either is called.
    ReadingReceiver(SerialPort& port, const Clock& clock, ClockTexts& state, ReadingHandler onHex,
                    ReadingHandler onAscii);
    ReadingReceiver(const ReadingReceiver&) = delete;
    ReadingReceiver& operator=(const ReadingReceiver&) = delete;

    ReceiveMode& hexMode() { return hex_; }
    ReceiveMode& asciiMode() { return ascii_; }
    const ReceiveMode& hexMode() const { return hex_; }
    const ReceiveMode& asciiMode() const { return ascii_; }

    /// The port has bytes waiting: all of them go to the intake, stamped with the clock's
    /// monotonic time. When the line hands bytes over one or two at a time and the intake
    /// waits for more to complete what it holds, the port is asked to rest its arrival reports
    /// until those bytes can be in at the line's speed, counted from the earliest moment the
    /// last byte taken can have come: a reply is still taken as soon as its last byte is in,
    /// at a wake-up every few bytes rather than every byte. In hex mode alone
    /// no decision depends on a pause inside a reply begun (only its completion, or a pause
    /// after 15 bytes, decide; at line speed no more than the bytes awaited come within their
    /// line time); with ASCII mode on, where a pause ends a batch, a rest stays kRestMargin
    /// under the quiet window, so bytes taken together never hide a pause it would see. A
    /// buffering adapter (a 16550, a USB adapter) hands the rest over in one piece anyway: no
    /// rest after a piece of more bytes.
    void bytesArrived();
    static constexpr std::chrono::milliseconds kRestMargin{1};
    /// Time has passed; call at deadline() or later.
    void timePassed();
    /// When timePassed() has something to do; empty while the intake holds nothing.
    std::optional<MonotonicTime> deadline() const { return intake_.deadline(); }

    /// The line's rate, for the intake's quiet window and hold bound.
    void setBaud(int baud) {
        intake_.setBaud(baud);
        baud_ = baud > 0 ? baud : 9600;
    }
    /// The sensor's ASCII layout, when the settings name it (see intake.h).
    void setAsciiLayout(const AsciiLayout& layout) { intake_.setAsciiLayout(layout); }
    /// ASCII batches that came too close together to be framed, since the port was opened.
    std::uint64_t asciiUnframedCount() const { return intake_.asciiUnframedCount(); }
    /// dateText := the date and timeText := the time of one reading of the clock, when a
    /// mode is enabled; nothing otherwise.
    void refreshClockTexts();

    /// The port was opened: what the intake held is forgotten and its count of dropped bytes
    /// starts again.
    void portOpened();
    /// Bytes the line brought that went into no reading, since the port was opened.
    std::uint64_t droppedCount() const { return intake_.droppedCount(); }

    const Intake& intake() const { return intake_; }

  private:
    friend class ReceiveMode;
    void modesChanged();
    void handOn(const ReadingHandler& handler, const protocol::ReplyBytes& reading);
    void refreshClockTexts(const LocalDateTime& now);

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
    ClockTexts& state_;
    ReadingHandler onHex_;
    ReadingHandler onAscii_;
    ReceiveMode hex_{*this};
    ReceiveMode ascii_{*this};
    Intake intake_;
    std::vector<std::uint8_t> buffer_;
    int baud_ = 9600;
    bool rested_ = false;         // the port was asked to rest before the bytes it reports next
    MonotonicTime lastByteAt_{};  // the earliest the last byte taken can have been on the line
    CachedForm date_;
    CachedForm time_;
};

}  // namespace tiltcal::serial
