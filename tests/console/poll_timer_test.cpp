// The receive pollers' timer: it ticks while active and only then, once for every period that
// the event loop gets to see, and takes a new period as QTimer does.

#include "console/poll_timer.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QElapsedTimer>
#include <chrono>
#include <thread>

namespace tiltcal::console::testing {
namespace {

using namespace std::chrono_literals;

class PollTimerTest : public ::testing::Test {
  protected:
    /// Runs the event loop until `ticks` reaches `count` or the deadline passes.
    bool runUntil(int count, std::chrono::milliseconds deadline = 5s) {
        QElapsedTimer clock;
        clock.start();
        while (ticks < count && clock.elapsed() < deadline.count()) {
            QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents, 50);
        }
        return ticks >= count;
    }
    void runFor(std::chrono::milliseconds span) {
        QElapsedTimer clock;
        clock.start();
        while (clock.elapsed() < span.count()) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 5);
        }
    }

    int ticks = 0;
    PollTimer timer{[this] { ++ticks; }};
};

TEST_F(PollTimerTest, TicksWhileActiveAndNeverAfterStop) {
    EXPECT_FALSE(timer.isActive());
    timer.setInterval(3ms);
    EXPECT_EQ(timer.interval(), 3);
    EXPECT_FALSE(timer.isActive());  // a new period does not start a stopped timer
    runFor(20ms);
    EXPECT_EQ(ticks, 0);

    timer.start();
    EXPECT_TRUE(timer.isActive());
    ASSERT_TRUE(runUntil(5));

    timer.stop();
    EXPECT_FALSE(timer.isActive());
    const int stoppedAt = ticks;
    runFor(30ms);
    EXPECT_EQ(ticks, stoppedAt);
}

TEST_F(PollTimerTest, AHeldUpThreadGetsOneTickNotABurst) {
    timer.setInterval(5ms);
    timer.start();
    ASSERT_TRUE(runUntil(1));
    // Twenty periods go by without the event loop; the next few periods see at most a tick each
    // and the one for the time held up, not twenty.
    std::this_thread::sleep_for(100ms);
    const int before = ticks;
    runFor(12ms);
    EXPECT_GE(ticks, before + 1);
    EXPECT_LE(ticks, before + 5);
}

TEST_F(PollTimerTest, ANewIntervalRestartsAnActiveTimerAndZeroBecomesOneMillisecond) {
    timer.setInterval(1000ms);
    timer.start();
    runFor(20ms);
    EXPECT_EQ(ticks, 0);
    timer.setInterval(0ms);
    EXPECT_EQ(timer.interval(), 1);
    EXPECT_TRUE(timer.isActive());
    EXPECT_TRUE(runUntil(3));
}

}  // namespace
}  // namespace tiltcal::console::testing
