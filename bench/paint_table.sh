# SPDX-License-Identifier: MIT
# Sourced by scripts/bench (uses its cpu_pairs, console, measure, $bin, $runtime,
# $startup_runs): the runs of the paint table (scripts/bench-tables makes it) — the console's
# CPU beside the reference reader's at 20, 64 and 256 readings a second, whole replies and paced
# byte by byte, three pairs run side by side (each with a simulator of its own); start-up to the
# shown window (offscreen) and to the mapped window under an Xvfb of its own
# (tiltcal-bench-startup), with the resident memory of each, and to the mapped window on a new
# and an existing station beside a common Qt serial terminal (cutecom); under that X server, the
# last reading of a burst on the screen (tiltcal-bench-console burst). And the ASCII cells
# (section ascii): at 1200, 9600 and 38400 baud, gaps of 0, 1 and 3 byte times, paced, 16550 and
# USB delivery, with the layout named and without: readings shown, shown twice, texts shown that
# were not sent.
paint_cells=("whole 9600 20" "paced 9600 20" "whole 19200 64" "paced 19200 64" "16550 19200 64"
  "whole 38400 256" "paced 38400 256")
paint_runs() {
  local cell model baud rate i
  for cell in "${paint_cells[@]}"; do
    read -r model baud rate <<<"$cell"
    echo "bench: CPU at $rate readings a second ($model, $baud), three pairs side by side" >&2
    cpu_pairs paint "$model" "$baud" "$rate"
  done
  echo "bench: start-up, $startup_runs runs offscreen and $startup_runs to the mapped window" >&2
  console paint startup "$startup_runs" "$bin/tiltcal"
  # An X server of its own on a free display; ended by its id right after.
  : >"$runtime/display"
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$runtime/display" >/dev/null 2>&1 &
  local xvfb=$!
  for i in $(seq 100); do
    [ -s "$runtime/display" ] && break
    sleep 0.05
  done
  DISPLAY=":$(head -1 "$runtime/display")" QT_QPA_PLATFORM=xcb \
    measure section=paint -- "$bin/tiltcal-bench-startup" "$startup_runs" "$bin/tiltcal"
  # Beside a common Qt serial terminal (Debian's cutecom, scripts/setup installs it): the
  # console on a new and on an existing station and the terminal, each to its mapped window, in
  # rounds of the same run.
  local terminal
  terminal=$(command -v cutecom || true)
  if [ -n "$terminal" ]; then
    echo "bench: start-up beside $terminal, $startup_runs rounds" >&2
    DISPLAY=":$(head -1 "$runtime/display")" QT_QPA_PLATFORM=xcb \
      measure section=paint -- "$bin/tiltcal-bench-startup" --beside "$startup_runs" \
      "$bin/tiltcal" "$terminal"
  else
    echo "bench: no cutecom (scripts/setup installs it): the start-up beside it is left out" >&2
  fi
  echo "bench: bursts of 32 readings at 256/s under Xvfb" >&2
  DISPLAY=":$(head -1 "$runtime/display")" QT_QPA_PLATFORM=xcb \
    measure section=paint -- "$bin/tiltcal-bench-console" burst 38400 256 32 30
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
}

ascii_runs() {
  local layout baud delivery gap count
  echo "bench: ASCII readings by rate, gap and delivery, with and without the layout" >&2
  for layout in none width; do
    for baud in 1200 9600 38400; do
      case $baud in 1200) count=40 ;; 9600) count=200 ;; *) count=400 ;; esac
      for delivery in paced 16550 usb:16; do
        for gap in 0 1 3; do
          console ascii ascii "$delivery" "$baud" "$gap" "$count" "$layout" &
        done
      done
      wait
    done
  done
}
