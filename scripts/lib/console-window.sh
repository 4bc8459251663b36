# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by the scripts that drive the console's window as an operator would (scripts/demo,
# scripts/test-windows, scripts/screenshot, the benchmarks in bench/ that click): a private X
# display, the window found by its caption, and its controls clicked at their centres.

# wait_for SECONDS COMMAND...: runs COMMAND until it succeeds; status 1 after SECONDS.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  until "$@"; do
    [ "$SECONDS" -lt "$end" ] || return 1
    sleep 0.1
  done
}

# display_in_use N: display :N has a lock file or a socket.
display_in_use() {
  [ -e "/tmp/.X$1-lock" ] || [ -e "/tmp/.X11-unix/X$1" ]
}

# free_display: the first display number from 99 that is not in use.
free_display() {
  local n=99
  while display_in_use "$n"; do
    n=$((n + 1))
  done
  echo "$n"
}

# start_xvfb N WxHxD: an X server on :N (its process id in xvfb_pid), DISPLAY set to it; status 1
# when it does not answer within 20 s.
start_xvfb() {
  Xvfb ":$1" -screen 0 "$2" -nolisten tcp >/dev/null 2>&1 &
  xvfb_pid=$!
  export DISPLAY=":$1"
  unset WAYLAND_DISPLAY
  wait_for 20 xwininfo -root >/dev/null 2>&1
}

# The window's caption begins with this word (src/console/controls.h, kWindowCaption).
console_caption=Ostrelle

# find_window SECONDS NAME: the id of the first shown window whose name matches NAME, once
# there is one; nothing after SECONDS.
find_window() {
  local end=$((SECONDS + $1)) id
  while :; do
    id=$(xdotool search --onlyvisible --name "$2" 2>/dev/null | head -n 1 || true)
    if [ -n "$id" ] || [ "$SECONDS" -ge "$end" ]; then
      echo "$id"
      return 0
    fi
    sleep 0.1
  done
}

# The centres of the window's controls, in window pixels, by control name ("Command1") and, for
# the command buttons, by caption too ("打开串口"): read from the table the window is built from
# (src/console/controls.h), placed as the window places them (15 twips to a pixel, rounded).
declare -A button=()
while read -r name caption x y; do
  button[$name]="$x $y"
  [ "$caption" = - ] || button[$caption]="$x $y"
done < <(awk '
  function px(twips) { return int((twips * 2 + 15) / 30) }
  # The serial port'"'"'s own captions (serial::kCaptionOpen), which the table names by constant.
  FNR == NR {
    if (match($0, /char32_t k[A-Za-z]+\[\] = U"[^"]*"/)) {
      split(substr($0, RSTART, RLENGTH), c, "\"")
      id = substr(c[1], index(c[1], "k")); sub(/\[.*/, "", id)
      named["serial::" id] = c[2]
    }
    next
  }
  /^ *\{"[A-Za-z_0-9]+", ControlKind::/ {
    split($0, quoted, "\"")
    name = quoted[2]
    rest = substr($0, index($0, "ControlKind::"))
    rest = substr(rest, index(rest, ",") + 2)  # from the caption on
    if (substr(rest, 1, 2) == "U\"") {
      caption = substr(rest, 3, index(substr(rest, 3), "\"") - 1)
      rest = substr(rest, length(caption) + 4)
    } else {
      id = substr(rest, 1, index(rest, ",") - 1)
      caption = (id in named) ? named[id] : ""
      rest = substr(rest, length(id) + 1)
    }
    if (!index($0, "ControlKind::CommandButton") || caption == "") caption = "-"
    split(rest, f, ",")
    printf "%s %s %d %d\n", name, caption, px(f[2]) + int(px(f[4]) / 2), px(f[3]) + int(px(f[5]) / 2)
  }' "$(dirname "${BASH_SOURCE[0]}")/../../src/serial/port_control.h" \
     "$(dirname "${BASH_SOURCE[0]}")/../../src/console/controls.h")
[ -n "${button[打开串口]:-}" ] || { echo "console-window.sh: no buttons read from src/console/controls.h" >&2; exit 1; }

# click WINDOW CONTROL: a click at the centre of CONTROL (a name or a button's caption).
click() {
  [ -n "${button[$2]:-}" ] || { echo "click: the window has no control $2" >&2; return 1; }
  # shellcheck disable=SC2086
  xdotool mousemove --window "$1" ${button[$2]} click 1
  sleep 0.3
}
