// SPDX-License-Identifier: MIT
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

// Who may do what. Run by the line's owner (the engineer's login that owns the database and
// may create roles); the stations' logins are members of tiltcal_station, the supervisors', the
// line page's and the reports' of tiltcal_reader.
// - A station login is bound to one station id: the one the owner bound it to beforehand
//   (`tiltcal-records bind`), else the one it first uploads as. Row-level security lets it read
//   and write only that station's row, runs, lines and events; a run that belongs to another
//   station cannot be taken over (the upsert's update fails the policy) and the station row of
//   another station cannot be renamed.
// - claim_run, called by the uploader before each run, says why a run would be refused and logs
//   the refusal in tiltcal.refusal (in its own transaction, so that the log stays); a client that
//   skips it meets the same policies and the server's log has the error.
// - Record lines and identity events are append-only for everyone but the owner: no DELETE or
//   TRUNCATE is granted, and a trigger lets an UPDATE only fill what was empty (the reading's raw
//   values, when the factory record took the line or where it was put aside).
const char kLineServerV3[] = R"sql(
DO $roles$
BEGIN
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tiltcal_station') THEN
        CREATE ROLE tiltcal_station NOLOGIN;
    END IF;
    IF NOT EXISTS (SELECT 1 FROM pg_roles WHERE rolname = 'tiltcal_reader') THEN
        CREATE ROLE tiltcal_reader NOLOGIN;
    END IF;
END
$roles$;

CREATE TABLE tiltcal.station_login (
    login       name PRIMARY KEY,
    station_id  text NOT NULL UNIQUE,
    bound_at    timestamptz NOT NULL DEFAULT now(),
    bound_by    text NOT NULL
);

CREATE TABLE tiltcal.refusal (
    refusal_id  bigserial PRIMARY KEY,
    at          timestamptz NOT NULL DEFAULT now(),
    login       name NOT NULL,
    station_id  text,
    run_id      text,
    reason      text NOT NULL
);

-- The station id the session's login is bound to (NULL: none yet).
CREATE FUNCTION tiltcal.my_station() RETURNS text
    LANGUAGE sql STABLE SECURITY DEFINER SET search_path = pg_catalog, pg_temp
    AS $$ SELECT station_id FROM tiltcal.station_login WHERE login = session_user $$;

-- Before a run's upload: binds an unbound login to `p_station` and says why the run would be
-- refused ('other_station', 'station_taken', 'other_run'), or NULL when it may go. The owner
-- (and a superuser) is bound to nothing: it may write for any station, as it may anyway.
CREATE FUNCTION tiltcal.claim_run(p_station text, p_run text) RETURNS text
    LANGUAGE plpgsql VOLATILE SECURITY DEFINER SET search_path = pg_catalog, pg_temp
    AS $$
DECLARE
    bound text;
    holder text;
    why text;
BEGIN
    IF pg_has_role(session_user, (SELECT nspowner FROM pg_namespace WHERE nspname = 'tiltcal'),
                   'MEMBER') THEN
        RETURN NULL;
    END IF;
    SELECT l.station_id INTO bound FROM tiltcal.station_login l WHERE l.login = session_user;
    IF bound IS NULL THEN
        IF EXISTS (SELECT 1 FROM tiltcal.station_login l WHERE l.station_id = p_station) THEN
            why := 'station_taken';
        ELSE
            INSERT INTO tiltcal.station_login (login, station_id, bound_by)
                VALUES (session_user, p_station, 'first upload');
            bound := p_station;
        END IF;
    END IF;
    IF why IS NULL AND bound <> p_station THEN
        why := 'other_station';
    END IF;
    IF why IS NULL THEN
        SELECT r.station_id INTO holder FROM tiltcal.run r WHERE r.run_id = p_run;
        IF holder IS NOT NULL AND holder <> p_station THEN
            why := 'other_run';
        END IF;
    END IF;
    IF why IS NOT NULL THEN
        INSERT INTO tiltcal.refusal (login, station_id, run_id, reason)
            VALUES (session_user, p_station, p_run, why);
        RAISE LOG 'tiltcal: login % refused for station % run %: %',
            session_user, p_station, p_run, why;
    END IF;
    RETURN why;
END
$$;

-- Once written, a line or an event changes only where it was empty, except by the owner.
CREATE FUNCTION tiltcal.fill_only() RETURNS trigger
    LANGUAGE plpgsql SET search_path = pg_catalog, pg_temp
    AS $$
DECLARE
    old_row jsonb := to_jsonb(OLD);
    new_row jsonb := to_jsonb(NEW);
    k text;
BEGIN
    IF pg_has_role(current_user, (SELECT nspowner FROM pg_namespace WHERE nspname = 'tiltcal'),
                   'MEMBER') THEN
        RETURN NEW;
    END IF;
    FOR k IN SELECT jsonb_object_keys(old_row) LOOP
        IF old_row -> k <> 'null'::jsonb AND (old_row -> k) IS DISTINCT FROM (new_row -> k) THEN
            RAISE EXCEPTION 'tiltcal: % of %.% is written and stays as it is', k,
                TG_TABLE_NAME, OLD.run_id USING ERRCODE = 'insufficient_privilege';
        END IF;
    END LOOP;
    RETURN NEW;
END
$$;
CREATE TRIGGER record_line_fill_only BEFORE UPDATE ON tiltcal.record_line
    FOR EACH ROW EXECUTE FUNCTION tiltcal.fill_only();
CREATE TRIGGER identity_event_fill_only BEFORE UPDATE ON tiltcal.identity_event
    FOR EACH ROW EXECUTE FUNCTION tiltcal.fill_only();

REVOKE ALL ON SCHEMA tiltcal FROM PUBLIC;
REVOKE ALL ON ALL TABLES IN SCHEMA tiltcal FROM PUBLIC;
REVOKE ALL ON ALL FUNCTIONS IN SCHEMA tiltcal FROM PUBLIC;
GRANT USAGE ON SCHEMA tiltcal TO tiltcal_station, tiltcal_reader;
GRANT SELECT ON tiltcal.schema_version TO tiltcal_station, tiltcal_reader;
GRANT EXECUTE ON FUNCTION tiltcal.my_station() TO tiltcal_station;
GRANT EXECUTE ON FUNCTION tiltcal.claim_run(text, text) TO tiltcal_station;

GRANT SELECT, INSERT, UPDATE (name, host, last_upload_at, runs_waiting, oldest_waiting)
    ON tiltcal.station TO tiltcal_station;
GRANT SELECT, INSERT, UPDATE ON tiltcal.run TO tiltcal_station;
GRANT SELECT, INSERT, UPDATE (raw_x, raw_y, address, check_ok, written_at, put_aside_file)
    ON tiltcal.record_line TO tiltcal_station;
GRANT SELECT, INSERT ON tiltcal.identity_event TO tiltcal_station;

GRANT SELECT ON tiltcal.station, tiltcal.run, tiltcal.record_line, tiltcal.identity_event,
    tiltcal.station_overview, tiltcal.station_login, tiltcal.refusal TO tiltcal_reader;

ALTER TABLE tiltcal.station ENABLE ROW LEVEL SECURITY;
ALTER TABLE tiltcal.run ENABLE ROW LEVEL SECURITY;
ALTER TABLE tiltcal.record_line ENABLE ROW LEVEL SECURITY;
ALTER TABLE tiltcal.identity_event ENABLE ROW LEVEL SECURITY;

CREATE POLICY reader ON tiltcal.station FOR SELECT TO tiltcal_reader USING (true);
CREATE POLICY reader ON tiltcal.run FOR SELECT TO tiltcal_reader USING (true);
CREATE POLICY reader ON tiltcal.record_line FOR SELECT TO tiltcal_reader USING (true);
CREATE POLICY reader ON tiltcal.identity_event FOR SELECT TO tiltcal_reader USING (true);

CREATE POLICY own_read ON tiltcal.station FOR SELECT TO tiltcal_station
    USING (station_id = tiltcal.my_station());
CREATE POLICY own_insert ON tiltcal.station FOR INSERT TO tiltcal_station
    WITH CHECK (station_id = tiltcal.my_station());
CREATE POLICY own_update ON tiltcal.station FOR UPDATE TO tiltcal_station
    USING (station_id = tiltcal.my_station()) WITH CHECK (station_id = tiltcal.my_station());

CREATE POLICY own_read ON tiltcal.run FOR SELECT TO tiltcal_station
    USING (station_id = tiltcal.my_station());
CREATE POLICY own_insert ON tiltcal.run FOR INSERT TO tiltcal_station
    WITH CHECK (station_id = tiltcal.my_station());
CREATE POLICY own_update ON tiltcal.run FOR UPDATE TO tiltcal_station
    USING (station_id = tiltcal.my_station()) WITH CHECK (station_id = tiltcal.my_station());

CREATE POLICY own_read ON tiltcal.record_line FOR SELECT TO tiltcal_station
    USING (EXISTS (SELECT 1 FROM tiltcal.run r WHERE r.run_id = record_line.run_id));
CREATE POLICY own_insert ON tiltcal.record_line FOR INSERT TO tiltcal_station
    WITH CHECK (EXISTS (SELECT 1 FROM tiltcal.run r WHERE r.run_id = record_line.run_id));
CREATE POLICY own_update ON tiltcal.record_line FOR UPDATE TO tiltcal_station
    USING (EXISTS (SELECT 1 FROM tiltcal.run r WHERE r.run_id = record_line.run_id));

CREATE POLICY own_read ON tiltcal.identity_event FOR SELECT TO tiltcal_station
    USING (EXISTS (SELECT 1 FROM tiltcal.run r WHERE r.run_id = identity_event.run_id));
CREATE POLICY own_insert ON tiltcal.identity_event FOR INSERT TO tiltcal_station
    WITH CHECK (EXISTS (SELECT 1 FROM tiltcal.run r WHERE r.run_id = identity_event.run_id));
)sql";

// The check against QA's plan, as the station keeps it: a run's verdict with the plan it was
// judged by, each record line's judgement. A station writes its own runs' only (the policies of
// the run), a judgement once written stays (no UPDATE of a line is granted), and a run's verdict
// moves on only to a later judgement of the same run (judged_at), so that a station database
// restored from an old copy cannot take a verdict back.
const char kLineServerV4[] = R"sql(
CREATE TABLE tiltcal.check_run (
    run_id        text PRIMARY KEY REFERENCES tiltcal.run (run_id),
    plan_name     text NOT NULL,
    plan_version  text NOT NULL,
    plan_text     text NOT NULL,
    plan_points   integer NOT NULL,
    tolerance_x   double precision NOT NULL,
    tolerance_y   double precision NOT NULL,
    marginal      double precision,
    verdict       text NOT NULL CHECK (verdict IN ('pass', 'fail', 'incomplete')),
    points_taken  integer NOT NULL,
    judged_at     timestamptz NOT NULL,
    received_at   timestamptz NOT NULL DEFAULT now()
);
CREATE INDEX check_run_verdict ON tiltcal.check_run (verdict);

CREATE TABLE tiltcal.check_line (
    run_id        text NOT NULL REFERENCES tiltcal.run (run_id),
    line_no       bigint NOT NULL,
    kind          text NOT NULL CHECK (kind IN ('point', 'parameter_reply', 'not_in_plan')),
    point_no      integer,
    ref_x double precision, ref_y double precision,
    x double precision NOT NULL, y double precision NOT NULL,
    error_x double precision, error_y double precision,
    tolerance_x   double precision NOT NULL,
    tolerance_y   double precision NOT NULL,
    check_ok      boolean NOT NULL,
    pass          boolean,
    marginal      boolean,
    settled       boolean,
    spread_x double precision, spread_y double precision,
    settle_readings integer,
    received_at   timestamptz NOT NULL DEFAULT now(),
    PRIMARY KEY (run_id, line_no)
);

REVOKE ALL ON tiltcal.check_run, tiltcal.check_line FROM PUBLIC;
GRANT SELECT, INSERT, UPDATE (verdict, points_taken, judged_at) ON tiltcal.check_run
    TO tiltcal_station;
GRANT SELECT, INSERT ON tiltcal.check_line TO tiltcal_station;
GRANT SELECT ON tiltcal.check_run, tiltcal.check_line TO tiltcal_reader;

ALTER TABLE tiltcal.check_run ENABLE ROW LEVEL SECURITY;
ALTER TABLE tiltcal.check_line ENABLE ROW LEVEL SECURITY;
CREATE POLICY reader ON tiltcal.check_run FOR SELECT TO tiltcal_reader USING (true);
CREATE POLICY reader ON tiltcal.check_line FOR SELECT TO tiltcal_reader USING (true);
CREATE POLICY own_read ON tiltcal.check_run FOR SELECT TO tiltcal_station
    USING (EXISTS (SELECT 1 FROM tiltcal.run r WHERE r.run_id = check_run.run_id));
CREATE POLICY own_insert ON tiltcal.check_run FOR INSERT TO tiltcal_station
    WITH CHECK (EXISTS (SELECT 1 FROM tiltcal.run r WHERE r.run_id = check_run.run_id));
CREATE POLICY own_update ON tiltcal.check_run FOR UPDATE TO tiltcal_station
    USING (EXISTS (SELECT 1 FROM tiltcal.run r WHERE r.run_id = check_run.run_id));
CREATE POLICY own_read ON tiltcal.check_line FOR SELECT TO tiltcal_station
    USING (EXISTS (SELECT 1 FROM tiltcal.run r WHERE r.run_id = check_line.run_id));
CREATE POLICY own_insert ON tiltcal.check_line FOR INSERT TO tiltcal_station
    WITH CHECK (EXISTS (SELECT 1 FROM tiltcal.run r WHERE r.run_id = check_line.run_id));
)sql";

// The station's heartbeat: one row a station, overwritten by each beat, so that the line's page
// can say what every console is doing now without reading a single record line. The station
// says how often it beats (interval_ms); a row older than two intervals by the server's clock
// means the station has gone silent, whatever its own clock says. `final` marks the beat sent
// at the run end: the console closed as it should. `beats` counts the writes. A station's login
// writes its own row only, as it writes its own runs.
const char kLineServerV5[] = R"sql(
CREATE TABLE tiltcal.station_state (
    station_id      text PRIMARY KEY,
    name            text NOT NULL DEFAULT '',
    host            text NOT NULL DEFAULT '',
    sent_at         timestamptz NOT NULL,
    sent_offset     integer NOT NULL,
    interval_ms     integer NOT NULL,
    port_open       boolean NOT NULL,
    port            integer,
    baud            integer,
    bus_address     integer,
    run_id          text,
    serial_number   integer,
    readings        bigint NOT NULL DEFAULT 0,
    last_reading_at timestamptz,
    message         text NOT NULL DEFAULT '',
    runs_waiting    integer NOT NULL DEFAULT 0,
    version         text NOT NULL DEFAULT '',
    final           boolean NOT NULL DEFAULT false,
    beats           bigint NOT NULL DEFAULT 1,
    received_at     timestamptz NOT NULL DEFAULT now()
);
GRANT SELECT ON tiltcal.station_state TO tiltcal_reader;
GRANT SELECT, INSERT, UPDATE ON tiltcal.station_state TO tiltcal_station;
ALTER TABLE tiltcal.station_state ENABLE ROW LEVEL SECURITY;
CREATE POLICY reader ON tiltcal.station_state FOR SELECT TO tiltcal_reader USING (true);
CREATE POLICY own_read ON tiltcal.station_state FOR SELECT TO tiltcal_station
    USING (station_id = tiltcal.my_station());
CREATE POLICY own_insert ON tiltcal.station_state FOR INSERT TO tiltcal_station
    WITH CHECK (station_id = tiltcal.my_station());
CREATE POLICY own_update ON tiltcal.station_state FOR UPDATE TO tiltcal_station
    USING (station_id = tiltcal.my_station()) WITH CHECK (station_id = tiltcal.my_station());
)sql";

// Oldest first; a later change is a new step at the end, never an edit of a step here.
const std::vector<ServerMigration> kServerMigrations = {
    {1, kLineServerV1}, {2, kLineServerV2}, {3, kLineServerV3},
    {4, kLineServerV4}, {5, kLineServerV5},
};

// pg_advisory_xact_lock's key for migrations: "tiltcal" in the key's bytes.
const char kMigrationLock[] = "SELECT pg_advisory_xact_lock(7596560211120492908)";

}  // namespace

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
