// SPDX-License-Identifier: MIT
#include "line_server/server_checks.h"

namespace tiltcal::line_server {

bool serverCheckOfRun(PgConnection& conn, const std::string& runId,
                      std::optional<store::CheckRunRow>& run,
                      std::vector<store::CheckLineRow>& lines) {
    run.reset();
    lines.clear();
    auto r = conn.exec(
        "SELECT plan_name AS plan_name, plan_version AS plan_version, plan_text AS plan_text, "
        "plan_points AS plan_points, tolerance_x AS tolerance_x, tolerance_y AS tolerance_y, "
        "marginal AS marginal, verdict AS verdict, points_taken AS points_taken, "
        "to_char(judged_at AT TIME ZONE 'UTC', 'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') AS "
        "judged_utc FROM tiltcal.check_run WHERE run_id = $1",
        {PgParam::of(runId)});
    if (!r)
        return false;
    if (r->rows() == 0)
        return true;
    const store::ColumnIndex c = r->columnIndex();
    store::CheckRunRow checkRun;
    checkRun.runId = runId;
    checkRun.planName = r->text(0, c["plan_name"]);
    checkRun.planVersion = r->text(0, c["plan_version"]);
    checkRun.planText = r->text(0, c["plan_text"]);
    checkRun.planPoints = r->integer(0, c["plan_points"]);
    checkRun.toleranceX = r->real(0, c["tolerance_x"]);
    checkRun.toleranceY = r->real(0, c["tolerance_y"]);
    checkRun.marginal = r->optReal(0, c["marginal"]);
    checkRun.verdict = r->text(0, c["verdict"]);
    checkRun.pointsTaken = r->integer(0, c["points_taken"]);
    checkRun.judgedUtc = r->text(0, c["judged_utc"]);
    run = checkRun;
    auto l = conn.exec(
        "SELECT line_no AS line_no, kind AS kind, point_no AS point_no, ref_x AS ref_x, ref_y AS "
        "ref_y, x AS x, y AS y, error_x AS error_x, error_y AS error_y, tolerance_x AS "
        "tolerance_x, tolerance_y AS tolerance_y, check_ok::int AS check_ok, pass::int AS pass, "
        "marginal::int AS marginal, settled::int AS settled, spread_x AS spread_x, spread_y AS "
        "spread_y, settle_readings AS settle_readings FROM tiltcal.check_line WHERE run_id = $1 "
        "ORDER BY line_no",
        {PgParam::of(runId)});
    if (!l)
        return false;
    const store::ColumnIndex lc = l->columnIndex();
    for (int row = 0; row < l->rows(); ++row) {
        store::CheckLineRow x;
        x.runId = runId;
        x.lineNo = l->integer(row, lc["line_no"]);
        x.kind = l->text(row, lc["kind"]);
        x.pointNo = l->optInteger(row, lc["point_no"]);
        x.refX = l->optReal(row, lc["ref_x"]);
        x.refY = l->optReal(row, lc["ref_y"]);
        x.x = l->real(row, lc["x"]);
        x.y = l->real(row, lc["y"]);
        x.errorX = l->optReal(row, lc["error_x"]);
        x.errorY = l->optReal(row, lc["error_y"]);
        x.toleranceX = l->real(row, lc["tolerance_x"]);
        x.toleranceY = l->real(row, lc["tolerance_y"]);
        x.checkOk = l->integer(row, lc["check_ok"]) != 0;
        x.pass = l->optInteger(row, lc["pass"]);
        x.marginal = l->optInteger(row, lc["marginal"]);
        x.settled = l->optInteger(row, lc["settled"]);
        x.spreadX = l->optReal(row, lc["spread_x"]);
        x.spreadY = l->optReal(row, lc["spread_y"]);
        x.settleReadings = l->optInteger(row, lc["settle_readings"]);
        lines.push_back(x);
    }
    return true;
}

bool serverJudgedRuns(PgConnection& conn, const std::string& from, const std::string& to,
                      const std::optional<std::string>& station,
                      std::vector<store::JudgedRun>& out) {
    out.clear();
    // The day is the station's local date, as the station database has it.
    auto r = conn.exec(
        "SELECT s.name AS station, d.day AS day, r.serial_number AS serial_number, c.verdict AS "
        "verdict FROM tiltcal.run r "
        "JOIN tiltcal.station s USING (station_id) JOIN tiltcal.check_run c USING (run_id) "
        "CROSS JOIN LATERAL (SELECT to_char((r.started_at AT TIME ZONE 'UTC') + "
        "make_interval(mins => r.started_offset), 'YYYY-MM-DD') AS day) d "
        "WHERE r.serial_number IS NOT NULL AND r.serial_number <> 0 "
        "AND r.started_at >= $1::text::date - 1 AND r.started_at < $2::text::date + 2 "
        "AND d.day >= $1::text AND d.day <= $2::text AND ($3::text IS NULL OR s.name = $3) "
        "ORDER BY s.name COLLATE \"C\", d.day, r.started_at, r.run_id COLLATE \"C\"",
        {PgParam::of(from), PgParam::of(to), station ? PgParam::of(*station) : PgParam::null()});
    if (!r)
        return false;
    const store::ColumnIndex c = r->columnIndex();
    for (int row = 0; row < r->rows(); ++row)
        out.push_back({r->text(row, c["station"]), r->text(row, c["day"]),
                       r->integer(row, c["serial_number"]), r->text(row, c["verdict"])});
    return true;
}

bool serverLastIdentity(PgConnection& conn, const std::string& runId,
                        std::optional<store::RunIdentity>& out) {
    out.reset();
    auto r = conn.exec(
        "SELECT production_date AS production_date, software_number AS software_number, "
        "user_code AS user_code FROM tiltcal.identity_event "
        "WHERE run_id = $1 ORDER BY seq DESC LIMIT 1",
        {PgParam::of(runId)});
    if (!r)
        return false;
    if (r->rows() == 1) {
        const store::ColumnIndex c = r->columnIndex();
        out = store::RunIdentity{r->optText(0, c["production_date"]),
                                 r->optInteger(0, c["software_number"]),
                                 r->optInteger(0, c["user_code"])};
    }
    return true;
}

}  // namespace tiltcal::line_server
