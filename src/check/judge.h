// SPDX-License-Identifier: MIT
#pragma once
// The run judged against the plan, one record line at a time, as each is taken.
//
// The line calibrates nothing here: after calibrating, the operator sets the tilt table to each
// reference angle of the plan in turn and clicks 记录文件, so the n-th record line of a run is the
// reading at the n-th point. A parameter reply recorded by mistake is named as such and takes no
// point; lines after the last point are kept and marked as not in the plan. The run's verdict:
// 合格 once every point was recorded and passed, 不合格 as soon as one fails, 未完成 until then.
//
// Whether the table had settled is told beside each point: the spread (largest less smallest)
// of the readings just before the recorded one, on each axis, against the tolerance. It informs;
// it never changes the verdict. Plain C++; every figure in hundredths.

#include <array>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "check/plan.h"

namespace tiltcal::check {

enum class Verdict { Incomplete, Pass, Fail };

/// "合格", "不合格", "未完成".
const char* verdictText(Verdict v);
/// As the records keep it: "pass", "fail", "incomplete".
const char* verdictKey(Verdict v);
std::optional<Verdict> verdictOfKey(const std::string& key);

enum class LineKind {
    Point,           ///< judged against the plan's point `pointNo`
    ParameterReply,  ///< a reply of kind 0xCD: carries the identity, not angles
    NotInPlan,       ///< after the last point
};
/// As the records keep it: "point", "parameter_reply", "not_in_plan".
const char* lineKindKey(LineKind k);

/// How the readings before a recorded one lay.
struct Settling {
    /// Readings the spread is taken over (at most kSettleWindow).
    int readings = 0;
    int spreadX = 0;  ///< hundredths
    int spreadY = 0;
    /// At least kSettleMinimum readings, each spread within the axis's tolerance.
    bool settled = false;
};

struct LineJudgement {
    std::int64_t lineNo = 0;  ///< the run's record line number
    LineKind kind = LineKind::Point;
    int pointNo = 0;       ///< 1-based; 0 unless kind is Point
    CheckPoint reference;  ///< the point's angles
    CheckPoint reading;    ///< the recorded angles
    int errorX = 0;        ///< reading less reference
    int errorY = 0;
    int toleranceX = 0;
    int toleranceY = 0;
    bool checkOk = true;  ///< the frame's check byte; a frame that failed it cannot pass
    bool pass = false;
    bool marginal = false;  ///< a pass inside the tolerance but outside the marginal band
    Settling settling;
};

/// The frame's facts a judgement needs.
struct RecordedReading {
    std::int16_t x = 0;
    std::int16_t y = 0;
    bool checkOk = true;
    bool parameterReply = false;
};

class CheckRun {
  public:
    /// The settling spread is taken over this many readings before the recorded one...
    static constexpr std::size_t kSettleWindow = 10;
    /// ...and the table is not called settled on fewer than this.
    static constexpr int kSettleMinimum = 5;

    explicit CheckRun(CheckPlan plan);

    const CheckPlan& plan() const { return plan_; }

    /// Every hex reading, after its record step: feeds the settling window. A parameter reply
    /// or a frame that failed its check is left out.
    void readingTaken(const RecordedReading& r);
    /// A record line of the run, `lineNo` its number: judged at once.
    const LineJudgement& recordLine(std::int64_t lineNo, const RecordedReading& r);

    Verdict verdict() const;
    /// The point the next record line is judged against; none once every point is recorded.
    std::optional<CheckPoint> nextPoint() const;
    /// Points recorded so far (parameter replies and lines past the plan not counted).
    std::size_t pointsTaken() const { return pointsTaken_; }
    const std::vector<LineJudgement>& lines() const { return lines_; }

  private:
    Settling settling() const;

    CheckPlan plan_;
    std::vector<LineJudgement> lines_;
    std::size_t pointsTaken_ = 0;
    bool failed_ = false;
    // The last kSettleWindow readings, a ring.
    std::array<CheckPoint, kSettleWindow> recent_{};
    std::size_t recentCount_ = 0;
    std::size_t recentNext_ = 0;
};

}  // namespace tiltcal::check
