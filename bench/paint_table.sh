# Sourced by scripts/bench (uses its run, median, field, $bin, $runtime, $raw, $cpu_seconds and
# $startup_runs): the console's CPU beside the reference reader's at 20, 64 and 256 readings a
# second, whole replies and paced byte by byte, three pairs run side by side (each with a
# simulator of its own), medians; start-up to the shown window (offscreen) and to the mapped
# window under an Xvfb of its own (tiltcal-bench-startup), with the resident memory of each.
paint_cells=("whole 9600 20" "paced 9600 20" "whole 19200 64" "paced 19200 64" "whole 38400 256"
  "paced 38400 256")
declare -A paint
paint_runs() {
  local cell model baud rate i who key
  for cell in "${paint_cells[@]}"; do
    read -r model baud rate <<<"$cell"
    echo "bench: CPU at $rate readings a second ($model, $baud), three pairs side by side" >&2
    for i in 1 2 3; do
      run cpu "$model" "$baud" "$rate" "$cpu_seconds" >"$runtime/paint-console.$i" &
      run reference "$model" "$baud" "$rate" "$cpu_seconds" "$bin/tiltcal-bench-reader" \
        >"$runtime/paint-reference.$i" &
      wait
    done
    for who in console reference; do
      for key in cpu_percent wakeups_per_s; do
        paint[$who,$cell,$key]=$(for i in 1 2 3; do
          field "$key" "$(cat "$runtime/paint-$who.$i")"
        done | median)
      done
    done
  done
  echo "bench: start-up, $startup_runs runs offscreen and $startup_runs to the mapped window" >&2
  paint_startup=$(run startup "$startup_runs" "$bin/tiltcal")
  # An X server of its own on a free display; ended by its id right after.
  : >"$runtime/display"
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp 5>"$runtime/display" >/dev/null 2>&1 &
  local xvfb=$!
  for i in $(seq 100); do
    [ -s "$runtime/display" ] && break
    sleep 0.05
  done
  paint_mapped=$(DISPLAY=":$(head -1 "$runtime/display")" QT_QPA_PLATFORM=xcb \
    "$bin/tiltcal-bench-startup" "$startup_runs" "$bin/tiltcal" 2>/dev/null | grep '^mode=') ||
    paint_mapped="mode=failed"
  kill "$xvfb" 2>/dev/null || true
  wait "$xvfb" 2>/dev/null || true
  echo "$paint_mapped" >>"$raw"
}
paint_table() {
  echo "CPU of one core for ${cpu_seconds} s, the console and the reference reader side by side, medians of"
  echo "three pairs (target: the console at most 0.5 x the reference reader)."
  echo
  echo "| Readings | Delivery | Console CPU % | Wake-ups /s | Reference CPU % | Wake-ups /s | Ratio | Target met |"
  echo "|--:|---|--:|--:|--:|--:|--:|---|"
  local cell model baud rate c r
  for cell in "${paint_cells[@]}"; do
    read -r model baud rate <<<"$cell"
    c=${paint[console,$cell,cpu_percent]}
    r=${paint[reference,$cell,cpu_percent]}
    printf '| %s/s at %s | %s | %s | %s | %s | %s | %s | %s |\n' "$rate" "$baud" "$model" "$c" \
      "${paint[console,$cell,wakeups_per_s]}" "$r" "${paint[reference,$cell,wakeups_per_s]}" \
      "$(awk -v c="$c" -v r="$r" 'BEGIN { printf "%.2f", (r > 0 ? c / r : 0) }')" \
      "$(awk -v c="$c" -v r="$r" 'BEGIN { print ((r > 0 && c <= 0.5 * r) ? "yes" : "no") }')"
  done
  echo
  echo "| Measure | Figure |"
  echo "|---|---|"
  printf '| Start-up under Xvfb: exec to the window mapped, median of %s | %s ms (min %s, max %s; to the end %s ms); target <= 40 ms |\n' \
    "$startup_runs" "$(field mapped_median_ms "$paint_mapped")" \
    "$(field mapped_min_ms "$paint_mapped")" "$(field mapped_max_ms "$paint_mapped")" \
    "$(field ended_median_ms "$paint_mapped")"
  printf '| Start-up offscreen: exec to the end right after the window shows, median of %s | %s ms (min %s, max %s) |\n' \
    "$startup_runs" "$(field startup_median_ms "$paint_startup")" \
    "$(field startup_min_ms "$paint_startup")" "$(field startup_max_ms "$paint_startup")"
  printf '| Resident memory at start-up (peak) | under Xvfb %s MB, offscreen %s MB; target <= 40 MB |\n' \
    "$(awk -v k="$(field max_rss_kb "$paint_mapped")" 'BEGIN { printf "%.1f", k / 1024 }')" \
    "$(awk -v k="$(field max_rss_kb "$paint_startup")" 'BEGIN { printf "%.1f", k / 1024 }')"
}
