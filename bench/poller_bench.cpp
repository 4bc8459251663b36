// The intake's cost per reading, over the in-memory port and the system's clock: a reply that
// arrives whole, and one that arrives in a 16550's two pieces and is completed.
#include <benchmark/benchmark.h>

#include "protocol/clock.h"
#include "serial/fakes.h"
#include "serial/pollers.h"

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

void BM_WholeReply(benchmark::State& state) {
    FakeSerialPort port;
    port.open();
    SystemClock clock;
    PollerState texts;
    int readings = 0;
    ReceivePollers pollers(port, clock, texts,
                           [&readings](const protocol::ReplyBytes&) { ++readings; }, {});
    port.setArrivalHandler([&pollers] { pollers.bytesArrived(); });
    pollers.hex().enable();
    const std::vector<std::uint8_t> reply = aReply();
    for (auto _ : state) {
        port.pushInput(reply);
    }
    benchmark::DoNotOptimize(readings);
}
BENCHMARK(BM_WholeReply);

void BM_ReplyInTwoPieces(benchmark::State& state) {
    FakeSerialPort port;
    port.open();
    SystemClock clock;
    PollerState texts;
    int readings = 0;
    ReceivePollers pollers(port, clock, texts,
                           [&readings](const protocol::ReplyBytes&) { ++readings; }, {});
    port.setArrivalHandler([&pollers] { pollers.bytesArrived(); });
    pollers.hex().enable();
    const std::vector<std::uint8_t> reply = aReply();
    const std::vector<std::uint8_t> first(reply.begin(), reply.begin() + 8);
    const std::vector<std::uint8_t> second(reply.begin() + 8, reply.end());
    for (auto _ : state) {
        port.pushInput(first);
        pollers.timePassed();
        port.pushInput(second);
    }
    benchmark::DoNotOptimize(readings);
}
BENCHMARK(BM_ReplyInTwoPieces);

}  // namespace

BENCHMARK_MAIN();
