// SPDX-License-Identifier: MIT
#pragma once
// Faults the simulated sensor can put into its output, for testing the console's receive side:
// every Nth reply (counting from 1) gets the fault; 0 turns a fault off.

#include <cstddef>
#include <cstdint>
#include <vector>

#include "protocol/reply_frame.h"

namespace tiltcal::sim {

/// The byte sent after a reply by the stray-byte fault.
constexpr std::uint8_t kStrayByte = 0x5A;
/// The pause of the pause fault comes before this byte of the reply (after the first 7).
constexpr std::size_t kPauseBeforeByte = 7;

struct FaultSettings {
    unsigned strayEvery = 0;  // one stray byte after the reply
    unsigned pauseEvery = 0;  // a pause of pauseMs in the middle of the reply
    unsigned pauseMs = 50;
    unsigned badCheckEvery = 0;  // check byte inverted
    unsigned doubleEvery = 0;    // the reply sent twice, back to back
};

/// A run of bytes for the line: a reply or a stray byte.
struct OutChunk {
    std::vector<std::uint8_t> bytes;
    bool isReply = true;
    std::size_t pauseBefore = 0;  // index of the byte preceded by the pause; 0: no pause
    unsigned pauseMs = 0;

    friend bool operator==(const OutChunk& a, const OutChunk& b) {
        return a.bytes == b.bytes && a.isReply == b.isReply && a.pauseBefore == b.pauseBefore &&
               a.pauseMs == b.pauseMs;
    }
};

class FaultInjector {
  public:
    explicit FaultInjector(const FaultSettings& settings = {}) : settings_(settings) {}

    /// What goes on the line for the next reply, in order.
    std::vector<OutChunk> chunksFor(const protocol::ReplyBytes& reply);

    /// Replies handled so far.
    unsigned replies() const { return replies_; }

  private:
    FaultSettings settings_;
    unsigned replies_ = 0;
};

}  // namespace tiltcal::sim
