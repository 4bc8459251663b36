# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by scripts/test-windows. Job `kill`, after the operator's run under wine (its station
# database and F:): tiltcal.exe killed (taskkill /f) during record steps with F: gone (a share
# not mounted). The record steps keep their lines in the station database; the console is
# killed as a crash would end it; at the next start, with F: back, the lines are put aside in
# C: (never appended late to F:), each once, and a further start puts aside nothing.

# Other angles than the operator's run: a line killed between its append and its note is
# recognised by its bytes at F:'s end, and the operator's run's last line there must not be
# taken for one of these.
kill_sensor=(--address 2 --x 3.21 --y -1.23 --drift 0 --noise 0 --params 2023/11/20,7,9,4321
             --rate 4 --count 6 --whole-replies)

start_console() { # the console under wine on the sensor's pseudo-terminal; its window in $window
  map_com1 "$tty"
  "$wine" "$bin/tiltcal.exe" >/dev/null 2>&1 &
  app_pid=$!
  pids+=("$app_pid")
  window=$(find_window 60 "$console_caption")
  [ -n "$window" ] || fail "kill table: the console window did not appear"
  sleep 1
}
kill_console() {
  "$wine" taskkill /f /im tiltcal.exe >/dev/null 2>&1 || fail "kill table: taskkill /f"
  wait_for 30 gone "$app_pid" || fail "kill table: the console outlived taskkill /f"
  wait "$app_pid" 2>/dev/null || true
}
recorded() { # N: the station database holds N record lines or more
  [ "$(sqlite3 "$wine_db" "SELECT count(*) FROM record_line")" -ge "$1" ]
}
sensor_said() { # TEXT N: the simulator's log has N lines that begin with TEXT, or more
  [ "$(grep -c "^$1" "$simlog")" -ge "$2" ]
}

job_kill() {
  echo "== the kill table: tiltcal.exe killed (taskkill /f) during record steps with F: missing =="
  rm -f "$WINEPREFIX/dosdevices/f:"
  local f_before lines_before step waiting aside aside_lines
  f_before=$(hex_of "$winf/$factory_record")
  lines_before=$(sqlite3 "$wine_db" "SELECT count(*) FROM record_line")
  start_sensor kill "${kill_sensor[@]}"
  start_console
  click "$window" 打开串口
  click "$window" hex输出
  wait_for 20 grep -q '^mode hex' "$simlog" || fail "kill table: hex输出 did not reach the sensor"
  for step in 1 2; do
    click "$window" 连续输出
    wait_for 20 sensor_said "stream start" "$step" || fail "kill table: 连续输出 did not start the stream"
    click "$window" 记录文件
    wait_for 20 recorded $((lines_before + step)) || fail "kill table: record step $step not kept"
    wait_for 20 sensor_said "stream stop" "$step" || fail "kill table: the stream did not end"
  done
  kill_console
  waiting=$(sqlite3 "$wine_db" "SELECT count(*) FROM record_line WHERE written_utc IS NULL AND put_aside_file IS NULL")
  [ "$waiting" -eq 2 ] || fail "kill table: $waiting lines waiting for F: after the kill, not 2"
  ln -sfn "$winf" "$WINEPREFIX/dosdevices/f:"
  start_console  # the box that says what was put aside may stand over the window: killed again
  wait_for 30 sh -c 'ls "$1"/出厂记录未写入*.txt >/dev/null 2>&1' sh "$winc" ||
    fail "kill table: the restart put nothing aside"
  sleep 2
  kill_console
  start_console
  sleep 3
  kill_console
  aside=("$winc"/出厂记录未写入*.txt)
  [ "${#aside[@]}" -eq 1 ] || fail "kill table: ${#aside[@]} put-aside files, not 1"
  [ "$(hex_of "$winf/$factory_record")" = "$f_before" ] || fail "kill table: lines were appended to F: late"
  aside_lines=$(station_bytes "$wine_db" "put_aside_file IS NOT NULL")
  [ "$(hex_of "${aside[0]}")" = "$aside_lines" ] || {
    echo "file: $(hex_of "${aside[0]}")" >&2
    echo "rows: $aside_lines" >&2
    iconv -f GB18030 -t UTF-8 "${aside[0]}" >&2 || true
    fail "kill table: the put-aside file is not the two lines, with their header, once"
  }
  exec {sim_in}>&-
  echo "test-windows: killed with F: missing, the 2 record lines were put aside once in $(basename "${aside[0]}"), none appended to F: late"
}
