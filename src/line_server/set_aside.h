// SPDX-License-Identifier: MIT
#pragma once
// Runs the line server refused for what they hold, kept in the station database beside the
// runs, so that one bad run never holds back the runs after it, the station and
// `tiltcal-records status` can name it, and `tiltcal-records retry` sends it again after a fix.
//
// The table belongs to the uploader, not to the station's schema steps (store/migrations.h): a
// station without a line server never has it, and the station's own writes never read it. It
// is made when first needed; everything here reads a database without it as "nothing set
// aside". SQLite only: no libpq.

#include <string>
#include <vector>

#include "line_server/api.h"
#include "store/sqlite.h"

namespace tiltcal::line_server {

/// Makes the table when missing (a writable connection).
store::SqlError ensureSetAsideTable(store::Connection& db);
/// Notes `runId` as refused at its change count `changes`, with the reason and the server's text.
store::SqlError setAside(store::Connection& db, const std::string& runId, std::int64_t changes,
                         const std::string& reason, const std::string& serverText);
/// The runs set aside, oldest run first.
store::SqlError setAsideRuns(store::Connection& db, std::vector<SetAsideRun>& out);
/// Lets the uploader send the run (or the runs whose id begins with `prefix`) again: false in
/// `found` when none is set aside; `ambiguous` when the prefix names more than one.
store::SqlError retrySetAside(store::Connection& db, const std::string& prefix, bool& found,
                              bool& ambiguous, std::string& runId);

/// The SQL condition that leaves set-aside runs out of the waiting runs (for `run` aliased `r`).
extern const char kNotSetAside[];

}  // namespace tiltcal::line_server
