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
    if (!buffer_.empty()) {
        intake_.arrived(buffer_, clock_.monotonicNow());
    }
}

void ReadingReceiver::portOpened() {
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
