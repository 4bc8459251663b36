// SPDX-License-Identifier: MIT
#include "store/check_store.h"

#include <functional>
#include <map>
#include <tuple>

namespace tiltcal::store {

namespace {

// One row written alone: false when the store cannot write or the statement fails.
bool putRow(RecordStore& store, const char* sql, const std::function<void(Statement&)>& bind) {
    if (!store.writable()) {
        return false;
    }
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
                      st.bind(1, r.runId);
                      st.bind(2, r.planName);
                      st.bind(3, r.planVersion);
                      st.bind(4, r.planText);
                      st.bind(5, r.planPoints);
                      st.bind(6, r.toleranceX);
                      st.bind(7, r.toleranceY);
                      st.bind(8, r.marginal);
                      st.bind(9, r.verdict);
                      st.bind(10, r.pointsTaken);
                      st.bind(11, r.judgedUtc);
                  });
}

bool putCheckLine(RecordStore& store, const CheckLineRow& l) {
    return putRow(store,
                  "INSERT OR REPLACE INTO check_line (run_id, line_no, kind, point_no, "
                  "ref_x, ref_y, x, y, error_x, error_y, tolerance_x, tolerance_y, "
                  "check_ok, pass, marginal, settled, spread_x, spread_y, settle_readings) "
                  "VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?14, "
                  "?15, ?16, ?17, ?18, ?19)",
                  [&](Statement& st) {
                      st.bind(1, l.runId);
                      st.bind(2, l.lineNo);
                      st.bind(3, l.kind);
                      st.bind(4, l.pointNo);
                      st.bind(5, l.refX);
                      st.bind(6, l.refY);
                      st.bind(7, l.x);
                      st.bind(8, l.y);
                      st.bind(9, l.errorX);
                      st.bind(10, l.errorY);
                      st.bind(11, l.toleranceX);
                      st.bind(12, l.toleranceY);
                      st.bind(13, static_cast<std::int64_t>(l.checkOk ? 1 : 0));
                      st.bind(14, l.pass);
                      st.bind(15, l.marginal);
                      st.bind(16, l.settled);
                      st.bind(17, l.spreadX);
                      st.bind(18, l.spreadY);
                      st.bind(19, l.settleReadings);
                  });
}

SqlError checkOfRun(Connection& db, const std::string& runId, std::optional<CheckRunRow>& run,
                    std::vector<CheckLineRow>& lines) {
    run.reset();
    lines.clear();
    Statement st;
    if (SqlError e = st.prepare(db,
                                "SELECT plan_name, plan_version, plan_text, plan_points, "
                                "tolerance_x, tolerance_y, marginal, verdict, points_taken, "
                                "judged_utc FROM check_run WHERE run_id = ?1");
        !e.ok()) {
        return e;
    }
    st.bind(1, runId);
    if (st.step() != SQLITE_ROW) {
        return {};
    }
    CheckRunRow r;
    r.runId = runId;
    r.planName = st.text(0);
    r.planVersion = st.text(1);
    r.planText = st.text(2);
    r.planPoints = st.integer(3);
    r.toleranceX = st.real(4);
    r.toleranceY = st.real(5);
    r.marginal = st.optReal(6);
    r.verdict = st.text(7);
    r.pointsTaken = st.integer(8);
    r.judgedUtc = st.text(9);
    run = r;
    Statement ls;
    if (SqlError e = ls.prepare(db,
                                "SELECT line_no, kind, point_no, ref_x, ref_y, x, y, error_x, "
                                "error_y, tolerance_x, tolerance_y, check_ok, pass, marginal, "
                                "settled, spread_x, spread_y, settle_readings FROM check_line "
                                "WHERE run_id = ?1 ORDER BY line_no");
        !e.ok()) {
        return e;
    }
    ls.bind(1, runId);
    int step = 0;
    while ((step = ls.step()) == SQLITE_ROW) {
        CheckLineRow l;
        l.runId = runId;
        l.lineNo = ls.integer(0);
        l.kind = ls.text(1);
        l.pointNo = ls.optInteger(2);
        l.refX = ls.optReal(3);
        l.refY = ls.optReal(4);
        l.x = ls.real(5);
        l.y = ls.real(6);
        l.errorX = ls.optReal(7);
        l.errorY = ls.optReal(8);
        l.toleranceX = ls.real(9);
        l.toleranceY = ls.real(10);
        l.checkOk = ls.integer(11) != 0;
        l.pass = ls.optInteger(12);
        l.marginal = ls.optInteger(13);
        l.settled = ls.optInteger(14);
        l.spreadX = ls.optReal(15);
        l.spreadY = ls.optReal(16);
        l.settleReadings = ls.optInteger(17);
        lines.push_back(l);
    }
    if (step != SQLITE_DONE) {
        return db.lastError();
    }
    return {};
}

SqlError verdictOfRun(Connection& db, const std::string& runId, std::optional<std::string>& out) {
    out.reset();
    Statement st;
    if (SqlError e = st.prepare(db, "SELECT verdict FROM check_run WHERE run_id = ?1"); !e.ok()) {
        return e;
    }
    st.bind(1, runId);
    if (st.step() == SQLITE_ROW) {
        out = st.text(0);
    }
    return {};
}

SqlError judgedRuns(Connection& db, const std::string& from, const std::string& to,
                    const std::optional<std::string>& station, std::vector<JudgedRun>& out) {
    out.clear();
    Statement st;
    if (SqlError e = st.prepare(
            db,
            "SELECT s.name, date(r.started_utc, r.started_offset || ' minutes') AS day, "
            "r.serial_number, c.verdict FROM run r JOIN station s ON s.station_id = r.station_id "
            "JOIN check_run c ON c.run_id = r.run_id "
            "WHERE r.serial_number IS NOT NULL AND r.serial_number <> 0 "
            "AND r.started_utc >= date(?1, '-1 day') AND r.started_utc < date(?2, '+2 day') "
            "AND day >= ?1 AND day <= ?2 AND (?3 IS NULL OR s.name = ?3) "
            "ORDER BY s.name, day, r.started_utc, r.run_id");
        !e.ok()) {
        return e;
    }
    st.bind(1, from);
    st.bind(2, to);
    st.bind(3, station);
    int step = 0;
    while ((step = st.step()) == SQLITE_ROW) {
        out.push_back({st.text(0), st.text(1), st.integer(2), st.text(3)});
    }
    if (step != SQLITE_DONE) {
        return db.lastError();
    }
    return {};
}

std::vector<YieldRow> yieldOf(const std::vector<JudgedRun>& runs) {
    // station, day -> serial -> (its first run passed, a later run passed)
    std::map<std::pair<std::string, std::string>, std::map<std::int64_t, std::pair<bool, bool>>>
        days;
    for (const JudgedRun& r : runs) {
        auto& sensors = days[{r.station, r.day}];
        const bool pass = r.verdict == "pass";
        const auto [it, first] = sensors.try_emplace(r.serial, pass, false);
        if (!first && pass) {
            it->second.second = true;
        }
    }
    std::vector<YieldRow> out;
    for (const auto& [key, sensors] : days) {
        YieldRow row;
        row.station = key.first;
        row.day = key.second;
        for (const auto& [serial, passes] : sensors) {
            ++row.sensors;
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

SqlError lastIdentity(Connection& db, const std::string& runId, std::optional<RunIdentity>& out) {
    out.reset();
    Statement st;
    if (SqlError e = st.prepare(db,
                                "SELECT production_date, software_number, user_code FROM "
                                "identity_event WHERE run_id = ?1 ORDER BY seq DESC LIMIT 1");
        !e.ok()) {
        return e;
    }
    st.bind(1, runId);
    if (st.step() == SQLITE_ROW) {
        out = RunIdentity{st.optText(0), st.optInteger(1), st.optInteger(2)};
    }
    return {};
}

}  // namespace tiltcal::store
