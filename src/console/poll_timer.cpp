/*
 * Ticks through a timerfd watched by a socket notifier, or through a QTimer where no timerfd can
 * be had. The constructor settles which for the object's life, and start() and stop() branch on
 * whether fallback_ is set. No tick comes before start().
 */
#include "console/poll_timer.h"

#include <algorithm>
#include <cstdint>
#include <utility>

#ifdef __linux__
#include <sys/timerfd.h>
#include <unistd.h>
#endif

namespace tiltcal::console {

PollTimer::PollTimer(std::function<void()> onTick) : onTick_(std::move(onTick)) {
#ifdef __linux__
    // Non-blocking, so that a read with no expiry pending fails at once and does not hold up the
    // event loop.
    fd_ = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK | TFD_CLOEXEC);
    if (fd_ >= 0) {
        notifier_ = std::make_unique<QSocketNotifier>(fd_, QSocketNotifier::Read);
        notifier_->setEnabled(false);
        QObject::connect(notifier_.get(), &QSocketNotifier::activated, [this] { expired(); });
        return;
    }
#endif
    fallback_ = std::make_unique<QTimer>();
    fallback_->setTimerType(Qt::PreciseTimer);
    QObject::connect(fallback_.get(), &QTimer::timeout, [this] { onTick_(); });
}

PollTimer::~PollTimer() {
    // The notifier goes first, so it never watches a closed descriptor.
    notifier_.reset();
#ifdef __linux__
    if (fd_ >= 0) {
        ::close(fd_);
    }
#endif
}

void PollTimer::setInterval(std::chrono::milliseconds interval) {
    // A zero period would disarm the timerfd, so 0 ms becomes 1 ms.
    interval_ = std::max(interval, std::chrono::milliseconds(1));
    if (active_) {
        start();
    }
}

void PollTimer::start() {
    active_ = true;
    if (fallback_) {
        fallback_->start(interval_);
        return;
    }
#ifdef __linux__
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(interval_).count();
    // Splits the period as timespec wants it: 1500 ms gives 1 s and 500'000'000 ns.
    const timespec period{static_cast<time_t>(ns / 1'000'000'000),
                          static_cast<long>(ns % 1'000'000'000)};
    const itimerspec schedule{period, period};  // every period, the first one period from now
    timerfd_settime(fd_, 0, &schedule, nullptr);
    notifier_->setEnabled(true);
#endif
}

void PollTimer::stop() {
    active_ = false;
    if (fallback_) {
        fallback_->stop();
        return;
    }
#ifdef __linux__
    notifier_->setEnabled(false);
    const itimerspec off{};
    timerfd_settime(fd_, 0, &off, nullptr);  // also forgets expiries not yet read
#endif
}

void PollTimer::expired() {
#ifdef __linux__
    // However many periods went by since the last tick (the thread was held up), one tick: the
    // next one keeps the schedule.
    std::uint64_t expiries = 0;
    // A wake-up left over from before a stop or restart finds nothing to read and is dropped.
    if (::read(fd_, &expiries, sizeof expiries) != static_cast<ssize_t>(sizeof expiries) ||
        !active_) {
        return;
    }
#endif
    onTick_();
}

}  // namespace tiltcal::console
