// SPDX-License-Identifier: MIT
#pragma once
// Cuts the byte stream that arrives from the console into command frames:
// AA AA len address command [data] check 00, len being 04, 05 or 0C.
//
// Anything that cannot start a frame is skipped until the next AA AA with a known length byte.
// A candidate whose check byte is wrong or whose last byte is not 00 is reported as rejected and
// only its first byte is skipped, so that a real frame hidden inside it is still found.

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "protocol/command_frame.h"

namespace tiltcal::sim {

struct ParsedItem {
    enum class Kind {
        Frame,     // a whole frame, check byte right, last byte 00
        Rejected,  // frame-shaped, but the check byte is wrong or the last byte is not 00
        Junk,      // bytes skipped while looking for a frame (not part of a rejected candidate)
    };
    Kind kind = Kind::Frame;
    std::vector<std::uint8_t> bytes;

    friend bool operator==(const ParsedItem& a, const ParsedItem& b) {
        return a.kind == b.kind && a.bytes == b.bytes;
    }
};

class FrameParser {
  public:
    /// Takes the next bytes of the stream; appends what they complete to `out`.
    void feed(const std::uint8_t* data, std::size_t n, std::vector<ParsedItem>& out);

    /// Gives up waiting for the rest of the frame begun in the buffer (the line has gone quiet):
    /// skips its first byte and looks again. Appends what is found to `out`.
    void expire(std::vector<ParsedItem>& out);

    /// Bytes held that do not make a whole frame yet.
    std::size_t pending() const { return buffer_.size(); }

  private:
    void scan(std::vector<ParsedItem>& out);
    void skip(std::size_t n);
    void flushJunk(std::vector<ParsedItem>& out);

    std::vector<std::uint8_t> buffer_;
    std::vector<std::uint8_t> junk_;
    // Bytes at the front of buffer_ that belong to an already reported rejected candidate; they
    // are not reported again as junk.
    std::size_t reported_ = 0;
};

/// "AA AA 04 02 A1 A7 00": two upper-case hex digits per byte, separated by blanks.
std::string hexBytes(const std::uint8_t* bytes, std::size_t n);

}  // namespace tiltcal::sim
