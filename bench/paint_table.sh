# Sourced by scripts/bench (uses its run, median, field, $bin, $runtime, $raw, $cpu_seconds and
# $startup_runs): the console's CPU beside the reference reader's at 20, 64 and 256 readings a
# second, whole replies and paced byte by byte, three pairs run side by side (each with a
# simulator of its own), medians; start-up to the shown window and its resident memory.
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
  echo "bench: start-up, $startup_runs runs" >&2
  paint_startup=$(run startup "$startup_runs" "$bin/tiltcal")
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
  printf '| Start-up: exec to window shown, median of %s | %s ms (min %s, max %s); target <= 40 ms |\n' \
    "$startup_runs" "$(field startup_median_ms "$paint_startup")" \
    "$(field startup_min_ms "$paint_startup")" "$(field startup_max_ms "$paint_startup")"
  printf '| Resident memory at start-up (peak) | %s MB; target <= 40 MB |\n' \
    "$(awk -v k="$(field max_rss_kb "$paint_startup")" 'BEGIN { printf "%.1f", k / 1024 }')"
}
