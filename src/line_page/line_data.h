// SPDX-License-Identifier: MIT
#pragma once
// What the line's page asks of the line server, and nothing else: the stations' heartbeats,
// a day's runs, a sensor's runs, one run with its record lines, the first-pass yield. Every
// query is bound (no value is ever part of the SQL text) and reads only. The verdict columns
// are used when the server has them (a server migrated by a tiltcal that judges runs); without
// them a run is judged by its failed checks. No Qt.

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "line_server/pg.h"

namespace tiltcal::line_page {

/// What this server's schema offers beyond the base tables (read once a connection).
struct SchemaFeatures {
    /// The server keeps the check's verdicts (tiltcal.check_run: 'pass', 'fail', 'incomplete'
    /// for the runs judged against a plan); runs without one are judged by their checks.
    bool runVerdict = false;
    /// The judged lines' columns the run's page shows (tiltcal.check_line), those present.
    std::vector<std::string> lineColumns;
};
bool readFeatures(line_server::PgConnection& conn, SchemaFeatures& out);

/// One station as the line's page shows it now.
struct LiveStation {
    std::string stationId;
    std::string name;
    std::string host;
    bool heard = false;           ///< a heartbeat row exists
    double ageSeconds = 0;        ///< since the server took the last beat
    std::int64_t intervalMs = 0;  ///< the station's beat interval
    std::string lastHeard;        ///< the station's local time of the last beat, padded
    bool portOpen = false;
    std::optional<std::int64_t> port, baud, busAddress;
    std::optional<std::string> runId;
    std::optional<std::int64_t> serial;
    std::int64_t readings = 0;
    std::optional<std::string> lastReading;  ///< station's local time, padded
    std::string message;
    std::int64_t runsWaiting = 0;
    std::string version;
    bool final = false;
    std::optional<std::int64_t> failedChecks;  ///< of the current run, once it is on the server
    std::optional<std::string> verdict;
    /// "silent", "failing", "ended", "streaming", "open", "closed": what the row says, in the
    /// order the page lists them.
    std::string state;
};
/// Silent: no beat for longer than `silentFactor` beat intervals (2 by default).
bool liveStations(line_server::PgConnection& conn, const SchemaFeatures& features,
                  std::vector<LiveStation>& out, double silentFactor = 2.0);

struct RunRow {
    std::string runId;
    std::string station;
    std::optional<std::int64_t> serial;
    std::optional<std::string> productionDate;
    std::string start;                    ///< the station's local time, padded
    std::optional<std::int64_t> seconds;  ///< from start to end
    std::int64_t lines = 0;               ///< record lines
    std::int64_t failedChecks = 0;
    std::string ending;
    std::optional<std::string> verdict;  ///< "pass", "fail", "incomplete"; none when unjudged
};
/// The runs that started on `day` (the station's local date, "YYYY-MM-DD"), oldest first;
/// `station` by name when set.
bool dayRuns(line_server::PgConnection& conn, const SchemaFeatures& features,
             const std::string& day, const std::optional<std::string>& station,
             std::vector<RunRow>& out);
/// Every run of the serial number on the line, newest first.
bool sensorRuns(line_server::PgConnection& conn, const SchemaFeatures& features,
                std::int64_t serial, std::vector<RunRow>& out);
bool stationNames(line_server::PgConnection& conn, std::vector<std::string>& out);

struct LineRow {
    std::int64_t lineNo = 0;
    std::string taken;  ///< local, padded
    std::string dateText, timeText, xText, yText;
    std::optional<bool> checkOk;
    std::optional<std::int64_t> serial;
    std::string fileName;
    std::optional<std::string> writtenAt;
    std::optional<std::string> putAside;
    std::string recordText;  ///< the factory-record bytes as text (the header's first, if any)
    std::vector<std::optional<std::string>> judgement;  ///< SchemaFeatures::lineColumns' values
};
struct RunDetail {
    RunRow run;
    std::string host;
    std::optional<std::string> end;
    std::optional<std::int64_t> port, baud, busAddress;
    std::optional<std::string> header;
    std::optional<std::string> dataLogName;
    std::int64_t readings = 0;
    bool imported = false;
    std::vector<LineRow> lines;
};
/// The run `id` (whole); nullopt in `out` when there is none.
bool runDetail(line_server::PgConnection& conn, const SchemaFeatures& features,
               const std::string& id, std::optional<RunDetail>& out);

/// A run judged against QA's check plan (tiltcal.check_run), with the sensor's identity of its
/// last parameter reply: what its certificate says besides the run and its lines.
struct CheckedRun {
    std::string planName, planVersion;
    std::int64_t planPoints = 0, pointsTaken = 0;
    std::string toleranceX, toleranceY;
    std::optional<std::string> marginal;
    std::string verdict;
    std::string judgedAt;  ///< the station's local time, padded
    std::optional<std::int64_t> softwareNumber, userCode;
};
/// nullopt in `out` when the run was not judged (or the server keeps no verdicts).
bool checkedRun(line_server::PgConnection& conn, const SchemaFeatures& features,
                const std::string& id, std::optional<CheckedRun>& out);

/// First-pass yield of one station on one day: the sensors tested there that day, those that
/// passed at their first run of the day, those that passed only after a repeat, and the rest.
struct YieldRow {
    std::string day;
    std::string station;
    std::int64_t sensors = 0;
    std::int64_t firstPass = 0;
    std::int64_t afterRepeat = 0;
    std::int64_t failed = 0;
};
bool yieldRows(line_server::PgConnection& conn, const SchemaFeatures& features,
               const std::string& from, const std::string& to, std::vector<YieldRow>& out);

/// The connection's role may read the records and write nothing. False with `why` (Chinese)
/// when it could write (a station's role, the owner, a superuser) or cannot read.
bool readOnlyRole(line_server::PgConnection& conn, std::string& why);

}  // namespace tiltcal::line_page
