# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by scripts/test-windows. Job `port`: the real port on COM1, mapped to a
# pseudo-terminal whose far end goes away (tests/serial/com_far_end.py).
job_port() {
  echo "== the real port: COM1 to a pseudo-terminal whose far end goes away =="
  coproc far_end { exec python3 -u tests/serial/com_far_end.py; }
  pids+=("$far_end_PID")
  local far_tty
  read -r far_tty <&"${far_end[0]}"
  map_com1 "$far_tty"
  TILTCAL_TEST_FAR_END=1 QT_QPA_PLATFORM=offscreen timeout 120 "$wine" "$bin/serial_com_tests.exe" \
    >"$work/com.log" 2>&1 || { cat "$work/com.log" >&2; fail "serial_com_tests"; }
  grep -E '^\[  (PASSED|SKIPPED|FAILED)' "$work/com.log"
  grep -q '^\[  PASSED  \] 1 test' "$work/com.log" || { cat "$work/com.log" >&2; fail "serial_com_tests"; }
}
