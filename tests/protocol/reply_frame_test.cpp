// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "protocol/reply_frame.h"

using namespace tiltcal;
using namespace tiltcal::protocol;

namespace {

// Two-byte values are high byte first: 0x1234 = 4660 and 0x012C = 300 are the raw X and Y, then
// 0xFF38 = -200 and 0x00C8 = 200 are the signed X and Y angles. Byte 13 is the XOR of the bytes
// before it, here 0x0A.
constexpr ReplyBytes kMeasurement = {0xAA, 0xAA, 0x0C, 0x02, 0x00, 0x12, 0x34, 0x01,
                                     0x2C, 0xFF, 0x38, 0x00, 0xC8, 0x0A, 0x00};
// Carries the same parameter bytes as the write frame for the initial texts, with CD in place of
// CC at index 4, which moves the check from 0x13 to 0x12.
constexpr ReplyBytes kParameterReply = {0xAA, 0xAA, 0x0C, 0x02, 0xCD, 0x07, 0xD6, 0x02,
                                        0x03, 0x01, 0x01, 0x00, 0x01, 0x12, 0x00};

// ---- Decoding the two worked replies ------------------------------------------------------

struct DecodeCase {
    const char* name;
    // Bytes left out of an initialiser are zero, so {0x10, 0x0F} is still a full reply of fifteen
    // bytes.
    ReplyBytes bytes;
    // Plain ints hold both the unsigned raw values up to 65535 and the negative angles without a
    // conversion hiding a wrong sign.
    int address, kind, rawX, rawY, xAngle, yAngle, checkByte;
    bool checkOk;
    const char32_t* hex;
};

void PrintTo(const DecodeCase& c, std::ostream* os) {
    *os << c.name;
}

// decodeReply reads the measurement fields whatever the kind byte says: the parameter reply gives
// rawX 0x07D6 = 2006 and rawY 0x0203 = 515. Fifteen zero bytes pass the check because their XOR is
// 0, so checkOk alone does not show that a reply starts with AA AA. In the hex text a blank
// follows each byte, including the last.
const DecodeCase kDecodeCases[] = {
    {"Measurement", kMeasurement, 2, 0x00, 4660, 300, -200, 200, 10, true,
     U"AA AA C 2 0 12 34 1 2C FF 38 0 C8 A 0 "},
    {"ParameterReplyReadAsMeasurement", kParameterReply, 2, 0xCD, 2006, 515, 257, 1, 18, true,
     U"AA AA C 2 CD 7 D6 2 3 1 1 0 1 12 0 "},
    {"FifteenZeroBytes", ReplyBytes{}, 0, 0, 0, 0, 0, 0, 0, true,
     U"0 0 0 0 0 0 0 0 0 0 0 0 0 0 0 "},
    // 0x10 keeps its zero, 0x0F loses its leading one.
    {"SixteenIsTwoDigits",
     {0x10, 0x0F},
     0,
     0,
     0,
     0,
     0,
     0,
     0,
     false,
     U"10 F 0 0 0 0 0 0 0 0 0 0 0 0 0 "},
    {"RawFFFFIsUnsigned",
     {0xAA, 0xAA, 0x0C, 0x01, 0x00, 0xFF, 0xFF, 0xFF, 0xFF, 0x80, 0x00, 0x7F, 0xFF, 0x00, 0x00},
     1,
     0,
     65535,
     65535,
     -32768,
     32767,
     0,
     false,
     U"AA AA C 1 0 FF FF FF FF 80 0 7F FF 0 0 "},
};

class DecodeTest : public ::testing::TestWithParam<DecodeCase> {};

TEST_P(DecodeTest, ReadsEveryFieldAndTheHexText) {
    const auto& c = GetParam();
    const ReplyFrame r = decodeReply(c.bytes);
    EXPECT_EQ(r.bytes, c.bytes);
    EXPECT_EQ(r.address, c.address);
    EXPECT_EQ(r.kind, c.kind);
    EXPECT_EQ(r.rawX, c.rawX);
    EXPECT_EQ(r.rawY, c.rawY);
    EXPECT_EQ(r.xAngle, c.xAngle);
    EXPECT_EQ(r.yAngle, c.yAngle);
    EXPECT_EQ(r.checkByte, c.checkByte);
    EXPECT_EQ(r.checkOk, c.checkOk);
    EXPECT_EQ(hexDumpText(c.bytes), c.hex);
}

INSTANTIATE_TEST_SUITE_P(Replies, DecodeTest, ::testing::ValuesIn(kDecodeCases),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(Decode, TextsOfTheWorkedMeasurement) {
    const ReplyFrame r = decodeReply(kMeasurement);
    EXPECT_EQ(angleText(r.xAngle), U"-2.00");
    EXPECT_EQ(angleText(r.yAngle), U"2.00");
    EXPECT_EQ(decimalText(r.rawX), U"4660");
    EXPECT_EQ(decimalText(r.checkByte), U"10");
}

// One flipped bit changes one bit of the XOR, so it cannot cancel out. The loop includes the AA
// bytes, the check byte and the closing byte at index 14, so damage there must fail as well.
TEST(Check, EverySingleBitFlipOfACorrectFrameFails) {
    for (const ReplyBytes& good : {kMeasurement, kParameterReply, ReplyBytes{}}) {
        ASSERT_TRUE(decodeReply(good).checkOk);
        for (std::size_t byte = 0; byte < kReplySize; ++byte) {
            for (int bit = 0; bit < 8; ++bit) {
                // A fresh copy for each bit keeps the flips from piling up; two flips of the same
                // bit position in different bytes would cancel in the XOR.
                ReplyBytes bad = good;
                bad[byte] ^= static_cast<std::uint8_t>(1u << bit);
                EXPECT_FALSE(decodeReply(bad).checkOk) << "byte " << byte << " bit " << bit;
            }
        }
    }
}

// ---- Parameter replies ----------------------------------------------------------------------

TEST(ParameterReply, WorkedReplyGivesTheInitialParameters) {
    const ParameterBlock p = decodeParameterReply(kParameterReply);
    EXPECT_EQ(p.year, 2006);
    EXPECT_EQ(p.month, 2);
    EXPECT_EQ(p.day, 3);
    EXPECT_EQ(p.softwareNumber, 1);
    EXPECT_EQ(p.userCode, 1);
    EXPECT_EQ(p.serialNumber, 1);
    EXPECT_EQ(parameterDateText(p.year, p.month, p.day), U"2006/2/3");
}

// Changing the serial number's low byte without updating byte 13 breaks the check, yet the value 2
// is still returned. decodeParameterReply does not refuse such a reply, so a caller that cares has
// to look at checkOk from decodeReply.
TEST(ParameterReply, FailedCheckStillYieldsParameters) {
    ReplyBytes bad = kParameterReply;
    bad[12] = 0x02;
    ASSERT_FALSE(decodeReply(bad).checkOk);
    EXPECT_EQ(decodeParameterReply(bad).serialNumber, 2);
}

// 0x8000 must give 32768; read as a signed 16-bit value it would be -32768. The check byte is left
// stale, which does not affect the decoding.
TEST(ParameterReply, YearAndSerialAreUnsignedUpTo65535) {
    ReplyBytes f = kParameterReply;
    f[5] = 0xFF;
    f[6] = 0xFF;
    f[11] = 0x80;
    f[12] = 0x00;
    const ParameterBlock p = decodeParameterReply(f);
    EXPECT_EQ(p.year, 65535);
    EXPECT_EQ(p.serialNumber, 32768);
}

TEST(ParameterDateText, ZeroDate) {
    EXPECT_EQ(parameterDateText(0, 0, 0), U"0/0/0");
}

// ---- Angle texts ------------------------------------------------------------------------------

struct AngleCase {
    const char* name;
    std::uint8_t high, low;
    int value;
    const char32_t* text;
};

void PrintTo(const AngleCase& c, std::ostream* os) {
    *os << c.name;
}

// Angles are in hundredths, stored as 16-bit two's complement: 0xFF38 is 65336 - 65536 = -200,
// shown as -2.00. MinusHalf and MinusOneHundredth guard the sign when the whole part is zero,
// since -50 / 100 is 0 in integer division and carries no minus.
const AngleCase kAngleCases[] = {
    {"Zero", 0x00, 0x00, 0, U"0.00"},
    {"FiveHundredths", 0x00, 0x05, 5, U"0.05"},
    {"MinusOneHundredth", 0xFF, 0xFF, -1, U"-0.01"},
    {"MinusTwo", 0xFF, 0x38, -200, U"-2.00"},
    {"Highest", 0x7F, 0xFF, 32767, U"327.67"},
    {"Lowest", 0x80, 0x00, -32768, U"-327.68"},
    {"MinusHalf", 0xFF, 0xCE, -50, U"-0.50"},
    {"TenExactly", 0x03, 0xE8, 1000, U"10.00"},
};

class AngleTest : public ::testing::TestWithParam<AngleCase> {};

TEST_P(AngleTest, DecodesAndFormatsTheXAngle) {
    const auto& c = GetParam();
    // Only the two X angle bytes are set, so the check usually fails; the angle is decoded
    // regardless.
    ReplyBytes f{};
    f[9] = c.high;
    f[10] = c.low;
    const ReplyFrame r = decodeReply(f);
    EXPECT_EQ(r.xAngle, c.value);
    EXPECT_EQ(angleText(r.xAngle), c.text);
}

INSTANTIATE_TEST_SUITE_P(Bytes, AngleTest, ::testing::ValuesIn(kAngleCases),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- ASCII dump ----------------------------------------------------------------------------

TEST(AsciiDump, PrintableCharactersStandForThemselves) {
    const ReplyBytes f = {'0', '1', '2', '3', '4', '5', '6', '7',
                          '8', '9', 'A', 'B', 'C', 'D', 'E'};
    EXPECT_EQ(asciiDumpText(f), U"0 1 2 3 4 5 6 7 8 9 A B C D E ");
}

// Each byte is judged alone: B0 A1 would form one character in GBK but gives two placeholders
// here. The printable range runs from 0x20 to 0x7E inclusive.
TEST(AsciiDump, EveryOtherByteIsOnePlaceholder) {
    // Control codes, DEL, a GBK lead byte, a lone trail byte, and the edges of the printable range.
    const ReplyBytes f = {0x00, 0x0A, 0x0D, 0x1F, 0x20, 0x7E, 0x7F, 0x80,
                          0x81, 0xB0, 0xA1, 0xFE, 0xFF, 0x1B, 0x09};
    const Text dump = asciiDumpText(f);
    // Fifteen bytes, each shown as one character and one blank, make 30.
    ASSERT_EQ(dump.size(), 30u);
    const Text p(1, kUnprintablePlaceholder);
    // The literal in the middle covers 0x20 and 0x7E: a blank standing for itself, its separator,
    // then the tilde and its separator.
    EXPECT_EQ(dump, p + U" " + p + U" " + p + U" " + p + U" " + U"  ~ " + p + U" " + p + U" " + p +
                        U" " + p + U" " + p + U" " + p + U" " + p + U" " + p + U" " + p + U" ");
}

}  // namespace
