// The intake's cost per reading, over the in-memory port and the system's clock: a reply that
// arrives whole, and one that arrives in a 16550's two pieces and is completed.
#include <benchmark/benchmark.h>

#include "../tests/support/replies.h"
#include "protocol/clock.h"
#include "serial/fakes.h"
#include "serial/pollers.h"

using namespace tiltcal;
using namespace tiltcal::serial;

namespace {

std::vector<std::uint8_t> aReply() {
    return tiltcal::testing::measurementReply(2, 0x807D, 0x7FB0, 0x007D, -80);
}

void BM_ClockNow(benchmark::State& state) {
    SystemClock clock;
    for (auto _ : state) {
        benchmark::DoNotOptimize(clock.now());
    }
}
BENCHMARK(BM_ClockNow);

/// The pollers over the in-memory port, hex poller on, counting the readings handed on.
struct Intake {
    Intake() {
        port.open();
        port.setArrivalHandler([this] { pollers.bytesArrived(); });
        pollers.hex().enable();
    }
    FakeSerialPort port;
    SystemClock clock;
    PollerState texts;
    int readings = 0;
    ReceivePollers pollers{
        port, clock, texts, [this](const protocol::ReplyBytes&) { ++readings; }, {}};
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
        in.pollers.timePassed();
        in.port.pushInput(second);
    }
    benchmark::DoNotOptimize(in.readings);
}
BENCHMARK(BM_ReplyInTwoPieces);

}  // namespace

BENCHMARK_MAIN();
