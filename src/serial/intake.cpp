// SPDX-License-Identifier: MIT
#include "serial/intake.h"

#include <algorithm>
#include <utility>

#include <QByteArray>

#include "serial/log.h"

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

/// The bytes at `p` may be the start of a reply damaged in its header: two of the header's
/// three bytes in place, counting those not yet come as in place.
bool mayBeDamagedStart(const std::uint8_t* p, std::size_t size) {
    std::size_t known = 0, notYet = 0;
    for (std::size_t i = 0; i < kHeaderSize; ++i) {
        if (i >= size) {
            ++notYet;
        } else if (p[i] == protocol::kReplyHeader[i]) {
            ++known;
        }
    }
    // A lone byte out of place is noise, not a start worth holding.
    return known >= 1 && known + notYet >= 2;
}

/// A header stands at `p`: yes, no, or not known yet (some of its bytes have not come).
enum class Seen { Yes, No, NotYet };
Seen headerAt(const std::uint8_t* p, std::size_t size) {
    if (!startsLikeAReply(p, size)) {
        return Seen::No;
    }
    return size >= kHeaderSize ? Seen::Yes : Seen::NotYet;
}

bool checkOk(const std::uint8_t* p) {
    return protocol::xorCheck(p, protocol::kReplySize) == 0;
}

QByteArray hexOf(const std::uint8_t* p, std::size_t size) {
    return QByteArray::fromRawData(reinterpret_cast<const char*>(p), static_cast<qsizetype>(size))
        .toHex(' ');
}

void logDropped(std::size_t count, const char* why) {
    qCDebug(lcSerial, "dropped %zu bytes (%s)", count, why);
}

}  // namespace

milliseconds quietWindowForBaud(int baud) {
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

milliseconds asciiQuietBefore(int baud, std::size_t bytes) {
    if (baud <= 0) {
        baud = kDefaultBaud;
    }
    constexpr std::size_t kFifoTrigger = 8;
    const long long held =
        static_cast<long long>(std::min(bytes, kFifoTrigger)) + kFifoTimeoutBytes - 1;
    return quietWindowForBaud(baud) + std::max(kUsbLatency, milliseconds(lineMs(held, baud)));
}

milliseconds asciiQuietAfter(int baud) {
    return asciiQuietBefore(baud, protocol::kReplySize);
}

namespace {

/// A width's character at `i` and a byte: the byte fits it.
bool fitsWidth(char want, std::uint8_t b) {
    switch (want) {
        case '+':
            return b == '+' || b == '-';
        case '0':
            return b >= '0' && b <= '9';
        default:
            return b == static_cast<std::uint8_t>(want);
    }
}

/// Two characters of a width that the same byte may fit.
bool alike(char a, char b) {
    const auto kind = [](char c) { return c == '+' || c == '0' ? c : '\0'; };
    return kind(a) != '\0' || kind(b) != '\0' ? kind(a) == kind(b) : a == b;
}

}  // namespace

std::optional<AsciiLayout> asciiLayoutOf(const std::string& width, const std::string& lineEnd,
                                         std::string* why) {
    const auto refuse = [why](const char* reason) -> std::optional<AsciiLayout> {
        if (why != nullptr) {
            *why = reason;
        }
        return std::nullopt;
    };
    AsciiLayout layout;
    std::string end;
    for (const char c : lineEnd) {
        if (c != ' ') {
            end += static_cast<char>(c >= 'a' && c <= 'z' ? c - 'a' + 'A' : c);
        }
    }
    if (end == "CRLF") {
        layout.lineEnd = "\r\n";
    } else if (end == "CR") {
        layout.lineEnd = "\r";
    } else if (end == "LF") {
        layout.lineEnd = "\n";
    } else if (!end.empty()) {
        return refuse("the line end is none of CRLF, CR, LF");
    }
    if (!width.empty()) {
        if (width.size() > protocol::kReplySize) {
            return refuse("the width is longer than 15 characters");
        }
        if (width.find_first_of("+0") == std::string::npos) {
            return refuse("the width has no sign and no digit");
        }
        // A stream of readings must not fit the width shifted: it would frame the Y axis and
        // the next reading's X as one reading. With a line end the width ends each reading.
        const std::string whole = width + layout.lineEnd;
        for (std::size_t shift = 1; shift < whole.size(); ++shift) {
            bool fits = true;
            for (std::size_t i = 0; i < whole.size() && fits; ++i) {
                fits = alike(whole[i], whole[(i + shift) % whole.size()]);
            }
            if (fits) {
                return refuse(
                    "readings in a row fit the width shifted (put a blank between the axes)");
            }
        }
        layout.width = width;
    }
    return layout;
}

Intake::Intake(Handler hex, Handler ascii)
    : hex_(std::move(hex)),
      ascii_(std::move(ascii)),
      quiet_(quietWindowForBaud(kDefaultBaud)),
      holdBound_(holdBoundForBaud(kDefaultBaud)),
      asciiAfter_(asciiQuietAfter(kDefaultBaud)) {
    held_.reserve(64);
    asciiHeld_.reserve(protocol::kReplySize);
}

void Intake::setBaud(int baud) {
    baud_ = baud <= 0 ? kDefaultBaud : baud;
    quiet_ = quietWindowForBaud(baud_);
    holdBound_ = holdBoundForBaud(baud_);
    asciiAfter_ = asciiQuietAfter(baud_);
}

void Intake::setAsciiLayout(const AsciiLayout& layout) {
    dropAscii();
    asciiOverlong_ = false;
    asciiLineStart_ = false;
    layout_ = layout;
}

void Intake::setModes(bool hex, bool ascii) {
    const bool wasOff = !hexMode_ && !asciiMode_;
    if (hex == hexMode_ && ascii == asciiMode_) {
        return;
    }
    hexMode_ = hex;
    asciiMode_ = ascii;
    if (!hex && !ascii) {
        // Kept for the next mode, in arrival order: an ASCII-only batch is all that is held.
        held_.insert(held_.end(), asciiHeld_.begin(), asciiHeld_.end());
        asciiHeld_.clear();
        asciiOverlong_ = false;
        return;
    }
    if (!hex && !held_.empty() && !wasOff) {
        drop(held_.size());  // a reply's start is no ASCII reading
    }
    if (!ascii && asciiPending()) {
        dropAscii();
        asciiOverlong_ = false;
    }
    if (wasOff && !held_.empty()) {
        // What came while nobody took readings is one batch that has gone quiet.
        settled_ = true;
        if (hex && (!ascii || std::find(held_.begin(), held_.end(), protocol::kReplyHeader[0]) !=
                                  held_.end())) {
            scanHex(Phase::Quiet);
        } else {
            std::vector<std::uint8_t> batch;
            batch.swap(held_);
            asciiBatch(batch);
        }
    }
}

std::size_t Intake::hexShare(const std::uint8_t* data, std::size_t size, bool afterQuiet) const {
    if (!asciiMode_) {
        return size;
    }
    if (!hexMode_) {
        return 0;
    }
    // ASCII readings are printable characters, never AA.
    if (std::find(data, data + size, protocol::kReplyHeader[0]) != data + size) {
        return size;
    }
    // Bytes without one go to the hex side as far as they can complete a reply start it
    // holds: its front (what the hex rules left there may start a reply), or a header inside
    // a frame still waiting for the reply that may begin there.
    const std::size_t n = held_.size();
    for (std::size_t from = 0; from < n; ++from) {
        if (n - from >= protocol::kReplySize ||
            (from > 0 && headerAt(held_.data() + from, n - from) == Seen::No)) {
            continue;
        }
        const std::size_t start = n - from;  // bytes of that start held
        const std::size_t room = protocol::kReplySize - start;
        if (!afterQuiet) {
            return std::min(room, size);
        }
        // After a pause, more than the rest of a reply is a batch of its own, as in ASCII
        // mode, unless its first bytes make the reply whole with a right check (a USB adapter
        // hands the end of a reply over with whatever came after it).
        if (size <= room) {
            return size;
        }
        std::uint8_t frame[protocol::kReplySize];
        std::copy(held_.begin() + static_cast<std::ptrdiff_t>(from), held_.end(), frame);
        std::copy(data, data + room, frame + start);
        if (startsLikeAReply(frame, kHeaderSize) && checkOk(frame)) {
            return room;
        }
    }
    return 0;
}

void Intake::arrived(const std::uint8_t* data, std::size_t size, MonotonicTime now) {
    if (size == 0) {
        return;
    }
    qCDebug(lcSerial).noquote() << "arrived" << size << "bytes:" << hexOf(data, size);
    if (!hexMode_ && !asciiMode_) {
        // Nobody takes readings: kept, the newest kKeptWithoutMode.
        held_.insert(held_.end(), data, data + size);
        if (held_.size() > kKeptWithoutMode) {
            drop(held_.size() - kKeptWithoutMode);
        }
        lastArrival_ = now;
        anyArrival_ = true;
        settled_ = false;
        return;
    }
    // A gap of the quiet window before these bytes ended the batch before them, however late
    // the wake-up that should have said so.
    const bool afterQuiet = anyArrival_ && now - lastArrival_ >= quiet_;
    // For the ASCII side the pause must also cover what an adapter may have held.
    const bool knownQuiet = anyArrival_ && now - lastArrival_ >= asciiQuietBefore(baud_, size);
    if (afterQuiet && !settled_) {
        settled_ = true;
        quietStep();
    }
    const bool anyArrivalBefore = anyArrival_;
    lastArrival_ = now;
    anyArrival_ = true;
    settled_ = false;
    bool first = true;
    while (size > 0) {
        const std::size_t toHex = hexShare(data, size, first && afterQuiet);
        // A side's held bytes end where the other side's begin: what it holds can no longer
        // be completed by bytes that follow them on the line.
        if (toHex == 0) {
            // Bytes the hex side took just before begin no ASCII reading: these start a batch.
            // The first bytes since the intake started count as after a pause (a line
            // end's layout, which needs to see where a line starts, does not).
            const bool bounded = (first && knownQuiet) || !first || !held_.empty();
            const bool quiet = bounded || (!anyArrivalBefore && !layout_.named());
            if (!held_.empty()) {
                scanHex(Phase::Final);
                drop(held_.size());
            }
            asciiArrived(data, size, quiet);
            return;
        }
        first = false;
        if (asciiPending()) {
            // The hex side's bytes follow the batch at once: it did not end with the line quiet.
            dropAscii();
            asciiOverlong_ = false;
            asciiLineStart_ = false;
        }
        held_.insert(held_.end(), data, data + toHex);
        scanHex(Phase::Arriving);
        data += toHex;
        size -= toHex;
    }
}

void Intake::timePassed(MonotonicTime now) {
    if ((!hexMode_ && !asciiMode_) || (held_.empty() && !asciiPending())) {
        return;
    }
    if (!settled_ && now - lastArrival_ >= quiet_) {
        settled_ = true;
        quietStep();
    }
    if (!layout_.named() && asciiPending() && now - lastArrival_ >= asciiAfter_) {
        asciiBatchEnds();
    }
    if (settled_ && (!held_.empty() || asciiPending()) && now - lastArrival_ >= holdBound_) {
        scanHex(Phase::Final);
        drop(held_.size());
        if (layout_.named()) {
            frameAscii(true);
        }
        dropAscii();
        asciiOverlong_ = false;
        // The line has been quiet for the hold bound: what comes next starts a line.
        asciiLineStart_ = true;
    }
}

std::optional<MonotonicTime> Intake::deadline() const {
    if (!hexMode_ && !asciiMode_) {
        return std::nullopt;
    }
    std::optional<MonotonicTime> due;
    if (!held_.empty()) {
        due = lastArrival_ + (settled_ ? holdBound_ : quiet_);
    }
    if (asciiPending()) {
        const MonotonicTime ascii =
            lastArrival_ + (layout_.named() ? (settled_ ? holdBound_ : quiet_) : asciiAfter_);
        due = due ? std::min(*due, ascii) : ascii;
    }
    return due;
}

std::size_t Intake::bytesAwaited() const {
    if (!hexMode_ && !asciiMode_) {
        return 0;
    }
    std::size_t awaited = protocol::kReplySize;
    if (!held_.empty()) {
        const std::uint8_t* p = held_.data();
        const std::size_t n = held_.size();
        // Only a reply's start at the front: a later start needs more still.
        if (n >= protocol::kReplySize || (!startsLikeAReply(p, n) && !mayBeDamagedStart(p, n))) {
            return 0;
        }
        awaited = protocol::kReplySize - n;
    }
    if (asciiPending()) {
        if (layout_.named() || asciiOverlong_ || asciiHeld_.size() >= protocol::kReplySize) {
            return 0;
        }
        awaited = std::min(awaited, protocol::kReplySize - asciiHeld_.size());
    } else if (held_.empty()) {
        return 0;
    }
    return awaited;
}

void Intake::clear() {
    held_.clear();
    asciiHeld_.clear();
    asciiOverlong_ = false;
    asciiLineStart_ = false;
    settled_ = false;
    anyArrival_ = false;
}

void Intake::quietStep() {
    scanHex(Phase::Quiet);
}

Intake::Inner Intake::innerHeaders(Phase phase, std::size_t& winner) const {
    const std::uint8_t* p = held_.data();
    const std::size_t n = held_.size();
    const bool outerOk = checkOk(p);
    Inner seen = Inner::None;
    for (std::size_t k = 1; k < protocol::kReplySize; ++k) {
        const Seen header = headerAt(p + k, n - k);
        if (header == Seen::No) {
            continue;
        }
        if (header == Seen::NotYet || n < k + protocol::kReplySize) {
            // Its reply may still come: wait for it, unless nothing more will.
            if (phase != Phase::Final) {
                return Inner::Pending;
            }
            if (header == Seen::Yes) {
                seen = Inner::WrongInside;
            }
            continue;
        }
        if (!checkOk(p + k)) {
            seen = Inner::WrongInside;
            continue;
        }
        if (outerOk) {
            // Both checks right: one of them by chance. A reply is followed by the next one's
            // header, a made-up frame by the middle of the reply it cut; so the outer one wins
            // only when a header follows it and none follows the inner one.
            const std::size_t outerEnd = protocol::kReplySize;
            const std::size_t innerEnd = k + protocol::kReplySize;
            const Seen afterOuter = headerAt(p + outerEnd, n - outerEnd);
            const Seen afterInner = headerAt(p + innerEnd, n - innerEnd);
            if (phase != Phase::Final &&
                (afterOuter == Seen::NotYet ||
                 (afterOuter == Seen::Yes && afterInner == Seen::NotYet))) {
                return Inner::Pending;
            }
            if (afterOuter == Seen::Yes && afterInner != Seen::Yes) {
                continue;
            }
        }
        winner = k;
        return seen;
    }
    return seen;
}

void Intake::scanHex(Phase phase) {
    const bool quiet = phase != Phase::Arriving;
    // held_ is read afresh at every step: a handler may hand the intake more bytes.
    while (!held_.empty()) {
        const std::uint8_t* p = held_.data();
        const std::size_t n = held_.size();
        const bool header = startsLikeAReply(p, n);
        if (!header && !mayBeDamagedStart(p, n)) {
            // Nothing before the next byte that may start a reply can.
            std::size_t next = 1;
            while (next < n && !startsLikeAReply(p + next, n - next) &&
                   !mayBeDamagedStart(p + next, n - next)) {
                ++next;
            }
            drop(next);
            continue;
        }
        if (!header) {
            // Perhaps a reply damaged in its header: never with a header inside, and only as a
            // batch of exactly 15 bytes gone quiet.
            bool inside = false;
            bool replyMayStart = false;  // at its last bytes, until what follows has come
            for (std::size_t k = 1; k < std::min(n, protocol::kReplySize); ++k) {
                const Seen h = headerAt(p + k, n - k);
                inside = inside || (h == Seen::Yes && k + kHeaderSize <= protocol::kReplySize);
                replyMayStart = replyMayStart || (h == Seen::NotYet && phase != Phase::Final);
            }
            if (inside || n > protocol::kReplySize) {
                drop(1);
            } else if (n == protocol::kReplySize && quiet && !replyMayStart) {
                take(protocol::kReplySize);
            } else if (phase == Phase::Final) {
                drop(n);
            } else {
                return;  // held for the rest, or for the quiet window
            }
            continue;
        }
        if (n < protocol::kReplySize) {
            if (phase == Phase::Final) {
                drop(n);
                continue;
            }
            return;  // the start of a reply: held for the rest
        }
        std::size_t winner = 0;
        const Inner inner = innerHeaders(phase, winner);
        if (winner != 0) {
            drop(winner);  // a reply cut off on the line
            continue;
        }
        if (inner == Inner::Pending) {
            return;  // the reply that may begin inside decides
        }
        if (checkOk(p)) {
            take(protocol::kReplySize);
            continue;
        }
        if (inner == Inner::WrongInside) {
            drop(1);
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

void Intake::asciiArrived(const std::uint8_t* data, std::size_t size, bool quietBefore) {
    if (layout_.named()) {
        if (quietBefore && layout_.width.empty()) {
            // What was held ended with the line quiet: no line continues into these bytes, and
            // they begin one, as after a line end. (A width frames by the bytes alone: a pause
            // longer than an adapter was thought to hold is no reason to drop a reading begun.)
            frameAscii(true);
            dropAscii();
            asciiOverlong_ = false;
            asciiLineStart_ = true;
        }
        asciiHeld_.insert(asciiHeld_.end(), data, data + size);
        frameAscii(false);
        return;
    }
    if (quietBefore && asciiPending()) {
        asciiBatchEnds();
    }
    if (asciiOverlong_) {
        dropped_ += size;
        logDropped(size, "ASCII batch longer than a reply");
        return;
    }
    if (asciiHeld_.size() + size > protocol::kReplySize) {
        dropped_ += size;
        logDropped(size, "ASCII batch longer than a reply");
        dropAscii();
        asciiOverlong_ = true;
        return;
    }
    asciiHeld_.insert(asciiHeld_.end(), data, data + size);
}

void Intake::asciiBatchEnds() {
    if (asciiOverlong_) {
        asciiOverlong_ = false;
        ++unframed_;
        qCDebug(lcSerial, "ASCII readings too close together to be framed");
        return;
    }
    if (asciiHeld_.size() == protocol::kReplySize) {
        asciiTake(0, protocol::kReplySize);
    } else {
        dropAscii();
    }
}

void Intake::asciiTake(std::size_t from, std::size_t count) {
    // Shorter lines are shown with blanks after them.
    protocol::ReplyBytes reading{};
    reading.fill(' ');
    const auto first = asciiHeld_.begin() + static_cast<std::ptrdiff_t>(from);
    std::copy(first, first + static_cast<std::ptrdiff_t>(count), reading.begin());
    if (from > 0) {
        dropped_ += from;
        logDropped(from, "ASCII bytes that fit no reading");
    }
    asciiHeld_.erase(asciiHeld_.begin(), first + static_cast<std::ptrdiff_t>(count));
    qCDebug(lcSerial).noquote() << "ASCII reading taken:" << hexOf(reading.data(), count);
    if (ascii_) {
        ascii_(reading);
    }
}

void Intake::frameAscii(bool final) {
    const std::string& width = layout_.width;
    const std::string& end = layout_.lineEnd;
    // held_ is read afresh at every step: a handler may hand the intake more bytes.
    while (!asciiHeld_.empty()) {
        const std::uint8_t* p = asciiHeld_.data();
        const std::size_t n = asciiHeld_.size();
        if (!width.empty()) {
            // The first place where the width, and the line end after it, fit or may still fit.
            const std::string whole = width + end;
            std::size_t at = 0;
            for (; at < n; ++at) {
                std::size_t i = 0;
                while (i < whole.size() && at + i < n && fitsWidth(whole[i], p[at + i])) {
                    ++i;
                }
                if (i == whole.size() || (at + i == n && !final)) {
                    break;
                }
            }
            if (at + whole.size() <= n) {
                asciiTake(at, width.size());
                dropped_ += end.size();  // the line end is no part of the reading
                asciiHeld_.erase(asciiHeld_.begin(),
                                 asciiHeld_.begin() + static_cast<std::ptrdiff_t>(end.size()));
                continue;
            }
            if (at > 0) {
                dropped_ += at;
                logDropped(at, "ASCII bytes that fit no reading");
                asciiHeld_.erase(asciiHeld_.begin(),
                                 asciiHeld_.begin() + static_cast<std::ptrdiff_t>(at));
            }
            return;
        }
        // A line end alone: the characters before it, when a line began there.
        const auto found =
            std::search(asciiHeld_.begin(), asciiHeld_.end(), end.begin(), end.end());
        if (found == asciiHeld_.end()) {
            // Too long for a reading (keeping what may be a line end's start): the line is
            // dropped as it comes, up to its end.
            const std::size_t keep = end.size() - 1;
            if (n > protocol::kReplySize + keep) {
                dropped_ += n - keep;
                logDropped(n - keep, "ASCII line longer than a reply");
                asciiHeld_.erase(asciiHeld_.begin(),
                                 asciiHeld_.end() - static_cast<std::ptrdiff_t>(keep));
                asciiOverlong_ = true;
            }
            return;
        }
        const auto line = static_cast<std::size_t>(found - asciiHeld_.begin());
        if (asciiLineStart_ && !asciiOverlong_ && line > 0 && line <= protocol::kReplySize) {
            asciiTake(0, line);
        } else {
            dropped_ += line;  // a line's tail after a start not seen, or too long
            if (line > 0) {
                logDropped(line, "ASCII line not seen from its start");
            }
            asciiHeld_.erase(asciiHeld_.begin(), found);
        }
        dropped_ += end.size();
        asciiHeld_.erase(asciiHeld_.begin(),
                         asciiHeld_.begin() + static_cast<std::ptrdiff_t>(end.size()));
        asciiOverlong_ = false;
        asciiLineStart_ = true;
    }
}

void Intake::asciiBatch(const std::vector<std::uint8_t>& batch) {
    dropAscii();
    if (layout_.named()) {
        asciiHeld_ = batch;
        frameAscii(false);
        return;
    }
    if (batch.size() > protocol::kReplySize) {
        dropped_ += batch.size();
        logDropped(batch.size(), "ASCII batch longer than a reply");
        return;
    }
    asciiHeld_ = batch;
    asciiBatchEnds();
}

void Intake::take(std::size_t count) {
    protocol::ReplyBytes reading{};
    std::copy(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count), reading.begin());
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
    qCDebug(lcSerial).noquote() << "hex reading taken:" << hexOf(reading.data(), reading.size());
    if (hex_) {
        hex_(reading);
    }
}

void Intake::drop(std::size_t count) {
    dropped_ += count;
    if (count > 0) {
        logDropped(count, "no reply in them");
    }
    held_.erase(held_.begin(), held_.begin() + static_cast<std::ptrdiff_t>(count));
}

void Intake::dropAscii() {
    dropped_ += asciiHeld_.size();
    if (!asciiHeld_.empty()) {
        logDropped(asciiHeld_.size(), "ASCII bytes no reading was made of");
    }
    asciiHeld_.clear();
}

}  // namespace tiltcal::serial
