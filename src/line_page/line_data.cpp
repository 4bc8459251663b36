// SPDX-License-Identifier: MIT
#include "line_page/line_data.h"

#include <algorithm>

#include "line_page/text.h"
#include "line_server/server_queries.h"

namespace tiltcal::line_page {

namespace {

using line_server::PgConnection;
using line_server::PgParam;
using line_server::PgResult;

// An instant as the station's clock showed it, padded: the station's offset kept beside it.
std::string localOf(const std::string& instant, const std::string& offset) {
    // Both arguments are SQL expressions pasted into the query as they stand, so callers pass
    // column names and leave values to the numbered parameters. The offset is in minutes: 20:30
    // UTC on the 1st with an offset of 480 comes out as 04:30:00 on the 2nd. A NULL instant or
    // offset makes the whole expression NULL, which is why columns that may be empty are read with
    // optText.
    return "to_char((" + instant + " AT TIME ZONE 'UTC') + make_interval(mins => " + offset +
           "), 'YYYY-MM-DD HH24:MI:SS')";
}

using line_server::kRunLocalDate;

// The judgement columns a verdict-keeping server may have on its record lines, in the order the
// run's page shows them.
const char* const kLineJudgement[] = {"kind",    "point_no", "ref_x", "ref_y",
                                      "error_x", "error_y",  "pass",  "marginal"};

using store::ColumnIndex;

// Keeps three states apart: a NULL column stays empty, while PostgreSQL's text form of a boolean,
// "t" or "f", becomes true or false.
std::optional<bool> optBool(const PgResult& r, int row, int col) {
    if (r.isNull(row, col))
        return std::nullopt;
    return r.text(row, col) == "t";
}

// A correlated subquery: it works only inside a query that names tiltcal.run as r. A run without a
// check_run row gives NULL rather than dropping out of the result.
const char kCheckVerdict[] =
    "(SELECT c.verdict FROM tiltcal.check_run c WHERE c.run_id = r.run_id)";

std::string verdictColumn(const SchemaFeatures& f) {
    return f.runVerdict ? kCheckVerdict : "NULL::text";
}

// A run passed: its verdict where it has one, else no failed check in a run that ended.
std::string passed(const SchemaFeatures& f) {
    // A run still marked 'open' does not count as passed even with no failed check so far, nor
    // does one whose ending is 'never'.
    const std::string byChecks = "(r.failed_checks = 0 AND r.ending NOT IN ('open', 'never'))";
    if (!f.runVerdict)
        return byChecks;
    // The verdict outranks the check count in both directions: a run with verdict 'fail' and no
    // failed checks has not passed, and one with verdict 'pass' has passed whatever its count or
    // ending.
    return std::string("(CASE WHEN ") + kCheckVerdict + " IS NOT NULL THEN " + kCheckVerdict +
           " = 'pass' ELSE " + byChecks + " END)";
}

// Expects the surrounding query to name tiltcal.run as r and tiltcal.station as s. The aliases are
// the names runOf looks up, so the two change together. Lines are counted in a subquery instead of
// a join, which keeps one result row per run, and seconds is NULL while the run has no end time.
std::string runColumns(const SchemaFeatures& f) {
    return "r.run_id AS run_id, s.name AS station, r.serial_number AS serial_number, "
           "r.production_date AS production_date, " +
           localOf("r.started_at", "r.started_offset") +
           " AS start, extract(epoch FROM r.ended_at - r.started_at)::bigint AS seconds, "
           "(SELECT count(*) FROM tiltcal.record_line l WHERE l.run_id = r.run_id) AS lines, "
           "r.failed_checks AS failed_checks, r.ending AS ending, " +
           verdictColumn(f) + " AS verdict";
}

// Reads one row of any query built on runColumns; extra columns, such as those runDetail adds, do
// no harm because the lookup is by name. The optional fields are those that may be NULL, such as
// the duration of a run that has not ended.
RunRow runOf(const PgResult& r, int row, const ColumnIndex& c) {
    RunRow out;
    out.runId = r.text(row, c["run_id"]);
    out.station = r.text(row, c["station"]);
    out.serial = r.optInteger(row, c["serial_number"]);
    out.productionDate = r.optText(row, c["production_date"]);
    out.start = r.text(row, c["start"]);
    out.seconds = r.optInteger(row, c["seconds"]);
    out.lines = r.integer(row, c["lines"]);
    out.failedChecks = r.integer(row, c["failed_checks"]);
    out.ending = r.text(row, c["ending"]);
    out.verdict = r.optText(row, c["verdict"]);
    return out;
}

// Appends to out without clearing it, so the caller supplies an empty vector or gets the rows
// added behind the old ones. When the query fails, out is left as it was.
bool collectRuns(PgConnection& conn, const std::string& sql, const std::vector<PgParam>& args,
                 std::vector<RunRow>& out) {
    auto r = conn.exec(sql, args);
    if (!r)
        return false;
    const ColumnIndex c = r->columnIndex();
    for (int row = 0; row < r->rows(); ++row)
        out.push_back(runOf(*r, row, c));
    return true;
}

}  // namespace

// Finds out which optional columns the server has, so that the later queries name no others.
// information_schema lists just the columns the connected role may use, so a table the role has no
// rights on looks the same as a missing one. A failed query leaves the previous features
// untouched.
bool readFeatures(PgConnection& conn, SchemaFeatures& out) {
    auto r = conn.exec(
        "SELECT table_name, column_name FROM information_schema.columns WHERE table_schema = "
        "'tiltcal' AND table_name IN ('check_run', 'check_line')");
    if (!r)
        return false;
    out = SchemaFeatures();
    std::vector<std::string> lineColumns;
    for (int i = 0; i < r->rows(); ++i) {
        const std::string table = r->text(i, 0);
        const std::string column = r->text(i, 1);
        if (table == "check_run" && column == "verdict")
            out.runVerdict = true;
        if (table == "check_line")
            lineColumns.push_back(column);
    }
    // The outer loop runs over the fixed list, which gives the page's order whatever order the
    // server answered in: columns returned as pass, kind are stored as kind, pass. It also limits
    // lineColumns to these known names, and runDetail relies on that when it pastes them into SQL.
    for (const char* c : kLineJudgement) {
        for (const auto& have : lineColumns) {
            if (have == c)
                out.lineColumns.emplace_back(c);
        }
    }
    return true;
}

// The FULL JOIN keeps a station that has uploads but no heartbeat row, and the reverse. A
// non-empty name or host from the heartbeat wins over the uploaded one. The lateral join looks up
// the run the heartbeat names; if that run is not on the server, the station stays in the list
// with empty failed_checks and verdict.
bool liveStations(PgConnection& conn, const SchemaFeatures& f, std::vector<LiveStation>& out,
                  double silentFactor) {
    // Every station the server knows: by its uploads, its heartbeats, or both.
    const std::string sql =
        "SELECT coalesce(h.station_id, s.station_id) AS station_id, coalesce(nullif(h.name, ''), "
        "s.name, '') AS name, coalesce(nullif(h.host, ''), s.host, '') AS host, h.station_id IS "
        "NOT NULL AS heard, extract(epoch FROM now() - h.received_at)::float8 AS age, "
        "h.interval_ms AS interval_ms, " +
        localOf("h.sent_at", "h.sent_offset") +
        " AS sent, h.port_open AS port_open, h.port AS port, h.baud AS baud, h.bus_address AS "
        "bus_address, h.run_id AS run_id, h.serial_number AS serial_number, h.readings AS "
        "readings, " +
        localOf("h.last_reading_at", "h.sent_offset") +
        " AS last_reading, h.message AS message, coalesce(h.runs_waiting, s.runs_waiting, 0) AS "
        "runs_waiting, h.version AS version, h.final AS final, cur.failed_checks AS "
        "failed_checks, cur.verdict AS verdict FROM tiltcal.station s FULL JOIN "
        "tiltcal.station_state h "
        "ON h.station_id = s.station_id LEFT JOIN LATERAL (SELECT r.failed_checks, " +
        verdictColumn(f) + " AS verdict FROM tiltcal.run r WHERE r.run_id = h.run_id) cur ON true";
    auto r = conn.exec(sql);
    if (!r)
        return false;
    const ColumnIndex c = r->columnIndex();
    for (int i = 0; i < r->rows(); ++i) {
        LiveStation s;
        s.stationId = r->text(i, c["station_id"]);
        s.name = r->text(i, c["name"]);
        s.host = r->text(i, c["host"]);
        s.heard = r->text(i, c["heard"]) == "t";
        // Without a heartbeat row all the h columns are NULL, so these fields keep their defaults
        // and the plain readers are not used on NULLs.
        if (s.heard) {
            // The age is the server's now() less its own time of receipt, so a wrong clock on the
            // station or on this machine does not change it.
            s.ageSeconds = r->real(i, c["age"]);
            s.intervalMs = r->integer(i, c["interval_ms"]);
            s.lastHeard = r->text(i, c["sent"]);
            s.portOpen = r->text(i, c["port_open"]) == "t";
            s.port = r->optInteger(i, c["port"]);
            s.baud = r->optInteger(i, c["baud"]);
            s.busAddress = r->optInteger(i, c["bus_address"]);
            s.runId = r->optText(i, c["run_id"]);
            s.serial = r->optInteger(i, c["serial_number"]);
            s.readings = r->integer(i, c["readings"]);
            s.lastReading = r->optText(i, c["last_reading"]);
            s.message = r->text(i, c["message"]);
            s.version = r->text(i, c["version"]);
            s.final = r->text(i, c["final"]) == "t";
        }
        // Outside the heartbeat block because the query falls back to the station's own count, and
        // then to 0, when there is no heartbeat.
        s.runsWaiting = r->integer(i, c["runs_waiting"]);
        s.failedChecks = r->optInteger(i, c["failed_checks"]);
        s.verdict = r->optText(i, c["verdict"]);
        // With a factor of 3 and an interval of 5000 ms, an age of 15.0 s is still in time (15000
        // > 15000 is false) and 15.1 s is overdue. A station with no heartbeat counts as overdue
        // without its default age and interval being looked at.
        const bool overdue = !s.heard || s.ageSeconds * 1000.0 > silentFactor * s.intervalMs;
        const bool failing =
            (s.failedChecks && *s.failedChecks > 0) || (s.verdict && *s.verdict == "fail");
        // The order of the tests decides the state. Silence comes before failure, since an overdue
        // station's last figures may no longer hold. A final heartbeat is exempt from silence
        // however old it gets, and it also turns a failing run into "ended". What remains is in
        // time and not final: an open port with a last reading is "streaming", without one it is
        // "open".
        if (overdue && !(s.heard && s.final))
            s.state = "silent";
        else if (failing && !s.final)
            s.state = "failing";
        else if (s.final)
            s.state = "ended";
        else if (s.portOpen && s.lastReading &&
                 s.ageSeconds * 1000.0 <= silentFactor * s.intervalMs)
            s.state = "streaming";
        else
            s.state = s.portOpen ? "open" : "closed";
        out.push_back(std::move(s));
    }
    // Silent and failing first, then the rest; by name within each.
    auto rank = [](const std::string& state) {
        // Gives 0 to silent, 1 to failing and 2 to the remaining states, so ended, streaming, open
        // and closed stations mix in one group ordered by name.
        return state == "silent" ? 0 : state == "failing" ? 1 : 2;
    };
    // The station id settles equal names, which keeps the order the same from one refresh to the
    // next.
    std::stable_sort(out.begin(), out.end(), [&](const LiveStation& a, const LiveStation& b) {
        if (rank(a.state) != rank(b.state))
            return rank(a.state) < rank(b.state);
        if (a.name != b.name)
            return a.name < b.name;
        return a.stationId < b.stationId;
    });
    return true;
}

bool dayRuns(PgConnection& conn, const SchemaFeatures& f, const std::string& day,
             const std::optional<std::string>& station, std::vector<RunRow>& out) {
    // The index narrows by the instant (a day either side covers every offset); the station's
    // local date decides.
    std::vector<PgParam> args{PgParam::of(day)};
    // The window is half open: for the 2nd it runs from 00:00 UTC on the 1st up to, but not
    // including, 00:00 UTC on the 4th. A run started at 20:30 UTC on the 1st with an offset of 480
    // falls inside it, and its local date, the 2nd, then matches.
    std::string sql = "SELECT " + runColumns(f) +
                      " FROM tiltcal.run r JOIN tiltcal.station s USING (station_id) WHERE "
                      "r.started_at >= ($1::date - 1)::timestamp AT TIME ZONE 'UTC' AND "
                      "r.started_at < ($1::date + 2)::timestamp AT TIME ZONE 'UTC' AND " +
                      kRunLocalDate + " = $1::date";
    // The placeholder $2 and its argument are added together, because the number of parameters
    // sent has to match those in the text. Stations that share a name are all included.
    if (station) {
        args.push_back(PgParam::of(*station));
        sql += " AND s.name = $2";
    }
    // Oldest first, with the run id to settle equal start times. On a day with more than 5000 runs
    // the latest ones are cut off.
    sql += " ORDER BY r.started_at, r.run_id LIMIT 5000";
    return collectRuns(conn, sql, args, out);
}

// Newest first, unlike dayRuns, so the limit drops a sensor's oldest runs. The serial number
// travels as parameter $1, and runOfSerial is given just the placeholder to build its condition
// around.
bool sensorRuns(PgConnection& conn, const SchemaFeatures& f, std::int64_t serial,
                std::vector<RunRow>& out) {
    return collectRuns(conn,
                       "SELECT " + runColumns(f) +
                           " FROM tiltcal.run r JOIN tiltcal.station s USING (station_id) WHERE " +
                           line_server::runOfSerial("$1") +
                           " ORDER BY r.started_at DESC, r.run_id LIMIT 5000",
                       {PgParam::of(serial)}, out);
}

// Appends each distinct name once, however many stations carry it, and leaves out stations with an
// empty name.
bool stationNames(PgConnection& conn, std::vector<std::string>& out) {
    auto r = conn.exec(
        "SELECT DISTINCT name FROM tiltcal.station WHERE name <> '' ORDER BY name LIMIT 1000");
    if (!r)
        return false;
    for (int i = 0; i < r->rows(); ++i)
        out.push_back(r->text(i, 0));
    return true;
}

// The return value tells whether the server answered, not whether the run exists: false means a
// query failed, true with an empty out means there is no such run. The result is built in a local
// and moved to out at the end, so a failure in the second query does not hand over a run without
// its lines.
bool runDetail(PgConnection& conn, const SchemaFeatures& f, const std::string& id,
               std::optional<RunDetail>& out) {
    out.reset();
    auto r = conn.exec("SELECT " + runColumns(f) + ", s.host AS host, " +
                           localOf("r.ended_at", "r.ended_offset") +
                           " AS ended, r.port AS port, r.baud AS baud, r.bus_address AS "
                           "bus_address, r.header_text AS header_text, r.data_log_name AS "
                           "data_log_name, r.readings AS readings, r.imported AS imported FROM "
                           "tiltcal.run r JOIN tiltcal.station s USING (station_id) WHERE "
                           "r.run_id = $1",
                       {PgParam::of(id)});
    if (!r)
        return false;
    if (r->rows() != 1)
        return true;
    const ColumnIndex c = r->columnIndex();
    RunDetail d;
    d.run = runOf(*r, 0, c);
    d.host = r->text(0, c["host"]);
    d.end = r->optText(0, c["ended"]);
    d.port = r->optInteger(0, c["port"]);
    d.baud = r->optInteger(0, c["baud"]);
    d.busAddress = r->optInteger(0, c["bus_address"]);
    d.header = r->optText(0, c["header_text"]);
    d.dataLogName = r->optText(0, c["data_log_name"]);
    d.readings = r->integer(0, c["readings"]);
    d.imported = r->text(0, c["imported"]) == "t";
    // The judgement's columns this server has, each named for itself with a prefix of its own.
    std::string judgement;
    // Column names cannot be sent as parameters, so they are pasted in; they must come from
    // readFeatures, which admits names from its fixed list. For point_no this adds ",
    // j.point_no::text AS judgement_point_no". The cast to text lets one reader serve numbers and
    // booleans alike.
    for (const auto& column : f.lineColumns)
        judgement += ", j." + column + "::text AS judgement_" + column;
    // check_line is joined only when it has columns to show, since the table may not exist
    // otherwise. The LEFT JOIN keeps record lines that were not judged, with their judgement
    // columns NULL. The writing time is shown with the offset of the taking time.
    auto lines = conn.exec(
        "SELECT l.line_no AS line_no, " + localOf("l.taken_at", "l.taken_offset") +
            " AS taken, l.date_text AS date_text, l.time_text AS time_text, l.x_text AS x_text, "
            "l.y_text AS y_text, l.check_ok AS check_ok, l.serial_number AS serial_number, "
            "l.file_name AS file_name, " +
            localOf("l.written_at", "l.taken_offset") +
            " AS written, l.put_aside_file AS put_aside_file, l.header_bytes AS header_bytes, "
            "l.line_bytes AS line_bytes" +
            judgement + " FROM tiltcal.record_line l" +
            (f.lineColumns.empty() ? std::string()
                                   : " LEFT JOIN tiltcal.check_line j ON j.run_id = l.run_id AND "
                                     "j.line_no = l.line_no") +
            " WHERE l.run_id = $1 ORDER BY l.line_no LIMIT 100000",
        {PgParam::of(id)});
    if (!lines)
        return false;
    const ColumnIndex lc = lines->columnIndex();
    for (int i = 0; i < lines->rows(); ++i) {
        LineRow l;
        l.lineNo = lines->integer(i, lc["line_no"]);
        l.taken = lines->text(i, lc["taken"]);
        l.dateText = lines->text(i, lc["date_text"]);
        l.timeText = lines->text(i, lc["time_text"]);
        l.xText = lines->text(i, lc["x_text"]);
        l.yText = lines->text(i, lc["y_text"]);
        l.checkOk = optBool(*lines, i, lc["check_ok"]);
        l.serial = lines->optInteger(i, lc["serial_number"]);
        l.fileName = lines->text(i, lc["file_name"]);
        l.writtenAt = lines->optText(i, lc["written"]);
        l.putAside = lines->optText(i, lc["put_aside_file"]);
        // Rebuilds the record as bytes first: the header, if this line has one stored with it,
        // then the line itself. Conversion from code page 936 comes after the two are joined.
        std::string bytes;
        if (const int header = lc["header_bytes"]; !lines->isNull(i, header))
            bytes = lines->bytes(i, header);
        bytes += lines->bytes(i, lc["line_bytes"]);
        l.recordText = fromCodePage936(bytes);
        // Adds one entry per feature column, empty where there is no value, so judgement[k]
        // belongs to f.lineColumns[k]. Skipping an empty value would shift the ones after it.
        for (const auto& column : f.lineColumns)
            l.judgement.push_back(lines->optText(i, lc["judgement_" + column]));
        d.lines.push_back(std::move(l));
    }
    out = std::move(d);
    return true;
}

// As in runDetail, false means a failed query. True with an empty out covers a server that keeps
// no verdicts, an unknown run and a run that was not judged.
bool checkedRun(PgConnection& conn, const SchemaFeatures& f, const std::string& id,
                std::optional<CheckedRun>& out) {
    out.reset();
    if (!f.runVerdict)
        return true;
    // The lateral subquery takes the run's last 'reply' event by seq, and ON true keeps the run
    // when there is none, leaving the software number and user code empty. Tolerances are fetched
    // as text so that they show the server's digits without a trip through floating point. The
    // judging time uses the offset of the run's start.
    auto r = conn.exec(
        "SELECT c.plan_name AS plan_name, c.plan_version AS plan_version, c.plan_points AS "
        "plan_points, c.points_taken AS points_taken, c.tolerance_x::text AS tolerance_x, "
        "c.tolerance_y::text AS tolerance_y, c.marginal::text AS marginal, c.verdict AS verdict, " +
            localOf("c.judged_at", "r.started_offset") +
            " AS judged, e.software_number AS software_number, e.user_code AS user_code FROM "
            "tiltcal.check_run c JOIN tiltcal.run r USING "
            "(run_id) LEFT JOIN LATERAL (SELECT software_number, user_code FROM "
            "tiltcal.identity_event i WHERE i.run_id = c.run_id AND i.kind = 'reply' ORDER BY "
            "i.seq DESC LIMIT 1) e ON true WHERE c.run_id = $1",
        {PgParam::of(id)});
    if (!r)
        return false;
    if (r->rows() != 1)
        return true;
    const ColumnIndex col = r->columnIndex();
    CheckedRun c;
    c.planName = r->text(0, col["plan_name"]);
    c.planVersion = r->text(0, col["plan_version"]);
    c.planPoints = r->integer(0, col["plan_points"]);
    c.pointsTaken = r->integer(0, col["points_taken"]);
    c.toleranceX = r->text(0, col["tolerance_x"]);
    c.toleranceY = r->text(0, col["tolerance_y"]);
    c.marginal = r->optText(0, col["marginal"]);
    c.verdict = r->text(0, col["verdict"]);
    c.judgedAt = r->text(0, col["judged"]);
    c.softwareNumber = r->optInteger(0, col["software_number"]);
    c.userCode = r->optInteger(0, col["user_code"]);
    out = std::move(c);
    return true;
}

// Groups the runs of both end days and those between by station, local day and sensor, then counts
// sensors instead of runs. Runs that fail and then pass count once under after_repeat; pass then
// fail counts as first_pass, because the earliest run decides; two fails count as failed. A sensor
// run on two days counts on both. Runs without a serial number are left out.
bool yieldRows(PgConnection& conn, const SchemaFeatures& f, const std::string& from,
               const std::string& to, std::vector<YieldRow>& out) {
    // A sensor is its serial number with its production date (serial numbers come back).
    const std::string sql =
        std::string("WITH runs AS (SELECT s.name AS station, ") + kRunLocalDate +
        " AS day, r.serial_number, coalesce(r.production_date, '') AS made, r.started_at, " +
        passed(f) +
        " AS pass FROM tiltcal.run r JOIN tiltcal.station s USING (station_id) WHERE "
        "r.serial_number IS NOT NULL AND r.started_at >= ($1::date - 1)::timestamp AT TIME ZONE "
        "'UTC' AND r.started_at < ($2::date + 2)::timestamp AT TIME ZONE 'UTC'), "
        "sensors AS (SELECT station, day, (array_agg(pass ORDER BY started_at))[1] AS "
        "passed_first, "
        "bool_or(pass) AS passed_any FROM runs WHERE day BETWEEN $1::date AND $2::date GROUP BY "
        "station, day, serial_number, made) "
        "SELECT to_char(day, 'YYYY-MM-DD') AS day, station AS station, count(*) AS sensors, "
        "count(*) FILTER (WHERE passed_first) AS first_pass, count(*) FILTER (WHERE NOT "
        "passed_first AND passed_any) AS after_repeat, count(*) FILTER (WHERE NOT passed_any) "
        "AS failed FROM sensors GROUP BY day, station ORDER BY day, station";
    auto r = conn.exec(sql, {PgParam::of(from), PgParam::of(to)});
    if (!r)
        return false;
    const ColumnIndex c = r->columnIndex();
    for (int i = 0; i < r->rows(); ++i) {
        YieldRow y;
        y.day = r->text(i, c["day"]);
        y.station = r->text(i, c["station"]);
        y.sensors = r->integer(i, c["sensors"]);
        y.firstPass = r->integer(i, c["first_pass"]);
        y.afterRepeat = r->integer(i, c["after_repeat"]);
        y.failed = r->integer(i, c["failed"]);
        out.push_back(std::move(y));
    }
    return true;
}

// Tells whether the connected role can read the records and has none of the writing rights tested
// here; on false, why holds the message to show. The schema is looked up in a query of its own,
// because the privilege functions in the second query raise an error for a missing schema or
// table, while to_regnamespace and to_regclass return NULL.
bool readOnlyRole(PgConnection& conn, std::string& why) {
    auto present = conn.exec(
        "SELECT current_user, to_regnamespace('tiltcal') IS NOT NULL, "
        "to_regclass('tiltcal.station_state') IS NOT NULL");
    if (!present) {
        why = "无法询问线路服务器：" + conn.error();
        return false;
    }
    const std::string role = present->text(0, 0);
    if (present->text(0, 1) != "t") {
        why = "线路服务器上没有 tiltcal 的记录库（请先执行 tiltcal-records migrate --server）";
        return false;
    }
    // has_table_privilege with a list is true if the role holds any one of the rights, directly or
    // through a role it inherits from. string_agg over no rows is NULL, so NULL in the third
    // column means no table can be changed. Looking for tiltcal_station through pg_roles gives
    // false, not an error, where that role does not exist.
    auto r = conn.exec(
        "SELECT r.rolsuper, EXISTS (SELECT 1 FROM pg_roles g WHERE g.rolname = "
        "'tiltcal_station' AND pg_has_role(current_user, g.oid, 'MEMBER')), (SELECT "
        "string_agg(c.relname, ', ' ORDER BY c.relname) FROM pg_class c JOIN pg_namespace n ON "
        "n.oid = c.relnamespace WHERE n.nspname = 'tiltcal' AND c.relkind IN ('r', 'p') AND "
        "has_table_privilege(c.oid, 'INSERT, UPDATE, DELETE, TRUNCATE')), "
        "has_schema_privilege('tiltcal', 'CREATE'), has_table_privilege('tiltcal.run', "
        "'SELECT') FROM pg_roles r WHERE r.rolname = current_user");
    if (!r || r->rows() != 1) {
        why = "无法询问线路服务器：" + conn.error();
        return false;
    }
    const std::string advice =
        "：线路页面只用只读的角色连接（tiltcal_reader 的成员，见 docs/line-server.md）";
    // Tested first because a superuser passes every privilege check, and would otherwise be
    // reported as a member of the station role.
    if (r->text(0, 0) == "t") {
        why = "角色 " + role + " 是超级用户" + advice;
        return false;
    }
    if (r->text(0, 1) == "t") {
        why = "角色 " + role + " 是工位的角色（tiltcal_station 的成员）" + advice;
        return false;
    }
    if (!r->isNull(0, 2)) {
        why = "角色 " + role + " 可以修改线路服务器上的记录（" + r->text(0, 2) + "）" + advice;
        return false;
    }
    // The right to create is tested apart from the table rights: a role that holds it could make
    // tables of its own in the schema without being able to change an existing one.
    if (r->text(0, 3) == "t") {
        why = "角色 " + role + " 可以在 tiltcal 中建表" + advice;
        return false;
    }
    if (r->text(0, 4) != "t") {
        why = "角色 " + role + " 不能读取线路服务器上的记录：请把它加入 tiltcal_reader";
        return false;
    }
    // Uses the answer from the first query. It comes last, so a role problem is reported before an
    // old schema; liveStations cannot run without this table.
    if (present->text(0, 2) != "t") {
        why =
            "线路服务器的记录库版本过旧（没有工位的心跳表），请先执行 tiltcal-records migrate "
            "--server";
        return false;
    }
    return true;
}

}  // namespace tiltcal::line_page
