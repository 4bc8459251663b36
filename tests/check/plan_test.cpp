// SPDX-License-Identifier: MIT
// The plan as QA writes it: good plans read to the figures meant, bad ones refused with a message
// that names the key.
#include <gtest/gtest.h>

#include "check/plan.h"

namespace tiltcal::check {
using Keys = std::vector<std::pair<std::string, std::string>>;
namespace {

// Key and value pairs go through readPlan(), which gives either a plan in whole hundredths or an
// error text, and for no keys neither. withBase() puts a name and a version in front of a case's
// own keys, so a case lists only what it is about. The last test goes a step further back and
// takes the pairs out of an ini text with planKeysOfIni() before reading them.
Keys withBase(Keys extra) {
    Keys k = {{"name", "出厂检验"}, {"version", "1"}};
    k.insert(k.end(), extra.begin(), extra.end());
    return k;
}

TEST(CheckPlan, GoodPlansReadToHundredths) {
    struct Case {
        const char* what;
        Keys keys;
        std::vector<CheckPoint> points;
        int tx, ty;
        std::optional<int> marginal;
    };
    // Angles become hundredths: 1.5 is 150, -2.25 is -225 and .02 is 2. A semicolon after the last
    // point adds no empty point. In the third case tolerance gives both axes 5 and tolerance_y
    // then replaces Y's with 8; its point lies at the two ends of the 16-bit range.
    const std::vector<Case> cases = {
        {"the issue's plan",
         withBase({{"points", "0,0; 10,0; -10,0; 0,10; 0,-10"}, {"tolerance", "0.05"}}),
         {{0, 0}, {1000, 0}, {-1000, 0}, {0, 1000}, {0, -1000}},
         5,
         5,
         std::nullopt},
        {"axes of their own, a trailing semicolon, blanks",
         withBase({{"points", " 1.5 , -2.25 ;"}, {"tolerance_x", "0.1"}, {"tolerance_y", ".02"}}),
         {{150, -225}},
         10,
         2,
         std::nullopt},
        {"one axis overrides the common tolerance, a marginal band",
         withBase({{"points", "327.67,-327.68"},
                   {"tolerance", "0.05"},
                   {"tolerance_y", "0.08"},
                   {"marginal", "0.03"}}),
         {{32767, -32768}},
         5,
         8,
         3},
        {"a zero tolerance",
         withBase({{"points", "0,0"}, {"tolerance", "0"}}),
         {{0, 0}},
         0,
         0,
         std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PlanReading r = readPlan(c.keys);
        // Fatal, because the plan is dereferenced below; the message of the refusal is printed
        // with it.
        ASSERT_TRUE(r.plan) << r.error;
        EXPECT_EQ(r.plan->points, c.points);
        EXPECT_EQ(r.plan->toleranceX, c.tx);
        EXPECT_EQ(r.plan->toleranceY, c.ty);
        EXPECT_EQ(r.plan->marginal, c.marginal);
        EXPECT_EQ(r.plan->name, "出厂检验");
    }
}

TEST(CheckPlan, BadPlansAreRefusedNamingTheKey) {
    struct Case {
        const char* what;
        Keys keys;
        const char* says;  // what the message must hold
    };
    // Messages count points from 1, so in "0,0;; 1,1" the empty one is point 2. 400 degrees would
    // be 40000 hundredths, past the limit of 32767, and 0.005 has a third decimal place. The
    // misspelt tolerance is reported as an unknown key, not as a missing tolerance. The last case
    // does without withBase(), which would supply the name.
    const std::vector<Case> cases = {
        {"no points", withBase({{"tolerance", "0.05"}}), "points：缺少参考点"},
        {"empty points", withBase({{"points", " "}, {"tolerance", "0.05"}}), "points：缺少参考点"},
        {"a point out of range", withBase({{"points", "0,0; 400,0"}, {"tolerance", "0.05"}}),
         "points：第 2 点 \"400,0\" 超出传感器的量程"},
        {"a comma where a semicolon belongs",
         withBase({{"points", "0,0, 10,0"}, {"tolerance", "0.05"}}),
         "points：第 1 点 \"0,0, 10,0\" 应为 X,Y"},
        {"a point of one angle", withBase({{"points", "0,0; 10"}, {"tolerance", "0.05"}}),
         "第 2 点 \"10\" 应为 X,Y"},
        {"an empty point between", withBase({{"points", "0,0;; 1,1"}, {"tolerance", "0.05"}}),
         "第 2 点 \"\" 应为 X,Y"},
        {"more places than the sensor has",
         withBase({{"points", "0.005,0"}, {"tolerance", "0.05"}}), "不是角度"},
        {"not a number", withBase({{"points", "a,0"}, {"tolerance", "0.05"}}), "不是角度"},
        {"a negative tolerance", withBase({{"points", "0,0"}, {"tolerance", "-0.05"}}),
         "tolerance：允差不能为负"},
        {"no tolerance", withBase({{"points", "0,0"}}), "tolerance_x：缺少允差"},
        {"one axis' tolerance only", withBase({{"points", "0,0"}, {"tolerance_x", "0.05"}}),
         "tolerance_y：缺少允差"},
        {"a marginal band wider than the tolerance",
         withBase({{"points", "0,0"}, {"tolerance", "0.05"}, {"marginal", "0.06"}}), "marginal："},
        {"a misspelt key", withBase({{"points", "0,0"}, {"tolerence", "0.05"}}),
         "[check] tolerence：不认识这个键"},
        {"no name", {{"points", "0,0"}, {"tolerance", "0.05"}}, "name：缺少"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const PlanReading r = readPlan(c.keys);
        EXPECT_FALSE(r.plan);
        // A part of the message is enough here; the next line holds every refusal to the prefix
        // that names the group.
        EXPECT_NE(r.error.find(c.says), std::string::npos) << r.error;
        EXPECT_NE(r.error.find("检验计划 [check] "), std::string::npos) << r.error;
    }
}

TEST(CheckPlan, NoKeysIsNoPlanAndTheTextKeepsWhatQaWrote) {
    // No plan and no error together mean that none was set up, which a caller can tell from a plan
    // that was refused.
    const PlanReading none = readPlan({});
    EXPECT_FALSE(none.plan);
    EXPECT_TRUE(none.error.empty());
    const PlanReading r = readPlan(withBase({{"points", "0,0; 10,0"}, {"tolerance", "0.05"}}));
    ASSERT_TRUE(r.plan);
    // The text is one key=value line for each pair, in the order given and with the values as
    // written, not as converted.
    EXPECT_EQ(r.plan->text, "name=出厂检验\nversion=1\npoints=0,0; 10,0\ntolerance=0.05\n");
    // Both axes share one tolerance here, so a single figure stands for them.
    EXPECT_EQ(toleranceText(*r.plan), "±0.05°");
}

}  // namespace
}  // namespace tiltcal::check

namespace tiltcal::check {
using Keys = std::vector<std::pair<std::string, std::string>>;
namespace {

TEST(CheckPlan, TheGroupIsReadFromTheFilesOwnText) {
    // The text opens with a UTF-8 byte order mark and has CRLF line ends, a comment line, blanks
    // around an equals sign and a quoted value; none of these may reach the keys. The points value
    // holds semicolons, which begin a comment at the start of a line but here must stay, and
    // commas, at which QSettings would split an unquoted value into a list.
    const std::string ini =
        "\xEF\xBB\xBF[ports]\r\n1=/dev/ttyUSB0\r\n[check]\r\n; QA, 2024-3-7\r\nname = 出厂检验\r\n"
        "points=0,0; 10,0; -10,0\r\ntolerance=\"0.05\"\r\n[trend]\r\nspan=10\r\n";
    const Keys keys = planKeysOfIni(ini);
    EXPECT_EQ(keys,
              (Keys{{"name", "出厂检验"}, {"points", "0,0; 10,0; -10,0"}, {"tolerance", "0.05"}}));
    // There is no version among these keys, and the plan is still accepted.
    const PlanReading r = readPlan(keys);
    ASSERT_TRUE(r.plan) << r.error;
    EXPECT_EQ(r.plan->points.size(), 3u);
    // A file without the group gives no keys, which readPlan() takes as no plan and not as an
    // error.
    EXPECT_TRUE(planKeysOfIni("[trend]\nspan=10\n").empty());
}

}  // namespace
}  // namespace tiltcal::check
