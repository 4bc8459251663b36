// SPDX-License-Identifier: MIT
// Each record line judged against its point: at the tolerance's edges in whole hundredths, the
// marginal band, parameter replies and lines past the plan, and the run's verdict.
#include <gtest/gtest.h>

#include "check/certificate.h"
#include "check/judge.h"

namespace tiltcal::check {
namespace {

// The judge is tested without console, port or files: plan() makes a plan from hundredths, at() a
// reading, and a CheckRun is fed through recordLine() and readingTaken(). recordLine() judges a
// line against the next open point and returns the judgement, while readingTaken() only supplies
// the readings from which settling is worked out. The order of calls matters, because points are
// taken in sequence and settling looks back at the latest readings.
CheckPlan plan(std::vector<CheckPoint> points, int tx, int ty,
               std::optional<int> marginal = std::nullopt) {
    CheckPlan p;
    p.name = "出厂检验";
    p.version = "1";
    p.points = std::move(points);
    p.toleranceX = tx;
    p.toleranceY = ty;
    p.marginal = marginal;
    return p;
}

// The two flags say that the frame passed its check and that it is not a parameter reply. Tests
// needing another combination write the braces out.
RecordedReading at(int x, int y) {
    return {static_cast<std::int16_t>(x), static_cast<std::int16_t>(y), true, false};
}

TEST(CheckJudging, ReadingsAtTheToleranceEdges) {
    // Errors are reading minus reference, with their sign: 995 against 1000 gives -5. marginalPass
    // is true only beside pass, for an error beyond the marginal band but within the tolerance.
    struct Case {
        const char* what;
        CheckPoint reference;
        int tx, ty;
        std::optional<int> marginal;
        RecordedReading reading;
        bool pass, marginalPass;
        int errorX, errorY;
    };
    // With a tolerance of 5 and a band of 3, an error of 3 is a plain pass, 4 a marginal one and 6
    // a failure. An empty marginal means no band, so even an error of 5 is not marginal. The zero
    // tolerance case sits at both ends of the 16-bit range.
    const std::vector<Case> cases = {
        {"exactly at the tolerance above", {1000, 0}, 5, 5, {}, at(1005, 0), true, false, 5, 0},
        {"exactly at the tolerance below", {1000, 0}, 5, 5, {}, at(995, -5), true, false, -5, -5},
        {"one hundredth over on X", {1000, 0}, 5, 5, {}, at(1006, 0), false, false, 6, 0},
        {"one hundredth over on Y", {0, -1000}, 5, 5, {}, at(0, -1006), false, false, 0, -6},
        {"both axes over", {0, 0}, 5, 5, {}, at(-6, 6), false, false, -6, 6},
        {"axes of their own: Y's wider tolerance",
         {0, 0},
         5,
         10,
         {},
         at(5, 10),
         true,
         false,
         5,
         10},
        {"axes of their own: X's narrower", {0, 0}, 5, 10, {}, at(6, 0), false, false, 6, 0},
        {"a zero tolerance, exact",
         {-32768, 32767},
         0,
         0,
         {},
         at(-32768, 32767),
         true,
         false,
         0,
         0},
        {"inside the marginal band", {0, 0}, 5, 5, 3, at(3, -3), true, false, 3, -3},
        {"outside the band, inside the tolerance", {0, 0}, 5, 5, 3, at(0, 4), true, true, 0, 4},
        {"outside the tolerance is no marginal pass",
         {0, 0},
         5,
         5,
         3,
         at(6, 0),
         false,
         false,
         6,
         0},
        {"a frame that failed its check",
         {0, 0},
         5,
         5,
         {},
         {0, 0, false, false},
         false,
         false,
         0,
         0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // A new run with a single point for each case, so the run's verdict is the verdict on that
        // one line.
        CheckRun run(plan({c.reference}, c.tx, c.ty, c.marginal));
        const LineJudgement& j = run.recordLine(1, c.reading);
        EXPECT_EQ(j.kind, LineKind::Point);
        EXPECT_EQ(j.pointNo, 1);
        EXPECT_EQ(j.pass, c.pass);
        EXPECT_EQ(j.marginal, c.marginalPass);
        EXPECT_EQ(j.errorX, c.errorX);
        EXPECT_EQ(j.errorY, c.errorY);
        EXPECT_EQ(run.verdict(), c.pass ? Verdict::Pass : Verdict::Fail);
    }
}

TEST(CheckJudging, ParameterRepliesAndLinesPastThePlanTakeNoPoint) {
    CheckRun run(plan({{0, 0}, {1000, 0}}, 5, 5));
    // The angles 0, 0 would match the first point, but the flag decides: the point stays open for
    // the next line.
    EXPECT_EQ(run.recordLine(1, {0, 0, true, true}).kind, LineKind::ParameterReply);
    EXPECT_EQ(run.nextPoint(), (CheckPoint{0, 0}));
    EXPECT_EQ(run.recordLine(2, at(1, 1)).pointNo, 1);
    EXPECT_EQ(run.verdict(), Verdict::Incomplete);
    EXPECT_EQ(run.nextPoint(), (CheckPoint{1000, 0}));
    EXPECT_EQ(run.recordLine(3, at(1000, 0)).pointNo, 2);
    EXPECT_EQ(run.verdict(), Verdict::Pass);
    EXPECT_FALSE(run.nextPoint());
    // At 5000, 5000 this would fail against either point, so the unchanged verdict shows that it
    // was not compared.
    const LineJudgement& past = run.recordLine(4, at(5000, 5000));
    EXPECT_EQ(past.kind, LineKind::NotInPlan);
    EXPECT_EQ(lineResultText(past), "不在检验计划中");
    EXPECT_EQ(run.verdict(), Verdict::Pass) << "a line past the plan is kept, not judged";
    EXPECT_EQ(run.lines().size(), 4u);
    EXPECT_EQ(run.pointsTaken(), 2u);
}

TEST(CheckJudging, OneFailedPointFailsTheRunAtOnce) {
    CheckRun run(plan({{0, 0}, {1000, 0}, {-1000, 0}}, 5, 5));
    run.recordLine(1, at(0, 0));
    EXPECT_EQ(run.verdict(), Verdict::Incomplete);
    // An error of 10 against a tolerance of 5; the good third point below does not undo it.
    run.recordLine(2, at(1010, 0));
    EXPECT_EQ(run.verdict(), Verdict::Fail) << "before the last point";
    run.recordLine(3, at(-1000, 0));
    EXPECT_EQ(run.verdict(), Verdict::Fail);
}

TEST(CheckJudging, SettlingIsTheSpreadOfTheReadingsBeforeTheRecordedOne) {
    // The three points are alike because only the settling of the lines matters here.
    CheckRun run(plan({{0, 0}, {0, 0}, {0, 0}}, 5, 5));
    for (int i = 0; i < 3; ++i) {
        run.readingTaken(at(0, 0));
    }
    // Three readings do not settle, however equal they are.
    EXPECT_FALSE(run.recordLine(1, at(0, 0)).settling.settled) << "too few readings";
    for (int i = 0; i < 20; ++i) {
        run.readingTaken(at(i * 10, 0));  // still moving
    }
    for (int i = 0; i < 9; ++i) {
        run.readingTaken(at(500 + i % 2 * 5, 3));  // the last ten: 190 then within 0.05
    }
    // The ten readings looked at are 190, the last of the moving ones, and the nine at 500 or 505,
    // which gives a spread of 505 - 190 = 315.
    const Settling moving = run.recordLine(2, at(500, 0)).settling;
    EXPECT_FALSE(moving.settled);
    EXPECT_EQ(moving.readings, 10);
    EXPECT_EQ(moving.spreadX, 505 - 190);
    // One more reading pushes the 190 out, leaving ten between 500 and 505. Had either of the next
    // two counted, its zeros would widen the spread.
    run.readingTaken(at(505, 3));
    run.readingTaken({0, 0, false, false});  // a failed check says nothing of the table
    run.readingTaken({0, 0, true, true});    // nor does a parameter reply
    const Settling still = run.recordLine(3, at(500, 0)).settling;
    EXPECT_TRUE(still.settled);
    EXPECT_EQ(still.spreadX, 5);
    // The readings have Y at 3 and the recorded one has 0, so a spread of 0 proves that the
    // recorded reading is not part of its own settling.
    EXPECT_EQ(still.spreadY, 0);
}

}  // namespace
}  // namespace tiltcal::check
