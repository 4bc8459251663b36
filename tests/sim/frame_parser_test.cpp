// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <vector>

#include "protocol/command_frame.h"
#include "sensor-sim/frame_parser.h"

using namespace tiltcal;
using namespace tiltcal::sim;
using Bytes = std::vector<std::uint8_t>;
using Kind = ParsedItem::Kind;

namespace tiltcal::sim {

// gtest finds this by argument-dependent lookup, so failures show kinds and bytes.
void PrintTo(const ParsedItem& item, std::ostream* os) {
    const char* kind = item.kind == ParsedItem::Kind::Frame      ? "Frame"
                       : item.kind == ParsedItem::Kind::Rejected ? "Rejected"
                                                                 : "Junk";
    *os << kind << "(" << hexBytes(item.bytes.data(), item.bytes.size()) << ")";
}

}  // namespace tiltcal::sim

namespace {

Bytes bytesOf(const protocol::CommandFrame& f) {
    return f.toVector();
}

Bytes cat(std::initializer_list<Bytes> parts) {
    Bytes out;
    for (const auto& p : parts) {
        out.insert(out.end(), p.begin(), p.end());
    }
    return out;
}

// Comes out as AA AA 04 02 A0 A6 00. The length byte 04 goes with 7 bytes in all, three more than
// its value, and the check byte is the sum 04 + 02 + A0 = A6. The hand-written frames in the table
// are variations of this one.
const Bytes kSingle =
    bytesOf(protocol::buildCommandFrame(2, protocol::SensorCommand::SingleOutput));
const Bytes kAddress = bytesOf(protocol::buildAddressFrame(5));
const Bytes kParameters =
    bytesOf(protocol::buildParameterFrame(2, protocol::ParameterBlock{2006, 2, 3, 1, 1, 1}));

struct ParserCase {
    const char* name;
    std::vector<Bytes> reads;  // the stream as it arrives, read by read
    std::vector<ParsedItem> expected;
};

void PrintTo(const ParserCase& c, std::ostream* os) {
    *os << c.name;
}

// Rejected bytes are searched again for a frame. In MissingLastZeroSwallowsNoFollowingFrame the
// check byte is right (04 + 02 + A1 = A7), but the 7th byte is the AA that starts kSingle, so that
// AA shows up in both items. In FrameHiddenInARejectedCandidate the length 0C claims 15 bytes: 4
// of its own, the 7 of kSingle and 4 zeros. The bytes around the hidden frame are already in the
// Rejected item and are not reported again as Junk. In ThirdSyncByte the first AA is dropped and
// the frame starts at the second.
const ParserCase kParserCases[] = {
    {"PlainFrame", {kSingle}, {{Kind::Frame, kSingle}}},
    {"AddressFrame", {kAddress}, {{Kind::Frame, kAddress}}},
    {"ParameterFrame", {kParameters}, {{Kind::Frame, kParameters}}},
    {"TwoFramesInOneRead",
     {cat({kSingle, kAddress})},
     {{Kind::Frame, kSingle}, {Kind::Frame, kAddress}}},
    {"GarbageBeforeAFrame",
     {cat({{0x01, 0x02, 0xAA, 0x03}, kSingle})},
     {{Kind::Junk, {0x01, 0x02, 0xAA, 0x03}}, {Kind::Frame, kSingle}}},
    {"ThirdSyncByte", {cat({{0xAA}, kSingle})}, {{Kind::Junk, {0xAA}}, {Kind::Frame, kSingle}}},
    {"UnknownLengthByte",
     {cat({{0xAA, 0xAA, 0x07}, kSingle})},
     {{Kind::Junk, {0xAA, 0xAA, 0x07}}, {Kind::Frame, kSingle}}},
    {"WrongCheckByteThenGoodFrame",
     {cat({{0xAA, 0xAA, 0x04, 0x02, 0xA0, 0xA7, 0x00}, kSingle})},
     {{Kind::Rejected, {0xAA, 0xAA, 0x04, 0x02, 0xA0, 0xA7, 0x00}}, {Kind::Frame, kSingle}}},
    {"LastByteNotZero",
     {{0xAA, 0xAA, 0x04, 0x02, 0xA0, 0xA6, 0x01}},
     {{Kind::Rejected, {0xAA, 0xAA, 0x04, 0x02, 0xA0, 0xA6, 0x01}}}},
    {"MissingLastZeroSwallowsNoFollowingFrame",
     {cat({{0xAA, 0xAA, 0x04, 0x02, 0xA1, 0xA7}, kSingle})},
     {{Kind::Rejected, {0xAA, 0xAA, 0x04, 0x02, 0xA1, 0xA7, 0xAA}}, {Kind::Frame, kSingle}}},
    {"FrameHiddenInARejectedCandidate",
     {cat({{0xAA, 0xAA, 0x0C, 0x02}, kSingle, {0x00, 0x00, 0x00, 0x00}})},
     {{Kind::Rejected, cat({{0xAA, 0xAA, 0x0C, 0x02}, kSingle, {0x00, 0x00, 0x00, 0x00}})},
      {Kind::Frame, kSingle}}},
};

class ParserTest : public ::testing::TestWithParam<ParserCase> {};

TEST_P(ParserTest, CutsTheStreamIntoFrames) {
    const auto& c = GetParam();
    FrameParser parser;
    std::vector<ParsedItem> items;
    for (const auto& read : c.reads) {
        parser.feed(read.data(), read.size(), items);
    }
    EXPECT_EQ(items, c.expected);
    // The parser may hold nothing back at the end of a row, so each stream has to end where its
    // last candidate is settled.
    EXPECT_EQ(parser.pending(), 0u);
}

// Feeds the same streams without their read boundaries, so a frame is cut at every possible place
// and the parser has to carry its state from one call to the next.
TEST_P(ParserTest, SameResultWhenBytesArriveOneByOne) {
    const auto& c = GetParam();
    FrameParser parser;
    std::vector<ParsedItem> items;
    for (const auto& read : c.reads) {
        for (std::uint8_t b : read) {
            parser.feed(&b, 1, items);
        }
    }
    // Junk may come in pieces; joined up, the same bytes in the same places.
    std::vector<ParsedItem> joined;
    // Only neighbouring Junk items are merged. The four bytes of garbage in GarbageBeforeAFrame
    // may arrive as several items here, while a Frame or Rejected item must still come out as one,
    // and keeps the Junk on either side of it apart.
    for (const auto& item : items) {
        if (item.kind == Kind::Junk && !joined.empty() && joined.back().kind == Kind::Junk) {
            joined.back().bytes.insert(joined.back().bytes.end(), item.bytes.begin(),
                                       item.bytes.end());
        } else {
            joined.push_back(item);
        }
    }
    EXPECT_EQ(joined, c.expected);
}

INSTANTIATE_TEST_SUITE_P(Streams, ParserTest, ::testing::ValuesIn(kParserCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ParserExpiry, AnUnfinishedFrameIsGivenUpAndTheFrameInsideItFound) {
    FrameParser parser;
    std::vector<ParsedItem> items;
    // The length byte 0C asks for 12 + 3 = 15 bytes, so after 4 + 7 the parser has to keep
    // waiting, even though a whole frame is already among the bytes it holds.
    const Bytes stream = cat({{0xAA, 0xAA, 0x0C, 0x02}, kSingle});  // 11 of 15 bytes
    parser.feed(stream.data(), stream.size(), items);
    EXPECT_TRUE(items.empty());
    EXPECT_EQ(parser.pending(), stream.size());

    // Stands for the rest never arriving. The candidate was never complete, so only the 4 bytes
    // before the inner frame are reported, as Junk; a complete candidate that fails its check is
    // reported whole, as Rejected.
    parser.expire(items);
    const std::vector<ParsedItem> expected = {{Kind::Junk, {0xAA, 0xAA, 0x0C, 0x02}},
                                              {Kind::Frame, kSingle}};
    EXPECT_EQ(items, expected);
    EXPECT_EQ(parser.pending(), 0u);
}

TEST(HexBytes, TwoUpperCaseDigitsSeparatedByBlanks) {
    // The blank stands between bytes only, with none at the end, and a length of 0 gives an empty
    // string even with a null pointer.
    EXPECT_EQ(hexBytes(kSingle.data(), kSingle.size()), "AA AA 04 02 A0 A6 00");
    EXPECT_EQ(hexBytes(nullptr, 0), "");
}

}  // namespace
