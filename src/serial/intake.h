// SPDX-License-Identifier: MIT
#pragma once
// The intake: how the bytes a serial line hands over become readings.
//
// A real line does not hand over a reply in one piece. A 16550 UART gives 8 bytes at its FIFO
// trigger and the rest after its 4-character timeout, 11 byte times later; a USB adapter gives
// what it holds once per latency period, 16 ms on an FTDI chip, split at any byte. Waiting for
// the count of waiting bytes to stand still between two timer ticks takes such a reply in two
// pieces and loses both, and a tick that comes late and is followed by a catch-up tick sees a
// "stable" count in the middle of a reply. So the intake decides by the time of the last
// arrival on a monotonic clock and by the replies' own framing, never by ticks: a reply is 15
// bytes that begin with the header AA AA 0C, and it is taken the moment it is complete; what is
// not yet a reply is held until it is, or until a bound that covers the slowest line has passed.
//
// The unit is plain logic: bytes and the times they arrived go in, readings come out through
// the two handlers, and deadline() says when it next needs the time to pass (nothing while
// nothing is held, so an idle line costs no wake-up at all).
//
// Rules, in hexadecimal mode, scanning the held bytes from the front:
// - a header and 15 bytes whose check is right: a reading; scanning goes on after it;
// - but a header inside those 15 bytes whose own 15 bytes have a right check (or may still
//   come, within the hold bound) wins: the bytes before it were a reply cut off on the line,
//   and joining them to the next reply's start would make up a reading nobody sent. When both
//   checks are right, the outer one wins only when a header follows it directly and none
//   follows the inner one;
// - a header and 15 bytes whose check fails: a reading (with the failed verdict) when no header
//   lies inside them and they are followed directly by (the start of) another header, or end
//   the batch once the line has been quiet for the quiet window; otherwise scanning goes on one
//   byte further;
// - a batch of exactly 15 bytes gone quiet whose first three bytes hold two of the header's
//   three in place (AA AA ?, AA ? 0C, ? AA 0C) and no header inside is a reply damaged on the
//   line: a reading with the failed verdict, so that a bad cable still shows as one;
// - a byte that cannot start a reply is dropped;
// - a tail that is the start of a reply (AA, AA AA, or a header and fewer than 12 more bytes) is
//   held for the rest.
// In ASCII mode there is no header to look for, and no check. Where the sensor's layout is
// known (AsciiLayout: a fixed width with a sign, digits and a point per axis, or a line end),
// readings are framed by it: 15 bytes that fit the width are a reading wherever they stand,
// and a line (after a line end, or after the line was quiet for the hold bound) of at most 15
// characters is one; bytes that fit nothing are dropped. With no layout known, a reading is
// a batch of exactly 15 bytes with the line quiet before it and after it. The arrival times do
// not show the line itself: an adapter holds what it received, a USB adapter for up to its
// 16 ms latency period, a 16550 for up to 11 byte times (its FIFO's trigger level and
// 4-character timeout), so a pause between two arrivals proves the line quiet only when it is
// longer than the quiet window and what the adapter may have held the later bytes
// (asciiQuietBefore). Arrivals closer than that are one batch, however they are split; a batch
// is decided once nothing has come for the quiet window and the longest hold (asciiQuietAfter).
// A batch that grows past 15 bytes is dropped as it comes and counted as readings coming too
// fast to be framed (asciiUnframedCount): back to back, or closer than the adapter lets the
// intake tell them apart, ASCII readings without a layout are never shown, rather than shown
// cut across two readings or joined to a fragment. With both modes on, bytes that can hold a reply
// (any AA byte), or can complete the reply start held, go to the hex rules, anything else to
// the ASCII rules.
// Held bytes are dropped when no byte has come for the hold bound. While no mode is on, the
// newest 1024 bytes are kept, as a port's receive queue keeps them, and the next mode switched
// on takes them as one batch that has gone quiet: a reply that came before the mode was chosen
// is not lost. Every byte dropped is counted, so that a line that frames nothing still shows.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "protocol/reply_frame.h"
#include "protocol/station_clock.h"

namespace tiltcal::serial {

/// The quiet window: max(3 ms, two byte times at 10 bits a byte), rounded up to whole
/// milliseconds: 17 ms at 1200, 9 at 2400, 5 at 4800, 3 at 9600 and above.
std::chrono::milliseconds quietWindowForBaud(int baud);

/// How long held bytes wait for the rest of their reply, from the last byte that came: twice
/// the line time of a whole reply and a 16550's 4-character timeout (19 byte times), plus
/// twice a USB adapter's 16 ms latency period. 350 ms at 1200 baud, 72 ms at 9600, 42 ms at
/// 38400.
std::chrono::milliseconds holdBoundForBaud(int baud);

/// The longest pause between two arrivals that may hide no quiet on the line before the later
/// `bytes` bytes: the quiet window and the longest an adapter holds what it received (a USB
/// adapter's latency period; a 16550 holds a lone start for 3 more byte times than it has bytes,
/// at most 8 of them). No layout: a pause this long or longer ends an ASCII batch.
std::chrono::milliseconds asciiQuietBefore(int baud, std::size_t bytes);
/// How long after the last arrival an ASCII batch without a layout is decided: the quiet window
/// and the longest hold of any arrival that may still come.
std::chrono::milliseconds asciiQuietAfter(int baud);

/// The layout of the sensor's ASCII readings, when the settings name it.
struct AsciiLayout {
    /// One reading's characters: '+' a sign (+ or -), '0' a digit, anything else itself (the
    /// point, a blank between the axes). Empty: no fixed width.
    std::string width;
    /// The bytes that end each reading (CR LF, CR or LF). Empty: none.
    std::string lineEnd;
    bool named() const { return !width.empty() || !lineEnd.empty(); }
};

/// The layout the settings name: `width` as in AsciiLayout, `lineEnd` "CRLF", "CR" or "LF"
/// (any case; "CR LF" too). Empty texts name no layout. Empty when the texts name none that
/// can frame readings: a width longer than 15 or without a sign or digit, or one that a stream
/// of readings also fits shifted (the two axes alike and nothing between them: X and Y could
/// not be told apart), an unknown line end. `why` says which.
std::optional<AsciiLayout> asciiLayoutOf(const std::string& width, const std::string& lineEnd,
                                         std::string* why = nullptr);

class Intake {
  public:
    using Handler = std::function<void(const protocol::ReplyBytes&)>;

    /// `hex` receives framed replies, `ascii` the 15-byte batches of ASCII mode.
    Intake(Handler hex, Handler ascii);

    /// The line's rate: sets the quiet window and the hold bound.
    void setBaud(int baud);
    /// The sensor's ASCII layout (AsciiLayout{}: none known). What the ASCII side holds is
    /// dropped.
    void setAsciiLayout(const AsciiLayout& layout);
    std::chrono::milliseconds quietWindow() const { return quiet_; }

    /// Which modes take readings. With neither, arriving bytes are kept (the newest
    /// kKeptWithoutMode); the next mode switched on takes them as one batch gone quiet.
    void setModes(bool hex, bool ascii);

    /// Bytes that arrived at `now`, in order. Complete replies are handed on before it returns.
    void arrived(const std::uint8_t* data, std::size_t size, MonotonicTime now);
    void arrived(const std::vector<std::uint8_t>& bytes, MonotonicTime now) {
        arrived(bytes.data(), bytes.size(), now);
    }
    /// Time has passed: decides what the quiet window or the hold bound lets it decide.
    void timePassed(MonotonicTime now);
    /// When timePassed() has something to decide; empty while nothing is held or no mode is on.
    std::optional<MonotonicTime> deadline() const;

    /// How many more bytes must come before any of what is held can be decided otherwise than
    /// by time: the rest of a reply begun, of a short ASCII batch. 0 when nothing is held, or
    /// when what is held waits only for time (the quiet window, the hold bound), or a layout
    /// frames ASCII readings.
    std::size_t bytesAwaited() const;

    /// Forgets whatever is held (the port was closed or opened).
    void clear();
    std::size_t heldCount() const { return held_.size() + asciiHeld_.size(); }
    /// Bytes dropped (not handed on in a reading) since the count was last reset.
    std::uint64_t droppedCount() const { return dropped_; }
    /// ASCII batches past 15 bytes dropped without a layout: readings that came too fast to be
    /// framed, since the count was last reset.
    std::uint64_t asciiUnframedCount() const { return unframed_; }
    void resetDroppedCount() {
        dropped_ = 0;
        unframed_ = 0;
    }

    /// What is kept while no mode is on, as a port's receive queue would.
    static constexpr std::size_t kKeptWithoutMode = 1024;

  private:
    enum class Phase {
        Arriving,  // bytes may still be on their way
        Quiet,     // the line has been quiet for the quiet window: the held bytes are the batch
        Final,     // the hold bound has passed: nothing held will be completed any more
    };
    /// The line went quiet: both sides decide what a whole batch lets them decide.
    void quietStep();
    void scanHex(Phase phase);
    /// What the inner headers of the 15 bytes at the front say; see scanHex.
    enum class Inner { None, WrongInside, Pending };
    Inner innerHeaders(Phase phase, std::size_t& winner) const;
    void asciiArrived(const std::uint8_t* data, std::size_t size, bool quietBefore);
    /// No layout: the batch held has the line quiet after it: a reading when it is 15 bytes.
    void asciiBatchEnds();
    /// With a layout: takes what the held bytes frame; `final`: nothing held will be completed.
    void frameAscii(bool final);
    bool asciiPending() const { return !asciiHeld_.empty() || asciiOverlong_; }
    void asciiTake(std::size_t from, std::size_t count);
    /// A batch gone quiet, taken by the ASCII rules.
    void asciiBatch(const std::vector<std::uint8_t>& batch);
    void take(std::size_t count);
    void drop(std::size_t count);
    void dropAscii();
    /// With both modes on, how many of the arriving bytes the hex side takes; the rest go to
    /// the ASCII side. `afterQuiet`: the line was quiet before them.
    std::size_t hexShare(const std::uint8_t* data, std::size_t size, bool afterQuiet) const;

    Handler hex_;
    Handler ascii_;
    bool hexMode_ = false;
    bool asciiMode_ = false;
    std::chrono::milliseconds quiet_;
    std::chrono::milliseconds holdBound_;
    /// The hex side's bytes; while no mode is on, everything kept.
    std::vector<std::uint8_t> held_;
    /// The ASCII side's batch, at most 15 bytes.
    std::vector<std::uint8_t> asciiHeld_;
    /// The ASCII batch arriving has passed 15 bytes (with a line end: the line has): the rest of
    /// it is dropped as it comes.
    bool asciiOverlong_ = false;
    /// With a line end: the held bytes begin a line (a line end or a long pause came before).
    bool asciiLineStart_ = false;
    AsciiLayout layout_;
    int baud_ = 9600;
    std::chrono::milliseconds asciiAfter_;
    std::uint64_t unframed_ = 0;
    MonotonicTime lastArrival_{};
    bool anyArrival_ = false;
    /// The held bytes have been looked at as a whole batch since the last arrival.
    bool settled_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace tiltcal::serial
