// SPDX-License-Identifier: MIT
#pragma once
// A record line as every reader of whole lines selects and reads it: the console's start (the
// lines F: never took), `tiltcal-records show`, its export and its check against a factory
// record. One list of columns and one reader, so that a column added to the line is read the
// same way wherever lines are read.

#include "store/sqlite.h"
#include "store/store.h"

namespace tiltcal::store {

/// The columns of a record line `l`, for a SELECT; its run and serial number named
/// `line_run_id` and `line_serial_number`, apart from the run's own, which a reader may select
/// beside them.
extern const char kLineColumns[];

/// The line of the result's current row, read by the names of kLineColumns.
LineRow lineOf(const Statement& st, const ColumnIndex& c);

}  // namespace tiltcal::store
