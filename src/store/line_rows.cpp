// SPDX-License-Identifier: MIT
#include "store/line_rows.h"

namespace tiltcal::store {

// Reads a whole record line back from the database: the column list goes into a SELECT, and lineOf
// fills a LineRow from the current row by the same names. It asks in the list's order, so
// ColumnIndex finds the next name without a search; a name missing from the SELECT trips its
// assert.
const char kLineColumns[] =
    "l.run_id AS line_run_id, l.line_no AS line_no, l.taken_utc AS taken_utc, "
    "l.taken_offset AS taken_offset, l.date_text AS date_text, l.time_text AS time_text, "
    "l.x_text AS x_text, l.y_text AS y_text, l.x AS x, l.y AS y, l.raw_x AS raw_x, "
    "l.raw_y AS raw_y, l.address AS address, l.check_ok AS check_ok, "
    "l.serial_number AS line_serial_number, l.header_bytes AS header_bytes, "
    "l.line_bytes AS line_bytes, l.file_name AS file_name, l.written_utc AS written_utc, "
    "l.put_aside_file AS put_aside_file";

LineRow lineOf(const Statement& st, const ColumnIndex& c) {
    LineRow l;
    l.runId = st.text(c["line_run_id"]);
    l.lineNo = st.integer(c["line_no"]);
    l.taken = {st.text(c["taken_utc"]), static_cast<int>(st.integer(c["taken_offset"]))};
    l.dateText = st.text(c["date_text"]);
    l.timeText = st.text(c["time_text"]);
    l.xText = st.text(c["x_text"]);
    l.yText = st.text(c["y_text"]);
    l.x = st.optReal(c["x"]);
    l.y = st.optReal(c["y"]);
    l.rawX = st.optInteger(c["raw_x"]);
    l.rawY = st.optInteger(c["raw_y"]);
    l.address = st.optInteger(c["address"]);
    l.checkOk = st.optInteger(c["check_ok"]);
    l.serialNumber = st.optInteger(c["line_serial_number"]);
    // The position is kept because asking for the same name twice would cost a search from the
    // start. A NULL, as on lines without a header, leaves headerBytes untouched.
    if (const int h = c["header_bytes"]; !st.isNull(h)) {
        l.headerBytes = st.blob(h);
    }
    l.lineBytes = st.blob(c["line_bytes"]);
    l.fileName = st.text(c["file_name"]);
    l.writtenUtc = st.optText(c["written_utc"]);
    l.putAsideFile = st.optText(c["put_aside_file"]);
    return l;
}

}  // namespace tiltcal::store
