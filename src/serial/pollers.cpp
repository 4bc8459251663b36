/*
 * Moves bytes from the port into the intake and hands each reading that comes back to the handler
 * of its mode, with the date and time texts refreshed just before. Switching a poller changes its
 * flag, then tells the intake both flags. Both pollers share the texts, which are cached by the
 * clock fields they show.
 */
#include "serial/pollers.h"

#include <utility>

namespace tiltcal::serial {

void Poller::set(bool enabled) {
    if (enabled == enabled_) {
        return;
    }
    // A poller that stops leaves the texts of its last moment; one that starts, of its first.
    if (!enabled) {
        // Must come before the flag is cleared: refreshTexts() does nothing once both pollers are
        // off.
        owner_.refreshTexts();
    }
    enabled_ = enabled;
    if (enabled) {
        owner_.refreshTexts();
    }
    owner_.modesChanged();
}

// The intake's callbacks capture this, so the object must stay at one address.
ReceivePollers::ReceivePollers(SerialPort& port, const Clock& clock, PollerState& state,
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

void ReceivePollers::modesChanged() {
    intake_.setModes(hex_.enabled_, ascii_.enabled_);
}

void ReceivePollers::bytesArrived() {
    port_.input(buffer_);
    if (!buffer_.empty()) {
        intake_.arrived(buffer_, clock_.monotonicNow());
    }
}

void ReceivePollers::portOpened() {
    intake_.clear();
    intake_.resetDroppedCount();
}

void ReceivePollers::timePassed() {
    intake_.timePassed(clock_.monotonicNow());
}

void ReceivePollers::handOn(const ReadingHandler& handler, const protocol::ReplyBytes& reading) {
    refreshTexts();
    if (handler) {
        handler(reading);
    }
}

void ReceivePollers::refresh(Text& text, CachedForm& cache, int a, int b, int c,
                             Text (*format)(const LocalDateTime&), const LocalDateTime& t) {
    // Readings at 10:41:07 and 10:41:50 both give the key 10, 41, 0, so format() runs once.
    if (!cache.valid || cache.a != a || cache.b != b || cache.c != c) {
        cache.form = format(t);
        cache.a = a;
        cache.b = b;
        cache.c = c;
        cache.valid = true;
    }
    // The text lives in the caller's PollerState, so it is compared even on a cache hit.
    if (text != cache.form) {
        text = cache.form;
    }
}

void ReceivePollers::refreshTexts() {
    if (!hex_.enabled_ && !ascii_.enabled_) {
        return;
    }
    // One reading of the clock for both: a line written across midnight must not get the old
    // date with the new time.
    const LocalDateTime now = clock_.now();
    refresh(state_.dateText, date_, now.year, now.month, now.day, shortDateText, now);
    refresh(state_.timeText, time_, now.hour, now.minute, 0, shortTimeText, now);
}

}  // namespace tiltcal::serial
