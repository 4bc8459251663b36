// SPDX-License-Identifier: MIT
#pragma once
// The check's side of tiltcal-records: the verdict (判定) of the runs listed and shown, the
// yield of a station's days, and a run's certificate made again from the database.

#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <string>
#include <vector>

#include "store/check_store.h"
#include "store/queries.h"

namespace tiltcal::recordscli {

/// A run's check: its verdict and plan, its lines' judgements by line number.
struct RunCheck {
    store::CheckRunRow run;
    std::map<std::int64_t, store::CheckLineRow> lines;
};
/// By run id; a run without a check is not in it.
using RunChecks = std::map<std::string, RunCheck>;

/// Where a run's check is asked: the station database or the line server. False when the
/// question failed.
using CheckLookup =
    std::function<bool(const std::string& runId, std::optional<store::CheckRunRow>& run,
                       std::vector<store::CheckLineRow>& lines)>;
/// The station database's CheckLookup.
CheckLookup localChecks(store::Connection& db, store::SqlError& failure);

/// The checks of these runs, with their lines.
bool checksOf(const CheckLookup& lookup, const std::vector<std::string>& runIds, RunChecks& out);

/// A line's result as the check window and the certificate say it (check::lineResultText):
/// "合格", "合格（临界）", "不合格", "不合格（校验错误）", "参数回复（不判定）", "不在检验计划中".
std::string lineResultCell(const store::CheckLineRow& line);

/// "合格", "不合格", "未完成"; "—" for a run that was not judged.
std::string verdictCell(const RunChecks& checks, const std::string& runId);
/// `"verdict": "pass"` (or null) for a run's JSON.
std::string verdictJson(const RunChecks& checks, const std::string& runId);
/// The verdict's key for --verdict ("pass", "fail", "incomplete"); none when it is no verdict.
std::optional<std::string> verdictOption(const std::string& value);

/// yield: per station and day, the sensors checked, passed at their first run of the day,
/// passed after a repeat, failed. Exit 0, 1 when no run was judged in those days.
int printYield(const std::vector<store::JudgedRun>& runs, bool json, std::ostream& out);

/// certificate: the run's certificate as the station writes it, to `file`. Exit 0; 1 when the
/// run has no verdict (`check` null) or the file cannot be written.
int writeCertificate(const store::RunDetail& run, const RunCheck* check,
                     const std::optional<store::RunIdentity>& identity,
                     const std::filesystem::path& file, std::ostream& out, std::ostream& err);

}  // namespace tiltcal::recordscli
