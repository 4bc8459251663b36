// SPDX-License-Identifier: MIT
#include <gtest/gtest.h>

#include "records/code_page.h"
#include "support.h"

namespace tiltcal::records::testing {
namespace {

TEST(CodePage936, ChineseTakesTwoBytesOthersOneNoByteOrderMark) {
    EXPECT_EQ(toCodePage936(U"倾角数据记录"), "\xC7\xE3\xBD\xC7\xCA\xFD\xBE\xDD\xBC\xC7\xC2\xBC");
    EXPECT_EQ(toCodePage936(U"序列号：无"), kSerialLabel + kNone);
    EXPECT_EQ(toCodePage936(U"（0.1） (31XR)"),
              "\xA3\xA8"
              "0.1\xA3\xA9 (31XR)");
    EXPECT_EQ(toCodePage936(U"-327.68 2024-3-7 14:05"), "-327.68 2024-3-7 14:05");
    EXPECT_EQ(toCodePage936(U""), "");
}

TEST(CodePage936, ACharacterWithoutACodeBecomesOneQuestionMark) {
    // An emoji, a lone surrogate and a value past Unicode: one '?' each, the rest kept.
    EXPECT_EQ(toCodePage936(U"X\U0001F600轴"), "X?\xD6\xE1");
    EXPECT_EQ(toCodePage936(Text{U'a', char32_t{0xD800}, U'b', char32_t{0x110000}}), "a?b?");
    EXPECT_FALSE(fitsCodePage936(U"X\U0001F600"));
    EXPECT_TRUE(fitsCodePage936(kFactoryRecordName));
}

TEST(CodePage936, ACharacterMetAgainGivesTheSameBytesAsTheFirstTime) {
    // Characters already converted once come from memory, with or without a code.
    for (int round = 0; round < 3; ++round) {
        EXPECT_EQ(toCodePage936(U"轴\U0001F600轴\U0001F600"), "\xD6\xE1?\xD6\xE1?") << round;
        EXPECT_FALSE(fitsCodePage936(U"\U0001F600")) << round;
        EXPECT_TRUE(fitsCodePage936(U"轴")) << round;
    }
}

// Characters where converters are known to part ways: glibc's CP936 and Windows' code page 936
// must give the same bytes, and neither may put a look-alike ("best fit") in place of a character
// the code page lacks, which would change a text silently instead of marking it with '?'.
struct EdgeCharacter {
    const char* name;
    char32_t character;
    std::string bytes;
};
void PrintTo(const EdgeCharacter& c, std::ostream* os) {
    *os << c.name;
}

class CodePage936Edges : public ::testing::TestWithParam<EdgeCharacter> {};

TEST_P(CodePage936Edges, ConvertsAsOnTheStationPcs) {
    const EdgeCharacter& c = GetParam();
    EXPECT_EQ(toCodePage936(Text(1, c.character)), c.bytes);
    EXPECT_EQ(fitsCodePage936(Text(1, c.character)), c.bytes != "?");
}

INSTANTIATE_TEST_SUITE_P(
    Characters, CodePage936Edges,
    ::testing::Values(EdgeCharacter{"MiddleDot", U'\u00B7', "\xA1\xA4"},
                      EdgeCharacter{"EmDash", U'\u2014', "\xA1\xAA"},
                      EdgeCharacter{"HorizontalBar", U'\u2015', "\xA8\x44"},
                      EdgeCharacter{"FullwidthTilde", U'\uFF5E', "\xA1\xAB"},
                      EdgeCharacter{"IdeographicSpace", U'\u3000', "\xA1\xA1"},
                      EdgeCharacter{"FullwidthYen", U'\uFFE5', "\xA3\xA4"},
                      EdgeCharacter{"Euro", U'\u20AC', "\x80"},
                      EdgeCharacter{"YenHasNoCodeOnlyALookAlike", U'\u00A5', "?"},
                      EdgeCharacter{"KatakanaMiddleDotHasNoCode", U'\u30FB', "?"},
                      EdgeCharacter{"WaveDashHasNoCode", U'\u301C', "?"},
                      EdgeCharacter{"ExtensionBIdeographHasNoCode", U'\U00020000', "?"},
                      EdgeCharacter{"ReplacementCharacterHasNoCode", U'\uFFFD', "?"}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tiltcal::records::testing
