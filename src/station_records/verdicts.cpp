// SPDX-License-Identifier: MIT
#include "station_records/verdicts.h"

#include "store/check_store.h"

namespace tiltcal::station_records {

namespace {

// Turns the check's judgements into database rows: lineJudged writes one row for a record line and
// runJudged one for the whole run, both under the run id the station store gives at the moment of
// the call. Angles and tolerances arrive as whole hundredths and are stored in degrees, so 1234
// becomes 12.34; dividing by 100.0 keeps the fraction an integer division would drop. The result
// of either write is not looked at, so a row that is not stored does not stop the check.
double degrees(int hundredths) {
    return hundredths / 100.0;
}

}  // namespace

void StationVerdicts::lineJudged(const check::CheckPlan&, const check::LineJudgement& j) {
    store::CheckLineRow row;
    row.runId = store_.runId();
    row.lineNo = j.lineNo;
    row.kind = check::lineKindKey(j.kind);
    row.x = degrees(j.reading.x);
    row.y = degrees(j.reading.y);
    row.toleranceX = degrees(j.toleranceX);
    row.toleranceY = degrees(j.toleranceY);
    row.checkOk = j.checkOk;
    // Other kinds of line leave these columns empty, so a reader can tell "not judged as a point"
    // from a 0, which means judged and not met.
    if (j.kind == check::LineKind::Point) {
        row.pointNo = j.pointNo;
        row.refX = degrees(j.reference.x);
        row.refY = degrees(j.reference.y);
        row.errorX = degrees(j.errorX);
        row.errorY = degrees(j.errorY);
        row.pass = j.pass ? 1 : 0;
        row.marginal = j.marginal ? 1 : 0;
        row.settled = j.settling.settled ? 1 : 0;
        row.spreadX = degrees(j.settling.spreadX);
        row.spreadY = degrees(j.settling.spreadY);
        row.settleReadings = j.settling.readings;
    }
    store::putCheckLine(store_.store(), row);
}

void StationVerdicts::runJudged(const check::CheckPlan& plan, check::Verdict verdict,
                                std::size_t pointsTaken) {
    store::CheckRunRow row;
    row.runId = store_.runId();
    row.planName = plan.name;
    row.planVersion = plan.version;
    row.planText = plan.text;
    row.planPoints = static_cast<std::int64_t>(plan.points.size());
    row.toleranceX = degrees(plan.toleranceX);
    row.toleranceY = degrees(plan.toleranceY);
    if (plan.marginal) {
        row.marginal = degrees(*plan.marginal);
    }
    row.verdict = check::verdictKey(verdict);
    row.pointsTaken = static_cast<std::int64_t>(pointsTaken);
    row.judgedUtc = store::instantNow().utc;
    store::putCheckRun(store_.store(), row);
}

}  // namespace tiltcal::station_records
