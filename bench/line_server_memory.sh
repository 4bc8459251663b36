#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What the line server costs a console that has none, and one that has one: the built programs
# side by side under one X server of their own (Xvfb), each on its own simulated sensor
# streaming 64 readings a second at 19200 baud, its port opened at 19200 by clicks; after
# SECONDS (default 60) each console's resident memory (VmRSS), the number of shared libraries
# it has mapped and whether libpq is among them. A console is named by LABEL=BINARY[:OPTION]:
# ":server" gives it `[records] server=` (a server that is not there: the uploader runs and
# waits); ":nodb" gives it `[records] database=off`. Prints one JSON line a console.
#   bench/line_server_memory.sh [--seconds N] [--sim SIM] LABEL=BINARY[:server|:nodb]...
set -euo pipefail
seconds=60
sim=""
while [ $# -gt 0 ]; do
  case $1 in
    --seconds) seconds=$2; shift 2 ;;
    --sim) sim=$2; shift 2 ;;
    *) break ;;
  esac
done
[ -n "$sim" ] || { echo "line_server_memory: --sim PATH of tiltcal-sensor-sim" >&2; exit 2; }
work=$(mktemp -d /tmp/tiltcal-line-memory.XXXXXX)
pids=()
cleanup() {
  local p
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
source "$(dirname "$0")/../scripts/lib/console-window.sh"  # click, the controls' centres

: >"$work/display"
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$work/display" >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -s "$work/display" ] && break; sleep 0.05; done
export DISPLAY=":$(head -1 "$work/display")" QT_QPA_PLATFORM=xcb

n=0
consoles=()
for console_case in "$@"; do
  label=${console_case%%=*}
  rest=${console_case#*=}
  binary=${rest%%:*}
  d="$work/$n"
  mkdir -p "$d/C" "$d/F" "$d/config/tiltcal"
  case $rest in
    *:server) printf '[records]\nserver="host=%s dbname=tiltcal user=station"\n' "$work/no-server" \
      >"$d/config/tiltcal/tiltcal.conf" ;;
    *:nodb) printf '[records]\ndatabase=off\n' >"$d/config/tiltcal/tiltcal.conf" ;;
  esac
  "$sim" --link "$d/tty" --baud 19200 --stream --rate 64 --ignore-stdin </dev/null >/dev/null 2>&1 &
  pids+=($!)
  for _ in $(seq 100); do [ -e "$d/tty" ] && break; sleep 0.05; done
  XDG_CONFIG_HOME="$d/config" TILTCAL_COM1="$d/tty" TILTCAL_DRIVE_C="$d/C" TILTCAL_DRIVE_F="$d/F" \
    "$binary" >/dev/null 2>&1 &
  pid=$!
  pids+=("$pid")
  consoles+=("$label $pid $d")
  # The window shows at the root's origin (no window manager): the rate box (Combo1: 9600 first,
  # 19200 next), 打开串口, hex输出.
  for _ in $(seq 200); do
    xdotool search --pid "$pid" >/dev/null 2>&1 && break
    sleep 0.05
  done
  sleep 0.5
  win=$(xdotool search --pid "$pid" | tail -1)
  click "$win" Combo1
  xdotool key Down Return
  sleep 0.3
  click "$win" 打开串口
  sleep 0.2
  click "$win" hex输出  # the receiver takes hex readings
  n=$((n + 1))
done

sleep "$seconds"
[ -n "${TILTCAL_MEMORY_SHOT:-}" ] && import -window root "$TILTCAL_MEMORY_SHOT"
for c in "${consoles[@]}"; do
  read -r label pid d <<<"$c"
  rss=$(awk '/^VmRSS/ {print $2}' "/proc/$pid/status")
  libs=$(awk '$6 ~ /\.so/ {print $6}' "/proc/$pid/maps" | sort -u)
  count=$(echo "$libs" | grep -c . || true)
  pq=false
  echo "$libs" | grep -q 'libpq' && pq=true
  logged=$(find "$d/C" "$d/F" -name '*.txt' -exec cat {} + 2>/dev/null | wc -l)
  printf '{"console": "%s", "rss_mb": %.1f, "libraries_mapped": %d, "libpq_mapped": %s, "data_log_lines": %d}\n' \
    "$label" "$(echo "$rss / 1024" | bc -l)" "$count" "$pq" "$logged"
  echo "$libs" >"/tmp/tiltcal-line-memory-$label.libs"
done
