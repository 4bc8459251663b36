#pragma once
// The check's side of tiltcal-records: the verdict (判定) of the runs listed and shown, the
// yield of a station's days, and a run's certificate made again from the database.

#include <filesystem>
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

/// The checks of these runs (without their lines); `withLines` reads the lines too.
store::SqlError checksOf(store::Connection& db, const std::vector<std::string>& runIds,
                         bool withLines, RunChecks& out);

/// "合格", "不合格", "未完成"; "—" for a run that was not judged.
std::string verdictCell(const RunChecks& checks, const std::string& runId);
/// `"verdict": "pass"` (or null) for a run's JSON.
std::string verdictJson(const RunChecks& checks, const std::string& runId);
/// The verdict's key for --verdict ("pass", "fail", "incomplete"); none when it is no verdict.
std::optional<std::string> verdictOption(const std::string& value);

/// yield: per station and day, the sensors checked, passed at their first run of the day,
/// passed after a repeat, failed. Exit 0, 1 when no run was judged in those days.
int printYield(store::Connection& db, const std::string& from, const std::string& to,
               const std::optional<std::string>& station, bool json, std::ostream& out,
               std::ostream& err);

/// certificate: the run's certificate as the station writes it, to `file`. Exit 0; 1 when the
/// run has no verdict or the file cannot be written.
int writeCertificate(store::Connection& db, const store::RunDetail& run,
                     const std::filesystem::path& file, std::ostream& out, std::ostream& err);

}  // namespace tiltcal::recordscli
