// SPDX-License-Identifier: MIT
#pragma once
// The line server's schema: numbered steps, as the station database has, applied by
// `tiltcal-records migrate --server` and never by a station. A station only checks the version
// and uploads when the server has at least the one it needs; a line's server is upgraded by the
// engineer who runs it, once, and never by forty stations at once. Everything lives in the
// PostgreSQL schema `tiltcal`, so that the line's database may hold other things too.
//
// Keys are the ones the stations made (station id, run id, line number, event sequence), so
// that a repeated upload finds its rows already there and changes nothing.

#include <string>
#include <vector>

#include "line_server/pg.h"

namespace tiltcal::line_server {

struct ServerMigration {
    int version;
    const char* sql;
};

/// The version this program's stations need on the server (and that `migrate` brings it to).
int serverSchemaVersion();

/// The server's version: 0 for a database without the schema, -1 on failure (conn.error()).
int serverVersion(PgConnection& conn);

/// Brings the server to this program's version in one transaction, under an advisory lock so
/// that two engineers (or two scripts) migrating at once take turns. A server ahead of this
/// program is left as it is (ok, from == to, greater than serverSchemaVersion()).
/// `upTo` stops at an older version (tests of a server one version behind); 0: this program's.
ServerMigrationOutcome migrateServer(PgConnection& conn, int upTo = 0);

}  // namespace tiltcal::line_server
