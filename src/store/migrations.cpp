// SPDX-License-Identifier: MIT
#include "store/migrations.h"

namespace tiltcal::store {

namespace {

// Keys are made by the station, never by a server: a station id and a run id are random
// 128-bit texts in UUID form, a record line is (run id, line number), an identity event
// (run id, sequence). A line's server can then take the same row twice and keep one.
// Instants are UTC texts "YYYY-MM-DDTHH:MM:SS.mmmZ" with the station's offset from UTC in
// minutes beside them, so that a line's local date is never guessed.
const char kBase[] = R"sql(
CREATE TABLE station (
    station_id   TEXT PRIMARY KEY NOT NULL,
    name         TEXT NOT NULL DEFAULT '',
    host         TEXT NOT NULL DEFAULT '',
    first_utc    TEXT NOT NULL
) STRICT;

CREATE TABLE run (
    run_id          TEXT PRIMARY KEY NOT NULL,
    station_id      TEXT NOT NULL REFERENCES station (station_id),
    started_utc     TEXT NOT NULL,
    started_offset  INTEGER NOT NULL,
    ended_utc       TEXT,
    ended_offset    INTEGER,
    -- open: running (or killed, until the next start finds it); end_button, window_close;
    -- never: a later start found it open; imported: made from an existing factory record
    ending          TEXT NOT NULL DEFAULT 'open'
                    CHECK (ending IN ('open', 'end_button', 'window_close', 'never', 'imported')),
    port            INTEGER,
    baud            INTEGER,
    bus_address     INTEGER,
    serial_number   INTEGER,
    production_date TEXT,
    header_text     TEXT,
    data_log_name   TEXT,
    data_log_lines  INTEGER,
    data_log_sha256 TEXT,
    readings        INTEGER NOT NULL DEFAULT 0,
    failed_checks   INTEGER NOT NULL DEFAULT 0,
    x_mean REAL, x_sd REAL, x_min REAL, x_max REAL,
    y_mean REAL, y_sd REAL, y_min REAL, y_max REAL,
    imported        INTEGER NOT NULL DEFAULT 0
) STRICT;

CREATE TABLE record_line (
    run_id          TEXT NOT NULL REFERENCES run (run_id),
    line_no         INTEGER NOT NULL,
    taken_utc       TEXT NOT NULL,
    taken_offset    INTEGER NOT NULL,
    date_text       TEXT NOT NULL,
    time_text       TEXT NOT NULL,
    x_text          TEXT NOT NULL,
    y_text          TEXT NOT NULL,
    x               REAL,
    y               REAL,
    raw_x           INTEGER,
    raw_y           INTEGER,
    address         INTEGER,
    check_ok        INTEGER,
    serial_number   INTEGER,
    -- the exact bytes that go to the factory record: the run's header when this line carries
    -- it, and the line, both with CR LF
    header_bytes    BLOB,
    line_bytes      BLOB NOT NULL,
    file_name       TEXT NOT NULL,
    written_utc     TEXT,
    put_aside_file  TEXT,
    PRIMARY KEY (run_id, line_no)
) STRICT;

CREATE TABLE identity_event (
    run_id          TEXT NOT NULL REFERENCES run (run_id),
    seq             INTEGER NOT NULL,
    kind            TEXT NOT NULL CHECK (kind IN ('write', 'reply')),
    at_utc          TEXT NOT NULL,
    at_offset       INTEGER NOT NULL,
    production_date TEXT,
    software_number INTEGER,
    user_code       INTEGER,
    serial_number   INTEGER,
    frame           BLOB,
    PRIMARY KEY (run_id, seq)
) STRICT;

CREATE INDEX record_line_serial ON record_line (serial_number);
CREATE INDEX run_started ON run (started_utc);
)sql";

// What an uploader needs: each run counts its changes (a line, an event, a change of the run
// itself), and keeps how far the server has them, so that a run whose count is ahead of its
// mark is sent again, whole and idempotently. Lines still on their way to the factory record
// and the serial numbers of identity events get indexes of their own.
const char kUploadMarks[] = R"sql(
ALTER TABLE run ADD COLUMN changes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE run ADD COLUMN uploaded_changes INTEGER NOT NULL DEFAULT 0;
ALTER TABLE run ADD COLUMN uploaded_utc TEXT;
UPDATE run SET changes = 1;

CREATE TRIGGER record_line_added AFTER INSERT ON record_line BEGIN
    UPDATE run SET changes = changes + 1 WHERE run_id = NEW.run_id;
END;
CREATE TRIGGER record_line_changed AFTER UPDATE ON record_line BEGIN
    UPDATE run SET changes = changes + 1 WHERE run_id = NEW.run_id;
END;
CREATE TRIGGER identity_event_added AFTER INSERT ON identity_event BEGIN
    UPDATE run SET changes = changes + 1 WHERE run_id = NEW.run_id;
END;
CREATE TRIGGER run_added AFTER INSERT ON run BEGIN
    UPDATE run SET changes = changes + 1 WHERE run_id = NEW.run_id;
END;
CREATE TRIGGER run_changed AFTER UPDATE OF
    ended_utc, ended_offset, ending, port, baud, bus_address, serial_number, production_date,
    header_text, data_log_name, data_log_lines, data_log_sha256, readings, failed_checks,
    x_mean, x_sd, x_min, x_max, y_mean, y_sd, y_min, y_max ON run BEGIN
    UPDATE run SET changes = changes + 1 WHERE run_id = NEW.run_id;
END;

CREATE INDEX run_upload_waiting ON run (started_utc) WHERE changes > uploaded_changes;
CREATE INDEX record_line_waiting ON record_line (run_id, line_no)
    WHERE written_utc IS NULL AND put_aside_file IS NULL;
CREATE INDEX identity_event_serial ON identity_event (serial_number);
CREATE INDEX run_serial ON run (serial_number);
)sql";

// A run judged against QA's check plan: the plan as it stood (its full text, so that a later
// change of the plan never changes an old verdict) and the verdict, and each record line's
// judgement beside the line (point, reference, tolerance, error, result). Tables of their own,
// keyed as the run and its lines are, so that a judgement may be written before or after the
// record queue keeps its line; each change counts as a change of the run for the uploader.
const char kCheckVerdicts[] = R"sql(
CREATE TABLE check_run (
    run_id        TEXT PRIMARY KEY NOT NULL REFERENCES run (run_id),
    plan_name     TEXT NOT NULL,
    plan_version  TEXT NOT NULL,
    plan_text     TEXT NOT NULL,
    plan_points   INTEGER NOT NULL,
    tolerance_x   REAL NOT NULL,
    tolerance_y   REAL NOT NULL,
    marginal      REAL,
    verdict       TEXT NOT NULL CHECK (verdict IN ('pass', 'fail', 'incomplete')),
    points_taken  INTEGER NOT NULL DEFAULT 0,
    judged_utc    TEXT NOT NULL
) STRICT;

CREATE TABLE check_line (
    run_id        TEXT NOT NULL REFERENCES run (run_id),
    line_no       INTEGER NOT NULL,
    -- point: judged against point_no; parameter_reply: never judged; not_in_plan: past the last
    kind          TEXT NOT NULL CHECK (kind IN ('point', 'parameter_reply', 'not_in_plan')),
    point_no      INTEGER,
    ref_x REAL, ref_y REAL,
    x REAL NOT NULL, y REAL NOT NULL,
    error_x REAL, error_y REAL,
    tolerance_x   REAL NOT NULL,
    tolerance_y   REAL NOT NULL,
    check_ok      INTEGER NOT NULL,
    pass          INTEGER,
    marginal      INTEGER,
    settled       INTEGER,
    spread_x REAL, spread_y REAL,
    settle_readings INTEGER,
    PRIMARY KEY (run_id, line_no)
) STRICT;

CREATE INDEX check_run_verdict ON check_run (verdict);

CREATE TRIGGER check_run_added AFTER INSERT ON check_run BEGIN
    UPDATE run SET changes = changes + 1 WHERE run_id = NEW.run_id;
END;
CREATE TRIGGER check_run_changed AFTER UPDATE ON check_run BEGIN
    UPDATE run SET changes = changes + 1 WHERE run_id = NEW.run_id;
END;
CREATE TRIGGER check_line_added AFTER INSERT ON check_line BEGIN
    UPDATE run SET changes = changes + 1 WHERE run_id = NEW.run_id;
END;
)sql";

// The import's question "is this block in the database already?" is asked once a block: by the
// header's and the first line's bytes, which only a run's first line carries.
const char kImportIndex[] = R"sql(
CREATE INDEX record_line_header ON record_line (header_bytes, line_bytes)
    WHERE header_bytes IS NOT NULL;
)sql";

// A parameter reply is logged and may be recorded like a reading, but its bytes 5-12 are the
// identity, not angles: a record line made from one is marked, and the run counts such replies
// apart from its readings (whose figures leave them out, as the trend does).
//
// Where F: took a line: the factory record's identity (device and inode, or volume and file
// index) and the offset the line's own bytes were to start at, noted under the file's lock just
// before the write. A start after a kill reads exactly those bytes of exactly that file, so that
// another run's identical line (the same number, angles and minute) is never taken for this one.
const char kAppendMarks[] = R"sql(
ALTER TABLE record_line ADD COLUMN f_device INTEGER;
ALTER TABLE record_line ADD COLUMN f_inode INTEGER;
ALTER TABLE record_line ADD COLUMN f_offset INTEGER;
ALTER TABLE record_line ADD COLUMN parameter_reply INTEGER NOT NULL DEFAULT 0;
ALTER TABLE run ADD COLUMN parameter_replies INTEGER NOT NULL DEFAULT 0;
)sql";

const std::vector<Migration> kMigrations = {
    {1, kBase}, {2, kUploadMarks}, {3, kCheckVerdicts}, {4, kImportIndex}, {5, kAppendMarks},
};

}  // namespace

const std::vector<Migration>& migrations() {
    return kMigrations;
}

int schemaVersion() {
    return kMigrations.back().version;
}

}  // namespace tiltcal::store
