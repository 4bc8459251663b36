// SPDX-License-Identifier: MIT
#include "store/queries.h"

#include <cstdio>
#include <cstdlib>

#include "records/records.h"
#include "store/migrations.h"

namespace tiltcal::store {

namespace {

// The summary's columns, in this order, for every listing.
constexpr char kSummaryColumns[] =
    "r.run_id, s.name, r.started_utc, r.started_offset, "
    "(SELECT count(*) FROM record_line l WHERE l.run_id = r.run_id), r.serial_number, "
    "r.production_date, r.ending";

// The same columns without the line count: an export row is one line, and counting its run's
// lines for each of them would cost more than the export itself.
constexpr char kExportRunColumns[] =
    "r.run_id, s.name, r.started_utc, r.started_offset, 0, r.serial_number, "
    "r.production_date, r.ending";

RunSummary summaryOf(const Statement& st, int c = 0) {
    RunSummary s;
    s.runId = st.text(c);
    s.station = st.text(c + 1);
    s.start = localText({st.text(c + 2), static_cast<int>(st.integer(c + 3))});
    s.lines = st.integer(c + 4);
    s.serial = st.optInteger(c + 5);
    s.made = st.optText(c + 6);
    s.ending = st.text(c + 7);
    return s;
}

// The run's local start date lies in [from, to]: the index narrows by UTC (a day either side
// covers every offset), the local date decides. SQLite's date() writes 2024-03-07, the sensor
// and the console write 2024-3-7: a bound is compared in the first form, and a bound that is no
// date takes no run (as on the line server).
std::string dateWhere(const RunFilter& f, std::vector<std::string>& args, std::size_t before = 0) {
    std::string w;
    const auto index = [&] { return std::to_string(before + args.size()); };
    if ((f.from && !isoDate(*f.from)) || (f.to && !isoDate(*f.to))) {
        w += " AND 0";
    }
    if (f.from) {
        args.push_back(isoDate(*f.from).value_or(*f.from));
        const std::string n = index();
        w += " AND r.started_utc >= date(?" + n +
             ", '-1 day') AND date(r.started_utc, "
             "r.started_offset || ' minutes') >= ?" +
             n;
    }
    if (f.to) {
        args.push_back(isoDate(*f.to).value_or(*f.to));
        const std::string n = index();
        w += " AND r.started_utc < date(?" + n +
             ", '+2 day') AND date(r.started_utc, "
             "r.started_offset || ' minutes') <= ?" +
             n;
    }
    if (f.station) {
        args.push_back(*f.station);
        w += " AND s.name = ?" + index();
    }
    if (f.made) {
        args.push_back(*f.made);
        w += " AND r.production_date = ?" + index();
    }
    return w;
}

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
    int rc = 0;
    while ((rc = st.step()) == SQLITE_ROW) {
        out.push_back(summaryOf(st));
    }
    return rc == SQLITE_DONE ? SqlError{} : db.lastError();
}

LineRow lineOf(const Statement& st, int c) {
    LineRow l;
    l.runId = st.text(c);
    l.lineNo = st.integer(c + 1);
    l.taken = {st.text(c + 2), static_cast<int>(st.integer(c + 3))};
    l.dateText = st.text(c + 4);
    l.timeText = st.text(c + 5);
    l.xText = st.text(c + 6);
    l.yText = st.text(c + 7);
    l.x = st.optReal(c + 8);
    l.y = st.optReal(c + 9);
    l.rawX = st.optInteger(c + 10);
    l.rawY = st.optInteger(c + 11);
    l.address = st.optInteger(c + 12);
    l.checkOk = st.optInteger(c + 13);
    l.serialNumber = st.optInteger(c + 14);
    if (!st.isNull(c + 15)) {
        l.headerBytes = st.blob(c + 15);
    }
    l.lineBytes = st.blob(c + 16);
    l.fileName = st.text(c + 17);
    l.writtenUtc = st.optText(c + 18);
    l.putAsideFile = st.optText(c + 19);
    return l;
}

constexpr char kLineColumns[] =
    "l.run_id, l.line_no, l.taken_utc, l.taken_offset, l.date_text, l.time_text, l.x_text, "
    "l.y_text, l.x, l.y, l.raw_x, l.raw_y, l.address, l.check_ok, l.serial_number, "
    "l.header_bytes, l.line_bytes, l.file_name, l.written_utc, l.put_aside_file";

}  // namespace

std::optional<std::string> isoDate(const std::string& date) {
    int y = 0, m = 0, d = 0;
    char tail = 0;
    if (std::sscanf(date.c_str(), "%d-%d-%d%c", &y, &m, &d, &tail) != 3 || y < 1 || y > 9999 ||
        m < 1 || m > 12 || d < 1) {
        return std::nullopt;
    }
    const bool leap = (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
    static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
    if (d > kDays[m - 1] + (m == 2 && leap ? 1 : 0)) {
        return std::nullopt;
    }
    char buf[32];
    std::snprintf(buf, sizeof buf, "%04d-%02d-%02d", y, m, d);
    return std::string(buf);
}

SqlError findRuns(Connection& db, const RunFilter& f, std::vector<RunSummary>& out) {
    std::vector<std::string> args;
    const std::string where = dateWhere(f, args, 1);
    const std::string sql = std::string("SELECT ") + kSummaryColumns +
                            " FROM run r JOIN station s ON s.station_id = r.station_id "
                            "WHERE r.run_id IN (SELECT run_id FROM record_line WHERE "
                            "serial_number = ?1 UNION SELECT run_id FROM run WHERE "
                            "serial_number = ?1)" +
                            where + " ORDER BY r.started_utc DESC, r.run_id";
    return collect(db, sql, args, f.serial.value_or(0), out);
}

SqlError listRuns(Connection& db, const RunFilter& f, std::vector<RunSummary>& out) {
    std::vector<std::string> args;
    const std::string sql = std::string("SELECT ") + kSummaryColumns +
                            " FROM run r JOIN station s ON s.station_id = r.station_id WHERE 1" +
                            dateWhere(f, args) + " ORDER BY r.started_utc, r.run_id";
    return collect(db, sql, args, std::nullopt, out);
}

SqlError showRun(Connection& db, const std::string& id, std::optional<RunDetail>& out) {
    out.reset();
    Statement st;
    if (SqlError e = st.prepare(
            db, std::string("SELECT ") + kSummaryColumns +
                    ", s.host, r.ended_utc, r.ended_offset, r.port, r.baud, r.bus_address, "
                    "r.header_text, r.data_log_name, r.data_log_lines, r.readings, "
                    "r.failed_checks, r.x_mean, r.x_sd, r.x_min, r.x_max, r.y_mean, r.y_sd, "
                    "r.y_min, r.y_max FROM run r JOIN station s ON s.station_id = r.station_id "
                    "WHERE r.run_id >= ?1 AND r.run_id < ?1 || x'ff' ORDER BY r.run_id LIMIT 2");
        !e.ok()) {
        return e;
    }
    st.bind(1, id);
    if (st.step() != SQLITE_ROW) {
        return {};
    }
    RunDetail d;
    d.summary = summaryOf(st);
    d.host = st.text(8);
    if (!st.isNull(9)) {
        d.end = localText({st.text(9), static_cast<int>(st.integer(10))});
    }
    d.port = st.optInteger(11);
    d.baud = st.optInteger(12);
    d.busAddress = st.optInteger(13);
    d.header = st.optText(14);
    d.dataLogName = st.optText(15);
    d.dataLogLines = st.optInteger(16);
    d.readings = st.integer(17);
    d.failedChecks = st.integer(18);
    d.xMean = st.optReal(19);
    d.xSd = st.optReal(20);
    d.xMin = st.optReal(21);
    d.xMax = st.optReal(22);
    d.yMean = st.optReal(23);
    d.ySd = st.optReal(24);
    d.yMin = st.optReal(25);
    d.yMax = st.optReal(26);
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
    lines.bind(1, d.summary.runId);
    int rc = 0;
    while ((rc = lines.step()) == SQLITE_ROW) {
        d.lines.push_back(lineOf(lines, 0));
    }
    if (rc != SQLITE_DONE) {
        return db.lastError();
    }
    out = std::move(d);
    return {};
}

std::string runFileBytes(const RunDetail& run) {
    std::string bytes;
    for (const LineRow& l : run.lines) {
        if (l.headerBytes) {
            bytes += *l.headerBytes;
        }
        bytes += l.lineBytes;
    }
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
        args.push_back(std::to_string(*f.serial));
        where += " AND l.serial_number = CAST(?" + std::to_string(args.size()) + " AS INTEGER)";
    }
    Statement st;
    if (SqlError e =
            st.prepare(db, std::string("SELECT ") + kExportRunColumns + ", " + kLineColumns +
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
    int rc = 0;
    ExportRow row;
    while ((rc = st.step()) == SQLITE_ROW) {
        // The rows come run by run: the run's columns are read once for all its lines.
        const auto* id = reinterpret_cast<const char*>(sqlite3_column_text(st.handle(), 0));
        if (id == nullptr || row.run.runId != id) {
            row.run = summaryOf(st, 0);
        }
        row.line = lineOf(st, 8);
        each(row);
    }
    return rc == SQLITE_DONE ? SqlError{} : db.lastError();
}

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
    std::size_t at = 0;
    int rc = 0;
    while ((rc = st.step()) == SQLITE_ROW) {
        LineRow l = lineOf(st, 0);
        const std::string want = l.headerBytes.value_or(std::string()) + l.lineBytes;
        const std::size_t found = fileBytes.find(want, at);
        if (found == std::string::npos) {
            out.missing = std::move(l);
            return {};
        }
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
    if (st.step() == SQLITE_ROW) {
        out.lastRunStart = localText({st.text(0), static_cast<int>(st.integer(1))});
    }
    return {};
}

}  // namespace tiltcal::store
