// SPDX-License-Identifier: MIT
// The delivery models on a fake schedule: replies are put on the line at given times, and a
// writer that is never late takes every write at the time the model gives. What comes out is
// the list of writes: when, and how many bytes.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "sensor-sim/delivery.h"
#include "sensor-sim/faults.h"

using namespace tiltcal::sim;
using std::chrono::milliseconds;

namespace {

// One byte's time on the line, 10 bits a byte.
Nanos byteTime(long baud) {
    return Nanos(10'000'000'000LL / baud);
}

OutChunk replyChunk(std::uint8_t tag) {
    OutChunk c;
    c.bytes.assign(15, tag);
    return c;
}

struct Send {
    Nanos at;
    std::vector<OutChunk> chunks;
};

struct Write {
    Nanos at;
    std::size_t count;
    friend bool operator==(const Write& a, const Write& b) {
        return a.at == b.at && a.count == b.count;
    }
};

void PrintTo(const Write& w, std::ostream* os) {
    *os << w.count << " bytes at " << w.at.count() << " ns";
}

// Runs the model with a writer that writes every write exactly at its time; the sends are put
// on the line at their times, before any write due at the same time or later.
std::vector<Write> drive(Delivery& d, const std::vector<Send>& sends,
                         std::vector<SentChunk>* sent = nullptr) {
    std::vector<Write> writes;
    std::size_t next = 0;
    unsigned reply = 0;
    for (;;) {
        if (next < sends.size() && (d.empty() || sends[next].at <= d.nextTime())) {
            d.enqueue(sends[next].chunks, ++reply, sends[next].at);
            ++next;
            continue;
        }
        if (d.empty()) {
            return writes;
        }
        const Nanos t = d.nextTime();
        const std::optional<PlannedWrite> p = d.due(t);
        if (!p) {
            ADD_FAILURE() << "nothing due at the model's own time";
            return writes;
        }
        writes.push_back({t, p->count});
        for (auto& c : d.written(p->count, t)) {
            if (sent != nullptr) {
                sent->push_back(std::move(c));
            }
        }
    }
}

DeliverySettings model(DeliveryModel m, milliseconds usb = milliseconds(16)) {
    DeliverySettings s;
    s.model = m;
    s.usbLatency = usb;
    return s;
}

// `n` writes of one byte, a byte time apart, the first at `first`.
std::vector<Write> everyByte(std::size_t n, Nanos first, Nanos step) {
    std::vector<Write> w;
    for (std::size_t i = 0; i < n; ++i) {
        w.push_back({first + static_cast<std::int64_t>(i) * step, 1});
    }
    return w;
}

struct ModelCase {
    const char* name;
    DeliverySettings settings;
    long baud;
    // Where the USB timer ticks: this, plus whole periods (only for the USB model).
    Nanos usbTick;
    std::vector<Send> sends;
    std::vector<Write> writes;
};

void PrintTo(const ModelCase& c, std::ostream* os) {
    *os << c.name;
}

const Nanos B1200 = byteTime(1200);
const Nanos B9600 = byteTime(9600);
const Nanos B115200 = byteTime(115200);

OutChunk pausedReply() {
    OutChunk c = replyChunk(1);
    c.pauseBefore = kPauseBeforeByte;
    c.pauseMs = 50;
    return c;
}

const ModelCase kModelCases[] = {
    {"PacedEachByteWhenItArrives",
     model(DeliveryModel::Paced),
     1200,
     {},
     {{Nanos(0), {replyChunk(1)}}},
     everyByte(15, B1200, B1200)},
    {"WholeOneWriteAtTheLastByte",
     model(DeliveryModel::Whole),
     1200,
     {},
     {{Nanos(0), {replyChunk(1)}}},
     {{15 * B1200, 15}}},
    {"WholeCopyAndStrayByteEachInOnePiece",
     model(DeliveryModel::Whole),
     1200,
     {},
     {{Nanos(0), {replyChunk(1), replyChunk(1), OutChunk{{kStrayByte}, false, 0, 0}}}},
     {{15 * B1200, 15}, {30 * B1200, 15}, {31 * B1200, 1}}},
    // 8 bytes at the FIFO trigger, the other 7 four character times after the last: 11 byte
    // times later, 91.7 ms at 1200 baud and 11.5 ms at 9600.
    {"Uart16550EightThenSevenAt1200",
     model(DeliveryModel::Uart16550),
     1200,
     {},
     {{Nanos(0), {replyChunk(1)}}},
     {{8 * B1200, 8}, {19 * B1200, 7}}},
    {"Uart16550EightThenSevenAt9600",
     model(DeliveryModel::Uart16550),
     9600,
     {},
     {{Nanos(0), {replyChunk(1)}}},
     {{8 * B9600, 8}, {19 * B9600, 7}}},
    // The FIFO sees a byte stream, not replies: two replies back to back go as 8, 8, 8, 6.
    {"Uart16550CountsOverReplies",
     model(DeliveryModel::Uart16550),
     9600,
     {},
     {{Nanos(0), {replyChunk(1)}}, {Nanos(0), {replyChunk(2)}}},
     {{8 * B9600, 8}, {16 * B9600, 8}, {24 * B9600, 8}, {34 * B9600, 6}}},
    // The pause fault (50 ms before the 8th byte) lets the timeout hand over the first 7.
    {"Uart16550TimesOutInAPause",
     model(DeliveryModel::Uart16550),
     1200,
     {},
     {{Nanos(0), {pausedReply()}}},
     {{11 * B1200, 7}, {15 * B1200 + milliseconds(50), 8}}},
    // Ticks at 3, 19, 35, ... ms; bytes arrive every 8.33 ms from 8.33 ms on.
    {"Usb16HandsOverWhatArrivedEachPeriod",
     model(DeliveryModel::Usb),
     1200,
     milliseconds(3),
     {{Nanos(0), {replyChunk(1)}}},
     {{milliseconds(19), 2},
      {milliseconds(35), 2},
      {milliseconds(51), 2},
      {milliseconds(67), 2},
      {milliseconds(83), 1},
      {milliseconds(99), 2},
      {milliseconds(115), 2},
      {milliseconds(131), 2}}},
    // 62 bytes fill a packet before the tick at 10 ms: they go at once, the rest at the tick.
    {"UsbFullPacketGoesAtOnce",
     model(DeliveryModel::Usb),
     115200,
     milliseconds(10),
     {{Nanos(0), {replyChunk(1), replyChunk(2), replyChunk(3), replyChunk(4), replyChunk(5)}}},
     {{62 * B115200, 62}, {milliseconds(10), 13}}},
    // Replies put on the line while the one before is still on it follow without a gap.
    {"StreamNoGapBetweenReplies",
     model(DeliveryModel::Stream),
     9600,
     {},
     {{Nanos(0), {replyChunk(1)}}, {5 * B9600, {replyChunk(2)}}, {20 * B9600, {replyChunk(3)}}},
     everyByte(45, B9600, B9600)},
    // A reply put on an idle line starts a byte time after it was put there.
    {"PacedIdleLineStartsAnew",
     model(DeliveryModel::Paced),
     9600,
     {},
     {{Nanos(0), {OutChunk{{1}, true, 0, 0}}}, {milliseconds(30), {OutChunk{{2}, true, 0, 0}}}},
     {{B9600, 1}, {milliseconds(30) + B9600, 1}}},
};

class DeliveryModels : public ::testing::TestWithParam<ModelCase> {};

TEST_P(DeliveryModels, WriteWhatTheReceiverHandsOverWhenItDoes) {
    const auto& c = GetParam();
    Delivery d(c.settings, c.baud, c.usbTick - usbTimerPhase(c.settings));
    EXPECT_EQ(drive(d, c.sends), c.writes);
}

INSTANTIATE_TEST_SUITE_P(Rows, DeliveryModels, ::testing::ValuesIn(kModelCases),
                         [](const auto& info) { return std::string(info.param.name); });

// The split points of 40 replies, 10 a second at 9600 baud, as the byte counts of the writes.
std::vector<std::size_t> usbSplits(std::uint32_t seed) {
    DeliverySettings s = model(DeliveryModel::Usb, milliseconds(16));
    s.seed = seed;
    Delivery d(s, 9600, Nanos(0));
    std::vector<Send> sends;
    for (int i = 0; i < 40; ++i) {
        sends.push_back({i * milliseconds(100), {replyChunk(1)}});
    }
    std::vector<std::size_t> counts;
    Nanos previous{0};
    for (const Write& w : drive(d, sends)) {
        counts.push_back(w.count);
        // Within a reply the ticks are one period apart.
        if (w.count < 15 && counts.size() > 1 && w.at - previous < milliseconds(50)) {
            EXPECT_EQ(w.at - previous, milliseconds(16));
        }
        previous = w.at;
    }
    return counts;
}

TEST(DeliveryUsb, SameSeedSameSplitsOtherSeedOtherSplits) {
    EXPECT_EQ(usbSplits(1), usbSplits(1));
    EXPECT_NE(usbSplits(1), usbSplits(2));
    DeliverySettings a = model(DeliveryModel::Usb);
    DeliverySettings b = a;
    b.seed = 2;
    EXPECT_NE(usbTimerPhase(a), usbTimerPhase(b));
    EXPECT_LT(usbTimerPhase(a), milliseconds(16));
}

// The sensor sends its next reading once its transmitter is nearly free, whatever the receiver
// still holds: a USB adapter holding a whole reply must not stop a stream.
TEST(DeliveryBacklog, CountsWhatIsStillToBeSentNotWhatWaitsInTheReceiver) {
    const Nanos b = byteTime(9600);
    const DeliverySettings usb = model(DeliveryModel::Usb, milliseconds(200));
    Delivery d(usb, 9600, milliseconds(100) - usbTimerPhase(usb));
    d.enqueue({replyChunk(1)}, 1, Nanos(0));
    EXPECT_EQ(d.backlog(Nanos(0)), 15u);
    EXPECT_EQ(d.backlog(5 * b), 10u);
    EXPECT_EQ(d.backlog(15 * b), 0u);
    EXPECT_EQ(d.queued(), 15u);  // handed over at the tick, 100 ms
    EXPECT_EQ(d.nextTime(), milliseconds(100));
    // Once the first byte has arrived, less than a reply is left to send.
    EXPECT_EQ(d.backlogBelow(15), b);
    d.enqueue({replyChunk(2)}, 2, Nanos(0));
    EXPECT_EQ(d.backlogBelow(15), 16 * b);
}

// Lateness: a writer that writes some writes late.
TEST(DeliveryLateness, EveryReplyGetsTheWorstLatenessOfItsWrites) {
    // 16550 at 9600, two replies back to back: writes of 8, 8, 8 and 6 bytes; the second
    // carries the end of reply 1 and the start of reply 2, and is 3 ms late.
    Delivery d(model(DeliveryModel::Uart16550), 9600, Nanos(0));
    d.enqueue({replyChunk(1)}, 1, Nanos(0));
    d.enqueue({replyChunk(2)}, 2, Nanos(0));
    std::vector<SentChunk> sent;
    const Nanos lateBy[] = {Nanos(0), milliseconds(3), Nanos(200'000), Nanos(0)};
    for (const Nanos late : lateBy) {
        const Nanos t = d.nextTime() + late;
        const auto p = d.due(t);
        ASSERT_TRUE(p);
        for (auto& c : d.written(p->count, t)) {
            sent.push_back(std::move(c));
        }
    }
    EXPECT_TRUE(d.empty());
    ASSERT_EQ(sent.size(), 2u);
    EXPECT_EQ(sent[0].reply, 1u);
    EXPECT_TRUE(sent[0].endsReply);
    EXPECT_EQ(sent[0].worstLateness, milliseconds(3));
    EXPECT_EQ(sent[1].reply, 2u);
    EXPECT_EQ(sent[1].worstLateness, milliseconds(3));
}

TEST(DeliveryLateness, AWriterFarBehindCatchesUpAtMostMaxLagButReportsAllOfIt) {
    const Nanos b = byteTime(9600);
    Delivery d(model(DeliveryModel::Paced), 9600, Nanos(0));
    d.enqueue({replyChunk(1)}, 1, Nanos(0));
    // The writer wakes 200 ms after the first byte was due.
    const Nanos wake = b + milliseconds(200);
    const auto p = d.due(wake);
    ASSERT_TRUE(p);
    std::vector<SentChunk> sent = d.written(1, wake);
    // The schedule moved on: the next byte is due kMaxLag behind the writer, one byte time on.
    EXPECT_EQ(d.nextTime(), wake - kMaxLag + b);
    while (!d.empty()) {
        const Nanos t = std::max(wake, d.nextTime());
        ASSERT_TRUE(d.due(t));
        for (auto& c : d.written(1, t)) {
            sent.push_back(std::move(c));
        }
    }
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].worstLateness, milliseconds(200));
}

TEST(DeliveryDrop, ARestDroppedIsNeverSentAndTheNextChunkIsWhole) {
    Delivery d(model(DeliveryModel::Uart16550), 9600, Nanos(0));
    d.enqueue({replyChunk(1)}, 1, Nanos(0));
    d.enqueue({replyChunk(2)}, 2, Nanos(0));
    auto p = d.due(d.nextTime());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->opensChunk);
    EXPECT_FALSE(p->midChunk);
    EXPECT_TRUE(d.written(8, d.nextTime()).empty());
    // What was written of reply 1 was discarded: its other 7 bytes go too.
    p = d.due(d.nextTime());
    ASSERT_TRUE(p);
    EXPECT_TRUE(p->midChunk);
    d.dropRestOfChunk();
    ASSERT_EQ(d.queued(), 15u);
    EXPECT_EQ(d.front(15), std::vector<std::uint8_t>(15, 2));
    std::vector<SentChunk> sent;
    drive(d, {}, &sent);
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].reply, 2u);
    EXPECT_EQ(sent[0].bytes, std::vector<std::uint8_t>(15, 2));
}

}  // namespace
