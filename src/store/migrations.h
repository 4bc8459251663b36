// SPDX-License-Identifier: MIT
#pragma once
// The station database's schema as numbered steps. Step n takes a database of version n - 1
// (PRAGMA user_version) to version n; a new database runs them all. A step, once shipped, is
// never edited: a change of schema is a new step at the end, so that every station's file,
// whatever version it is at, reaches the same schema.

#include <cstdint>
#include <vector>

namespace tiltcal::store {

/// "TILT" in ASCII: PRAGMA application_id of a station database, so that `file` and the
/// store itself can tell it from another program's SQLite file.
inline constexpr std::int32_t kApplicationId = 0x54494c54;

struct Migration {
    int version;      ///< the user_version after this step
    const char* sql;  ///< one or more statements, run inside the caller's transaction
};

/// All steps, oldest first; the last one's version is the program's schema version.
const std::vector<Migration>& migrations();
int schemaVersion();

}  // namespace tiltcal::store
