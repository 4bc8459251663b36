// SPDX-License-Identifier: MIT
#include "store/check_store.h"

#include <functional>
#include <map>
#include <tuple>

namespace tiltcal::store {

namespace {

// One row written alone: false when the store cannot write or the statement fails.
bool putRow(RecordStore& store, const char* sql, const std::function<void(Statement&)>& bind) {
    // Tested before any SQL is prepared. The caller gets the same false here as for a failed
    // prepare or run, so it cannot tell the cases apart.
    if (!store.writable()) {
        return false;
    }
    // The statement lives inside the callback, so it is gone before withConnection returns.
    // Binding comes between prepare and run, and is skipped when prepare fails.
    return store.withConnection([&](Connection& db) {
        Statement st;
        if (!st.prepare(db, sql).ok()) {
            return false;
        }
        bind(st);
        return st.run().ok();
    });
}

}  // namespace

// The first call for a run inserts the whole row; a later one changes only the verdict, the points
// taken and the time, so the plan columns keep what was first written. The WHERE skips an update
// that would change neither verdict nor points: "pass" with 12 points given twice keeps the first
// judged_utc.
bool putCheckRun(RecordStore& store, const CheckRunRow& r) {
    return putRow(store,
                  "INSERT INTO check_run (run_id, plan_name, plan_version, plan_text, "
                  "plan_points, tolerance_x, tolerance_y, marginal, verdict, points_taken, "
                  "judged_utc) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11) "
                  "ON CONFLICT (run_id) DO UPDATE SET verdict = excluded.verdict, "
                  "points_taken = excluded.points_taken, judged_utc = excluded.judged_utc "
                  "WHERE verdict IS NOT excluded.verdict "
                  "OR points_taken IS NOT excluded.points_taken",
                  [&](Statement& st) {
                      // Values are bound by position, so their order must stay that of the column
                      // list and ?1 to ?11.
                      st.bindAll(r.runId, r.planName, r.planVersion, r.planText, r.planPoints,
                                 r.toleranceX, r.toleranceY, r.marginal, r.verdict, r.pointsTaken,
                                 r.judgedUtc);
                  });
}

// Unlike putCheckRun, a clash on a unique key removes the old row and inserts the new one whole.
// Nothing of the earlier judgement survives, not even in columns the new row leaves empty.
bool putCheckLine(RecordStore& store, const CheckLineRow& l) {
    return putRow(store,
                  "INSERT OR REPLACE INTO check_line (run_id, line_no, kind, point_no, "
                  "ref_x, ref_y, x, y, error_x, error_y, tolerance_x, tolerance_y, "
                  "check_ok, pass, marginal, settled, spread_x, spread_y, settle_readings) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                  "?15, ?16, ?17, ?18, ?19)",
                  [&](Statement& st) {
                      // Nineteen values by position; a column added to the SQL needs its value at
                      // the same place here.
                      st.bindAll(l.runId, l.lineNo, l.kind, l.pointNo, l.refX, l.refY, l.x, l.y,
                                 l.errorX, l.errorY, l.toleranceX, l.toleranceY, l.checkOk, l.pass,
                                 l.marginal, l.settled, l.spreadX, l.spreadY, l.settleReadings);
                  });
}

SqlError checkOfRun(Connection& db, const std::string& runId, std::optional<CheckRunRow>& run,
                    std::vector<CheckLineRow>& lines) {
    // Both outputs are emptied first, so a caller that reuses its variables never sees another
    // run's data, even after an error.
    run.reset();
    lines.clear();
    Statement st;
    if (SqlError e = st.prepare(
            db,
            "SELECT plan_name AS plan_name, plan_version AS plan_version, plan_text AS plan_text, "
            "plan_points AS plan_points, tolerance_x AS tolerance_x, tolerance_y AS tolerance_y, "
            "marginal AS marginal, verdict AS verdict, points_taken AS points_taken, "
            "judged_utc AS judged_utc FROM check_run WHERE run_id = ?1");
        !e.ok()) {
        return e;
    }
    st.bind(1, runId);
    // A run without a check_run row ends here with no error and an empty `run`; its lines are not
    // looked up.
    if (st.step() != SQLITE_ROW) {
        return {};
    }
    const ColumnIndex c = st.columns();
    CheckRunRow r;
    r.runId = runId;
    r.planName = st.text(c["plan_name"]);
    r.planVersion = st.text(c["plan_version"]);
    r.planText = st.text(c["plan_text"]);
    r.planPoints = st.integer(c["plan_points"]);
    r.toleranceX = st.real(c["tolerance_x"]);
    r.toleranceY = st.real(c["tolerance_y"]);
    r.marginal = st.optReal(c["marginal"]);
    r.verdict = st.text(c["verdict"]);
    r.pointsTaken = st.integer(c["points_taken"]);
    r.judgedUtc = st.text(c["judged_utc"]);
    // Set before the lines are read, so a failure further down returns an error with `run` already
    // filled.
    run = r;
    Statement ls;
    if (SqlError e = ls.prepare(
            db,
            "SELECT line_no AS line_no, kind AS kind, point_no AS point_no, ref_x AS ref_x, "
            "ref_y AS ref_y, x AS x, y AS y, error_x AS error_x, error_y AS error_y, "
            "tolerance_x AS tolerance_x, tolerance_y AS tolerance_y, check_ok AS check_ok, "
            "pass AS pass, marginal AS marginal, settled AS settled, spread_x AS spread_x, "
            "spread_y AS spread_y, settle_readings AS settle_readings FROM check_line "
            "WHERE run_id = ?1 ORDER BY line_no");
        !e.ok()) {
        return e;
    }
    ls.bind(1, runId);
    // The column positions are looked up once, ahead of the loop, by the names the AS aliases fix.
    const ColumnIndex lc = ls.columns();
    int step = 0;
    while ((step = ls.step()) == SQLITE_ROW) {
        CheckLineRow l;
        l.runId = runId;
        l.lineNo = ls.integer(lc["line_no"]);
        l.kind = ls.text(lc["kind"]);
        l.pointNo = ls.optInteger(lc["point_no"]);
        l.refX = ls.optReal(lc["ref_x"]);
        l.refY = ls.optReal(lc["ref_y"]);
        l.x = ls.real(lc["x"]);
        l.y = ls.real(lc["y"]);
        l.errorX = ls.optReal(lc["error_x"]);
        l.errorY = ls.optReal(lc["error_y"]);
        l.toleranceX = ls.real(lc["tolerance_x"]);
        l.toleranceY = ls.real(lc["tolerance_y"]);
        l.checkOk = ls.integer(lc["check_ok"]) != 0;
        l.pass = ls.optInteger(lc["pass"]);
        l.marginal = ls.optInteger(lc["marginal"]);
        l.settled = ls.optInteger(lc["settled"]);
        l.spreadX = ls.optReal(lc["spread_x"]);
        l.spreadY = ls.optReal(lc["spread_y"]);
        l.settleReadings = ls.optInteger(lc["settle_readings"]);
        lines.push_back(l);
    }
    // The loop stops at anything but a row; only SQLITE_DONE means the end was reached. Otherwise
    // the error is returned and `lines` holds just the rows read so far.
    if (step != SQLITE_DONE) {
        return db.lastError();
    }
    return {};
}

// The day is local, the UTC start shifted by the run's offset in minutes, while the range on
// started_utc is only a wider first cut. For 2024-03-07 alone it admits starts from 2024-03-06 up
// to but excluding 2024-03-09; a start at 20:00 UTC on the 6th with offset 480 is 04:00 on the 7th
// and is kept by the exact test on `day`. Runs without a verdict row, or whose serial number is
// null or 0, are left out.
SqlError judgedRuns(Connection& db, const std::string& from, const std::string& to,
                    const std::optional<std::string>& station, std::vector<JudgedRun>& out) {
    out.clear();
    Statement st;
    if (SqlError e = st.prepare(
            db,
            "SELECT s.name AS station, date(r.started_utc, r.started_offset || ' minutes') AS day, "
            "r.serial_number AS serial_number, c.verdict AS verdict FROM run r JOIN station s ON "
            "s.station_id = r.station_id "
            "JOIN check_run c ON c.run_id = r.run_id "
            "WHERE r.serial_number IS NOT NULL AND r.serial_number <> 0 "
            "AND r.started_utc >= date(?1, '-1 day') AND r.started_utc < date(?2, '+2 day') "
            "AND day >= ?1 AND day <= ?2 AND (?3 IS NULL OR s.name = ?3) "
            "ORDER BY s.name, day, r.started_utc, r.run_id");
        !e.ok()) {
        return e;
    }
    // With no station given, ?3 is null and the station condition holds for every run.
    st.bindAll(from, to, station);
    const ColumnIndex c = st.columns();
    int step = 0;
    while ((step = st.step()) == SQLITE_ROW) {
        out.push_back({st.text(c["station"]), st.text(c["day"]), st.integer(c["serial_number"]),
                       st.text(c["verdict"])});
    }
    if (step != SQLITE_DONE) {
        return db.lastError();
    }
    return {};
}

// Counts sensors, not runs. Within a station's day, serial 7 with fail then pass is a repeat pass,
// serial 8 with pass then fail is a first pass, and serial 9 with fail then incomplete is failed:
// 3 sensors, one of each. The order of a sensor's runs decides which is its first, so unsorted
// input gives wrong first passes.
std::vector<YieldRow> yieldOf(const std::vector<JudgedRun>& runs) {
    // station, day -> serial -> (its first run passed, a later run passed)
    std::map<std::pair<std::string, std::string>, std::map<std::int64_t, std::pair<bool, bool>>>
        days;
    for (const JudgedRun& r : runs) {
        auto& sensors = days[{r.station, r.day}];
        const bool pass = r.verdict == "pass";
        // try_emplace leaves an existing entry alone, so the first run's result is never
        // overwritten; `first` is true only when this run made the entry.
        const auto [it, first] = sensors.try_emplace(r.serial, pass, false);
        if (!first && pass) {
            it->second.second = true;
        }
    }
    std::vector<YieldRow> out;
    // The map yields stations in order and days within them. A sensor checked on two days counts
    // once in each.
    for (const auto& [key, sensors] : days) {
        YieldRow row;
        row.station = key.first;
        row.day = key.second;
        for (const auto& [serial, passes] : sensors) {
            ++row.sensors;
            // Each sensor falls in exactly one group, so firstPass, repeatPass and failed add up
            // to sensors.
            if (passes.first) {
                ++row.firstPass;
            } else if (passes.second) {
                ++row.repeatPass;
            } else {
                ++row.failed;
            }
        }
        out.push_back(row);
    }
    return out;
}

// Takes the event with the highest seq as it stands: a field empty there stays empty and is not
// filled from an earlier event. A run with no event gives an empty `out` and no error.
SqlError lastIdentity(Connection& db, const std::string& runId, std::optional<RunIdentity>& out) {
    out.reset();
    Statement st;
    if (SqlError e = st.prepare(db,
                                "SELECT production_date AS production_date, software_number AS "
                                "software_number, user_code AS user_code FROM identity_event "
                                "WHERE run_id = ?1 ORDER BY seq DESC LIMIT 1");
        !e.ok()) {
        return e;
    }
    st.bind(1, runId);
    if (st.step() == SQLITE_ROW) {
        const ColumnIndex c = st.columns();
        out = RunIdentity{st.optText(c["production_date"]), st.optInteger(c["software_number"]),
                          st.optInteger(c["user_code"])};
    }
    return {};
}

}  // namespace tiltcal::store
