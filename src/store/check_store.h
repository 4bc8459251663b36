// SPDX-License-Identifier: MIT
#pragma once
// The check's verdicts in the station database: a run's plan and verdict (check_run) and each
// record line's judgement (check_line), written by the check's own worker thread through the
// store's connection; read by tiltcal-records (the verdict of a run, the runs of a verdict, the
// yield of a station's days). No Qt.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace tiltcal::store {

struct CheckRunRow {
    std::string runId;
    std::string planName, planVersion, planText;
    std::int64_t planPoints = 0;
    double toleranceX = 0, toleranceY = 0;
    std::optional<double> marginal;
    std::string verdict;  ///< "pass", "fail", "incomplete"
    std::int64_t pointsTaken = 0;
    std::string judgedUtc;
};

struct CheckLineRow {
    std::string runId;
    std::int64_t lineNo = 0;
    std::string kind;  ///< "point", "parameter_reply", "not_in_plan"
    std::optional<std::int64_t> pointNo;
    std::optional<double> refX, refY;
    double x = 0, y = 0;
    std::optional<double> errorX, errorY;
    double toleranceX = 0, toleranceY = 0;
    bool checkOk = true;
    std::optional<std::int64_t> pass, marginal, settled;
    std::optional<double> spreadX, spreadY;
    std::optional<std::int64_t> settleReadings;
};

/// The run's plan and verdict, made or replaced. False when the store cannot write.
bool putCheckRun(RecordStore& store, const CheckRunRow& row);
/// One line's judgement, made or replaced.
bool putCheckLine(RecordStore& store, const CheckLineRow& row);

/// The run's check, when it was judged; its lines in line order.
SqlError checkOfRun(Connection& db, const std::string& runId, std::optional<CheckRunRow>& run,
                    std::vector<CheckLineRow>& lines);

/// A judged run of a sensor, for the yield.
struct JudgedRun {
    std::string station;
    std::string day;  ///< local "2024-03-07"
    std::int64_t serial = 0;
    std::string verdict;
};
/// The judged runs with a serial number started from `from` to `to` (local "2024-03-07",
/// inclusive), of `station` when given, by station, day and start.
SqlError judgedRuns(Connection& db, const std::string& from, const std::string& to,
                    const std::optional<std::string>& station, std::vector<JudgedRun>& out);

/// One station's day: sensors checked, passed at their first run of the day, passed after a
/// repeat, failed (no run of that day passed).
struct YieldRow {
    std::string station;
    std::string day;
    std::int64_t sensors = 0, firstPass = 0, repeatPass = 0, failed = 0;
};
/// The yield of `runs`, given by station, day and start (as judgedRuns gives them).
std::vector<YieldRow> yieldOf(const std::vector<JudgedRun>& runs);

/// The identity a run last read (a parameter reply) or wrote.
struct RunIdentity {
    std::optional<std::string> productionDate;
    std::optional<std::int64_t> softwareNumber, userCode;
};
SqlError lastIdentity(Connection& db, const std::string& runId, std::optional<RunIdentity>& out);

}  // namespace tiltcal::store
