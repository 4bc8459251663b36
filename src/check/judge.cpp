// SPDX-License-Identifier: MIT
#include "check/judge.h"

#include <algorithm>
#include <cstdlib>

namespace tiltcal::check {

// Judges record lines against the plan as they arrive and keeps the run's verdict. readingTaken
// feeds a ring of recent readings, and recordLine takes the next point, compares the angles and
// stores the judgement with the settling that ring shows. The verdict follows from the number of
// points taken and a failure flag that is never cleared, so a new run needs a new CheckRun.
const char* verdictText(Verdict v) {
    switch (v) {
        case Verdict::Pass:
            return "合格";
        case Verdict::Fail:
            return "不合格";
        case Verdict::Incomplete:
            break;
    }
    return "未完成";
}

const char* verdictKey(Verdict v) {
    switch (v) {
        case Verdict::Pass:
            return "pass";
        case Verdict::Fail:
            return "fail";
        case Verdict::Incomplete:
            break;
    }
    return "incomplete";
}

std::optional<Verdict> verdictOfKey(const std::string& key) {
    // Looks the key up through verdictKey, so both directions share one spelling. A new verdict
    // must be added to this list too; an unknown key gives nothing.
    for (Verdict v : {Verdict::Pass, Verdict::Fail, Verdict::Incomplete}) {
        if (key == verdictKey(v)) {
            return v;
        }
    }
    return std::nullopt;
}

const char* lineKindKey(LineKind k) {
    switch (k) {
        case LineKind::ParameterReply:
            return "parameter_reply";
        case LineKind::NotInPlan:
            return "not_in_plan";
        case LineKind::Point:
            break;
    }
    return "point";
}

CheckRun::CheckRun(CheckPlan plan) : plan_(std::move(plan)) {
    lines_.reserve(plan_.points.size() + 4);
}

void CheckRun::readingTaken(const RecordedReading& r) {
    if (r.parameterReply || !r.checkOk) {
        return;
    }
    // The oldest reading is overwritten once the ring is full: after slot 9 the next is 0, and the
    // count stays at 10.
    recent_[recentNext_] = {r.x, r.y};
    recentNext_ = (recentNext_ + 1) % kSettleWindow;
    recentCount_ = std::min(recentCount_ + 1, kSettleWindow);
}

Settling CheckRun::settling() const {
    Settling s;
    s.readings = static_cast<int>(recentCount_);
    if (recentCount_ == 0) {
        return s;
    }
    int minX = recent_[0].x, maxX = minX, minY = recent_[0].y, maxY = minY;
    // Until the ring is full the used slots are 0 to recentCount_ - 1, and afterwards all of them.
    // Their order in time does not matter for a smallest and largest.
    for (std::size_t i = 1; i < recentCount_; ++i) {
        minX = std::min(minX, recent_[i].x);
        maxX = std::max(maxX, recent_[i].x);
        minY = std::min(minY, recent_[i].y);
        maxY = std::max(maxY, recent_[i].y);
    }
    s.spreadX = maxX - minX;
    s.spreadY = maxY - minY;
    s.settled = s.readings >= kSettleMinimum && s.spreadX <= plan_.toleranceX &&
                s.spreadY <= plan_.toleranceY;
    return s;
}

const LineJudgement& CheckRun::recordLine(std::int64_t lineNo, const RecordedReading& r) {
    LineJudgement j;
    j.lineNo = lineNo;
    j.reading = {r.x, r.y};
    j.checkOk = r.checkOk;
    j.toleranceX = plan_.toleranceX;
    j.toleranceY = plan_.toleranceY;
    if (r.parameterReply) {
        // Tested before the points, so a parameter reply never uses one up.
        j.kind = LineKind::ParameterReply;
    } else if (pointsTaken_ >= plan_.points.size()) {
        j.kind = LineKind::NotInPlan;
    } else {
        j.kind = LineKind::Point;
        // The first point raises the count from 0 to 1: pointNo is 1 and the reference is
        // points[0].
        j.pointNo = static_cast<int>(++pointsTaken_);
        j.reference = plan_.points[pointsTaken_ - 1];
        j.errorX = j.reading.x - j.reference.x;
        j.errorY = j.reading.y - j.reference.y;
        // The limit is inclusive: with tolerance 5 and reference 1000, a reading of 1005 passes
        // and 1006 fails. A frame with a bad check byte fails but still takes its point.
        j.pass = r.checkOk && std::abs(j.errorX) <= plan_.toleranceX &&
                 std::abs(j.errorY) <= plan_.toleranceY;
        j.marginal = j.pass && plan_.marginal &&
                     (std::abs(j.errorX) > *plan_.marginal || std::abs(j.errorY) > *plan_.marginal);
        j.settling = settling();
        failed_ = failed_ || !j.pass;
    }
    // The returned reference points into lines_, so a later call that makes the vector grow may
    // invalidate it.
    lines_.push_back(j);
    return lines_.back();
}

Verdict CheckRun::verdict() const {
    // Checked first, so one failed point decides the run even while points are outstanding.
    if (failed_) {
        return Verdict::Fail;
    }
    return pointsTaken_ == plan_.points.size() ? Verdict::Pass : Verdict::Incomplete;
}

std::optional<CheckPoint> CheckRun::nextPoint() const {
    if (pointsTaken_ >= plan_.points.size()) {
        return std::nullopt;
    }
    return plan_.points[pointsTaken_];
}

}  // namespace tiltcal::check
