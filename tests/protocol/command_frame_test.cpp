// SPDX-License-Identifier: MIT
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <cmath>
#include <vector>

#include "protocol/command_frame.h"

using namespace tiltcal;
using namespace tiltcal::protocol;
using Bytes = std::vector<std::uint8_t>;

namespace {

// ---- Frames for a bus address -------------------------------------------------------------

struct FrameCase {
    const char* name;
    // Each entry is a captureless lambda stored as a plain function pointer, so no frame is built
    // until the test body calls it. A failing builder then shows up under its own case name
    // instead of while the table is being initialised.
    CommandFrame (*build)();
    Bytes expected;
};

// GoogleTest finds this overload by argument-dependent lookup when it prints a parameter, so it
// has to stay in the same namespace as FrameCase. Without it a failure would show the struct's raw
// bytes.
void PrintTo(const FrameCase& c, std::ostream* os) {
    *os << c.name;
}

// std::get throws std::bad_variant_access if the texts are refused, so a broken conversion fails
// the calling test instead of sending an empty block on to the frame builder.
ParameterBlock initialBlock() {
    return std::get<ParameterBlock>(parameterBlockFromTexts(U"2006/02/03", U"001", U"001", U"001"));
}

// The third byte counts the bytes from itself through the check: 4 for a plain command, 5 for an
// address frame and 0x0C for a parameter write. The check is the XOR of the bytes before it, where
// the two AA bytes cancel: 04 ^ 0A ^ CD = C3 for ReadParameters at address 10. In the parameter
// write the year goes high byte first, 2006 = 0x07D6, and so does the two-byte serial number 00
// 01; its check comes to 0x13.
const FrameCase kFrameCases[] = {
    {"Speed1_address2",
     [] { return buildCommandFrame(2, SensorCommand::Speed1); },
     {0xAA, 0xAA, 0x04, 0x02, 0x01, 0x07, 0x00}},
    {"EnterCalibration_address2",
     [] { return buildCommandFrame(2, SensorCommand::EnterCalibration); },
     {0xAA, 0xAA, 0x04, 0x02, 0x62, 0x64, 0x00}},
    {"ReadParameters_address2",
     [] { return buildCommandFrame(2, SensorCommand::ReadParameters); },
     {0xAA, 0xAA, 0x04, 0x02, 0xCD, 0xCB, 0x00}},
    {"ReadParameters_address10",
     [] { return buildCommandFrame(10, SensorCommand::ReadParameters); },
     {0xAA, 0xAA, 0x04, 0x0A, 0xCD, 0xC3, 0x00}},
    {"Speed4_address0_checkIsZero",
     [] { return buildCommandFrame(0, SensorCommand::Speed4); },
     {0xAA, 0xAA, 0x04, 0x00, 0x04, 0x00, 0x00}},
    {"AddressFrame_address2",
     [] { return buildAddressFrame(2); },
     {0xAA, 0xAA, 0x05, 0x02, 0xFF, 0x02, 0xFA, 0x00}},
    {"AddressFrame_address5",
     [] { return buildAddressFrame(5); },
     {0xAA, 0xAA, 0x05, 0x05, 0xFF, 0x05, 0xFA, 0x00}},
    {"ParameterWrite_initialTexts",
     [] { return buildParameterFrame(2, initialBlock()); },
     {0xAA, 0xAA, 0x0C, 0x02, 0xCC, 0x07, 0xD6, 0x02, 0x03, 0x01, 0x01, 0x00, 0x01, 0x13, 0x00}},
};

class FrameTest : public ::testing::TestWithParam<FrameCase> {};

// ElementsAreArray compares the length as well as the content, so a missing or surplus closing 00
// fails too.
TEST_P(FrameTest, BuildsTheExactBytes) {
    const CommandFrame frame = GetParam().build();
    EXPECT_THAT(frame.toVector(), ::testing::ElementsAreArray(GetParam().expected));
}

// The case name becomes part of the test name, so names must be unique within the table and use
// only letters, digits and underscores; GoogleTest rejects duplicates and other characters.
INSTANTIATE_TEST_SUITE_P(WorkedFrames, FrameTest, ::testing::ValuesIn(kFrameCases),
                         [](const auto& info) { return std::string(info.param.name); });

// Every plain code at every address: 7 bytes, length 4, check = 04 ^ address ^ code, ends in 00.
TEST(PlainFrame, HasSevenBytesAndTheXorCheckForEveryAddressAndCode) {
    const std::uint8_t codes[] = {0x01, 0x02, 0x03, 0x04, 0x05, 0x62, 0x63, 0xA0, 0xA1, 0xB0, 0xB1,
                                  0xB2, 0xB3, 0xB4, 0xB6, 0xB7, 0xB8, 0xB9, 0xBA, 0xBB, 0xBC, 0xBD,
                                  0xBE, 0xCD, 0xD0, 0xD1, 0xD2, 0xDA, 0xDB, 0xDC, 0xDD, 0xF0, 0xF1};
    // The counter is an int because a std::uint8_t would wrap from 255 to 0 and the loop would
    // never end.
    for (int address = 0; address <= 255; ++address) {
        for (std::uint8_t code : codes) {
            const auto f = buildCommandFrame(static_cast<std::uint8_t>(address),
                                             static_cast<SensorCommand>(code));
            // ASSERT instead of EXPECT: a shorter frame must stop the test before the indexing
            // below reads past its end.
            ASSERT_EQ(f.size(), 7u);
            EXPECT_EQ(f[0], 0xAA);
            EXPECT_EQ(f[1], 0xAA);
            EXPECT_EQ(f[2], 0x04);
            EXPECT_EQ(f[3], address);
            EXPECT_EQ(f[4], code);
            // The operands are promoted to int, but each is at most 255, so the XOR stays within
            // one byte and compares directly with f[5].
            EXPECT_EQ(f[5], 0x04 ^ address ^ code);
            EXPECT_EQ(f[6], 0x00);
        }
    }
}

// The address occurs twice in the frame and cancels itself out of the XOR, which leaves 05 ^ FF =
// FA whatever the address is.
TEST(AddressFrame, CheckByteIsFAForEveryAddress) {
    for (int address = 0; address <= 255; ++address) {
        const auto f = buildAddressFrame(static_cast<std::uint8_t>(address));
        ASSERT_EQ(f.size(), 8u);
        EXPECT_EQ(f[3], address);
        EXPECT_EQ(f[5], address);
        EXPECT_EQ(f[6], 0xFA);
        EXPECT_EQ(f[7], 0x00);
    }
}

// ---- leadingNumber -------------------------------------------------------------------------

struct NumberCase {
    const char* name;
    const char32_t* text;
    double value;
};

void PrintTo(const NumberCase& c, std::ostream* os) {
    *os << c.name;
}

// Blanks, tabs and line feeds are skipped even between digits, so "1 2" reads as 12, while the
// first other character that cannot continue the number ends it: "1.2.3" gives 1.2 and "2,5" gives
// 2. An exponent counts only if digits follow it, so "7E" is 7 but "25e-1" is 2.5. The prefixes &H
// and &O switch to base 16 and base 8 in either letter case. A text with no number at its start
// gives 0, not an error.
const NumberCase kNumberCases[] = {
    {"Year", U"2006", 2006},
    {"StopsAtSlash", U"02/03", 2},
    {"NoLeadingNumber", U"/3", 0},
    {"LeadingZeros", U"001", 1},
    {"BlankBetweenDigits", U"1 2", 12},
    {"Fraction", U"2.5", 2.5},
    {"PointFirst", U".5", 0.5},
    {"Empty", U"", 0},
    {"TrailingLetters", U"3abc", 3},
    {"Negative", U"-1", -1},
    {"ExplicitPlus", U"+7", 7},
    {"TabAndLineFeedSkipped", U"\t4\n2", 42},
    {"Exponent", U"1E3", 1000},
    {"LowerCaseExponentWithSign", U"25e-1", 2.5},
    {"ExponentWithoutDigitsIgnored", U"7E", 7},
    {"SecondPointStops", U"1.2.3", 1.2},
    {"Hexadecimal", U"&HFF", 255},
    {"Octal", U"&O17", 15},
    {"LowerCaseHexadecimal", U"&hff", 255},
    {"LowerCaseOctal", U"&o17", 15},
    {"SignAlone", U"-", 0},
    {"FullWidthDigitIsNoDigit", U"\uFF11", 0},
    {"CommaIsNoSeparator", U"2,5", 2},
};

class LeadingNumberTest : public ::testing::TestWithParam<NumberCase> {};

TEST_P(LeadingNumberTest, ReadsTheNumberAtTheStart) {
    // EXPECT_DOUBLE_EQ allows a difference of a few units in the last place, so values such as
    // 1.2, which have no exact binary form, may be reached by a different sequence of roundings.
    EXPECT_DOUBLE_EQ(leadingNumber(GetParam().text), GetParam().value);
}

INSTANTIATE_TEST_SUITE_P(Texts, LeadingNumberTest, ::testing::ValuesIn(kNumberCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 400 nines are close to 1E400, past the largest double of about 1.8E308. The infinity matters to
// parameterBlockFromTexts, which has to report such an entry as out of range; the
// HugeSerialIsOutOfRange case covers that.
TEST(LeadingNumber, HugeDigitRunIsInfiniteNotACrash) {
    const Text digits(400, U'9');
    EXPECT_TRUE(std::isinf(leadingNumber(digits)));
}

// ---- parameterBlockFromTexts ---------------------------------------------------------------

struct ParameterCase {
    const char* name;
    const char32_t* date;
    const char32_t* software;
    const char32_t* user;
    const char32_t* serial;
    // Holds either the converted block or the entry that was refused, so one table covers both
    // outcomes.
    ParameterResult expected;
};

void PrintTo(const ParameterCase& c, std::ostream* os) {
    *os << c.name;
}

// The casts silently drop high bits, so pass only values that fit the fields: 256 for the month
// would become 0. The last three defaults match the text "001" used in most rows.
ParameterBlock block(int y, int m, int d, int sw = 1, int uc = 1, int sn = 1) {
    ParameterBlock b;
    b.year = static_cast<std::uint16_t>(y);
    b.month = static_cast<std::uint8_t>(m);
    b.day = static_cast<std::uint8_t>(d);
    b.softwareNumber = static_cast<std::uint8_t>(sw);
    b.userCode = static_cast<std::uint8_t>(uc);
    b.serialNumber = static_cast<std::uint16_t>(sn);
    return b;
}

// The date is cut by character position, not split at its separators: the year comes from the
// first four characters, the month from the sixth onwards and the day from the last two. So
// "2006/2/3" loses its day, because "/3" reads as 0, and "20060203" gives month 203 from "203".
// Only the field's width limits a value, which is why month 203 passes and 256 does not. Fractions
// are rounded before the range check, so 255.5 becomes 256 and is refused.
const ParameterCase kParameterCases[] = {
    // Date texts
    {"InitialTexts", U"2006/02/03", U"001", U"001", U"001", block(2006, 2, 3)},
    {"EndOfYear", U"2006/12/31", U"001", U"001", U"001", block(2006, 12, 31)},
    {"ShortMonthAndDay", U"2006/2/3", U"001", U"001", U"001", block(2006, 2, 0)},
    {"DashSeparators", U"2006-02-03", U"001", U"001", U"001", block(2006, 2, 3)},
    {"TwoDigitYear", U"06/02/03", U"001", U"001", U"001", block(6, 0, 3)},
    {"DigitsRunTogether", U"20060203", U"001", U"001", U"001", block(2006, 203, 3)},
    {"Year9999", U"9999/01/01", U"001", U"001", U"001", block(9999, 1, 1)},
    {"EmptyDate", U"", U"001", U"001", U"001", block(0, 0, 0)},
    {"FullWidthCharInYearCutsByCharacters",
     U"2\uFF10\uFF10"
     U"6/02/03",
     U"001", U"001", U"001", block(2, 2, 3)},
    {"MonthOutOfRange", U"2006/256/03", U"001", U"001", U"001",
     ParameterOutOfRange{ParameterEntry::Date}},
    // Serial numbers
    {"Serial255", U"2006/02/03", U"001", U"001", U"255", block(2006, 2, 3, 1, 1, 255)},
    {"Serial256", U"2006/02/03", U"001", U"001", U"256", block(2006, 2, 3, 1, 1, 256)},
    {"Serial65535", U"2006/02/03", U"001", U"001", U"65535", block(2006, 2, 3, 1, 1, 65535)},
    {"Serial65536", U"2006/02/03", U"001", U"001", U"65536",
     ParameterOutOfRange{ParameterEntry::SerialNumber}},
    {"SerialNegative", U"2006/02/03", U"001", U"001", U"-1",
     ParameterOutOfRange{ParameterEntry::SerialNumber}},
    // Software numbers: rounding half to even
    {"Software2_5", U"2006/02/03", U"2.5", U"001", U"001", block(2006, 2, 3, 2)},
    {"Software3_5", U"2006/02/03", U"3.5", U"001", U"001", block(2006, 2, 3, 4)},
    {"Software1_4", U"2006/02/03", U"1.4", U"001", U"001", block(2006, 2, 3, 1)},
    {"SoftwareEmpty", U"2006/02/03", U"", U"001", U"001", block(2006, 2, 3, 0)},
    {"Software256", U"2006/02/03", U"256", U"001", U"001",
     ParameterOutOfRange{ParameterEntry::SoftwareNumber}},
    {"SoftwareNegative", U"2006/02/03", U"-1", U"001", U"001",
     ParameterOutOfRange{ParameterEntry::SoftwareNumber}},
    {"Software255_5RoundsTo256", U"2006/02/03", U"255.5", U"001", U"001",
     ParameterOutOfRange{ParameterEntry::SoftwareNumber}},
    {"UserCode300", U"2006/02/03", U"001", U"300", U"001",
     ParameterOutOfRange{ParameterEntry::UserCode}},
    {"FirstOffendingEntryIsNamed", U"2006/02/03", U"999", U"999", U"99999",
     ParameterOutOfRange{ParameterEntry::SoftwareNumber}},
    {"HugeSerialIsOutOfRange", U"2006/02/03", U"001", U"001", U"1E400",
     ParameterOutOfRange{ParameterEntry::SerialNumber}},
};

class ParameterTextsTest : public ::testing::TestWithParam<ParameterCase> {};

TEST_P(ParameterTextsTest, ConvertsOrNamesTheEntry) {
    const auto& c = GetParam();
    // Compares which alternative is held as well as its content. When several entries are bad, the
    // software number is reported ahead of the user code and serial number.
    EXPECT_EQ(parameterBlockFromTexts(c.date, c.software, c.user, c.serial), c.expected);
}

INSTANTIATE_TEST_SUITE_P(Entries, ParameterTextsTest, ::testing::ValuesIn(kParameterCases),
                         [](const auto& info) { return std::string(info.param.name); });

// 256 is 0x0100, the smallest serial number that needs its high byte, so swapped or truncated
// bytes would show here.
TEST(ParameterFrame, SerialNumber256SendsHighByteOne) {
    const auto f = buildParameterFrame(2, std::get<ParameterBlock>(parameterBlockFromTexts(
                                              U"2006/02/03", U"001", U"001", U"256")));
    ASSERT_EQ(f.size(), 15u);
    EXPECT_EQ(f[11], 0x01);
    EXPECT_EQ(f[12], 0x00);
    // The check covers the 13 bytes in front of it, indexes 0 to 12; the closing 00 at index 14 is
    // outside it.
    EXPECT_EQ(f[13], xorCheck(f.data(), 13));
    EXPECT_EQ(f[14], 0x00);
}

}  // namespace
