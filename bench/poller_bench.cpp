// SPDX-License-Identifier: MIT
// The intake's cost per reading, over the in-memory port and the system's clock: a reply that
// arrives whole, and one that arrives in a 16550's two pieces and is completed.
#include <benchmark/benchmark.h>

#include "protocol/station_clock.h"
#include "serial/fakes.h"
#include "serial/reading_receiver.h"

using namespace tiltcal;
using namespace tiltcal::serial;

namespace {

std::vector<std::uint8_t> aReply() {
    std::vector<std::uint8_t> r{0xAA, 0xAA, 0x0C, 0x02, 0x00, 0x80, 0x7D, 0x7F,
                                0xB0, 0x00, 0x7D, 0xFF, 0xB0, 0x00, 0x00};
    std::uint8_t x = 0;
    for (std::size_t i = 0; i < 13; ++i) {
        x ^= r[i];
    }
    r[13] = x;
    return r;
}

void BM_ClockNow(benchmark::State& state) {
    SystemClock clock;
    for (auto _ : state) {
        benchmark::DoNotOptimize(clock.now());
    }
}
BENCHMARK(BM_ClockNow);

/// The receiver over the in-memory port, hex mode on, counting the readings handed on.
struct Intake {
    Intake() {
        port.open();
        port.setArrivalHandler([this] { receiver.bytesArrived(); });
        receiver.hexMode().enable();
    }
    FakeSerialPort port;
    SystemClock clock;
    ClockTexts texts;
    int readings = 0;
    ReadingReceiver receiver{
        port,
        clock,
        texts,
        [this](const protocol::ReplyBytes&, const LocalDateTime&) { ++readings; },
        {}};
    const std::vector<std::uint8_t> reply = aReply();
};

void BM_WholeReply(benchmark::State& state) {
    Intake in;
    for (auto _ : state) {
        in.port.pushInput(in.reply);
    }
    benchmark::DoNotOptimize(in.readings);
}
BENCHMARK(BM_WholeReply);

void BM_ReplyInTwoPieces(benchmark::State& state) {
    Intake in;
    const std::vector<std::uint8_t> first(in.reply.begin(), in.reply.begin() + 8);
    const std::vector<std::uint8_t> second(in.reply.begin() + 8, in.reply.end());
    for (auto _ : state) {
        in.port.pushInput(first);
        in.receiver.timePassed();
        in.port.pushInput(second);
    }
    benchmark::DoNotOptimize(in.readings);
}
BENCHMARK(BM_ReplyInTwoPieces);

}  // namespace

BENCHMARK_MAIN();
