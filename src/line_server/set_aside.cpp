// SPDX-License-Identifier: MIT
#include "line_server/set_aside.h"

#include "store/store.h"

namespace tiltcal::line_server {

using store::Connection;
using store::SqlError;
using store::Statement;

// Keeps one row per refused run in the station database, and the uploader's query for waiting runs
// uses this condition to pass over them. setAside writes the row, setAsideRuns joins it with its
// run for display, and retrySetAside deletes it, after which the run waits again as long as its
// changes exceed uploaded_changes. The condition names the table outright, so ensureSetAsideTable
// must have run on a database before a query containing it can be prepared.
const char kNotSetAside[] =
    "NOT EXISTS (SELECT 1 FROM upload_set_aside a WHERE a.run_id = r.run_id)";

namespace {

// The readers ask this first, since SQLite refuses to prepare a query on a missing table.
bool hasTable(Connection& db) {
    std::int64_t n = 0;
    db.queryInt("SELECT count(*) FROM sqlite_schema WHERE name = 'upload_set_aside'", n);
    return n > 0;
}

}  // namespace

SqlError ensureSetAsideTable(Connection& db) {
    return db.exec(
        "CREATE TABLE IF NOT EXISTS upload_set_aside ("
        " run_id TEXT PRIMARY KEY,"
        " changes INTEGER NOT NULL,"
        " reason TEXT NOT NULL,"
        " server_text TEXT NOT NULL DEFAULT '',"
        " set_aside_utc TEXT NOT NULL)");
}

SqlError setAside(Connection& db, const std::string& runId, std::int64_t changes,
                  const std::string& reason, const std::string& serverText) {
    SqlError e = ensureSetAsideTable(db);
    if (!e.ok())
        return e;
    Statement st;
    // A run refused again keeps its single row: refused at change count 5 and later at 8, it is
    // left with 8 and the newer reason, text and time.
    e = st.prepare(db,
                   "INSERT INTO upload_set_aside (run_id, changes, reason, server_text, "
                   "set_aside_utc) VALUES (?1, ?2, ?3, ?4, ?5) ON CONFLICT (run_id) DO UPDATE SET "
                   "changes = excluded.changes, reason = excluded.reason, server_text = "
                   "excluded.server_text, set_aside_utc = excluded.set_aside_utc");
    if (!e.ok())
        return e;
    st.bind(1, runId);
    st.bind(2, changes);
    st.bind(3, reason);
    st.bind(4, serverText);
    st.bind(5, store::instantNow().utc);
    return st.run();
}

SqlError setAsideRuns(Connection& db, std::vector<SetAsideRun>& out) {
    out.clear();
    if (!hasTable(db))
        return {};
    Statement st;
    // The inner join leaves out a row whose run is no longer in `run`.
    SqlError e = st.prepare(db,
                            "SELECT a.run_id AS run_id, r.started_utc AS started_utc, "
                            "r.started_offset AS started_offset, a.reason AS reason, "
                            "a.server_text AS server_text FROM upload_set_aside a JOIN run r "
                            "USING (run_id) ORDER BY r.started_utc, a.run_id");
    if (!e.ok())
        return e;
    const store::ColumnIndex c = st.columns();
    int rc;
    while ((rc = st.step()) == SQLITE_ROW) {
        SetAsideRun run;
        run.runId = st.text(c["run_id"]);
        run.startedLocal = store::localText(store::Instant{
            st.text(c["started_utc"]), static_cast<int>(st.integer(c["started_offset"]))});
        run.reason = st.text(c["reason"]);
        run.serverText = st.text(c["server_text"]);
        out.push_back(std::move(run));
    }
    // Any other code means the rows broke off early; `out` then holds only those read so far.
    if (rc != SQLITE_DONE)
        return db.lastError();
    return {};
}

SqlError retrySetAside(Connection& db, const std::string& prefix, bool& found, bool& ambiguous,
                       std::string& runId) {
    found = false;
    ambiguous = false;
    if (!hasTable(db))
        return {};
    Statement st;
    // substr compares the prefix literally, where LIKE would take % and _ as wildcards. Two rows
    // are enough to tell one match from several.
    SqlError e = st.prepare(db,
                            "SELECT run_id FROM upload_set_aside WHERE substr(run_id, 1, "
                            "length(?1)) = ?1 ORDER BY run_id LIMIT 2");
    if (!e.ok())
        return e;
    st.bind(1, prefix);
    std::vector<std::string> ids;
    while (st.step() == SQLITE_ROW)
        ids.push_back(st.text(0));
    if (ids.size() > 1) {
        ambiguous = true;
        return {};
    }
    if (ids.empty())
        return {};
    found = true;
    runId = ids[0];
    Statement del;
    e = del.prepare(db, "DELETE FROM upload_set_aside WHERE run_id = ?1");
    if (!e.ok())
        return e;
    del.bind(1, runId);
    return del.run();
}

}  // namespace tiltcal::line_server
