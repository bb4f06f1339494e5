#!/usr/bin/env bash
# tarn-manager where no display can be opened: the start banner first, then one line that
# says why it ends, and status 1 (no crash, no core dump).
set -uo pipefail
program=$1
out=$(mktemp) err=$(mktemp)
trap 'rm -f "$out" "$err"' EXIT
env -u DISPLAY -u WAYLAND_DISPLAY "$program" >"$out" 2>"$err"
status=$?
expected_out=$'========================================\n🟢🟢🟢 APP IS STARTING 🟢🟢🟢\n========================================'
expected_err='tarn-manager: cannot open a display; tarn-discover runs discovery and the local server without a window'
fail=0
[ "$status" -eq 1 ] || { echo "status $status, expected 1"; fail=1; }
[ "$(cat "$out")" = "$expected_out" ] || { echo "standard output:"; cat "$out"; fail=1; }
[ "$(cat "$err")" = "$expected_err" ] || { echo "standard error:"; cat "$err"; fail=1; }
exit $fail
