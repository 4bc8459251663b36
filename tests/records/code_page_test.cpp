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

}  // namespace
}  // namespace tiltcal::records::testing
