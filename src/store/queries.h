// SPDX-License-Identifier: MIT
#pragma once
// What the records command asks of a station database: runs by sensor, by day and station, a
// run with its lines and its exact factory-record bytes, the lines as a table, the check of a
// factory record against what the database says reached it, and the file's state. Reads only
// (the import of a factory record is factory_import.h). No Qt.

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "store/store.h"

namespace tiltcal::store {

struct RunFilter {
    std::optional<std::int64_t> serial;
    std::optional<std::string> made;  ///< production date "2024-3-7"
    std::optional<std::string> from;  ///< local start date, "2024-3-7", inclusive
    std::optional<std::string> to;    ///< inclusive
    std::optional<std::string> station;
};

struct RunSummary {
    std::string runId;
    std::string station;
    std::string start;  ///< local "2024-3-7 14:05:00"
    std::int64_t lines = 0;
    std::optional<std::int64_t> serial;
    std::optional<std::string> made;
    std::string ending;
};

struct RunDetail {
    RunSummary summary;
    std::string host;
    std::optional<std::string> end;
    std::optional<std::int64_t> port, baud, busAddress;
    std::optional<std::string> header;
    std::optional<std::string> dataLogName;
    std::optional<std::int64_t> dataLogLines;
    std::int64_t readings = 0, failedChecks = 0;
    std::optional<double> xMean, xSd, xMin, xMax, yMean, ySd, yMin, yMax;
    std::vector<LineRow> lines;
};

/// A run's `ending` as every view names it (the records command, the line's page): "进行中",
/// "结束", "关闭窗口", "未正常结束" (left by a console that never reached its run end), "导入";
/// any other value as it stands.
std::string endingText(const std::string& ending);

/// A "2024-3-7" (or "2024-03-07") date as "2024-03-07"; nothing when it is no date or no day of
/// its month.
std::optional<std::string> isoDate(const std::string& date);

/// find: the runs that recorded this serial number (at a line or in the run's parameter
/// reply), newest first. Filter fields other than serial and made are used too.
SqlError findRuns(Connection& db, const RunFilter& f, std::vector<RunSummary>& out);
/// runs: started between from and to (local dates), of a station; oldest first.
SqlError listRuns(Connection& db, const RunFilter& f, std::vector<RunSummary>& out);
/// show: the run whose id is `id` or begins with it (a unique prefix). Nothing found: ok and
/// no value; more than one: SQLITE_MISUSE with the text "ambiguous".
SqlError showRun(Connection& db, const std::string& id, std::optional<RunDetail>& out);
/// The bytes the run put into the factory record: its header, its lines, and the blank line
/// of an End button.
std::string runFileBytes(const RunDetail& run);

/// One row of the export: a record line with its run.
struct ExportRow {
    RunSummary run;
    LineRow line;
};
/// export: the lines of the runs the filter takes, oldest first (serial: the lines of that
/// serial number only).
SqlError exportLines(Connection& db, const RunFilter& f,
                     const std::function<void(const ExportRow&)>& each);

struct VerifyResult {
    std::int64_t checked = 0;
    /// The first line not found in order; empty when all were.
    std::optional<LineRow> missing;
};
/// Every line the database says reached F:, in the order they were written, found in
/// `fileBytes` in that order, byte for byte (each with its header when it carried one).
SqlError verifyFactoryRecord(Connection& db, const std::string& fileBytes, VerifyResult& out);

struct DatabaseState {
    int version = 0;
    std::int64_t applicationId = 0;
    std::int64_t stations = 0, runs = 0, lines = 0;
    std::int64_t linesWaiting = 0;  ///< reached neither F: nor a put-aside file
    std::int64_t runsUploadWaiting = 0;
    std::optional<std::string> lastRunStart;
};
SqlError databaseState(Connection& db, DatabaseState& out);

}  // namespace tiltcal::store
