// SPDX-License-Identifier: MIT
#include "serial/reading_receiver.h"

#include <utility>

namespace tiltcal::serial {

void ReceiveMode::set(bool enabled) {
    if (enabled == enabled_) {
        return;
    }
    // A mode that stops leaves the texts of its last moment; one that starts, of its first.
    if (!enabled) {
        owner_.refreshClockTexts();
    }
    enabled_ = enabled;
    if (enabled) {
        owner_.refreshClockTexts();
    }
    owner_.modesChanged();
}

ReadingReceiver::ReadingReceiver(SerialPort& port, const Clock& clock, ClockTexts& state,
                                 ReadingHandler onHex, ReadingHandler onAscii)
    : port_(port),
      clock_(clock),
      state_(state),
      onHex_(std::move(onHex)),
      onAscii_(std::move(onAscii)),
      intake_([this](const protocol::ReplyBytes& r) { handOn(onHex_, r); },
              [this](const protocol::ReplyBytes& r) { handOn(onAscii_, r); }) {
    buffer_.reserve(1024);
}

void ReadingReceiver::modesChanged() {
    intake_.setModes(hex_.enabled_, ascii_.enabled_);
}

void ReadingReceiver::bytesArrived() {
    port_.input(buffer_);
    if (buffer_.empty()) {
        return;
    }
    constexpr std::size_t kByteByByte = 2;
    const bool afterRest = rested_;
    rested_ = false;
    const MonotonicTime now = clock_.monotonicNow();
    const auto lineTime = [this](std::size_t bytes) {  // at 10 bits a byte
        return std::chrono::nanoseconds(static_cast<long long>(bytes) * 10 * 1'000'000'000LL /
                                        baud_);
    };
    // When the last byte taken was on the line at the earliest: now, when the port reported it
    // at once; after a rest, no sooner than line speed allows after the one before, so that a
    // rest is never counted from a later moment than the line's and never ends after the bytes
    // awaited can be in.
    lastByteAt_ = afterRest ? std::min(now, lastByteAt_ + lineTime(buffer_.size())) : now;
    intake_.arrived(buffer_, now);
    const std::size_t awaited = intake_.bytesAwaited();
    if (awaited == 0 || (!afterRest && buffer_.size() > kByteByByte)) {
        return;
    }
    auto rest = lastByteAt_ + lineTime(awaited) - now;
    if (ascii_.enabled_) {
        rest = std::min<std::chrono::nanoseconds>(rest, intake_.quietWindow() - kRestMargin);
    }
    if (rest > std::chrono::nanoseconds::zero()) {
        port_.restArrivals(rest);
        rested_ = true;
    }
}

void ReadingReceiver::portOpened() {
    rested_ = false;
    intake_.clear();
    intake_.resetDroppedCount();
}

void ReadingReceiver::timePassed() {
    intake_.timePassed(clock_.monotonicNow());
}

void ReadingReceiver::handOn(const ReadingHandler& handler, const protocol::ReplyBytes& reading) {
    // The one reading of the clock for this reading: its instant and the run's texts.
    const LocalDateTime takenAt = clock_.now();
    if (hex_.enabled_ || ascii_.enabled_) {
        refreshClockTexts(takenAt);
    }
    if (handler) {
        handler(reading, takenAt);
    }
}

void ReadingReceiver::refresh(Text& text, CachedForm& cache, int a, int b, int c,
                              Text (*format)(const LocalDateTime&), const LocalDateTime& t) {
    if (!cache.valid || cache.a != a || cache.b != b || cache.c != c) {
        cache.form = format(t);
        cache.a = a;
        cache.b = b;
        cache.c = c;
        cache.valid = true;
    }
    if (text != cache.form) {
        text = cache.form;
    }
}

void ReadingReceiver::refreshClockTexts() {
    if (!hex_.enabled_ && !ascii_.enabled_) {
        return;
    }
    // One reading of the clock for both: a line written across midnight must not get the old
    // date with the new time.
    refreshClockTexts(clock_.now());
}

void ReadingReceiver::refreshClockTexts(const LocalDateTime& now) {
    refresh(state_.dateText, date_, now.year, now.month, now.day, shortDateText, now);
    refresh(state_.timeText, time_, now.hour, now.minute, 0, shortTimeText, now);
}

}  // namespace tiltcal::serial
