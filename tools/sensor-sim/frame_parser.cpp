// SPDX-License-Identifier: MIT
#include "frame_parser.h"

#include <algorithm>

namespace tiltcal::sim {

namespace {

bool knownLength(std::uint8_t len) {
    return len == protocol::kPlainFrameSize - 3 || len == protocol::kAddressFrameSize - 3 ||
           len == protocol::kParameterFrameSize - 3;
}

}  // namespace

void FrameParser::feed(const std::uint8_t* data, std::size_t n, std::vector<ParsedItem>& out) {
    buffer_.insert(buffer_.end(), data, data + n);
    scan(out);
}

void FrameParser::expire(std::vector<ParsedItem>& out) {
    if (buffer_.empty()) {
        return;
    }
    // Giving up one byte instead of the whole buffer lets a frame that starts later in it still
    // come out.
    skip(1);
    scan(out);
}

void FrameParser::skip(std::size_t n) {
    for (std::size_t i = 0; i < n; ++i) {
        if (reported_ > 0) {
            // The reported bytes lie at the front, so they are counted off first; only what comes
            // after them is junk.
            --reported_;
        } else {
            junk_.push_back(buffer_[i]);
        }
    }
    buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
}

void FrameParser::flushJunk(std::vector<ParsedItem>& out) {
    if (!junk_.empty()) {
        out.push_back({ParsedItem::Kind::Junk, junk_});
        junk_.clear();
    }
}

void FrameParser::scan(std::vector<ParsedItem>& out) {
    for (;;) {
        const auto sync =
            std::find(buffer_.begin(), buffer_.end(), protocol::kSyncByte) - buffer_.begin();
        // Without a sync byte the index equals the buffer size: everything is skipped and the size
        // test below ends the loop.
        skip(static_cast<std::size_t>(sync));
        if (buffer_.size() < 2) {
            break;
        }
        if (buffer_[1] != protocol::kSyncByte) {
            skip(1);
            continue;
        }
        if (buffer_.size() < 3) {
            break;
        }
        // One byte only: in AA AA AA 04 the third AA is no length, but the frame may start at the
        // second.
        if (!knownLength(buffer_[2])) {
            skip(1);
            continue;
        }
        const std::size_t n = buffer_[2] + 3u;
        if (buffer_.size() < n) {
            break;
        }
        // The check covers the sync bytes too. For AA AA 04 02 A1 A7 00, n is 7 and the XOR of the
        // first 5 bytes is A7.
        const bool good =
            protocol::xorCheck(buffer_.data(), n - 2) == buffer_[n - 2] && buffer_[n - 1] == 0x00;
        // Junk collected so far came before this candidate, so it goes out first to keep stream
        // order.
        flushJunk(out);
        if (good) {
            out.push_back({ParsedItem::Kind::Frame, {buffer_.begin(), buffer_.begin() + n}});
            // A frame found inside a rejected candidate uses up its reported bytes: 14 left less a
            // frame of 7 leaves 7. One that reaches past them leaves 0, as the unsigned count must
            // not wrap.
            reported_ = reported_ > n ? reported_ - n : 0;
            buffer_.erase(buffer_.begin(), buffer_.begin() + static_cast<std::ptrdiff_t>(n));
        } else {
            out.push_back({ParsedItem::Kind::Rejected, {buffer_.begin(), buffer_.begin() + n}});
            // Candidates can overlap, so the longer reach counts; adding them would hide later
            // junk.
            reported_ = std::max(reported_, n);
            skip(1);
        }
    }
    flushJunk(out);
}

std::string hexBytes(const std::uint8_t* bytes, std::size_t n) {
    static const char digits[] = "0123456789ABCDEF";
    std::string s;
    s.reserve(n * 3);
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) {
            s += ' ';
        }
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 0x0F];
    }
    return s;
}

}  // namespace tiltcal::sim
