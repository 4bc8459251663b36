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
// In ASCII mode (no header to look for) a batch is the bytes gathered until the line is quiet;
// exactly 15 are a reading. A shorter batch gone quiet is held for bytes that bring it to
// exactly 15; bytes that would take it past 15 end it (it is dropped alone) and start a new
// batch, so a fragment never costs the whole reading after it. A batch past 15 is dropped as
// it comes: ASCII mode holds at most 15 bytes. With both modes on, bytes that can hold a reply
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

class Intake {
  public:
    using Handler = std::function<void(const protocol::ReplyBytes&)>;

    /// `hex` receives framed replies, `ascii` the 15-byte batches of ASCII mode.
    Intake(Handler hex, Handler ascii);

    /// The line's rate: sets the quiet window and the hold bound.
    void setBaud(int baud);
    std::chrono::milliseconds quietWindow() const { return quiet_; }
    std::chrono::milliseconds holdBound() const { return holdBound_; }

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

    /// Forgets whatever is held (the port was closed or opened).
    void clear();
    std::size_t heldCount() const { return held_.size() + asciiHeld_.size(); }
    /// Bytes dropped (not handed on in a reading) since the count was last reset.
    std::uint64_t droppedCount() const { return dropped_; }
    void resetDroppedCount() { dropped_ = 0; }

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
    void asciiArrived(const std::uint8_t* data, std::size_t size);
    void asciiQuiet();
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
    /// How many of asciiHeld_'s first bytes are a short batch that has gone quiet.
    std::size_t asciiFragment_ = 0;
    /// The ASCII batch arriving has passed 15 bytes: the rest of it is dropped as it comes.
    bool asciiOverlong_ = false;
    MonotonicTime lastArrival_{};
    bool anyArrival_ = false;
    /// The held bytes have been looked at as a whole batch since the last arrival.
    bool settled_ = false;
    std::uint64_t dropped_ = 0;
};

}  // namespace tiltcal::serial
