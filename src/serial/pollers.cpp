#include "serial/pollers.h"

#include <algorithm>
#include <utility>

namespace tiltcal::serial {

namespace {
constexpr int kBitsPerByte = 10;  // start bit, 8 data bits, stop bit
constexpr int kShortestPeriodMs = 3;
constexpr int kDefaultBaud = 9600;
}  // namespace

std::chrono::milliseconds pollPeriodForBaud(int baud) {
    if (baud <= 0) {
        baud = kDefaultBaud;
    }
    // Two byte times, rounded up to whole milliseconds.
    const long long twoBytesMs = (2LL * kBitsPerByte * 1000 + baud - 1) / baud;
    return std::chrono::milliseconds(std::max<long long>(kShortestPeriodMs, twoBytesMs));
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

Poller::Poller(SerialPort& port, const Clock& clock, PollerState& state, ReadingHandler onReading)
    : port_(port), clock_(clock), state_(state), onReading_(std::move(onReading)) {
    buffer_.reserve(1024);
}

void Poller::refresh(Text& text, CachedForm& cache, int a, int b, int c,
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

void Poller::tick() {
    // The date first, then the time, each from its own reading of the clock.
    const LocalDateTime day = clock_.now();
    refresh(state_.dateText, date_, day.year, day.month, day.day, shortDateText, day);
    const LocalDateTime minute = clock_.now();
    refresh(state_.timeText, time_, minute.hour, minute.minute, 0, shortTimeText, minute);

    if (port_.inBufferCount() < 1) {
        state_.lastInCount = 0;
        return;
    }
    if (port_.inBufferCount() != state_.lastInCount) {
        state_.lastInCount = port_.inBufferCount();
        return;
    }
    // Stable: take everything waiting, including whatever arrived since the count was read.
    // lastInCount keeps the stable count, so the same count found again is taken at once.
    if (port_.input(buffer_) != protocol::kReplySize || buffer_.size() != protocol::kReplySize) {
        return;
    }
    if (onReading_) {
        protocol::ReplyBytes reading{};
        std::copy(buffer_.begin(), buffer_.end(), reading.begin());
        onReading_(reading);
    }
}

}  // namespace tiltcal::serial
