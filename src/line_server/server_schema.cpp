#include "line_server/server_schema.h"

namespace tiltcal::line_server {

namespace {

// Instants are timestamptz; the station's offset from UTC then is kept beside each, so that a
// line's local date at the station is never guessed from the server's zone. received_at is the
// server's own clock: when a row first arrived. A run's `changes` is the station's change count
// at the upload that wrote it: a station database restored from an old copy sends a smaller
// count, and the server keeps the newer row.
const char kLineServerV1[] = R"sql(
CREATE SCHEMA IF NOT EXISTS tiltcal;

CREATE TABLE tiltcal.station (
    station_id      text PRIMARY KEY,
    name            text NOT NULL DEFAULT '',
    host            text NOT NULL DEFAULT '',
    first_at        timestamptz,
    last_upload_at  timestamptz,
    runs_waiting    integer NOT NULL DEFAULT 0,
    oldest_waiting  timestamptz,
    received_at     timestamptz NOT NULL DEFAULT now()
);

CREATE TABLE tiltcal.run (
    run_id          text PRIMARY KEY,
    station_id      text NOT NULL REFERENCES tiltcal.station (station_id),
    started_at      timestamptz NOT NULL,
    started_offset  integer NOT NULL,
    ended_at        timestamptz,
    ended_offset    integer,
    ending          text NOT NULL,
    port            integer,
    baud            integer,
    bus_address     integer,
    serial_number   integer,
    production_date text,
    header_text     text,
    data_log_name   text,
    data_log_lines  bigint,
    data_log_sha256 text,
    readings        bigint NOT NULL DEFAULT 0,
    failed_checks   bigint NOT NULL DEFAULT 0,
    x_mean double precision, x_sd double precision, x_min double precision, x_max double precision,
    y_mean double precision, y_sd double precision, y_min double precision, y_max double precision,
    imported        boolean NOT NULL DEFAULT false,
    changes         bigint NOT NULL,
    received_at     timestamptz NOT NULL DEFAULT now(),
    updated_at      timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX run_station_started ON tiltcal.run (station_id, started_at);
CREATE INDEX run_started ON tiltcal.run (started_at);
CREATE INDEX run_serial ON tiltcal.run (serial_number);

CREATE TABLE tiltcal.record_line (
    run_id          text NOT NULL REFERENCES tiltcal.run (run_id),
    line_no         bigint NOT NULL,
    taken_at        timestamptz NOT NULL,
    taken_offset    integer NOT NULL,
    date_text       text NOT NULL,
    time_text       text NOT NULL,
    x_text          text NOT NULL,
    y_text          text NOT NULL,
    x               double precision,
    y               double precision,
    raw_x           integer,
    raw_y           integer,
    address         integer,
    check_ok        boolean,
    serial_number   integer,
    header_bytes    bytea,
    line_bytes      bytea NOT NULL,
    file_name       text NOT NULL,
    written_at      timestamptz,
    put_aside_file  text,
    received_at     timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (run_id, line_no)
);

CREATE TABLE tiltcal.identity_event (
    run_id          text NOT NULL REFERENCES tiltcal.run (run_id),
    seq             bigint NOT NULL,
    kind            text NOT NULL,
    at              timestamptz NOT NULL,
    at_offset       integer NOT NULL,
    production_date text,
    software_number integer,
    user_code       integer,
    serial_number   integer,
    frame           bytea,
    received_at     timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (run_id, seq)
);
CREATE INDEX identity_event_serial ON tiltcal.identity_event (serial_number);
)sql";

// What the line's questions need: a sensor's lines by serial number, a period of lines in time
// order, and the supervisor's view of the stations.
const char kLineServerV2[] = R"sql(
CREATE INDEX record_line_serial ON tiltcal.record_line (serial_number);
CREATE INDEX record_line_taken ON tiltcal.record_line (taken_at);
CREATE VIEW tiltcal.station_overview AS
    SELECT s.station_id, s.name, s.host, s.last_upload_at, s.runs_waiting, s.oldest_waiting,
           (SELECT count(*) FROM tiltcal.run r WHERE r.station_id = s.station_id) AS runs,
           (SELECT max(r.started_at) FROM tiltcal.run r WHERE r.station_id = s.station_id)
               AS last_run_at
    FROM tiltcal.station s;
)sql";

const std::vector<ServerMigration> kServerMigrations = {
    {1, kLineServerV1},
    {2, kLineServerV2},
};

// pg_advisory_xact_lock's key for migrations: "tiltcal" in the key's bytes.
const char kMigrationLock[] = "SELECT pg_advisory_xact_lock(7596560211120492908)";

}  // namespace

const std::vector<ServerMigration>& serverMigrations() {
    return kServerMigrations;
}

int serverSchemaVersion() {
    return kServerMigrations.back().version;
}

int serverVersion(PgConnection& conn) {
    // Two statements: one naming a table that may not exist would fail as a whole.
    auto exists = conn.exec("SELECT to_regclass('tiltcal.schema_version') IS NOT NULL");
    if (!exists || exists->rows() != 1)
        return -1;
    if (exists->text(0, 0) != "t")
        return 0;
    auto r = conn.exec("SELECT coalesce(max(version), 0) FROM tiltcal.schema_version");
    if (!r || r->rows() != 1)
        return -1;
    return static_cast<int>(r->integer(0, 0));
}

ServerMigrationOutcome migrateServer(PgConnection& conn, int upTo) {
    if (upTo <= 0)
        upTo = serverSchemaVersion();
    ServerMigrationOutcome out;
    auto fail = [&](const char* step) {
        out.error = std::string(step) + ": " + conn.error();
        conn.run("ROLLBACK");
        return out;
    };
    if (!conn.run("BEGIN"))
        return fail("BEGIN");
    if (!conn.exec(kMigrationLock))
        return fail("advisory lock");
    if (!conn.run("CREATE SCHEMA IF NOT EXISTS tiltcal; "
                  "CREATE TABLE IF NOT EXISTS tiltcal.schema_version ("
                  " version integer PRIMARY KEY,"
                  " applied_at timestamptz NOT NULL DEFAULT now(),"
                  " applied_by text NOT NULL DEFAULT current_user)"))
        return fail("schema_version");
    out.from = serverVersion(conn);
    if (out.from < 0)
        return fail("version");
    out.to = out.from;
    for (const auto& step : kServerMigrations) {
        if (step.version <= out.from || step.version > upTo)
            continue;
        if (!conn.run(step.sql))
            return fail(("step " + std::to_string(step.version)).c_str());
        if (!conn.exec("INSERT INTO tiltcal.schema_version (version) VALUES ($1)",
                       {PgParam::of(step.version)}))
            return fail("recording the step");
        out.to = step.version;
    }
    if (!conn.run("COMMIT"))
        return fail("COMMIT");
    out.ok = true;
    return out;
}

}  // namespace tiltcal::line_server
