# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by scripts/test-windows: wine in a throw-away prefix under $work, with no debug output
# and without its .NET (mscoree) and HTML (mshtml) add-ons, which it would try to download (there
# is no network) and which the tests do not need; winemenubuilder is off so that nothing is added
# to the desktop menu of the account. The tests run in the stations' time zone, UTC+8 (TZ, set by
# the test preset as well): wine takes its Windows zone from it, and the C runtime sees the
# variable too, so a time read through the runtime instead of Windows shows up hours off.

wine=$(command -v wine || true)
[ -n "$wine" ] || wine=/usr/lib/wine/wine64
[ -x "$wine" ] || { echo "test-windows: wine is not installed" >&2; exit 1; }
wineserver=$(command -v wineserver || echo /usr/lib/wine/wineserver)

export WINEDEBUG=-all
export WINEDLLOVERRIDES='mscoree=;mshtml=;winemenubuilder.exe=d'
export TZ=Asia/Shanghai
WINEPREFIX=$work/wine
export WINEPREFIX
winc=$WINEPREFIX/drive_c  # the prefix's C:
win_appdata=$winc/users/$(whoami)/AppData/Roaming

# The first start makes the prefix (a few seconds); done once here so that the test programs,
# run side by side, do not each try to make it.
make_prefix() {
  echo "== wine: new prefix $WINEPREFIX =="
  "$wine" wineboot --init >"$work/boot.log" 2>&1 || { cat "$work/boot.log" >&2; fail "wineboot"; }
}

# Maps COM1 of the prefix to a device and restarts the wineserver, which reads the mapping at
# its start (wine rewrites a dosdevices link by itself, so the registry is the way).
map_com1() {
  "$wine" reg add 'HKLM\Software\Wine\Ports' /v COM1 /d "$1" /f >/dev/null 2>&1
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
}

# Ends this prefix's wineserver (and only it). The server leaves its folder,
# /tmp/wine-*/server-<device>-<inode of the prefix>, with a lock file in it: removed too.
remove_prefix() {
  [ -d "$WINEPREFIX" ] || return 0
  "$wineserver" -k 2>/dev/null || true
  "$wineserver" -w 2>/dev/null || true
  local server dir
  server="server-$(stat -c %D "$WINEPREFIX")-$(printf %x "$(stat -c %i "$WINEPREFIX")")"
  for dir in /tmp/wine-*/"$server"; do
    [ -d "$dir" ] || continue
    rm -f "$dir/lock"
    rmdir "$dir" 2>/dev/null && rmdir "$(dirname "$dir")" 2>/dev/null || true
  done
}
