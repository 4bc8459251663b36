// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include <climits>

#include "protocol/station_clock.h"
#include "protocol/text.h"

using namespace tiltcal;

namespace {

TEST(FixedText, PadsCutsAndCountsCharacters) {
    EXPECT_EQ(fixedText(U"1", 6), U"1     ");
    EXPECT_EQ(fixedText(U"1234567", 6), U"123456");
    EXPECT_EQ(fixedText(U"", 3), U"   ");
    EXPECT_EQ(fixedText(U"-327.68", 8), U"-327.68 ");
    // Chinese characters count one each, whatever their bytes in a file.
    EXPECT_EQ(fixedText(U"序列号：无", 4), U"序列号：");
}

// -0.5 may come back as negative zero, which compares equal to 0. 32767.5 gives 32768, so a caller
// must check a 16-bit range after rounding, not before.
TEST(RoundHalfEven, HalvesGoToTheEvenNeighbour) {
    const struct {
        double in, out;
    } cases[] = {{2.5, 2},   {3.5, 4}, {1.4, 1},  {1.6, 2},         {-2.5, -2},
                 {-3.5, -4}, {0.5, 0}, {-0.5, 0}, {32767.5, 32768}, {7, 7}};
    for (const auto& c : cases) {
        EXPECT_EQ(roundHalfEven(c.in), c.out) << c.in;
    }
}

TEST(DecimalText, NoSignNoZerosNoBlanks) {
    EXPECT_EQ(decimalText(0), U"0");
    EXPECT_EQ(decimalText(65535), U"65535");
    EXPECT_EQ(decimalText(-12), U"-12");
    // LLONG_MIN has no positive counterpart in long long, so negating it to print the digits would
    // overflow.
    EXPECT_EQ(decimalText(LLONG_MIN), U"-9223372036854775808");
}

TEST(Utf8, RoundTripsChineseAndReplacesBrokenSequences) {
    const Text t = U"倾角数据记录.txt";
    EXPECT_EQ(fromUtf8(toUtf8(t)), t);
    // E5 opens a three-byte sequence that ends after two bytes; each of the two stray bytes
    // becomes its own replacement character.
    EXPECT_EQ(fromUtf8("a\xE5\x80"), U"a\uFFFD\uFFFD");
}

TEST(RegionalForms, ShortDateHasNoLeadingZerosShortTimeHasTwoDigits) {
    EXPECT_EQ(shortDateText({2024, 3, 7, 14, 5, 0}), U"2024-3-7");
    EXPECT_EQ(shortDateText({2024, 12, 31, 0, 0, 0}), U"2024-12-31");
    EXPECT_EQ(shortTimeText({2024, 3, 7, 14, 5, 0}), U"14:05");
    // Seconds are dropped, not rounded: 9:30:59 stays 09:30.
    EXPECT_EQ(shortTimeText({2024, 3, 7, 9, 30, 59}), U"09:30");
}

}  // namespace
