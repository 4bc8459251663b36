#include "serial/intake.h"

#include <algorithm>
#include <utility>

namespace tiltcal::serial {

namespace {

using std::chrono::milliseconds;

constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr milliseconds kShortestQuiet{3};
constexpr int kDefaultBaud = 9600;
/// A 16550 hands over what its FIFO holds after 4 character times without a new one.
constexpr int kFifoTimeoutBytes = 4;
/// The longest a USB adapter holds what it received: an FTDI chip's default latency timer.
constexpr milliseconds kUsbLatency{16};

constexpr std::size_t kHeaderSize = protocol::kReplyHeader.size();

/// Milliseconds for `bytes` bytes on the line, rounded up.
long long lineMs(long long bytes, int baud) {
    return (bytes * kBitsPerByte * 1000 + baud - 1) / baud;
}

/// How many of the first min(3, size) bytes at `p` match the reply header.
std::size_t headerMatch(const std::uint8_t* p, std::size_t size) {
    std::size_t n = 0;
    while (n < std::min(size, kHeaderSize) && p[n] == protocol::kReplyHeader[n]) {
        ++n;
    }
    return n;
}

/// The bytes at `p` (`size` of them) are the header or its start.
bool startsLikeAReply(const std::uint8_t* p, std::size_t size) {
    return headerMatch(p, size) == std::min(size, kHeaderSize);
}

bool checkOk(const std::uint8_t* p) {
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < protocol::kReplySize; ++i) {
        x ^= p[i];
    }
    return x == 0;
}

}  // namespace

milliseconds pollPeriodForBaud(int baud) {
    if (baud <= 0) {
        baud = kDefaultBaud;
    }
    return std::max(kShortestQuiet, milliseconds(lineMs(2, baud)));
}

milliseconds holdBoundForBaud(int baud) {
    if (baud <= 0) {
        baud = kDefaultBaud;
    }
    const long long replyAndTimeout =
        lineMs(static_cast<long long>(protocol::kReplySize) + kFifoTimeoutBytes, baud);
    return milliseconds(2 * replyAndTimeout) + 2 * kUsbLatency;
}

int baudOfSettings(const Text& settings) {
    long long baud = 0;
    std::size_t i = 0;
    for (; i < settings.size() && settings[i] >= U'0' && settings[i] <= U'9'; ++i) {
        baud = baud * 10 + (settings[i] - U'0');
        if (baud > 10'000'000) {
            return kDefaultBaud;
        }
    }
    if (i == 0 || baud == 0) {
        return kDefaultBaud;
    }
    return static_cast<int>(baud);
}

Intake::Intake(Handler hex, Handler ascii)
    : hex_(std::move(hex)),
      ascii_(std::move(ascii)),
      quiet_(pollPeriodForBaud(kDefaultBaud)),
      holdBound_(holdBoundForBaud(kDefaultBaud)) {
    held_.reserve(64);
}

void Intake::setBaud(int baud) {
    quiet_ = pollPeriodForBaud(baud);
    holdBound_ = holdBoundForBaud(baud);
}

void Intake::setModes(bool hex, bool ascii) {
    hexMode_ = hex;
    asciiMode_ = ascii;
    if (!hex && !ascii) {
        clear();
    }
}

void Intake::arrived(const std::uint8_t* data, std::size_t size, MonotonicTime now) {
    if (size == 0) {
        return;
    }
    if (!hexMode_ && !asciiMode_) {
        return;  // nobody takes readings
    }
    held_.insert(held_.end(), data, data + size);
    lastArrival_ = now;
    settled_ = false;
    scan(false);
}

void Intake::timePassed(MonotonicTime now) {
    if (held_.empty()) {
        return;
    }
    if (!settled_ && now - lastArrival_ >= quiet_) {
        settled_ = true;
        scan(true);
    }
    if (settled_ && !held_.empty() && now - lastArrival_ >= holdBound_) {
        drop(held_.size());
    }
}

std::optional<MonotonicTime> Intake::deadline() const {
    if (held_.empty()) {
        return std::nullopt;
    }
    return lastArrival_ + (settled_ ? holdBound_ : quiet_);
}

void Intake::clear() {
    held_.clear();
    settled_ = false;
}

bool Intake::hexRulesApply() const {
    if (!hexMode_) {
        return false;
    }
    // With ASCII mode on as well, only what may hold a reply is framed: ASCII readings are
    // printable characters, never AA.
    return !asciiMode_ ||
           std::find(held_.begin(), held_.end(), protocol::kReplyHeader[0]) != held_.end();
}

void Intake::scan(bool quiet) {
    if (hexRulesApply()) {
        scanHex(quiet);
    } else if (asciiMode_) {
        scanAscii(quiet);
    }
}

void Intake::scanHex(bool quiet) {
    // held_ is read afresh at every step: a handler may hand the intake more bytes.
    while (!held_.empty()) {
        const std::uint8_t* p = held_.data();
        const std::size_t n = held_.size();
        if (!startsLikeAReply(p, n)) {
            // Nothing before the next AA can start a reply.
            const auto next = std::find(held_.begin() + 1, held_.end(), protocol::kReplyHeader[0]);
            drop(static_cast<std::size_t>(next - held_.begin()));
            continue;
        }
        if (n < protocol::kReplySize) {
            return;  // the start of a reply: held for the rest
        }
        if (checkOk(p)) {
            take(protocol::kReplySize);
            continue;
        }
        // The check fails: a reply spoilt on the line, if what follows says a reply ended here.
        const std::size_t rest = n - protocol::kReplySize;
        const std::uint8_t* after = p + protocol::kReplySize;
        if (rest >= kHeaderSize && startsLikeAReply(after, rest)) {
            take(protocol::kReplySize);
        } else if (rest < kHeaderSize && startsLikeAReply(after, rest)) {
            if (!quiet) {
                return;  // what comes next decides
            }
            take(protocol::kReplySize);  // it ends the batch, or only a reply's start follows
        } else {
            drop(1);
        }
    }
}

void Intake::scanAscii(bool quiet) {
    if (!quiet) {
        return;
    }
    if (held_.size() == protocol::kReplySize) {
        protocol::ReplyBytes reading{};
        std::copy(held_.begin(), held_.end(), reading.begin());
        held_.clear();
        if (ascii_) {
            ascii_(reading);
        }
    } else if (held_.size() > protocol::kReplySize) {
        drop(held_.size());
    }
    // Fewer: held for the rest, until the hold bound.
}

void Intake::take(std::size_t count) {
    protocol::ReplyBytes reading{};
    std::copy(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count), reading.begin());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
    if (hex_) {
        hex_(reading);
    }
}

void Intake::drop(std::size_t count) {
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace tiltcal::serial
