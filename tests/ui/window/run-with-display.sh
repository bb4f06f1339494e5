#!/usr/bin/env bash
# Runs the in-process window tests on a desktop of their own: a private runtime directory
# (the accessibility bus puts its socket there, so runs side by side keep apart), a session
# bus and an X server that picks a free display itself. In a sanitizer build a leak fails
# the run only where the program's own code had a part in it (see sanitizer_reports.py).
#
#   run-with-display.sh TEST_PROGRAM [ARGS...]
set -uo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ -z "${TARN_DISPLAY_RUN_DIR:-}" ]; then
  work=$(mktemp -d /tmp/tarn-ui-window.XXXXXX)
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  TARN_DISPLAY_RUN_DIR=$work dbus-run-session -- "$0" "$@"
  status=$?
  rm -rf "$work"
  exit "$status"
fi

work=$TARN_DISPLAY_RUN_DIR
Xvfb -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
trap 'kill -TERM "$xvfb_pid" 2>/dev/null; wait "$xvfb_pid" 2>/dev/null' EXIT
# A minute is for a hang only: a busy machine may take its time to start it.
deadline=$((SECONDS + 60))
until [ -s "$work/display" ] || ((SECONDS >= deadline)); do
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "run-with-display.sh: Xvfb did not start" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=:$(cat "$work/display")

# The leak check must not decide the status itself: library leaks are judged below.
export LSAN_OPTIONS="${LSAN_OPTIONS:+$LSAN_OPTIONS:}exitcode=0"
"$@" 2>"$work/stderr"
status=$?
cat "$work/stderr" >&2
if ! /usr/bin/python3 "$here/../../support/sanitizer_reports.py" "$work/stderr"; then
  echo "run-with-display.sh: sanitizer reports above concern the program's own code" >&2
  status=1
fi
exit "$status"
