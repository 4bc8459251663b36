# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by scripts/test-windows. Job `tests`: every test program that does not need the Linux
# simulator (ctest --preset windows-qt): the Qt tests, the station database's (a second process
# holding it: sqlite3.exe), the records command's and the line server's, the last two against
# the line server started for the run (wine has no Unix sockets: 127.0.0.1, TLS with
# sslmode=verify-full and the password in %APPDATA%\postgresql\pgpass.conf).
job_tests() {
  echo "== tests: windows-qt (under wine) =="
  local log=build-windows-qt/test-windows.log status=0
  ctest --preset windows-qt -j "$jobs" -V >"$log" 2>&1 || status=$?
  # What ran: each program's totals and every case that did not pass; the whole output is in
  # the log.
  grep -E '^[0-9]+: (\[==========\] [0-9]+ tests? from .* ran|\[  (PASSED  |SKIPPED |FAILED  )\])|tests passed|tests failed|Disabled' "$log" || true
  if [ "$status" -ne 0 ]; then
    cat "$log" >&2
    fail "ctest --preset windows-qt"
  fi
}
