// SPDX-License-Identifier: MIT
#include "line_server/server_queries.h"

#include "line_server/server_schema.h"

namespace tiltcal::line_server {

using store::ColumnIndex;
using store::isoDate;
using store::LineRow;
using store::localText;

namespace {

// An instant as the station stores it ("2024-03-07T06:05:00.000Z"), so that the same
// localText() makes the same local time of it, whichever side answers.
std::string utcOf(const std::string& column) {
    // AT TIME ZONE 'UTC' fixes the text to UTC whatever zone the session runs in. The quoted T and
    // Z are literals and MS gives three digits. A null instant stays null, which serverShowRun and
    // lineOf rely on for a run not ended or a line not written.
    return "to_char(" + column + " AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"')";
}

// Needs the aliases r (run) and s (station) in the query around it. The lines are counted in a
// subquery, so a run without lines still shows, with 0, and a join to record_line cannot multiply
// the count.
const std::string kSummaryColumns =
    "r.run_id AS run_id, s.name AS station, " + utcOf("r.started_at") +
    " AS started_utc, r.started_offset AS started_offset, (SELECT count(*) FROM "
    "tiltcal.record_line l WHERE l.run_id = r.run_id) AS lines, r.serial_number AS "
    "serial_number, r.production_date AS production_date, r.ending AS ending";

// A line's columns; its run and serial number named apart from the run's own, which an export
// row reads beside them.
const std::string kLineColumns =
    "l.run_id AS line_run_id, l.line_no AS line_no, " + utcOf("l.taken_at") +
    " AS taken_utc, l.taken_offset AS taken_offset, l.date_text AS date_text, l.time_text AS "
    "time_text, l.x_text AS x_text, l.y_text AS y_text, l.x AS x, l.y AS y, l.raw_x AS raw_x, "
    "l.raw_y AS raw_y, l.address AS address, l.check_ok::int AS check_ok, l.serial_number AS "
    "line_serial_number, l.header_bytes AS header_bytes, l.line_bytes AS line_bytes, "
    "l.file_name AS file_name, " +
    utcOf("l.written_at") + " AS written_utc, l.put_aside_file AS put_aside_file";

// Reads by column name, so a query may add columns after kSummaryColumns but must keep its aliases
// as they are.
RunSummary summaryOf(const PgResult& r, int row, const ColumnIndex& c) {
    RunSummary s;
    s.runId = r.text(row, c["run_id"]);
    s.station = r.text(row, c["station"]);
    // The offset is in minutes, as in kRunLocalDate: 22:30 UTC on 2024-03-07 with offset 480 is
    // 06:30 on 2024-03-08 at the station.
    s.start = localText(
        {r.text(row, c["started_utc"]), static_cast<int>(r.integer(row, c["started_offset"]))});
    s.lines = r.integer(row, c["lines"]);
    s.serial = r.optInteger(row, c["serial_number"]);
    s.made = r.optText(row, c["production_date"]);
    s.ending = r.text(row, c["ending"]);
    return s;
}

LineRow lineOf(const PgResult& r, int row, const ColumnIndex& c) {
    LineRow l;
    l.runId = r.text(row, c["line_run_id"]);
    l.lineNo = r.integer(row, c["line_no"]);
    // Kept as instant and offset, not made into local text as the run's start is in summaryOf.
    l.taken = {r.text(row, c["taken_utc"]), static_cast<int>(r.integer(row, c["taken_offset"]))};
    l.dateText = r.text(row, c["date_text"]);
    l.timeText = r.text(row, c["time_text"]);
    l.xText = r.text(row, c["x_text"]);
    l.yText = r.text(row, c["y_text"]);
    l.x = r.optReal(row, c["x"]);
    l.y = r.optReal(row, c["y"]);
    l.rawX = r.optInteger(row, c["raw_x"]);
    l.rawY = r.optInteger(row, c["raw_y"]);
    l.address = r.optInteger(row, c["address"]);
    // The column is a boolean cast to int in kLineColumns, so it is read as 1 or 0; a line whose
    // check is null stays null through the cast.
    l.checkOk = r.optInteger(row, c["check_ok"]);
    l.serialNumber = r.optInteger(row, c["line_serial_number"]);
    // header_bytes may be null in the table, line_bytes may not, so only the header is tested
    // first.
    if (const int h = c["header_bytes"]; !r.isNull(row, h))
        l.headerBytes = r.bytes(row, h);
    l.lineBytes = r.bytes(row, c["line_bytes"]);
    l.fileName = r.text(row, c["file_name"]);
    l.writtenUtc = r.optText(row, c["written_utc"]);
    l.putAsideFile = r.optText(row, c["put_aside_file"]);
    return l;
}

// The run's local start date lies in [from, to]: the index narrows by the instant (a day either
// side covers every offset), the station's local date decides.
std::string dateWhere(const RunFilter& f, std::vector<PgParam>& args) {
    // The result is empty or begins with " AND", so the caller's WHERE must already hold a
    // condition. Values go into args and only their placeholders into the text.
    std::string w;
    // The placeholder's number is the size of args after the push, so values the caller put there
    // first keep theirs: with a serial number as $1, the first value added here is $2.
    const auto next = [&](std::string value) {
        args.push_back(PgParam::of(std::move(value)));
        return "$" + std::to_string(args.size());
    };
    const std::string local = kRunLocalDate;
    // A bound that is no date takes no run, as in the station's database (the server's own
    // reading of dates is wider than the sensor's and must not decide).
    if ((f.from && !isoDate(*f.from)) || (f.to && !isoDate(*f.to)))
        return " AND false";
    if (f.from) {
        // The check above has already returned for a bound isoDate cannot read, so the fallback is
        // not reached.
        const auto from = isoDate(*f.from).value_or(*f.from);
        const std::string n = next(from);
        // For from = 2024-03-08 the index takes instants from 2024-03-07 00:00 UTC on. A run begun
        // at 22:30 UTC on the 7th with offset 480 passes, its local date being the 8th; with
        // offset 0 the second condition drops it.
        w += " AND r.started_at >= (" + n + "::date - 1)::timestamp AT TIME ZONE 'UTC' AND " +
             local + " >= " + n + "::date";
    }
    if (f.to) {
        const auto to = isoDate(*f.to).value_or(*f.to);
        const std::string n = next(to);
        // The last day is included, hence + 2: its own end is at + 1, and one more day covers
        // stations behind UTC. For to = 2024-03-08, a run begun at 03:00 UTC on the 9th with
        // offset -300 is still of the 8th, at 22:00.
        w += " AND r.started_at < (" + n + "::date + 2)::timestamp AT TIME ZONE 'UTC' AND " +
             local + " <= " + n + "::date";
    }
    if (f.station)
        w += " AND s.name = " + next(*f.station);
    // production_date is text, so this is an exact match of the text, and a run without a
    // production date drops out.
    if (f.made)
        w += " AND r.production_date = " + next(*f.made);
    return w;
}

// Appends to out without clearing it; when the query fails, out is left as it was.
bool collect(PgConnection& conn, const std::string& sql, const std::vector<PgParam>& args,
             std::vector<RunSummary>& out) {
    auto r = conn.exec(sql, args);
    if (!r)
        return false;
    const ColumnIndex c = r->columnIndex();
    for (int row = 0; row < r->rows(); ++row)
        out.push_back(summaryOf(*r, row, c));
    return true;
}

}  // namespace

// The first step gives a time without zone, so adding the offset and casting to a date do not
// depend on the session's zone.
const char kRunLocalDate[] =
    "((r.started_at AT TIME ZONE 'UTC') + make_interval(mins => r.started_offset))::date";

// param is pasted into the SQL twice, so it must be a placeholder such as "$1", not a value. IN
// gives each run once, however many of its lines match.
std::string runOfSerial(const std::string& param) {
    return "r.run_id IN (SELECT run_id FROM tiltcal.record_line WHERE serial_number = " + param +
           " UNION SELECT run_id FROM tiltcal.run WHERE serial_number = " + param + ")";
}

bool serverFindRuns(PgConnection& conn, const RunFilter& f, std::vector<RunSummary>& out) {
    // The serial number goes in before dateWhere adds its values, so that it is the $1 named
    // below.
    std::vector<PgParam> args{PgParam::of(static_cast<std::int64_t>(f.serial.value_or(0)))};
    const std::string where = dateWhere(f, args);
    return collect(conn,
                   "SELECT " + kSummaryColumns +
                       " FROM tiltcal.run r JOIN tiltcal.station s USING (station_id) WHERE " +
                       runOfSerial("$1") + where + " ORDER BY r.started_at DESC, r.run_id",
                   args, out);
}

// Oldest run first, where serverFindRuns gives the newest first; run_id settles equal starts.
// "WHERE true" is there for dateWhere's " AND" to follow.
bool serverListRuns(PgConnection& conn, const RunFilter& f, std::vector<RunSummary>& out) {
    std::vector<PgParam> args;
    const std::string where = dateWhere(f, args);
    return collect(conn,
                   "SELECT " + kSummaryColumns +
                       " FROM tiltcal.run r JOIN tiltcal.station s USING (station_id) WHERE true" +
                       where + " ORDER BY r.started_at, r.run_id",
                   args, out);
}

bool serverShowRun(PgConnection& conn, const std::string& id, std::optional<RunDetail>& out,
                   bool& ambiguous) {
    // Cleared first, so that a true return with out empty and ambiguous false means no such run.
    out.reset();
    ambiguous = false;
    // Two rows are enough to tell one match from several. starts_with compares the characters as
    // they are, so % or _ in id is no wildcard as it would be with LIKE.
    auto r = conn.exec(
        "SELECT " + kSummaryColumns + ", s.host AS host, " + utcOf("r.ended_at") +
            " AS ended_utc, r.ended_offset AS ended_offset, r.port AS port, r.baud AS baud, "
            "r.bus_address AS bus_address, r.header_text AS header_text, r.data_log_name AS "
            "data_log_name, r.data_log_lines AS data_log_lines, r.readings AS readings, "
            "r.failed_checks AS failed_checks, r.x_mean AS x_mean, r.x_sd AS x_sd, r.x_min AS "
            "x_min, r.x_max AS x_max, r.y_mean AS y_mean, r.y_sd AS y_sd, r.y_min AS y_min, "
            "r.y_max AS y_max FROM tiltcal.run r JOIN tiltcal.station s "
            "USING (station_id) WHERE starts_with(r.run_id, $1) ORDER BY r.run_id LIMIT 2",
        {PgParam::of(id)});
    if (!r)
        return false;
    if (r->rows() == 0)
        return true;
    if (r->rows() > 1) {
        ambiguous = true;
        return true;
    }
    const ColumnIndex c = r->columnIndex();
    RunDetail d;
    d.summary = summaryOf(*r, 0, c);
    d.host = r->text(0, c["host"]);
    // A run without an end has null here, and d.end is then left unset.
    if (const int ended = c["ended_utc"]; !r->isNull(0, ended))
        d.end = localText({r->text(0, ended), static_cast<int>(r->integer(0, c["ended_offset"]))});
    d.port = r->optInteger(0, c["port"]);
    d.baud = r->optInteger(0, c["baud"]);
    d.busAddress = r->optInteger(0, c["bus_address"]);
    d.header = r->optText(0, c["header_text"]);
    d.dataLogName = r->optText(0, c["data_log_name"]);
    d.dataLogLines = r->optInteger(0, c["data_log_lines"]);
    d.readings = r->integer(0, c["readings"]);
    d.failedChecks = r->integer(0, c["failed_checks"]);
    d.xMean = r->optReal(0, c["x_mean"]);
    d.xSd = r->optReal(0, c["x_sd"]);
    d.xMin = r->optReal(0, c["x_min"]);
    d.xMax = r->optReal(0, c["x_max"]);
    d.yMean = r->optReal(0, c["y_mean"]);
    d.ySd = r->optReal(0, c["y_sd"]);
    d.yMin = r->optReal(0, c["y_min"]);
    d.yMax = r->optReal(0, c["y_max"]);
    // Asked with the full id from the row found, since `id` may be only its beginning.
    auto lines = conn.exec("SELECT " + kLineColumns +
                               " FROM tiltcal.record_line l WHERE l.run_id = $1 ORDER BY l.line_no",
                           {PgParam::of(d.summary.runId)});
    if (!lines)
        return false;
    const ColumnIndex lc = lines->columnIndex();
    for (int row = 0; row < lines->rows(); ++row)
        d.lines.push_back(lineOf(*lines, row, lc));
    // Set only once the lines are read too, so a failure there does not hand out a run without its
    // lines.
    out = std::move(d);
    return true;
}

bool serverExportLines(PgConnection& conn, const RunFilter& f,
                       const std::function<void(const ExportRow&)>& each) {
    std::vector<PgParam> args;
    std::string where = dateWhere(f, args);
    // Here the serial number picks lines, not runs: of a run with lines of two sensors only the
    // asked one's are exported, and the run's own number is not consulted, unlike in runOfSerial.
    if (f.serial) {
        args.push_back(PgParam::of(*f.serial));
        where += " AND l.serial_number = $" + std::to_string(args.size());
    }
    // The inner join gives one row a line, with the run's columns repeated; a run without lines
    // gives none.
    auto r = conn.exec("SELECT " + kSummaryColumns + ", " + kLineColumns +
                           " FROM tiltcal.run r JOIN tiltcal.station s USING (station_id) JOIN "
                           "tiltcal.record_line l ON l.run_id = r.run_id WHERE true" +
                           where + " ORDER BY r.started_at, r.run_id, l.line_no",
                       args);
    if (!r)
        return false;
    const ColumnIndex c = r->columnIndex();
    // One row is reused for all calls, so `each` must copy what it wants to keep.
    ExportRow row;
    for (int i = 0; i < r->rows(); ++i) {
        row.run = summaryOf(*r, i, c);
        row.line = lineOf(*r, i, c);
        each(row);
    }
    return true;
}

bool serverStations(PgConnection& conn, std::vector<StationSummary>& out) {
    const int version = serverVersion(conn);
    if (version < 0)
        return false;
    // The view station_overview comes with version 2. No statement has failed here, so the message
    // is set by hand to keep the promise that false comes with conn.error().
    if (version < 2) {
        conn.failWith("线路服务器的表是版本 " + std::to_string(version) + "，比本程序需要的 " +
                          std::to_string(serverSchemaVersion()) +
                          " 旧：请工程师执行 tiltcal-records migrate --server",
                      kConninfoState);
        return false;
    }
    // The server's own reading of its clock, as the station's local time would show it is not
    // known here: the instant is given in the server's zone.
    const std::string login =
        version >= 3 ? "(SELECT l.login FROM tiltcal.station_login l WHERE l.station_id = "
                       "o.station_id)"
                     : "NULL::name";
    // Read by position below, so the order here must match indexes 0 to 7. Before version 3 there
    // is no station_login table, and login is a typed null that keeps column 7 in place. FM drops
    // leading zeros: 2024-3-7 06:05:00.
    auto r = conn.exec(
        "SELECT o.station_id, o.name, o.host, to_char(o.last_upload_at, 'YYYY-FMMM-FMDD "
        "HH24:MI:SS'), o.runs, o.runs_waiting, to_char(o.oldest_waiting, 'YYYY-FMMM-FMDD "
        "HH24:MI:SS'), " +
        login + " FROM tiltcal.station_overview o ORDER BY o.name, o.station_id");
    if (!r)
        return false;
    for (int i = 0; i < r->rows(); ++i) {
        StationSummary s;
        s.stationId = r->text(i, 0);
        s.name = r->text(i, 1);
        s.host = r->text(i, 2);
        s.lastUpload = r->optText(i, 3);
        s.runs = r->integer(i, 4);
        s.runsWaiting = r->integer(i, 5);
        s.oldestWaiting = r->optText(i, 6);
        s.login = r->optText(i, 7);
        out.push_back(std::move(s));
    }
    return true;
}

bool serverBindLogin(PgConnection& conn, const std::string& login, const std::string& stationId) {
    // Selecting from pg_roles makes an unknown login give no row; pg_has_role called alone with
    // such a name would raise an error.
    auto role = conn.exec(
        "SELECT pg_has_role($1, 'tiltcal_station', 'MEMBER') FROM pg_roles WHERE rolname = $1",
        {PgParam::of(login)});
    if (!role)
        return false;
    if (role->rows() != 1) {
        conn.failWith("服务器上没有登录名 " + login, kConninfoState);
        return false;
    }
    // A boolean comes back as the text "t" or "f".
    if (role->text(0, 0) != "t") {
        conn.failWith("登录名 " + login +
                          " 不是 tiltcal_station 的成员（GRANT tiltcal_station TO " + login + "）",
                      kConninfoState);
        return false;
    }
    // A login already bound is moved to the new station, with the time and binder renewed. The
    // conflict clause covers the login only: a station held by another login breaks the UNIQUE on
    // station_id, and the call returns false.
    return conn
        .exec(
            "INSERT INTO tiltcal.station_login (login, station_id, bound_by) VALUES ($1, $2, "
            "current_user) ON CONFLICT (login) DO UPDATE SET station_id = EXCLUDED.station_id, "
            "bound_at = now(), bound_by = EXCLUDED.bound_by",
            {PgParam::of(login), PgParam::of(stationId)})
        .has_value();
}

}  // namespace tiltcal::line_server
