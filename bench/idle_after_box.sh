#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# The built console idle under an X server of its own (Xvfb, no window manager), after the
# start-up's message boxes or without one: CPU and wake-ups of the process and of its two busy
# threads (the window's and the X event queue's) over SECONDS, with the port open on the
# simulator at 9600, "hex输出" clicked and nothing arriving. One JSON line a run.
#
#   bench/idle_after_box.sh [--seconds N] [--bin DIR]
#
# Runs, each on a fresh C: and F: in a scratch folder:
#   none        an empty C:: no message box
#   kept        C: holds a data log a run left: the box naming the kept log, dismissed by Return
#   kept+aside  the same, and a record line a killed console left on its way (F: missing then):
#               the put-aside box too, both dismissed by Return
#   stuck       the kept-log box dismissed by `xdotool key --window BOX Return`: the press closes
#               the box, xdotool's release then goes to the box's window, which is gone, and
#               fails, so that the X server keeps Return pressed and repeats it (25 a second)
#               until released: what the console then does with the repeats, and after the
#               release (`stuck_released`)
# Return is typed as a keyboard would (XTEST: the X server sees the press and the release).
set -euo pipefail
cd "$(dirname "$0")/.."
source scripts/lib/console-window.sh  # click, the controls' centres
seconds=20
bin=build/bin
while [ $# -gt 0 ]; do
  case "$1" in
    --seconds) seconds=${2:?--seconds needs a number}; shift ;;
    --bin) bin=${2:?--bin needs a folder}; shift ;;
    *) echo "idle_after_box: unknown option $1" >&2; exit 2 ;;
  esac
  shift
done
for tool in Xvfb xdotool; do
  command -v "$tool" >/dev/null || { echo "idle_after_box: $tool is missing (scripts/setup)" >&2; exit 1; }
done

scratch=$(mktemp -d)
pids=()
stop_all() {
  local p
  for p in "${pids[@]}"; do
    kill "$p" 2>/dev/null || true
  done
  for p in "${pids[@]}"; do
    wait "$p" 2>/dev/null || true
  done
  pids=()
}
xvfb=""
trap 'stop_all; [ -z "$xvfb" ] || { kill "$xvfb" 2>/dev/null; wait "$xvfb" 2>/dev/null; }; rm -rf "$scratch"' EXIT

# An X server of its own on a free display.
Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$scratch/display" >/dev/null 2>&1 &
xvfb=$!
for _ in $(seq 100); do
  [ -s "$scratch/display" ] && break
  sleep 0.05
done
export DISPLAY=":$(head -1 "$scratch/display")"
export QT_QPA_PLATFORM=xcb

# Per thread: "tid name switches cpu_ns" (voluntary + involuntary context switches).
threads() {
  local d
  for d in /proc/"$1"/task/*; do
    printf '%s %s %s %s\n' "${d##*/}" "$(tr ' ' _ <"$d/comm")" \
      "$(awk '/^voluntary_ctxt_switches|^nonvoluntary_ctxt_switches/{n+=$2} END{print n}' "$d/status")" \
      "$(cut -d' ' -f1 "$d/schedstat")"
  done | sort
}

# usage: measure NAME PID: one JSON line over $seconds.
measure() {
  local name=$1 pid=$2 t0 t1
  threads "$pid" >"$scratch/a"
  t0=$(date +%s%N)
  sleep "$seconds"
  threads "$pid" >"$scratch/b"
  t1=$(date +%s%N)
  join "$scratch/a" "$scratch/b" | awk -v name="$name" -v pid="$pid" -v wall="$((t1 - t0))" '
    { w = $6 - $3; c = $7 - $4; sw += w; cpu += c
      if ($1 == pid) win = w
      if ($2 == "QXcbEventQueue") xq = w }
    END { s = wall / 1e9
      printf "{\"mode\":\"idle-x11\",\"run\":\"%s\",\"seconds\":%.1f,\"cpu_percent\":%.3f,\"wakeups_per_s\":%.1f,\"window_thread_per_s\":%.1f,\"x_queue_thread_per_s\":%.1f}\n",
        name, s, cpu / wall * 100, sw / s, win / s, xq / s }'
}

# usage: start_console RUN: simulator and console on RUN's drives; sets sim, console, window.
start_console() {
  local run=$scratch/$1
  mkdir -p "$run/C" "$run/config"
  "$bin/tiltcal-sensor-sim" --link "$run/sim" --baud 9600 --ignore-stdin </dev/null \
    >"$run/sim.out" 2>&1 &
  sim=$!
  pids+=("$sim")
  for _ in $(seq 100); do
    [ -L "$run/sim" ] && break
    sleep 0.05
  done
  XDG_CONFIG_HOME="$run/config" TILTCAL_COM1="$run/sim" TILTCAL_DRIVE_C="$run/C" \
    TILTCAL_DRIVE_F="$run/F" "$bin/tiltcal" >"$run/console.out" 2>&1 &
  console=$!
  pids+=("$console")
  window=$(xdotool search --sync --pid "$console" --name 'Ostrelle' | head -1)
  sleep 1.5  # the window and the boxes of the start-up up
}
press() {  # a control of the console's window, by its caption
  click "$window" "$1"
}
# The port opened, hex output, then a moment for the last paint.
open_port() {
  press 打开串口
  press hex输出
  sleep 1
}

# A record line on its way when the console was killed: F: missing, 记录文件, 单次输出, kill -9.
leave_record_line() {
  start_console "$1"
  open_port
  press 记录文件
  press 单次输出
  sleep 1
  kill -9 "$console"
  wait "$console" 2>/dev/null || true
  stop_all
}

run() {  # NAME BOXES
  local name=$1 boxes=$2 i
  start_console "$name"
  for ((i = 0; i < boxes; i++)); do
    xdotool key Return
    sleep 0.5
  done
  open_port
  grep -q '^mode hex' "$scratch/$name/sim.out" || echo "idle_after_box: $name: the port was not opened" >&2
  measure "$name" "$console"
  stop_all
}

run none 0

mkdir -p "$scratch/kept/C"
printf 'left over\r\n' >"$scratch/kept/C/倾角数据记录.txt"
run kept 1

leave_record_line kept+aside
run kept+aside 2

mkdir -p "$scratch/stuck/C"
printf 'left over\r\n' >"$scratch/stuck/C/倾角数据记录.txt"
start_console stuck
xdotool key --window "$(xdotool getwindowfocus)" Return 2>/dev/null || true
sleep 0.5
open_port
measure stuck "$console"
xdotool keyup Return
sleep 0.5
measure stuck_released "$console"
