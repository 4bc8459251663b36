// SPDX-License-Identifier: MIT
#pragma once
// How the bytes the simulated sensor sends reach the reader of the port. Two steps: the line
// gives every byte the time it is complete at the receiver (10 bits a byte at the baud rate,
// back to back while bytes wait, plus the pause of the pause fault); the delivery model then
// says when the receiving side hands bytes over to the reader, and how many at a time. No I/O
// and no clock: times are handed in, so the models are tested with a fake schedule.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <optional>
#include <string>
#include <vector>

#include "faults.h"

namespace tiltcal::sim {

/// Times on the monotonic clock (since its epoch) and durations, in nanoseconds.
using Nanos = std::chrono::nanoseconds;

enum class DeliveryModel {
    Paced,      // each byte handed over alone as it arrives
    Whole,      // each chunk (reply, copy, stray byte) in one piece when its last byte arrives
    Uart16550,  // FIFO trigger at 8 bytes, else 4 character times after the last byte
    Usb,        // a USB adapter's latency timer: what arrived, every period; 62 bytes at once
    Stream,     // paced, and continuous output back to back at the line's limit
};

struct DeliverySettings {
    DeliveryModel model = DeliveryModel::Paced;
    std::chrono::milliseconds usbLatency{16};  // the latency timer of Usb, at least 1 ms
    std::uint32_t seed = 1;                    // seeds every random choice of the models
};

/// A 16550 raises its receive interrupt when this many bytes are in its FIFO...
constexpr std::size_t k16550Trigger = 8;
/// ...or when no byte came in for this many character times while some wait.
constexpr int k16550TimeoutChars = 4;
/// A full-speed USB packet holds 64 bytes, 2 of them the adapter's status: 62 of data.
constexpr std::size_t kUsbPacketBytes = 62;
/// A write this much later than its model time makes its reply late.
constexpr Nanos kLateAfter = std::chrono::milliseconds(1);
/// A writer that falls behind by more than this forgets the rest: the schedule moves on, so it
/// catches up at most this much worth of bytes at once.
constexpr Nanos kMaxLag = std::chrono::milliseconds(50);

/// Parses "paced", "whole", "16550", "usb:MS" (MS >= 1) or "stream" into `s` (model and
/// latency only); false for anything else.
bool parseDeliveryModel(const std::string& text, DeliverySettings& s);

/// The model as --delivery names it: "paced", "usb:16", ...
std::string deliveryModelName(const DeliverySettings& s);

/// Where the seeded latency timer of the USB model ticks: this long after the start given to
/// Delivery, and whole periods from there; in [0, period).
Nanos usbTimerPhase(const DeliverySettings& s);

/// One write the model asks for: `count` bytes from the front, at `at`.
struct PlannedWrite {
    Nanos at{0};
    std::size_t count = 0;
    bool opensChunk = false;  // holds the first byte of a chunk
    bool midChunk = false;    // its first byte is not its chunk's first: part of it is out
};

/// A chunk whose last byte was written.
struct SentChunk {
    std::vector<std::uint8_t> bytes;
    bool isReply = true;
    unsigned reply = 0;      // the reply it belongs to, counted from 1 as the fault counters do
    bool endsReply = false;  // the last chunk of its reply (reply, copy, stray byte)
    Nanos worstLateness{0};  // with endsReply: the latest of all writes of the reply's bytes
};

class Delivery {
  public:
    /// `baud` 0: no line time, every byte arrives when it is put on the line. `start` anchors
    /// the random phase of the USB latency timer.
    Delivery(const DeliverySettings& settings, long baud, Nanos start);

    /// Puts the chunks of reply number `reply` on the line at `now`: the first byte arrives one
    /// byte time after `now`, or after the last byte already on the line, whichever is later.
    void enqueue(const std::vector<OutChunk>& chunks, unsigned reply, Nanos now);

    bool empty() const { return queue_.empty(); }
    /// Bytes not written yet.
    std::size_t queued() const { return queue_.size(); }
    /// Bytes that have not arrived yet at `now`: what the sender still has to send. (Bytes
    /// that arrived wait in the receiver until it hands them over.)
    std::size_t backlog(Nanos now) const;
    /// When backlog() drops below `n` bytes (at once, when it is below already).
    Nanos backlogBelow(std::size_t n) const;

    /// When the next write is due; only meaningful while not empty().
    Nanos nextTime() const { return plan().at; }

    /// The write due by `now`, if any. A writer more than kMaxLag behind moves the schedule
    /// of everything queued on, so that it is kMaxLag behind; the lateness it had still counts.
    std::optional<PlannedWrite> due(Nanos now);

    /// The first `n` queued bytes (n at most queued()).
    std::vector<std::uint8_t> front(std::size_t n) const;

    /// `n` bytes of the write last returned by due() were written at `t`: they leave the
    /// queue. Returns the chunks this completed, in order.
    std::vector<SentChunk> written(std::size_t n, Nanos t);

    /// Drops what is left of a chunk partly written (its written part was discarded), so
    /// that a reader never sees part of a chunk.
    void dropRestOfChunk();

  private:
    struct Byte {
        std::uint8_t value;
        Nanos at;  // complete at the receiver
        bool first;
        bool last;
    };
    struct Chunk {
        std::vector<std::uint8_t> bytes;
        bool isReply;
        unsigned reply;
        bool endsReply;
    };
    struct Lateness {
        unsigned reply;
        Nanos worst;
    };

    PlannedWrite plan() const;
    std::size_t wholeCount() const;
    PlannedWrite plan16550() const;
    PlannedWrite planUsb() const;
    void finish(PlannedWrite& p) const;
    void shift(Nanos by);
    void popFront(bool sent, Nanos lateness, std::vector<SentChunk>* out);

    DeliverySettings settings_;
    Nanos byte_;      // one byte's time on the line
    Nanos usbTick0_;  // one tick of the USB latency timer; the others are whole periods away
    std::deque<Byte> queue_;
    std::deque<Chunk> chunks_;
    std::deque<Lateness> lateness_;
    Nanos lineFree_;  // when the last byte put on the line arrives
    PlannedWrite last_;
    Nanos lastShift_{0};  // how far due() moved the schedule for last_
};

}  // namespace tiltcal::sim
