// SPDX-License-Identifier: MIT
#include "line_server/server_checks.h"

namespace tiltcal::line_server {

bool serverCheckOfRun(PgConnection& conn, const std::string& runId,
                      std::optional<store::CheckRunRow>& run,
                      std::vector<store::CheckLineRow>& lines) {
    run.reset();
    lines.clear();
    auto r = conn.exec(
        "SELECT plan_name, plan_version, plan_text, plan_points, tolerance_x, tolerance_y, "
        "marginal, verdict, points_taken, to_char(judged_at AT TIME ZONE 'UTC', "
        "'YYYY-MM-DD\"T\"HH24:MI:SS.MS\"Z\"') FROM tiltcal.check_run WHERE run_id = $1",
        {PgParam::of(runId)});
    if (!r)
        return false;
    if (r->rows() == 0)
        return true;
    store::CheckRunRow c;
    c.runId = runId;
    c.planName = r->text(0, 0);
    c.planVersion = r->text(0, 1);
    c.planText = r->text(0, 2);
    c.planPoints = r->integer(0, 3);
    c.toleranceX = r->real(0, 4);
    c.toleranceY = r->real(0, 5);
    c.marginal = r->optReal(0, 6);
    c.verdict = r->text(0, 7);
    c.pointsTaken = r->integer(0, 8);
    c.judgedUtc = r->text(0, 9);
    run = c;
    auto l = conn.exec(
        "SELECT line_no, kind, point_no, ref_x, ref_y, x, y, error_x, error_y, tolerance_x, "
        "tolerance_y, check_ok::int, pass::int, marginal::int, settled::int, spread_x, spread_y, "
        "settle_readings FROM tiltcal.check_line WHERE run_id = $1 ORDER BY line_no",
        {PgParam::of(runId)});
    if (!l)
        return false;
    for (int row = 0; row < l->rows(); ++row) {
        store::CheckLineRow x;
        x.runId = runId;
        x.lineNo = l->integer(row, 0);
        x.kind = l->text(row, 1);
        x.pointNo = l->optInteger(row, 2);
        x.refX = l->optReal(row, 3);
        x.refY = l->optReal(row, 4);
        x.x = l->real(row, 5);
        x.y = l->real(row, 6);
        x.errorX = l->optReal(row, 7);
        x.errorY = l->optReal(row, 8);
        x.toleranceX = l->real(row, 9);
        x.toleranceY = l->real(row, 10);
        x.checkOk = l->integer(row, 11) != 0;
        x.pass = l->optInteger(row, 12);
        x.marginal = l->optInteger(row, 13);
        x.settled = l->optInteger(row, 14);
        x.spreadX = l->optReal(row, 15);
        x.spreadY = l->optReal(row, 16);
        x.settleReadings = l->optInteger(row, 17);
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
        "SELECT s.name, d.day, r.serial_number, c.verdict FROM tiltcal.run r "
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
    for (int row = 0; row < r->rows(); ++row)
        out.push_back({r->text(row, 0), r->text(row, 1), r->integer(row, 2), r->text(row, 3)});
    return true;
}

bool serverLastIdentity(PgConnection& conn, const std::string& runId,
                        std::optional<store::RunIdentity>& out) {
    out.reset();
    auto r = conn.exec(
        "SELECT production_date, software_number, user_code FROM tiltcal.identity_event "
        "WHERE run_id = $1 ORDER BY seq DESC LIMIT 1",
        {PgParam::of(runId)});
    if (!r)
        return false;
    if (r->rows() == 1)
        out = store::RunIdentity{r->optText(0, 0), r->optInteger(0, 1), r->optInteger(0, 2)};
    return true;
}

}  // namespace tiltcal::line_server
