/*
 * Ticks pollers by hand against a fake port and a fake clock, and checks when waiting bytes are
 * taken, which batches reach a callback and what a tick writes to the shared state. A batch is
 * taken once a tick finds the same non-zero count that was stored last; 15 bytes are handed on as
 * a reply, the other sizes tried are dropped. Last count, date text and time text live in one
 * PollerState, so the order in which pollers tick decides who gets a reply. The last tests check
 * the poll period for a baud rate and the rate read from a settings text.
 */
#include "serial/pollers.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <ostream>
#include <string>
#include <vector>

#include "serial/fakes.h"

namespace tiltcal::serial {
namespace {

using protocol::ReplyBytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Consecutive values from the seed, wrapping at 256, so that replies with different seeds can be
// told apart: reply(0x40) is 0x40 to 0x4E.
ReplyBytes reply(std::uint8_t seed) {
    ReplyBytes r{};
    for (std::size_t i = 0; i < r.size(); ++i) {
        r[i] = static_cast<std::uint8_t>(seed + i);
    }
    return r;
}

std::vector<std::uint8_t> bytes(std::size_t n, std::uint8_t seed = 0x10) {
    std::vector<std::uint8_t> v(n);
    for (std::size_t i = 0; i < n; ++i) {
        v[i] = static_cast<std::uint8_t>(seed + i);
    }
    return v;
}

// Both pollers hold the same port, clock and state, which are declared before them so that they
// exist when the pollers are built. The port is opened first because a closed one counts no bytes.
class Pollers : public ::testing::Test {
  protected:
    Pollers() { port.open(); }

    FakeSerialPort port;
    FakeClock clock{{2024, 3, 7, 14, 5, 30}};
    PollerState state;
    std::vector<ReplyBytes> hexReadings;
    std::vector<ReplyBytes> asciiReadings;
    HexPoller hex{port, clock, state, [this](const ReplyBytes& r) { hexReadings.push_back(r); }};
    AsciiPoller ascii{port, clock, state,
                      [this](const ReplyBytes& r) { asciiReadings.push_back(r); }};
};

// With nothing waiting, one reading of the count ends the tick's work on the port. The two clock
// readings are one for the date and one for the time.
TEST_F(Pollers, NothingWaitingClearsTheLastCountAndRefreshesTheTexts) {
    state.lastInCount = 7;

    hex.tick();

    EXPECT_EQ(state.lastInCount, 0);
    EXPECT_EQ(toUtf8(state.dateText), "2024-3-7");
    EXPECT_EQ(toUtf8(state.timeText), "14:05");
    EXPECT_EQ(port.inBufferCountCalls(), 1);
    EXPECT_EQ(port.inputCalls(), 0);
    EXPECT_EQ(clock.nowCalls(), 2);
}

// The first tick compares 15 with the stored 0 and only stores it; the second finds 15 equal to 15
// and takes the batch.
TEST_F(Pollers, AReplyIsTakenOnTheSecondTickAfterItsLastByte) {
    port.pushInput(reply(0x40));

    hex.tick();
    EXPECT_EQ(state.lastInCount, 15);
    EXPECT_THAT(hexReadings, IsEmpty());
    EXPECT_EQ(port.inBufferCountCalls(), 3);  // seen, seen again against the last count, stored
    EXPECT_EQ(port.inputCalls(), 0);

    hex.tick();
    EXPECT_THAT(hexReadings, ElementsAre(reply(0x40)));
    EXPECT_EQ(port.queuedCount(), 0u);
    EXPECT_EQ(state.lastInCount, 15);  // kept after the take
}

// The stored count goes 6, then 15, and only the third tick finds it unchanged. Taking at the
// second tick would rely on a count seen just once.
TEST_F(Pollers, AReplyArrivingInPiecesWaitsUntilTheCountStopsChanging) {
    const ReplyBytes r = reply(0x20);
    port.pushInput(std::vector<std::uint8_t>(r.begin(), r.begin() + 6));
    hex.tick();
    port.pushInput(std::vector<std::uint8_t>(r.begin() + 6, r.end()));
    hex.tick();
    EXPECT_THAT(hexReadings, IsEmpty());

    hex.tick();
    EXPECT_THAT(hexReadings, ElementsAre(r));
}

// Had the second reading (10) been stored, the next tick would see 15 against 10 and wait once
// more.
TEST_F(Pollers, TheThirdReadingOfTheCountIsTheOneKept) {
    // 10 bytes are seen twice, 5 more arrive before the count is read a third time.
    int reads = 0;
    port.setCountHook([&](int) {
        if (++reads == 2) {
            port.pushInput(bytes(5, 0x0A));
        }
    });
    port.pushInput(bytes(10));
    hex.tick();
    EXPECT_EQ(state.lastInCount, 15);

    hex.tick();  // 15 found again: taken at once
    EXPECT_EQ(hexReadings.size(), 1u);
}

// The take empties the whole queue, not just the 15 bytes counted. The late byte makes the batch
// 16 long, so the complete reply in it is dropped too.
TEST_F(Pollers, BytesArrivingAfterTheStableCountAreTakenWithTheBatch) {
    port.pushInput(reply(0x30));
    hex.tick();
    int reads = 0;
    port.setCountHook([&](int) {
        if (++reads == 2) {  // after the count was found equal to the last one
            port.pushInput({0xEE});
        }
    });

    hex.tick();

    EXPECT_THAT(hexReadings, IsEmpty());
    EXPECT_EQ(port.queuedCount(), 0u);
}

struct DropCase {
    const char* name;
    std::size_t count;
};

// GoogleTest finds this overload through the parameter's namespace and prints the case name in its
// output instead of raw bytes.
void PrintTo(const DropCase& c, std::ostream* os) {
    *os << c.name;
}

// Pollers is already a Test, so only the parameter interface is added; TestWithParam would bring
// in a second Test base.
class PollerDrops : public Pollers, public ::testing::WithParamInterface<DropCase> {};

// Two replies that pile up to 30 bytes are not split into two readings. The dropped batch still
// leaves its size as the last count.
TEST_P(PollerDrops, ABatchOfAnyOtherSizeIsTakenAndDroppedSilently) {
    port.pushInput(bytes(GetParam().count));

    hex.tick();
    hex.tick();

    EXPECT_THAT(hexReadings, IsEmpty());
    EXPECT_EQ(port.queuedCount(), 0u);
    EXPECT_EQ(port.inputCalls(), 1);
    EXPECT_EQ(state.lastInCount, static_cast<int>(GetParam().count));
}

INSTANTIATE_TEST_SUITE_P(Sizes, PollerDrops,
                         ::testing::Values(DropCase{"OneByte", 1}, DropCase{"OneShort", 14},
                                           DropCase{"StrayByteAfterReply", 16},
                                           DropCase{"TwoReplies", 30}),
                         [](const auto& info) { return std::string(info.param.name); });

// The take leaves 15 in lastInCount, so a second reply that is already complete at the next tick
// matches it without a waiting tick.
TEST_F(Pollers, TheSameCountFoundAgainIsTakenAtOnce) {
    port.pushInput(reply(1));
    hex.tick();
    hex.tick();
    ASSERT_EQ(hexReadings.size(), 1u);

    port.pushInput(reply(2));
    hex.tick();

    EXPECT_THAT(hexReadings, ElementsAre(reply(1), reply(2)));
}

// The idle tick sets the last count back to 0, so the second reply needs two ticks again, like the
// first.
TEST_F(Pollers, AnIdleTickBetweenRepliesMeansWaitingAgain) {
    port.pushInput(reply(1));
    hex.tick();
    hex.tick();
    hex.tick();  // nothing waiting
    EXPECT_EQ(state.lastInCount, 0);

    port.pushInput(reply(2));
    hex.tick();
    EXPECT_EQ(hexReadings.size(), 1u);
    hex.tick();
    EXPECT_EQ(hexReadings.size(), 2u);
}

// hex stores 15 and ascii takes reply 1; the idle tick resets the count; ascii stores 15 and hex
// takes reply 2; the 15 left behind lets ascii take reply 3 in one tick.
TEST_F(Pollers, BothPollersShareOneQueueAndOneLastCount) {
    // Each batch goes to whichever poller's tick first finds its count unchanged.
    port.pushInput(reply(1));
    hex.tick();
    ascii.tick();
    hex.tick();  // idle
    port.pushInput(reply(2));
    ascii.tick();
    hex.tick();
    port.pushInput(reply(3));
    ascii.tick();  // 15 again: taken at once

    EXPECT_THAT(asciiReadings, ElementsAre(reply(1), reply(3)));
    EXPECT_THAT(hexReadings, ElementsAre(reply(2)));
}

TEST_F(Pollers, EveryTickRefreshesDateAndTimeBeforeTheReadingIsHandedOn) {
    port.pushInput(reply(1));
    hex.tick();
    clock.setNow({2025, 12, 31, 9, 30, 0});
    Text dateSeen, timeSeen;
    // This third poller takes the reply on its very first tick, because hex has already stored 15
    // in the shared state. Its callback copies the texts as they stand at the moment of handing
    // on.
    Poller p(port, clock, state, [&](const ReplyBytes&) {
        dateSeen = state.dateText;
        timeSeen = state.timeText;
    });

    p.tick();

    EXPECT_EQ(toUtf8(dateSeen), "2025-12-31");
    EXPECT_EQ(toUtf8(timeSeen), "09:30");
    EXPECT_EQ(clock.nowCalls(), 4);
}

TEST_F(Pollers, TheTextsFollowTheClockAndReplaceWhatWasWrittenBetweenTicks) {
    hex.tick();
    clock.setNow({2024, 3, 7, 14, 6, 0});
    hex.tick();
    EXPECT_EQ(toUtf8(state.timeText), "14:06");
    clock.setNow({2024, 3, 8, 14, 6, 59});  // the next day, the same minute
    hex.tick();
    EXPECT_EQ(toUtf8(state.dateText), "2024-3-8");
    EXPECT_EQ(toUtf8(state.timeText), "14:06");

    // Another writer (the factory-record step) put its own texts there; the tick, at the same
    // minute as before, puts the clock's back.
    state.dateText = U"2000-1-1";
    state.timeText = U"00:00";
    ascii.tick();
    EXPECT_EQ(toUtf8(state.dateText), "2024-3-8");
    EXPECT_EQ(toUtf8(state.timeText), "14:06");
    hex.tick();
    EXPECT_EQ(toUtf8(state.dateText), "2024-3-8");
    EXPECT_EQ(toUtf8(state.timeText), "14:06");
    // Day and minute stay the same here, so a refresh that compared only those two would keep the
    // old texts.
    clock.setNow({2024, 4, 8, 15, 6, 0});  // month and hour
    hex.tick();
    EXPECT_EQ(toUtf8(state.dateText), "2024-4-8");
    EXPECT_EQ(toUtf8(state.timeText), "15:06");
}

// A clock that moves on by a minute each time it is read.
class SteppingClock final : public Clock {
  public:
    explicit SteppingClock(LocalDateTime first) : next_(first) {}
    LocalDateTime now() const override {
        const LocalDateTime t = next_;
        // Only the minute is counted up: 2024-12-31 23:59 is followed by 2025-1-1 00:00, and any
        // other hour's end would jump to the new year as well.
        if (++next_.minute == 60) {
            next_ = {next_.year + 1, 1, 1, 0, 0, 0};  // good enough for a year's last minute
        }
        return t;
    }

  private:
    // Mutable because now() is const in Clock, yet each reading has to move the time on.
    mutable LocalDateTime next_;
};

// The first reading gives 23:59 on the old day and the second 00:00 on the new one. Reading the
// time first would give 2025-1-1 with 23:59.
TEST_F(Pollers, TheDateIsReadBeforeTheTime) {
    SteppingClock midnight({2024, 12, 31, 23, 59, 0});
    Poller p(port, midnight, state, {});

    p.tick();

    EXPECT_EQ(toUtf8(state.dateText), "2024-12-31");
    EXPECT_EQ(toUtf8(state.timeText), "00:00");
}

// The first tick stores 15; after the close the count reads 0, which clears it, and the reply is
// never handed on.
TEST_F(Pollers, AClosedPortGivesNothing) {
    port.pushInput(reply(1));
    hex.tick();
    port.close();
    hex.tick();
    hex.tick();
    EXPECT_THAT(hexReadings, IsEmpty());
    EXPECT_EQ(state.lastInCount, 0);
}

// ---- the period ----

struct PeriodCase {
    const char* name;
    int baud;
    int ms;
};

void PrintTo(const PeriodCase& c, std::ostream* os) {
    *os << c.name;
}

class PollPeriod : public ::testing::TestWithParam<PeriodCase> {};

// At ten bits a byte, two bytes take 20000 / baud ms, rounded up: 1200 gives 16.67, so 17, and
// 4800 gives 4.17, so 5. 19200 would give 2 and is raised to 3; a rate of 0 also gives 3.
TEST_P(PollPeriod, IsTwoByteTimesAndNeverBelowThreeMilliseconds) {
    EXPECT_EQ(pollPeriodForBaud(GetParam().baud).count(), GetParam().ms);
}

INSTANTIATE_TEST_SUITE_P(
    Rates, PollPeriod,
    ::testing::Values(PeriodCase{"B1200", 1200, 17}, PeriodCase{"B2400", 2400, 9},
                      PeriodCase{"B4800", 4800, 5}, PeriodCase{"B9600", 9600, 3},
                      PeriodCase{"B19200", 19200, 3}, PeriodCase{"B38400", 38400, 3},
                      PeriodCase{"NoRate", 0, 3}),
    [](const auto& info) { return std::string(info.param.name); });

// The rate is the number before the first comma. No text, no digits there, or a number too large
// for an int gives 9600.
TEST(BaudOfSettings, ReadsTheRateAndFallsBackTo9600) {
    EXPECT_EQ(baudOfSettings(U"2400,N,8,1"), 2400);
    EXPECT_EQ(baudOfSettings(U"38400,N,8,1"), 38400);
    EXPECT_EQ(baudOfSettings(U""), 9600);
    EXPECT_EQ(baudOfSettings(U",N,8,1"), 9600);
    EXPECT_EQ(baudOfSettings(U"99999999999,N,8,1"), 9600);
}

}  // namespace
}  // namespace tiltcal::serial
