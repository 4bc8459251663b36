#pragma once
// The periodic timer of a receive poller (Timer1, Timer3).
//
// QTimer waits for its next timeout in whole milliseconds, rounded up, so a 3 ms timer ticks up
// to a millisecond late, half a millisecond on the average. The hex poller takes a reply at its
// second tick after the reply's last byte, and the next reply may begin two periods after that
// byte: a third of a period late is enough to find the next reply's first bytes with it and lose
// both. On Linux this timer is therefore a timerfd that the event loop watches: its ticks keep
// their schedule to the microsecond. Elsewhere it is a precise QTimer.

#include <QSocketNotifier>
#include <QTimer>
#include <chrono>
#include <functional>
#include <memory>

namespace tiltcal::console {

class PollTimer {
  public:
    /// `onTick` runs at every tick, on the event loop's thread.
    explicit PollTimer(std::function<void()> onTick);
    ~PollTimer();
    PollTimer(const PollTimer&) = delete;
    PollTimer& operator=(const PollTimer&) = delete;

    /// As QTimer: an active timer starts its period again. At least 1 ms.
    void setInterval(std::chrono::milliseconds interval);
    /// The period in milliseconds.
    int interval() const { return static_cast<int>(interval_.count()); }

    /// Ticks every period from now on (from now again when it was active already).
    void start();
    void stop();
    bool isActive() const { return active_; }

    /// True when the ticks come from the system's own timer (Linux), false for a QTimer.
    bool precise() const { return notifier_ != nullptr; }

  private:
    void expired();

    std::function<void()> onTick_;
    std::chrono::milliseconds interval_{1};
    bool active_ = false;
    int fd_ = -1;
    std::unique_ptr<QSocketNotifier> notifier_;
    std::unique_ptr<QTimer> fallback_;
};

}  // namespace tiltcal::console
