# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by scripts/test-windows. Job `operator`: an operator's run, tiltcal.exe on the private
# X display, COM1 mapped to the simulated sensor (tools/sensor-sim, native), the buttons 打开串口,
# hex输出, 连续输出, 记录文件, 保存文件, 结束 clicked as an operator would (xdotool); the same run
# of the Linux build; the data log and the factory record of the two compared byte for byte. The
# program has no clock of its own to fix from outside, so the date and time texts (in the lines
# and in the saved log's name) are masked before the comparison, nothing else. Both runs keep
# the station database and send to the line server (a database of its own for each): the record
# lines reach the server with the factory record's exact bytes, the station database's and the
# server's rows are the same for both, and every instant carries the zone's offset, +08:00.

# The sensor: bus address 2, still at X 12.34 and Y -5.67; continuous output sends 6 readings,
# 4 a second, each reply written in one piece.
sensor=(--address 2 --x 12.34 --y -5.67 --drift 0 --noise 0 --params 2023/11/20,7,9,4321
        --rate 4 --count 6 --whole-replies)
readings=6
factory_record='倾角（0.1） 出厂记录(31XR).txt'
linux=$work/linux  # the Linux run's drives and settings folder
winf=$work/wine-F  # F: of the prefix
linux_db=$linux/C/tiltcal/records.sqlite3
wine_db=$winc/tiltcal/records.sqlite3

lines_in() { # CR LF lines in a file; 0 when it does not exist
  if [ -f "$1" ]; then
    LC_ALL=C grep -c $'\r$' "$1" || true
  else
    echo 0
  fi
}
has_lines() { # FILE N: FILE has N lines or more
  [ "$(lines_in "$1")" -ge "$2" ]
}
gone() { # PID: the process has ended
  ! kill -0 "$1" 2>/dev/null
}

# start_sensor NAME SENSOR-ARGS...: the simulator on a fresh pseudo-terminal ($tty), its log in
# $simlog; its stdin a pipe held in $sim_in, which ends it when closed.
start_sensor() {
  local name=$1
  shift
  simlog=$work/$name-sim.log
  exec {sim_in}> >(exec build/bin/tiltcal-sensor-sim --link "$work/$name-tty" "$@" >"$simlog" 2>&1)
  sim_pid=$!
  pids+=("$sim_pid")
  wait_for 10 grep -q '^ready ' "$simlog" || fail "$name: the simulator did not start"
  tty=$(readlink -f "$work/$name-tty")
}

# operator_run NAME C-DIR F-DIR COMMAND...: the sensor on a fresh pseudo-terminal, the console
# started with COMMAND (COM1 is $tty), the buttons clicked, until the console has ended; the
# command in before_end runs (and must succeed) before 保存文件 and 结束.
operator_run() {
  local name=$1 cdir=$2 fdir=$3
  shift 3
  start_sensor "$name" "${sensor[@]}"
  "$@" &
  local app_pid=$!
  pids+=("$app_pid")
  local window
  window=$(find_window 60 "$console_caption")
  [ -n "$window" ] || fail "$name: the console window did not appear"
  sleep 1
  click "$window" 打开串口
  click "$window" hex输出
  wait_for 20 grep -q '^mode hex' "$simlog" || fail "$name: hex输出 did not reach the sensor"
  click "$window" 连续输出
  wait_for 20 has_lines "$cdir/倾角数据记录.txt" 1 || fail "$name: no reading logged"
  click "$window" 记录文件
  wait_for 20 grep -q '^stream stop' "$simlog" || fail "$name: the stream did not end"
  wait_for 20 has_lines "$cdir/倾角数据记录.txt" "$readings" \
    || fail "$name: $(lines_in "$cdir/倾角数据记录.txt") of $readings readings in the data log"
  "${before_end[@]}" || fail "$name: ${before_end[*]}"
  click "$window" 保存文件
  click "$window" 结束
  wait_for 30 gone "$app_pid" || fail "$name: the console did not end at 结束"
  wait "$app_pid" || true
  exec {sim_in}>&-
  wait "$sim_pid" 2>/dev/null || true
}

# The files a run left in C: and F: (the station lock aside), with the date and time texts
# masked, in one folder per drive.
collect() {
  local out=$1 drive dir f name
  shift
  for drive in C F; do
    dir=$1
    shift
    mkdir -p "$out/$drive"
    for f in "$dir"/倾角*; do
      [ -f "$f" ] || continue
      name=$(basename "$f" | LC_ALL=C sed -E 's/[0-9]{4}-[0-9]{1,2}-[0-9]{1,2} [0-9]{1,2}\.[0-9]{2}/<date> <time>/')
      LC_ALL=C sed -E 's/[0-9]{4}-[0-9]{1,2}-[0-9]{1,2}( +)[0-9]{1,2}:[0-9]{2}/<date>\1<time>/g' \
        "$f" >"$out/$drive/$name"
    done
  done
}

station_settings() { # FILE SERVER: the station's name and its line server
  mkdir -p "$(dirname "$1")"
  printf '[station]\nname=工位1\n\n[records]\nserver="%s"\n' "$2" >"$1"
}
on_server() { # DBNAME F-DIR: the server has the factory record's lines, byte for byte
  [ -f "$2/$factory_record" ] && [ "$(server_bytes "$1")" = "$(hex_of "$2/$factory_record")" ]
}

# The rows: what each run's station database and line server hold, but the run's own ids and
# times (and the texts made of the time).
station_rows() {
  sqlite3 "$1" "SELECT started_offset, ended_offset, ending, port, baud, bus_address, serial_number,
                  production_date, header_text, readings, failed_checks, data_log_lines FROM run;
                SELECT line_no, taken_offset, x_text, y_text, x, y, raw_x, raw_y, address,
                  check_ok, serial_number, file_name, written_utc IS NOT NULL, put_aside_file
                  FROM record_line ORDER BY line_no"
}
server_rows() {
  pg_sql "$1" "SELECT started_offset, port, baud, bus_address, serial_number, production_date,
                 header_text FROM tiltcal.run" &&
  pg_sql "$1" "SELECT line_no, taken_offset, x_text, y_text, x, y, raw_x, raw_y, address,
                 CASE WHEN check_ok THEN 1 ELSE 0 END, serial_number, file_name,
                 CASE WHEN written_at IS NULL THEN 0 ELSE 1 END, put_aside_file
                 FROM tiltcal.record_line ORDER BY line_no"
}

# The run of the Linux build: its drives, settings folder and runtime folder under $linux.
linux_run() {
  mkdir -p "$linux/C" "$linux/F" "$linux/config"
  (
    pids=()
    trap stop_pids EXIT
    export XDG_CONFIG_HOME=$linux/config TILTCAL_DRIVE_C=$linux/C TILTCAL_DRIVE_F=$linux/F
    export QT_QPA_PLATFORM=xcb XDG_RUNTIME_DIR=$linux/config
    chmod 700 "$linux/config"
    export PGPASSFILE=$work/pgpass
    station_settings "$linux/config/tiltcal/tiltcal.conf" "$(line_server tiltcal_linux "$pgdir/ca.crt")"
    before_end=(wait_for 60 on_server tiltcal_linux "$linux/F")
    com1() { TILTCAL_COM1=$work/linux-tty exec build/bin/tiltcal; }
    operator_run linux "$linux/C" "$linux/F" com1
  )
}

# The run under wine: C: the prefix's, F: a folder mapped as the prefix's drive F:.
wine_run() {
  mkdir -p "$winf"
  ln -sfn "$winf" "$WINEPREFIX/dosdevices/f:"
  (
    pids=()
    trap stop_pids EXIT
    unset QT_QPA_PLATFORM
    station_settings "$win_appdata/tiltcal/tiltcal.ini" "$(line_server tiltcal_wine "Z:$pgdir/ca.crt")"
    before_end=(wait_for 60 on_server tiltcal_wine "$winf")
    com1() {
      map_com1 "$tty"
      exec "$wine" "$bin/tiltcal.exe"
    }
    operator_run wine "$winc" "$winf" com1
  )
}

# The files of the two runs, byte for byte but the date and time.
compare_files() {
  collect "$work/linux-files" "$linux/C" "$linux/F"
  collect "$work/wine-files" "$winc" "$winf"
  ls -R "$work/wine-files" | sed 's/^/  /'
  local files
  files=$(find "$work/linux-files" -type f | wc -l)
  [ "$files" -eq 2 ] || fail "the Linux run left $files files, not a data log and a factory record"
  has_lines "$linux/F/$factory_record" 1 || fail "the Linux run's factory record has no line"
  diff -r "$work/linux-files" "$work/wine-files" >&2 || fail "the files of the run under wine differ from the Linux run's"
  echo "test-windows: the data log and the factory record are the Linux run's, byte for byte (date and time masked)"
}

# The rows of the two runs' station databases and line servers; then the bytes and the zone's
# offset of every instant.
compare_rows() {
  [ -f "$wine_db" ] || fail "the run under wine made no station database in C:\\tiltcal"
  station_rows "$linux_db" >"$work/linux-station.txt"
  station_rows "$wine_db" >"$work/wine-station.txt"
  diff "$work/linux-station.txt" "$work/wine-station.txt" >&2 ||
    fail "the station database of the run under wine differs from the Linux run's"
  server_rows tiltcal_linux >"$work/linux-server.txt"
  server_rows tiltcal_wine >"$work/wine-server.txt"
  diff "$work/linux-server.txt" "$work/wine-server.txt" >&2 ||
    fail "the line server's rows of the run under wine differ from the Linux run's"
  # F: has the run's end after its lines (结束), which the server had before it.
  local wine_lines offsets server_offsets started
  wine_lines=$(station_bytes "$wine_db")
  [ -n "$wine_lines" ] && [ "$wine_lines" = "$(server_bytes tiltcal_wine)" ] ||
    fail "the station database's record lines are not the ones the server has"
  case "$(hex_of "$winf/$factory_record")" in
    "$wine_lines"*) ;;
    *) fail "the station database's record lines are not the factory record's bytes" ;;
  esac
  offsets=$(sqlite3 "$wine_db" "SELECT DISTINCT o FROM (SELECT started_offset AS o FROM run
              UNION ALL SELECT ended_offset FROM run UNION ALL SELECT taken_offset FROM record_line)")
  [ "$offsets" = 480 ] || fail "the instants under wine carry the offsets $offsets (minutes), not 480"
  server_offsets=$(pg_sql tiltcal_wine "SELECT DISTINCT o FROM (SELECT started_offset AS o FROM
                     tiltcal.run UNION ALL SELECT taken_offset FROM tiltcal.record_line) t")
  [ "$server_offsets" = 480 ] || fail "the server's instants of the run under wine: offsets $server_offsets"
  started=$(sqlite3 "$wine_db" "SELECT started_utc FROM run")
  echo "test-windows: the station database and the line server hold the Linux run's rows; the record lines reach the server with the factory record's bytes; the run started $started at +08:00"
}

job_operator() {
  # A database on the server for each run, its schema made by tiltcal-records.exe (through TLS,
  # the password from pgpass.conf).
  local side
  for side in linux wine; do
    pg_sql postgres "CREATE DATABASE tiltcal_$side" >/dev/null
    timeout 120 "$wine" "$bin/tiltcal-records.exe" \
      --server "$(line_server "tiltcal_$side" "Z:$pgdir/ca.crt")" migrate >"$work/migrate.log" 2>&1 ||
      { cat "$work/migrate.log" >&2; fail "tiltcal-records.exe migrate on the line server"; }
  done
  echo "== the operator's run: Linux, then tiltcal.exe under wine =="
  linux_run
  wine_run
  compare_files
  compare_rows
}
