// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "protocol/reply_frame.h"
#include "sensor-sim/faults.h"
#include "sensor-sim/reply_builder.h"

using namespace tiltcal;
using namespace tiltcal::sim;

namespace {

// One chunk as a word: "reply", "bad" (reply with a wrong check byte), "paused" (reply with a
// pause before its 8th byte), "stray".
std::string describe(const OutChunk& c, unsigned pauseMs) {
    // A chunk that is not a reply has to be exactly one kStrayByte. The "?" given otherwise
    // matches no word in the table, so the comparison fails and shows it.
    if (!c.isReply) {
        return c.bytes == std::vector<std::uint8_t>{kStrayByte} ? "stray" : "?";
    }
    // Checked before the copy below, which would run past the end of the fixed-size `b` if the
    // chunk were longer.
    if (c.bytes.size() != protocol::kReplySize) {
        return "?";
    }
    protocol::ReplyBytes b{};
    std::copy(c.bytes.begin(), c.bytes.end(), b.begin());
    std::string word = protocol::decodeReply(b).checkOk ? "reply" : "bad";
    if (c.pauseBefore != 0) {
        word += c.pauseBefore == kPauseBeforeByte && c.pauseMs == pauseMs ? "+paused" : "+?";
    }
    return word;
}

struct FaultCase {
    const char* name;
    // Filled by position in the table: stray every, pause every, pause in ms, bad check every,
    // double every. A 0 leaves that fault out.
    FaultSettings settings;
    std::vector<std::vector<std::string>> replies;  // chunks sent for replies 1, 2, 3, ...
};

void PrintTo(const FaultCase& c, std::ostream* os) {
    *os << c.name;
}

// In AllAtOnce the second copy has the wrong check byte too but not the pause, and the stray byte
// comes after both.
const FaultCase kFaultCases[] = {
    {"NoFaults", {}, {{"reply"}, {"reply"}, {"reply"}}},
    {"StrayEvery2",
     {2, 0, 50, 0, 0},
     {{"reply"}, {"reply", "stray"}, {"reply"}, {"reply", "stray"}}},
    {"PauseEvery3", {0, 3, 80, 0, 0}, {{"reply"}, {"reply"}, {"reply+paused"}, {"reply"}}},
    {"BadCheckEvery2", {0, 0, 50, 2, 0}, {{"reply"}, {"bad"}, {"reply"}, {"bad"}}},
    {"DoubleEvery1", {0, 0, 50, 0, 1}, {{"reply", "reply"}, {"reply", "reply"}}},
    {"AllAtOnce", {1, 1, 20, 1, 1}, {{"bad+paused", "bad", "stray"}}},
};

class FaultTest : public ::testing::TestWithParam<FaultCase> {};

TEST_P(FaultTest, EveryNthReplyGetsTheFault) {
    const auto& c = GetParam();
    // One injector serves the whole row because the count of replies is kept inside it: with
    // StrayEvery2 the stray byte follows the 2nd and 4th call. A new injector for each reply would
    // start counting again.
    FaultInjector faults(c.settings);
    const ReplyBytes reply = buildMeasurementReply(2, 34018, 31968, 125, -80);
    for (std::size_t n = 0; n < c.replies.size(); ++n) {
        SCOPED_TRACE("reply " + std::to_string(n + 1));
        std::vector<std::string> got;
        for (const auto& chunk : faults.chunksFor(reply)) {
            got.push_back(describe(chunk, c.settings.pauseMs));
        }
        EXPECT_EQ(got, c.replies[n]);
    }
}

INSTANTIATE_TEST_SUITE_P(Settings, FaultTest, ::testing::ValuesIn(kFaultCases),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
