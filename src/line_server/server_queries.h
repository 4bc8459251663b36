// SPDX-License-Identifier: MIT
#pragma once
// The records command's questions asked of the line server instead of one station's database:
// the same filters and the same answers (store/queries.h), for every station of the line, and
// the supervisor's view of the stations. Reads only. No Qt.

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "line_server/pg.h"
#include "store/queries.h"

namespace tiltcal::line_server {

// The answers are the station database's own.
using store::ExportRow;
using store::RunDetail;
using store::RunFilter;
using store::RunSummary;

/// Pieces of these questions' SQL that the line's page asks too, so that both read a run alike
/// (`r` is tiltcal.run): the station's local date of the run's start, and "the run is of the
/// serial number bound as `param`" (by a record line or by the run's own number).
extern const char kRunLocalDate[];
std::string runOfSerial(const std::string& param);

/// Each returns false with conn.error() on failure.
bool serverFindRuns(PgConnection& conn, const RunFilter& f, std::vector<RunSummary>& out);
bool serverListRuns(PgConnection& conn, const RunFilter& f, std::vector<RunSummary>& out);
/// The run whose id is `id` or begins with it; `ambiguous` set when more than one does.
bool serverShowRun(PgConnection& conn, const std::string& id, std::optional<RunDetail>& out,
                   bool& ambiguous);
bool serverExportLines(PgConnection& conn, const RunFilter& f,
                       const std::function<void(const ExportRow&)>& each);
bool serverStations(PgConnection& conn, std::vector<StationSummary>& out);
/// Binds `login` (a member of tiltcal_station) to `stationId` before it first uploads; the
/// owner's (stations may not read the bindings).
bool serverBindLogin(PgConnection& conn, const std::string& login, const std::string& stationId);

}  // namespace tiltcal::line_server
