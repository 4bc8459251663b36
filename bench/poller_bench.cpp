// One tick of the hex poller, as Timer3 runs it every few milliseconds: with nothing waiting
// (the idle cost) and taking a reply, over the in-memory port and the system's clock.
#include <benchmark/benchmark.h>

#include "protocol/clock.h"
#include "serial/fakes.h"
#include "serial/pollers.h"

using namespace tiltcal;
using namespace tiltcal::serial;

namespace {

void BM_ClockNow(benchmark::State& state) {
    SystemClock clock;
    for (auto _ : state) {
        benchmark::DoNotOptimize(clock.now());
    }
}
BENCHMARK(BM_ClockNow);

void BM_IdleTick(benchmark::State& state) {
    FakeSerialPort port;
    port.open();
    SystemClock clock;
    PollerState poller;
    HexPoller hex(port, clock, poller, {});
    for (auto _ : state) {
        hex.tick();
    }
}
BENCHMARK(BM_IdleTick);

void BM_TickTakingAReply(benchmark::State& state) {
    FakeSerialPort port;
    port.open();
    SystemClock clock;
    PollerState poller;
    int readings = 0;
    HexPoller hex(port, clock, poller, [&readings](const protocol::ReplyBytes&) { ++readings; });
    const std::vector<std::uint8_t> reply(protocol::kReplySize, 0x55);
    port.pushInput(reply);
    hex.tick();  // the count of 15 is seen; from now on each tick finds it again and takes it
    for (auto _ : state) {
        port.pushInput(reply);
        hex.tick();
    }
    benchmark::DoNotOptimize(readings);
}
BENCHMARK(BM_TickTakingAReply);

}  // namespace

BENCHMARK_MAIN();
