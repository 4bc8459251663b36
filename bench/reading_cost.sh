#!/usr/bin/env bash
# SPDX-License-Identifier: MIT
# What one reading costs the console, in instructions, the same every run (callgrind counts
# instructions, not time, so neither the machine's load nor its clock moves the figure): the
# console of tiltcal-bench-console cpu under valgrind --tool=callgrind for SHORT and for LONG
# seconds of readings; the difference of the two totals over the difference of the readings
# logged leaves out the start and the end. Prints one JSON line.
#   bench/reading_cost.sh [--bin DIR] DELIVERY BAUD RATE [SHORT LONG]
#   (defaults: DIR build/bin, SHORT 3, LONG 11; e.g. bench/reading_cost.sh whole 9600 20)
# The profiles stay in the folder it names on standard error, for callgrind_annotate.
set -euo pipefail
bin=build/bin
if [ "${1:-}" = --bin ]; then bin=$2; shift 2; fi
[ $# -ge 3 ] || { echo "usage: bench/reading_cost.sh [--bin DIR] DELIVERY BAUD RATE [SHORT LONG]" >&2; exit 2; }
delivery=$1 baud=$2 rate=$3 short=${4:-3} long=${5:-11}
command -v valgrind >/dev/null || { echo "reading_cost: valgrind is not installed (scripts/setup)" >&2; exit 1; }
out=$(mktemp -d /tmp/tiltcal-reading-cost.XXXXXX)
runtime=$(mktemp -d)
chmod 700 "$runtime"
trap 'rm -rf "$runtime"' EXIT
export QT_QPA_PLATFORM=offscreen XDG_RUNTIME_DIR=$runtime
declare -A instructions readings
for seconds in "$short" "$long"; do
  profile="$out/$delivery-$baud-$rate-$seconds.callgrind"
  line=$(valgrind --tool=callgrind --callgrind-out-file="$profile" \
    "$bin/tiltcal-bench-console" cpu "$delivery" "$baud" "$rate" "$seconds" 2>/dev/null | grep '^{')
  instructions[$seconds]=$(awk '/^(summary|totals):/ {print $2; exit}' "$profile")
  readings[$seconds]=$(python3 -c 'import json, sys; d = json.loads(sys.argv[1]); print(d["logged_per_s"] * d["wall_s"])' "$line")
done
echo "reading_cost: profiles in $out" >&2
python3 -c '
import sys
delivery, baud, rate, a, b, na, nb = sys.argv[1:]
a, b, na, nb = float(a), float(b), float(na), float(nb)
print("{\"mode\":\"reading_cost\",\"delivery\":\"%s\",\"baud\":%s,\"rate\":%s,\"readings\":%.0f,\"instructions_per_reading\":%.0f}"
      % (delivery, baud, rate, nb - na, (b - a) / (nb - na)))' \
  "$delivery" "$baud" "$rate" "${instructions[$short]}" "${instructions[$long]}" "${readings[$short]}" "${readings[$long]}"
