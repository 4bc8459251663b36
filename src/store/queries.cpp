// SPDX-License-Identifier: MIT
#include "store/queries.h"

#include <cstdio>
#include <cstdlib>

#include "records/records.h"
#include "store/line_rows.h"
#include "store/migrations.h"

namespace tiltcal::store {

namespace {

// The summary's columns, for every listing, with `lines` the expression for its line count.
std::string summaryColumns(const char* lines) {
    // The names given with AS are the ones summaryOf looks up, so a rename has to be made in both
    // places. The text also relies on the query around it calling the run table r and the station
    // table s.
    return std::string(
               "r.run_id AS run_id, s.name AS station, r.started_utc AS started_utc, "
               "r.started_offset AS started_offset, ") +
           lines +
           " AS lines, r.serial_number AS serial_number, r.production_date AS production_date, "
           "r.ending AS ending";
}

// The run's lines counted, for a listing of runs.
const std::string kSummaryColumns =
    summaryColumns("(SELECT count(*) FROM record_line l WHERE l.run_id = r.run_id)");

// Without the count: an export row is one line, and counting its run's lines for each of them
// would cost more than the export itself.
const std::string kExportRunColumns = summaryColumns("0");

// Turns the statement's current row into a summary, finding each column by name, so a query may
// add its own columns after the shared ones. The text is copied out, so the result outlives the
// next step. In an export row `lines` is the constant 0, not a count.
RunSummary summaryOf(const Statement& st, const ColumnIndex& c) {
    RunSummary s;
    s.runId = st.text(c["run_id"]);
    s.station = st.text(c["station"]);
    // The start is stored as UTC text with an offset in minutes beside it; both are needed to get
    // the station's local time.
    s.start =
        localText({st.text(c["started_utc"]), static_cast<int>(st.integer(c["started_offset"]))});
    s.lines = st.integer(c["lines"]);
    // A run may lack a serial number or production date; the opt readers keep NULL apart from 0
    // and from an empty text.
    s.serial = st.optInteger(c["serial_number"]);
    s.made = st.optText(c["production_date"]);
    s.ending = st.text(c["ending"]);
    return s;
}

// The run's local start date lies in [from, to]: the index narrows by UTC (a day either side
// covers every offset), the local date decides. SQLite's date() writes 2024-03-07, the sensor
// and the console write 2024-3-7: a bound is compared in the first form, and a bound that is no
// date takes no run (as on the line server).
std::string dateWhere(const RunFilter& f, std::vector<std::string>& args, std::size_t before = 0) {
    // Returns conditions that each begin with AND, so the caller's SQL must already have a WHERE
    // with something in it. Each value goes into `args` before its number is taken, so args[k]
    // belongs to parameter before + k + 1. The caller must bind in that order.
    std::string w;
    // `before` is the number of parameters the caller has already used. With before = 1 and one
    // value pushed this gives 2, so the first filter value is ?2.
    const auto index = [&] { return std::to_string(before + args.size()); };
    if ((f.from && !isoDate(*f.from)) || (f.to && !isoDate(*f.to))) {
        // AND 0 is false for every row, so the query still runs and ends normally with no rows
        // instead of failing.
        w += " AND 0";
    }
    // A bound on the UTC start a day or two wide (`utc` against the bound shifted by `days`),
    // then on the local date (`local`).
    const auto bound = [&](const std::string& date, const char* utc, const char* days,
                           const char* local) {
        // The fallback to the raw text is reached only when AND 0 already excludes every row; it
        // keeps the parameter count in step with the SQL.
        args.push_back(isoDate(date).value_or(date));
        const std::string n = index();
        // One numbered parameter serves both comparisons. For from = 2024-3-7 the text bound is
        // 2024-03-07: the UTC start must be at or after 2024-03-06, and the local date at or after
        // 2024-03-07. A start at 2024-03-06 16:30 UTC with offset 480 is 00:30 on the 7th locally,
        // so it passes both.
        w += std::string(" AND r.started_utc ") + utc + " date(?" + n + ", '" + days +
             " day') AND date(r.started_utc, r.started_offset || ' minutes') " + local + " ?" + n;
    };
    if (f.from) {
        bound(*f.from, ">=", "-1", ">=");
    }
    if (f.to) {
        // The upper UTC limit is exclusive and two days on: for to = 2024-3-7 it is before
        // 2024-03-09. A station behind UTC can still be in its 7th while UTC is in the 8th, and
        // such a run must reach the local test.
        bound(*f.to, "<", "+2", "<=");
    }
    if (f.station) {
        args.push_back(*f.station);
        w += " AND s.name = ?" + index();
    }
    if (f.made) {
        // The production date is bound as given, without passing through isoDate as the from and
        // to bounds do.
        args.push_back(*f.made);
        w += " AND r.production_date = ?" + index();
    }
    return w;
}

// Runs a listing and appends its rows to `out`, which is not cleared first. On an error part way,
// the rows read so far stay there. A given serial takes ?1 and moves the `args` values up to ?2
// onwards, which must agree with the `before` passed to dateWhere.
SqlError collect(Connection& db, const std::string& sql, const std::vector<std::string>& args,
                 std::optional<std::int64_t> serial, std::vector<RunSummary>& out) {
    Statement st;
    if (SqlError e = st.prepare(db, sql); !e.ok()) {
        return e;
    }
    int i = 1;
    if (serial) {
        st.bind(i++, *serial);
    }
    for (const std::string& a : args) {
        st.bind(i++, a);
    }
    const ColumnIndex c = st.columns();
    int rc = 0;
    while ((rc = st.step()) == SQLITE_ROW) {
        out.push_back(summaryOf(st, c));
    }
    // The loop ends on completion and on failure alike; only SQLITE_DONE means that the listing is
    // whole.
    return rc == SQLITE_DONE ? SqlError{} : db.lastError();
}

}  // namespace

std::string endingText(const std::string& ending) {
    if (ending == "open") {
        return "进行中";
    }
    if (ending == "end_button") {
        return "结束";
    }
    if (ending == "window_close") {
        return "关闭窗口";
    }
    if (ending == "never") {
        return "未正常结束";
    }
    if (ending == "imported") {
        return "导入";
    }
    return ending;
}

std::optional<std::string> isoDate(const std::string& date) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    // The %c catches anything after the day: "2024-3-7" converts three items, "2024-3-7x" four,
    // and four is refused. The month is checked here because it indexes kDays below, and the year
    // is held to what four digits can show.
    if (std::sscanf(date.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) != 3 || y < 1 || y > 9999 ||
        m < 1 || m > 12 || d < 1) {
        return std::nullopt;
    }
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    // February gains a day in a leap year: 2024-2-29 passes, 2023-2-29 does not. 2000 is a leap
    // year, 1900 is not.
    if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) {
        return std::nullopt;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return std::string(buf);
}

SqlError findRuns(Connection& db, const RunFilter& f, std::vector<RunSummary>& out) {
    std::vector<std::string> args;
    // The serial number is ?1 and appears twice in the SQL below, so the filter's own parameters
    // start at ?2. The UNION joins runs that have the number at a line with runs that have it
    // themselves, and a run matching both ways is listed once.
    const std::string where = dateWhere(f, args, 1);
    const std::string sql = "SELECT " + kSummaryColumns +
                            " FROM run r JOIN station s ON s.station_id = r.station_id "
                            "WHERE r.run_id IN (SELECT run_id FROM record_line WHERE "
                            "serial_number = ?1 UNION SELECT run_id FROM run WHERE "
                            "serial_number = ?1)" +
                            where + " ORDER BY r.started_utc DESC, r.run_id";
    // Without a serial in the filter, the search is for serial number 0.
    return collect(db, sql, args, f.serial.value_or(0), out);
}

SqlError listRuns(Connection& db, const RunFilter& f, std::vector<RunSummary>& out) {
    std::vector<std::string> args;
    const std::string sql = "SELECT " + kSummaryColumns +
                            " FROM run r JOIN station s ON s.station_id = r.station_id WHERE 1" +
                            dateWhere(f, args) + " ORDER BY r.started_utc, r.run_id";
    // No serial is handed on, so `args` binds from ?1, matching dateWhere's default of no earlier
    // parameters. A serial in the filter has no effect here.
    return collect(db, sql, args, std::nullopt, out);
}

SqlError showRun(Connection& db, const std::string& id, std::optional<RunDetail>& out) {
    // Cleared first and filled only at the very end, so an ambiguous prefix or an error leaves no
    // half-read run behind.
    out.reset();
    Statement st;
    // The prefix search is a range on run_id: from the prefix itself up to the prefix followed by
    // byte ff, which sorts after any UTF-8 text that continues it. LIMIT 2 is enough to tell a
    // unique match from an ambiguous one.
    if (SqlError e = st.prepare(
            db, "SELECT " + kSummaryColumns +
                    ", s.host AS host, r.ended_utc AS ended_utc, r.ended_offset AS ended_offset, "
                    "r.port AS port, r.baud AS baud, r.bus_address AS bus_address, "
                    "r.header_text AS header_text, r.data_log_name AS data_log_name, "
                    "r.data_log_lines AS data_log_lines, r.readings AS readings, "
                    "r.failed_checks AS failed_checks, r.x_mean AS x_mean, r.x_sd AS x_sd, "
                    "r.x_min AS x_min, r.x_max AS x_max, r.y_mean AS y_mean, r.y_sd AS y_sd, "
                    "r.y_min AS y_min, r.y_max AS y_max FROM run r JOIN station s ON "
                    "s.station_id = r.station_id "
                    "WHERE r.run_id >= ?1 AND r.run_id < ?1 || x'ff' ORDER BY r.run_id LIMIT 2");
        !e.ok()) {
        return e;
    }
    st.bind(1, id);
    if (st.step() != SQLITE_ROW) {
        return {};
    }
    const ColumnIndex c = st.columns();
    RunDetail d;
    d.summary = summaryOf(st, c);
    d.host = st.text(c["host"]);
    // A run without an end time leaves `end` empty; reading the NULL columns as a time would give
    // a false one.
    if (const int ended = c["ended_utc"]; !st.isNull(ended)) {
        d.end = localText({st.text(ended), static_cast<int>(st.integer(c["ended_offset"]))});
    }
    d.port = st.optInteger(c["port"]);
    d.baud = st.optInteger(c["baud"]);
    d.busAddress = st.optInteger(c["bus_address"]);
    d.header = st.optText(c["header_text"]);
    d.dataLogName = st.optText(c["data_log_name"]);
    d.dataLogLines = st.optInteger(c["data_log_lines"]);
    d.readings = st.integer(c["readings"]);
    d.failedChecks = st.integer(c["failed_checks"]);
    d.xMean = st.optReal(c["x_mean"]);
    d.xSd = st.optReal(c["x_sd"]);
    d.xMin = st.optReal(c["x_min"]);
    d.xMax = st.optReal(c["x_max"]);
    d.yMean = st.optReal(c["y_mean"]);
    d.ySd = st.optReal(c["y_sd"]);
    d.yMin = st.optReal(c["y_min"]);
    d.yMax = st.optReal(c["y_max"]);
    // A second row means the prefix fits more than one run. This step comes only after the first
    // row's values have been copied, since stepping replaces the current row. A full id that also
    // begins another run's id counts as ambiguous too.
    if (st.step() == SQLITE_ROW) {
        return {SQLITE_MISUSE, "ambiguous"};
    }
    Statement lines;
    if (SqlError e = lines.prepare(db, std::string("SELECT ") + kLineColumns +
                                           " FROM record_line l WHERE l.run_id = ?1 "
                                           "ORDER BY l.line_no");
        !e.ok()) {
        return e;
    }
    // The id comes from the row found, because `id` may be only a prefix of it.
    lines.bind(1, d.summary.runId);
    const ColumnIndex lc = lines.columns();
    int rc = 0;
    while ((rc = lines.step()) == SQLITE_ROW) {
        d.lines.push_back(lineOf(lines, lc));
    }
    if (rc != SQLITE_DONE) {
        return db.lastError();
    }
    out = std::move(d);
    return {};
}

// Joins the lines in the order they stand in `run.lines`, which showRun fills by line_no. A header
// goes directly before the line that carried it.
std::string runFileBytes(const RunDetail& run) {
    std::string bytes;
    for (const LineRow& l : run.lines) {
        if (l.headerBytes) {
            bytes += *l.headerBytes;
        }
        bytes += l.lineBytes;
    }
    // A run without lines yields no bytes at all, even when it ended with the button.
    if (run.summary.ending == "end_button" && !run.lines.empty()) {
        bytes += "\r\n";
    }
    return bytes;
}

SqlError exportLines(Connection& db, const RunFilter& f,
                     const std::function<void(const ExportRow&)>& each) {
    std::vector<std::string> args;
    std::string where = dateWhere(f, args);
    if (f.serial) {
        // All of `args` is bound as text, so the SQL casts this one back to an integer for the
        // comparison with the serial number column.
        args.push_back(std::to_string(*f.serial));
        where += " AND l.serial_number = CAST(?" + std::to_string(args.size()) + " AS INTEGER)";
    }
    Statement st;
    if (SqlError e = st.prepare(db, "SELECT " + kExportRunColumns + ", " + kLineColumns +
                                        " FROM run r JOIN station s ON s.station_id = "
                                        "r.station_id JOIN record_line l ON l.run_id = "
                                        "r.run_id WHERE 1" +
                                        where + " ORDER BY r.started_utc, r.run_id, l.line_no");
        !e.ok()) {
        return e;
    }
    for (std::size_t i = 0; i < args.size(); ++i) {
        st.bind(static_cast<int>(i + 1), args[i]);
    }
    const ColumnIndex c = st.columns();
    const int runId = c["run_id"];
    int rc = 0;
    // Kept outside the loop so that the run's columns carry over from one row to the next. The
    // callback gets a reference to this same object each time, and must copy what it wants to
    // keep.
    ExportRow row;
    while ((rc = st.step()) == SQLITE_ROW) {
        // The rows come run by run: the run's columns are read once for all its lines.
        if (row.run.runId != st.textView(runId)) {
            row.run = summaryOf(st, c);
        }
        row.line = lineOf(st, c);
        each(row);
    }
    return rc == SQLITE_DONE ? SqlError{} : db.lastError();
}

// Walks the written lines in order and searches the file for each from where the previous match
// ended. Bytes between matches are passed over. The first line not found ends the check with an ok
// result and is put in `missing`; `checked` then counts the lines before it.
SqlError verifyFactoryRecord(Connection& db, const std::string& fileBytes, VerifyResult& out) {
    out = {};
    Statement st;
    if (SqlError e = st.prepare(db, std::string("SELECT ") + kLineColumns +
                                        " FROM record_line l JOIN run r ON r.run_id = l.run_id "
                                        "WHERE l.written_utc IS NOT NULL ORDER BY "
                                        "l.written_utc, l.rowid");
        !e.ok()) {
        return e;
    }
    const ColumnIndex c = st.columns();
    std::size_t at = 0;
    int rc = 0;
    while ((rc = st.step()) == SQLITE_ROW) {
        LineRow l = lineOf(st, c);
        const std::string want = l.headerBytes.value_or(std::string()) + l.lineBytes;
        const std::size_t found = fileBytes.find(want, at);
        if (found == std::string::npos) {
            out.missing = std::move(l);
            return {};
        }
        // Moving past the match means two identical lines need two occurrences in the file. A
        // 20-byte line found at 100 sets the next search to start at 120.
        at = found + want.size();
        ++out.checked;
    }
    return rc == SQLITE_DONE ? SqlError{} : db.lastError();
}

SqlError databaseState(Connection& db, DatabaseState& out) {
    out = {};
    std::int64_t v = 0;
    if (SqlError e = db.queryInt("PRAGMA user_version", v); !e.ok()) {
        return e;
    }
    out.version = static_cast<int>(v);
    if (SqlError e = db.queryInt("PRAGMA application_id", out.applicationId); !e.ok()) {
        return e;
    }
    if (SqlError e = db.queryInt("SELECT count(*) FROM station", out.stations); !e.ok()) {
        return e;
    }
    if (SqlError e = db.queryInt("SELECT count(*) FROM run", out.runs); !e.ok()) {
        return e;
    }
    if (SqlError e = db.queryInt("SELECT count(*) FROM record_line", out.lines); !e.ok()) {
        return e;
    }
    if (SqlError e = db.queryInt("SELECT count(*) FROM record_line WHERE written_utc IS NULL "
                                 "AND put_aside_file IS NULL",
                                 out.linesWaiting);
        !e.ok()) {
        return e;
    }
    // The upload counters are queried only from schema version 2 on; for an older database
    // runsUploadWaiting stays 0.
    if (out.version >= 2) {
        if (SqlError e = db.queryInt("SELECT count(*) FROM run WHERE changes > uploaded_changes",
                                     out.runsUploadWaiting);
            !e.ok()) {
            return e;
        }
    }
    Statement st;
    if (SqlError e = st.prepare(db,
                                "SELECT started_utc, started_offset FROM run ORDER BY "
                                "started_utc DESC LIMIT 1");
        !e.ok()) {
        return e;
    }
    // With no runs there is no row, and lastRunStart stays empty.
    if (st.step() == SQLITE_ROW) {
        out.lastRunStart = localText({st.text(0), static_cast<int>(st.integer(1))});
    }
    return {};
}

}  // namespace tiltcal::store
