# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by scripts/test-windows: the line server for the tests and the operator's runs, with
# TLS and a password, as a station's (tests/support/pg-server-for-wine), and the queries that
# read it and the station database back.

# start_line_server: the server on 127.0.0.1 at a free port ($pgport), its folder in $pgdir (the
# server account's to read, outside the prefix's private folder); the password in the prefix's
# %APPDATA%\postgresql\pgpass.conf, and for the Linux run's libpq in a file of its own
# ($work/pgpass, PGPASSFILE), never the account's.
start_line_server() {
  pgdir=$(mktemp -d "${TMPDIR:-/tmp}/tiltcal-test-windows-pg.XXXXXX")
  pgport=$(bash tests/support/pg-server-for-wine start "$pgdir" | tail -n 1)
  local entry
  entry="127.0.0.1:$pgport:*:tiltcal_test:$(cat "$pgdir/password")"
  mkdir -p "$win_appdata/postgresql"
  echo "$entry" >"$win_appdata/postgresql/pgpass.conf"
  echo "$entry" >"$work/pgpass"
  chmod 600 "$work/pgpass"
  TILTCAL_TEST_PG_SERVER="host=127.0.0.1 port=$pgport user=tiltcal_test sslmode=verify-full sslrootcert=Z:$pgdir/ca.crt"
  export TILTCAL_TEST_PG_SERVER
}

stop_line_server() {
  [ -n "${pgdir:-}" ] || return 0
  bash tests/support/pg-server-for-wine stop "$pgdir"
  rm -rf "$pgdir"
}

line_server() { # DBNAME CA-PATH: the connection string, as a station's [records] server= has it
  echo "host=127.0.0.1 port=$pgport user=tiltcal_test dbname=$1 sslmode=verify-full sslrootcert=$2"
}

pg_sql() { # DBNAME SQL: one value or rows, unaligned, as the superuser over the Unix socket
  local as=()
  [ "$(id -u)" -ne 0 ] || as=(runuser -u postgres --)
  "${as[@]}" psql -X -q -At -h "$pgdir" -p "$pgport" -U postgres -d "$1" \
    -v ON_ERROR_STOP=1 -c "$2"
}

hex_of() { od -An -tx1 -v "$1" | tr -d ' \n'; }

# The factory record's bytes, header and lines, as the server holds them for the run.
server_bytes() {
  pg_sql "$1" "SELECT coalesce(string_agg(encode(coalesce(header_bytes, ''::bytea) || line_bytes,
               'hex'), '' ORDER BY line_no), '') FROM tiltcal.record_line"
}

# station_bytes DB [CONDITION]: the same of the station database's record lines (those that
# meet CONDITION).
station_bytes() {
  sqlite3 "$1" "SELECT coalesce(group_concat(h, ''), '') FROM (SELECT lower(hex(coalesce(
                header_bytes, x'') || line_bytes)) AS h FROM record_line ${2:+WHERE $2}
                ORDER BY run_id, line_no)"
}
