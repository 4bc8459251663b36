// SPDX-License-Identifier: MIT
// Frame building and reply decoding with every text form: the protocol work of one command
// click and of one accepted reading.
#include <benchmark/benchmark.h>

#include "protocol/command_frame.h"
#include "protocol/reply_frame.h"

using namespace tiltcal;
using namespace tiltcal::protocol;

namespace {

// The frame is built from the same address and command on every pass, so the figure is the cost of
// one build with no variation in input.
void BM_BuildCommandFrame(benchmark::State& state) {
    std::uint8_t address = 2;
    for (auto _ : state) {
        benchmark::DoNotOptimize(buildCommandFrame(address, SensorCommand::ContinuousOutput));
        // Makes the compiler treat memory as read and changed here, so writes made while building
        // the frame cannot be dropped or carried over to the next pass.
        benchmark::ClobberMemory();
    }
}
BENCHMARK(BM_BuildCommandFrame);

void BM_BuildAddressFrame(benchmark::State& state) {
    std::uint8_t address = 5;
    for (auto _ : state) {
        benchmark::DoNotOptimize(buildAddressFrame(address));
    }
}
BENCHMARK(BM_BuildAddressFrame);

// The four texts are made once, outside the timed loop; each pass parses them and builds the frame
// from the result.
void BM_BuildParameterFrameFromTexts(benchmark::State& state) {
    const Text date = U"2006/02/03", sw = U"001", uc = U"001", sn = U"001";
    for (auto _ : state) {
        const auto result = parameterBlockFromTexts(date, sw, uc, sn);
        // std::get throws if the parse yielded anything but a ParameterBlock, so the texts above
        // must stay acceptable to the parser.
        benchmark::DoNotOptimize(buildParameterFrame(2, std::get<ParameterBlock>(result)));
    }
}
BENCHMARK(BM_BuildParameterFrameFromTexts);

// The pairs FF 38 and 00 C8 are -200 and 200 as signed 16-bit values, high byte first: angles of
// -2.00 and 2.00.
constexpr ReplyBytes kMeasurement = {0xAA, 0xAA, 0x0C, 0x02, 0x00, 0x12, 0x34, 0x01,
                                     0x2C, 0xFF, 0x38, 0x00, 0xC8, 0x0A, 0x00};
// 07 D6 02 03 holds the date 2006/02/03, since 0x07D6 is 2006.
constexpr ReplyBytes kParameters = {0xAA, 0xAA, 0x0C, 0x02, 0xCD, 0x07, 0xD6, 0x02,
                                    0x03, 0x01, 0x01, 0x00, 0x01, 0x12, 0x00};

// One decode feeds all seven texts, so the time is their sum and does not show which text costs
// most.
void BM_DecodeReplyAllTexts(benchmark::State& state) {
    for (auto _ : state) {
        const ReplyFrame r = decodeReply(kMeasurement);
        benchmark::DoNotOptimize(hexDumpText(r.bytes));
        benchmark::DoNotOptimize(decimalText(r.address));
        benchmark::DoNotOptimize(decimalText(r.rawX));
        benchmark::DoNotOptimize(decimalText(r.rawY));
        benchmark::DoNotOptimize(angleText(r.xAngle));
        benchmark::DoNotOptimize(angleText(r.yAngle));
        benchmark::DoNotOptimize(decimalText(r.checkByte));
    }
}
BENCHMARK(BM_DecodeReplyAllTexts);

// Only the date and the serial number are turned into text here.
void BM_DecodeParameterReplyTexts(benchmark::State& state) {
    for (auto _ : state) {
        const ParameterBlock p = decodeParameterReply(kParameters);
        benchmark::DoNotOptimize(parameterDateText(p.year, p.month, p.day));
        benchmark::DoNotOptimize(decimalText(p.serialNumber));
    }
}
BENCHMARK(BM_DecodeParameterReplyTexts);

// Works on the raw bytes, so no decoding is timed.
void BM_AsciiDump(benchmark::State& state) {
    for (auto _ : state) {
        benchmark::DoNotOptimize(asciiDumpText(kMeasurement));
    }
}
BENCHMARK(BM_AsciiDump);

}  // namespace

// Defines main(), so it must stay outside the unnamed namespace.
BENCHMARK_MAIN();
