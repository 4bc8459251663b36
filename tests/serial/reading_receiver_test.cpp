// SPDX-License-Identifier: MIT
#include "serial/reading_receiver.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "../support/replies.h"
#include "serial/fakes.h"

namespace tiltcal::serial {
namespace {

using namespace std::chrono_literals;
using protocol::ReplyBytes;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

std::vector<std::uint8_t> goodReply(std::uint8_t address) {
    return tiltcal::testing::measurementReply(address, 0x807D, 0x7FB0, 0x007D, -80);
}

const std::vector<std::uint8_t> kAsciiReading{'+', '0', '0', '1', '.', '2', '5', ' ',
                                              '-', '0', '0', '0', '.', '8', '0'};

class Receiver : public ::testing::Test {
  protected:
    Receiver() {
        port.open();
        port.setArrivalHandler([this] { receiver.bytesArrived(); });
    }
    /// Time passes on the fake clock and the receiver is woken, as the window's timer would.
    void pass(std::chrono::microseconds time) {
        clock.advance(time);
        receiver.timePassed();
    }
    std::vector<std::uint8_t> addresses() const {
        std::vector<std::uint8_t> a;
        for (const ReplyBytes& r : hexReadings) {
            a.push_back(r[3]);
        }
        return a;
    }

    FakeSerialPort port;
    FakeClock clock{{2024, 3, 7, 14, 5, 30}};
    ClockTexts state;
    std::vector<ReplyBytes> hexReadings;
    std::vector<ReplyBytes> asciiReadings;
    ReadingReceiver receiver{
        port, clock, state,
        [this](const ReplyBytes& r, const LocalDateTime&) { hexReadings.push_back(r); },
        [this](const ReplyBytes& r, const LocalDateTime&) { asciiReadings.push_back(r); }};
};

TEST_F(Receiver, EachEnabledModeTakesTheReadingsOfItsMode) {
    port.pushInput(goodReply(1));  // no mode on: kept for the first mode enabled
    receiver.hexMode().enable();
    port.pushInput(goodReply(2));
    receiver.asciiMode().enable();
    port.pushInput(kAsciiReading);
    pass(asciiQuietAfter(9600));   // until the line is known quiet after it
    port.pushInput(goodReply(3));  // both on: a framed reply is hex mode's
    receiver.hexMode().disable();
    pass(asciiQuietAfter(9600));
    port.pushInput(kAsciiReading);
    pass(asciiQuietAfter(9600));

    EXPECT_THAT(addresses(), ElementsAre(1, 2, 3));
    EXPECT_EQ(asciiReadings.size(), 2u);
    EXPECT_EQ(port.queuedCount(), 0u);
}

// A line that hands a reply over a byte or two at a time is read a few bytes a wake-up: the
// port rests for the line time of what the intake still awaits (in hex mode alone), under the
// quiet window with ASCII mode on, and not after a piece a buffering adapter handed over.
TEST_F(Receiver, ThePortRestsForTheLineTimeOfTheBytesAwaited) {
    struct Row {
        const char* name;
        bool ascii;
        std::vector<std::vector<std::uint8_t>> pieces;  // handed over one after the other
        std::chrono::microseconds rest;                 // asked after the last piece
    };
    const std::vector<std::uint8_t> r = goodReply(2);
    const auto slice = [&](std::size_t from, std::size_t to) {
        return std::vector<std::uint8_t>(r.begin() + static_cast<std::ptrdiff_t>(from),
                                         r.begin() + static_cast<std::ptrdiff_t>(to));
    };
    const Row rows[] = {
        {"FirstByteOfAReply", false, {slice(0, 1)}, 14583us},
        {"BytesTakenAfterARest", false, {slice(0, 1), slice(1, 9)}, 6250us},
        {"AWholeReplyAwaitsNothing", false, {r}, 0us},
        {"A16550sPieceIsFollowedByTheRestInOne", false, {slice(0, 8)}, 0us},
        {"NoiseHoldsNothing", false, {{0x31}}, 0us},
        {"WithAsciiOnUnderTheQuietWindow", true, {slice(0, 1)}, 2000us},
    };
    for (const Row& row : rows) {
        FakeSerialPort line;
        line.open();
        ReadingReceiver rx{line, clock, state, {}, {}};
        line.setArrivalHandler([&rx] { rx.bytesArrived(); });
        rx.hexMode().enable();
        if (row.ascii) {
            rx.asciiMode().enable();
        }
        for (const auto& piece : row.pieces) {
            line.restArrivals(0ns);
            line.pushInput(piece);
            clock.advance(1ms);
        }
        EXPECT_EQ(std::chrono::duration_cast<std::chrono::microseconds>(line.restAsked()), row.rest)
            << row.name;
    }
}

TEST_F(Receiver, TheQuietWindowFollowsTheRate) {
    receiver.hexMode().enable();
    receiver.setBaud(1200);
    const auto r = goodReply(2);
    port.pushInput(std::vector<std::uint8_t>(r.begin(), r.begin() + 8));
    pass(92ms);  // a 16550's gap at 1200 baud: still held
    port.pushInput(std::vector<std::uint8_t>(r.begin() + 8, r.end()));
    EXPECT_THAT(addresses(), ElementsAre(2));
}

TEST_F(Receiver, AClosedPortGivesNothing) {
    receiver.hexMode().enable();
    port.close();
    port.pushInput(goodReply(1));
    receiver.bytesArrived();
    EXPECT_THAT(hexReadings, IsEmpty());
    EXPECT_FALSE(receiver.deadline());
}

// ---- the date and time texts ----

TEST_F(Receiver, TextsAreEmptyUntilAModeIsEnabledThenFollowTheClock) {
    port.pushInput(goodReply(1));
    EXPECT_TRUE(state.dateText.empty());
    EXPECT_TRUE(state.timeText.empty());

    receiver.hexMode().enable();
    EXPECT_EQ(toUtf8(state.dateText), "2024-3-7");
    EXPECT_EQ(toUtf8(state.timeText), "14:05");

    // Each reading is handed on with the texts of its own moment.
    clock.setNow({2025, 12, 31, 9, 30, 0});
    std::string seen;
    port.setArrivalHandler([&] {
        receiver.bytesArrived();
        seen = toUtf8(state.dateText) + " " + toUtf8(state.timeText);
    });
    port.pushInput(goodReply(2));
    EXPECT_EQ(seen, "2025-12-31 09:30");

    // Another writer (the factory-record step) put its own texts there; the next refresh puts
    // the clock's back, though the minute is the same.
    state.dateText = U"2000-1-1";
    state.timeText = U"00:00";
    receiver.refreshClockTexts();
    EXPECT_EQ(toUtf8(state.dateText), "2025-12-31");
    EXPECT_EQ(toUtf8(state.timeText), "09:30");
}

TEST_F(Receiver, WithNoModeEnabledTheTextsKeepTheirLastValues) {
    receiver.asciiMode().enable();
    clock.setNow({2024, 3, 7, 14, 6, 0});
    receiver.asciiMode().disable();  // the mode stops with the clock of that moment
    EXPECT_EQ(toUtf8(state.timeText), "14:06");

    clock.setNow({2024, 3, 8, 9, 0, 0});
    receiver.refreshClockTexts();
    EXPECT_EQ(toUtf8(state.dateText), "2024-3-7");
    EXPECT_EQ(toUtf8(state.timeText), "14:06");
}

// A clock that moves on by a minute each time it is read.
class SteppingClock final : public Clock {
  public:
    explicit SteppingClock(LocalDateTime first) : next_(first) {}
    LocalDateTime now() const override {
        const LocalDateTime t = next_;
        if (++next_.minute == 60) {
            next_ = {next_.year + 1, 1, 1, 0, 0, 0};  // good enough for a year's last minute
        }
        return t;
    }

  private:
    mutable LocalDateTime next_;
};

// Across midnight a line must not get the old date with the new time: both texts are of one
// reading of the clock.
TEST_F(Receiver, TheDateAndTheTimeAreOneReadingOfTheClock) {
    SteppingClock midnight({2024, 12, 31, 23, 59, 0});
    ClockTexts texts;
    ReadingReceiver p(port, midnight, texts, {}, {});

    p.hexMode().enable();

    EXPECT_EQ(toUtf8(texts.dateText), "2024-12-31");
    EXPECT_EQ(toUtf8(texts.timeText), "23:59");
}

TEST_F(Receiver, TheDateTextFollowsTheDayWithinAMonth) {
    receiver.hexMode().enable();
    clock.setNow({2024, 3, 8, 0, 0, 0});
    receiver.refreshClockTexts();
    EXPECT_EQ(toUtf8(state.dateText), "2024-3-8");
}

TEST_F(Receiver, BytesDroppedAreCountedUntilThePortIsOpenedAgain) {
    receiver.hexMode().enable();
    port.pushInput({0x01, 0x02, 0x03});
    port.pushInput(goodReply(1));
    EXPECT_EQ(receiver.droppedCount(), 3u);
    receiver.portOpened();
    EXPECT_EQ(receiver.droppedCount(), 0u);
}

}  // namespace
}  // namespace tiltcal::serial
