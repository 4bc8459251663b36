// SPDX-License-Identifier: MIT
#pragma once
// The check's questions asked of the line server: a run's verdict and its lines' judgements,
// the judged runs of some days (for the yield), a run's last identity. The same answers as the
// station database's (store/check_store.h). Reads only. No Qt.

#include <optional>
#include <string>
#include <vector>

#include "line_server/pg.h"
#include "store/check_store.h"

namespace tiltcal::line_server {

/// Each returns false with conn.error() on failure.
bool serverCheckOfRun(PgConnection& conn, const std::string& runId,
                      std::optional<store::CheckRunRow>& run,
                      std::vector<store::CheckLineRow>& lines);
bool serverJudgedRuns(PgConnection& conn, const std::string& from, const std::string& to,
                      const std::optional<std::string>& station,
                      std::vector<store::JudgedRun>& out);
bool serverLastIdentity(PgConnection& conn, const std::string& runId,
                        std::optional<store::RunIdentity>& out);

}  // namespace tiltcal::line_server
