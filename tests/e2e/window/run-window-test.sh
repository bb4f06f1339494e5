#!/usr/bin/env bash
# A desktop for one run of window_test.py: a private runtime directory, a session bus, an X
# server of its own and openbox as the window manager. Runs inside netns/with-avahi.sh, which
# gives the network and the system bus with avahi-daemon; CTest starts it that way.
#
#   run-window-test.sh TARN_MANAGER EMULATOR SCREENSHOT
#
# The runtime directory is set before the session bus starts, so that the services the bus
# starts inherit it: the accessibility bus puts its socket there. Without it every run on the
# machine shares ~/.cache/at-spi/bus and runs side by side take over each other's.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${TARN_NETNS:-}" != 1 ]; then
  echo "run-window-test.sh: run it through tests/e2e/netns/with-avahi.sh" >&2
  exit 2
fi

if [ -z "${TARN_WINDOW_TEST_DIR:-}" ]; then
  # X sockets of the run's own (the rig's mounts are private to it, and so are abstract
  # sockets to its network namespace), and no lock file: in the rig's PID namespace the X
  # server cannot see the owners of other servers' lock files in /tmp, would take them for
  # stale and take over a display in use outside (a desktop's :0 included).
  mkdir -p -m 1777 /tmp/.X11-unix
  mount -t tmpfs -o mode=1777 tmpfs /tmp/.X11-unix
  # So is the folder where the X server compiles its keymap, to server-<display>.xkm: runs
  # side by side have the same display number and would write over each other's, and the
  # server that lost its file would fail to start.
  if [ -d /var/lib/xkb ]; then
    mount -t tmpfs -o mode=0755 tmpfs /var/lib/xkb
  fi
  work=$(mktemp -d /tmp/tarn-window-test.XXXXXX)
  export XDG_RUNTIME_DIR=$work/runtime
  mkdir -m 0700 "$XDG_RUNTIME_DIR"
  status=0
  TARN_WINDOW_TEST_DIR=$work dbus-run-session -- "$0" "$@" || status=$?
  rm -rf "$work"
  exit "$status"
fi

work=$TARN_WINDOW_TEST_DIR
xvfb_pid=
openbox_pid=
cleanup() {
  local rc=$?
  if [ -n "$openbox_pid" ]; then
    kill -TERM "$openbox_pid" 2>/dev/null || true
  fi
  if [ -n "$xvfb_pid" ]; then
    kill -TERM "$xvfb_pid" 2>/dev/null || true
    wait "$xvfb_pid" 2>/dev/null || true
  fi
  exit "$rc"
}
trap cleanup EXIT

# The X server and the window manager run ahead of every other process where the system
# lets them (real-time scheduling), so that they answer at once even when every core is busy:
# when a window of the program's closes, the program takes the focus not coming back to
# another of its windows within its settling time (150 ms) for the application leaving the
# front, and it is openbox that gives the focus back. The program itself runs as anywhere.
ahead=()
if chrt --rr 1 true 2>/dev/null; then
  ahead=(chrt --rr 1)
fi

# Xvfb picks a free display itself among the run's own sockets and names it on fd 3. It must
# not reset when its last client leaves: the xdotool that looks for openbox below may be that
# client, and the reset would close the connection openbox is opening. The waits for Xvfb and
# openbox last a minute, for a hang only: a busy machine may take its time to start them.
"${ahead[@]}" Xvfb -nolock -noreset -displayfd 3 -screen 0 1400x900x24 -nolisten tcp 3>"$work/display" >"$work/xvfb.log" 2>&1 &
xvfb_pid=$!
deadline=$((SECONDS + 60))
until [ -s "$work/display" ] || ((SECONDS >= deadline)); do
  kill -0 "$xvfb_pid" 2>/dev/null || break
  sleep 0.1
done
if [ ! -s "$work/display" ]; then
  echo "Xvfb did not start:" >&2
  cat "$work/xvfb.log" >&2
  exit 1
fi
export DISPLAY=:$(tr -d '\n' <"$work/display")

"${ahead[@]}" openbox --sm-disable >"$work/openbox.log" 2>&1 &
openbox_pid=$!
# The desktop count is an EWMH property that only a running window manager sets.
deadline=$((SECONDS + 60))
until xdotool get_num_desktops >/dev/null 2>&1 || ((SECONDS >= deadline)); do
  kill -0 "$openbox_pid" 2>/dev/null || break
  sleep 0.1
done
if ! xdotool get_num_desktops >/dev/null 2>&1; then
  echo "openbox did not start:" >&2
  cat "$work/openbox.log" >&2
  exit 1
fi

/usr/bin/python3 "$here/window_test.py" "$@"
