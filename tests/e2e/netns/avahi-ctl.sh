#!/usr/bin/env bash
# Starts or stops the avahi-daemon of a with-avahi.sh run. It refuses to act anywhere else:
# a daemon started outside that run's namespace would announce on the machine's network.
#
#   avahi-ctl.sh start   starts it with $TARN_AVAHI_CONF; returns once a client gets answers
#   avahi-ctl.sh stop    stops it by the pid in its pid file; returns once it has exited
set -euo pipefail

pidfile=/run/avahi-daemon/pid

# Inside a run, PID 1 is with-avahi.sh itself (the run has its own PID namespace).
if ! tr '\0' ' ' </proc/1/cmdline | grep -q 'with-avahi\.sh' || [ -z "${TARN_AVAHI_CONF:-}" ]; then
  echo "avahi-ctl.sh: not inside a with-avahi.sh run" >&2
  exit 2
fi

running_pid() {
  local pid
  pid=$(cat "$pidfile" 2>/dev/null) || return 1
  [ -n "$pid" ] && [ -d "/proc/$pid" ] || return 1
  # An exited daemon not yet reaped by PID 1 counts as gone.
  [ "$(awk '{print $3}' "/proc/$pid/stat" 2>/dev/null)" != Z ] || return 1
  echo "$pid"
}

case "${1:-}" in
  start)
    if ! running_pid >/dev/null; then
      avahi-daemon -f "$TARN_AVAHI_CONF" --no-drop-root --no-chroot --no-proc-title -D
    fi
    # avahi-browse -t ends once the daemon has answered a browse.
    for _ in $(seq 100); do
      if timeout 5 avahi-browse -a -t -p >/dev/null 2>&1; then
        exit 0
      fi
      sleep 0.2
    done
    echo "avahi-ctl.sh: avahi-daemon does not answer" >&2
    exit 1
    ;;
  stop)
    if pid=$(running_pid); then
      kill -TERM "$pid" 2>/dev/null || true
      for _ in $(seq 200); do
        running_pid >/dev/null || exit 0
        sleep 0.1
      done
      kill -KILL "$pid" 2>/dev/null || true
    fi
    exit 0
    ;;
  *)
    echo "usage: $0 start|stop" >&2
    exit 2
    ;;
esac
