// SPDX-License-Identifier: MIT
// The floor of timers on this machine: an empty Qt event loop ticking, and no Qt at all.
#include "console_under_test.h"

namespace tiltcal::bench {

int timersOnly(int seconds) {
    QWidget window;
    window.show();
    QTimer t1ms, t3ms;
    int ticks = 0;
    for (QTimer* t : {&t1ms, &t3ms}) {
        t->setTimerType(Qt::PreciseTimer);
        QObject::connect(t, &QTimer::timeout, [&ticks] { ++ticks; });
    }
    t1ms.start(1);
    t3ms.start(3);
    runFor(std::chrono::milliseconds(500));
    const int ticksBefore = ticks;
    const Usage before = Usage::now();
    runFor(std::chrono::seconds(seconds));
    const Usage after = Usage::now();
    const double wall = static_cast<double>(after.wallNs - before.wallNs) / 1e9;
    Result("timers")
        .add("seconds", seconds)
        .add("cpu_percent", cpuPercent(before, after), 3)
        .add("switches_per_s", static_cast<double>(after.switches - before.switches) / wall, 0)
        .add("ticks_per_s", static_cast<double>(ticks - ticksBefore) / wall, 0)
        .print();
    return 0;
}

/// No Qt at all: one thread sleeping to the next due time of a 1 ms and a 3 ms schedule. What
/// the machine charges for waking up that often.
int sleepsOnly(int seconds) {
    const std::int64_t start = monotonicNs();
    const std::int64_t end = start + seconds * 1'000'000'000LL;
    std::int64_t due1 = start + 1'000'000, due3 = start + 3'000'000;
    long wakeups = 0;
    std::vector<double> lateMs;
    lateMs.reserve(static_cast<std::size_t>(seconds) * 1400);
    const Usage before = Usage::now();
    for (std::int64_t now = start; now < end; now = monotonicNs()) {
        const std::int64_t due = std::min(due1, due3);
        const timespec ts{static_cast<time_t>(due / 1'000'000'000),
                          static_cast<long>(due % 1'000'000'000)};
        clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr);
        ++wakeups;
        now = monotonicNs();
        lateMs.push_back(static_cast<double>(now - due) / 1e6);
        // As a periodic timer: the next due time from the last one, never in the past.
        while (due1 <= now) {
            due1 += 1'000'000;
        }
        while (due3 <= now) {
            due3 += 3'000'000;
        }
    }
    const Usage after = Usage::now();
    const double wall = static_cast<double>(after.wallNs - before.wallNs) / 1e9;
    Result("sleeps")
        .add("seconds", seconds)
        .add("cpu_percent", cpuPercent(before, after), 3)
        .add("wakeups_per_s", static_cast<double>(wakeups) / wall, 0)
        .add("late_median_ms", quantile(lateMs, 0.5), 3)
        .add("late_p90_ms", quantile(lateMs, 0.9), 3)
        .add("late_p99_ms", quantile(lateMs, 0.99), 3)
        .print();
    return 0;
}

}  // namespace tiltcal::bench
