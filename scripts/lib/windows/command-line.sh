# SPDX-License-Identifier: MIT
# shellcheck shell=bash
# Sourced by scripts/test-windows. Job `command-line`: --help and --list-ports reaching a pipe
# from the windowed program, and --help onto a full disk ending with status 1.
job_command_line() {
  echo "== --help and --list-ports from the windowed program, through a pipe =="
  timeout 60 "$wine" "$bin/tiltcal.exe" --help 2>/dev/null | tr -d '\r' >"$work/help.txt"
  grep -q '串口号 n 即 COMn' "$work/help.txt" || { cat "$work/help.txt" >&2; fail "--help does not describe COM ports"; }
  local text
  for text in '--scan-port 串口号' '退出状态: 0 正常；1 本工位已有另一个标定程序在运行'; do
    grep -qF -- "$text" "$work/help.txt" || { cat "$work/help.txt" >&2; fail "--help lacks: $text"; }
  done
  # Output that cannot be written is a failure the caller sees: status 1 and the reason.
  local help_status=0
  timeout 60 "$wine" "$bin/tiltcal.exe" --help >/dev/full 2>"$work/help-full.txt" || help_status=$?
  [ "$help_status" -eq 1 ] || fail "--help onto a full disk ended with status $help_status, not 1"
  grep -q '无法写出输出（设备已满）' "$work/help-full.txt" ||
    { cat "$work/help-full.txt" >&2; fail "--help onto a full disk does not say so"; }
  echo "  --help onto a full disk: status 1, $(tr -d '\r' <"$work/help-full.txt")"
  # COM1 a live pseudo-terminal again (a far end that waits).
  coproc holder { exec python3 -u tests/serial/com_far_end.py; }
  pids+=("$holder_PID")
  local held_tty
  read -r held_tty <&"${holder[0]}"
  map_com1 "$held_tty"
  timeout 60 "$wine" "$bin/tiltcal.exe" --list-ports 2>/dev/null | tr -d '\r' >"$work/ports.txt"
  sed 's/^/  /' "$work/ports.txt"
  grep -q '^串口1  COM1' "$work/ports.txt" || fail "--list-ports does not list COM1"
  [ "$(tail -n 1 "$work/ports.txt")" = "配置文件: C:\\users\\$(whoami)\\AppData\\Roaming\\tiltcal\\tiltcal.ini" ] ||
    fail "--list-ports does not end with the settings file's path"
}
