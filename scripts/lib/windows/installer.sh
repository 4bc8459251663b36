# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by scripts/test-windows. Job `installer`, after the operator's run (its station
# database in C:\tiltcal): the package (scripts/package-windows) installed silently, started,
# uninstalled, nothing left behind.

uninstall_key='HKCU\Software\Microsoft\Windows\CurrentVersion\Uninstall\tiltcal'

# Every file and folder of the prefix's C: but wine's own and the temporary folders, and the
# uninstall entry. The records a start of the program leaves in C: (the empty data log, the
# station lock, the station database in C:\tiltcal) are the station's and stay by design.
snapshot() {
  (cd "$winc" && find . -path './users/*/Temp' -prune -o -path './windows' -prune \
     -o -path './倾角*' -prune -o -path ./tiltcal.lock -prune -o -path ./tiltcal -prune -o -print |
     LC_ALL=C sort)
  if "$wine" reg query "$uninstall_key" >/dev/null 2>&1; then
    echo "uninstall entry"
  fi
}

job_installer() {
  echo "== the installer: silent install, start, uninstall =="
  local setup users installed entry value
  setup=$(bash scripts/package-windows --no-setup | tail -n 1)
  users=$winc/users
  snapshot >"$work/before.txt"
  timeout 120 "$wine" "$setup" /S || fail "the silent install failed"
  installed=$(find "$users" -path '*/AppData/Local/Programs/tiltcal/tiltcal.exe' | head -n 1)
  [ -n "$installed" ] || fail "no tiltcal.exe in the user's programs folder after the install"
  find "$users" -name '倾角传感器标定.lnk' | grep -q . || fail "no Start-menu entry"
  entry=$("$wine" reg query "$uninstall_key" 2>/dev/null | tr -d '\r') || fail "no uninstall entry"
  for value in 'Publisher.*The tiltcal developers' 'DisplayIcon.*tiltcal\.ico'; do
    grep -q "$value" <<<"$entry" || { echo "$entry" >&2; fail "the uninstall entry has no $value"; }
  done
  echo "  installed as $(dirname "${installed#"$WINEPREFIX/"}"), Start-menu entry, uninstall entry with publisher and icon"
  # The installed records command, with only the package's DLLs beside it, on the operator
  # run's station database (C:\tiltcal\records.sqlite3, where the console keeps it).
  timeout 60 "$wine" "$(dirname "$installed")/tiltcal-records.exe" status >"$work/status.txt" 2>&1 ||
    { cat "$work/status.txt" >&2; fail "the installed tiltcal-records.exe status"; }
  grep -q 'C:\\tiltcal\\records.sqlite3' "$work/status.txt" ||
    { cat "$work/status.txt" >&2; fail "the installed tiltcal-records.exe did not read C:\\tiltcal\\records.sqlite3"; }
  echo "  the installed tiltcal-records.exe reads the station database in C:\\tiltcal"
  TILTCAL_EXIT_WHEN_SHOWN=1 timeout 120 "$wine" "$installed" || fail "the installed program did not start"
  echo "  the installed program started and showed its window"
  "$wine" "$(dirname "$installed")/uninstall.exe" /S || fail "the silent uninstall failed"
  # The uninstaller runs from a copy of itself in the temporary folder and returns at once.
  wait_for 120 test ! -e "$(dirname "$installed")" || fail "the program folder is still there"
  wait_for 60 sh -c '! find "$1" -name "倾角传感器标定.lnk" | grep -q .' sh "$users" || fail "the Start-menu entry is still there"
  "$wineserver" -w 2>/dev/null || true
  snapshot >"$work/after.txt"
  diff "$work/before.txt" "$work/after.txt" >&2 || fail "the uninstall left something behind"
  [ -f "$wine_db" ] || fail "the uninstall removed the station database"
  echo "  uninstalled: nothing left behind; the station database in C:\\tiltcal kept"
}
