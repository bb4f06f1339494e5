#!/usr/bin/env bash
# Runs CMD ARGS... next to an avahi-daemon and a system dbus of its own, in a network
# namespace that holds only loopback, so nothing is announced on the machine's network.
#
#   tests/e2e/netns/with-avahi.sh CMD [ARGS...]
#
# CMD runs with these variables exported:
#   TARN_NETNS=1       it runs inside such a namespace (tests that need Avahi skip without it)
#   TARN_AVAHI_CONF    the daemon's configuration file
#   TARN_AVAHI_START   a command line that starts the daemon and returns once it answers
#   TARN_AVAHI_STOP    a command line that stops the daemon and returns once it is gone
# (both are avahi-ctl.sh beside this script; a test runs them with system()).
#
# The run also gets its own mount and PID namespaces: /run/dbus, /run/avahi-daemon and
# /etc/avahi/services are private tmpfs mounts, so runs never touch the machine's dbus or
# avahi and several can go on at once; and when the run ends, however it ends (a CTest
# time-out included), the kernel ends every process started in it.
# The exit status is CMD's.
set -euo pipefail

here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
self="$here/$(basename "${BASH_SOURCE[0]}")"

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

# Called again from inside a run: that run's daemon serves.
if [ "${TARN_NETNS:-}" = 1 ]; then
  exec "$@"
fi

if [ "${TARN_NETNS_STAGE:-}" != inner ]; then
  export TARN_NETNS_STAGE=inner
  exec unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc -- "$self" "$@"
fi
unset TARN_NETNS_STAGE

# From here on: PID 1 of the new namespaces.
ip link set lo up
ip link set lo multicast on
for dir in /run/dbus /run/avahi-daemon /etc/avahi/services; do
  mkdir -p "$dir"
  mount -t tmpfs -o mode=0755 tmpfs "$dir"
done

export TARN_AVAHI_CONF=/run/avahi-daemon/tarn-avahi-daemon.conf
cat > "$TARN_AVAHI_CONF" <<'CONF'
[server]
use-ipv4=yes
use-ipv6=no
allow-interfaces=lo
enable-dbus=yes
ratelimit-interval-usec=1000000
ratelimit-burst=100000

[wide-area]
enable-wide-area=no

[publish]
publish-workstation=no
publish-hinfo=no
publish-addresses=yes
# Otherwise the host name also resolves to ::1, and a resolution gives whichever comes
# first; devices here listen on 127.0.0.1.
publish-aaaa-on-ipv4=no
publish-a-on-ipv6=no

[reflector]
enable-reflector=no

[rlimits]
CONF

dbus_pid=
cleanup() {
  local rc=$?
  "$here/avahi-ctl.sh" stop >/dev/null 2>&1 || true
  if [ -n "$dbus_pid" ]; then
    kill -TERM "$dbus_pid" 2>/dev/null || true
  fi
  exit "$rc"
}
trap cleanup EXIT

dbus_pid=$(dbus-daemon --system --fork --print-pid)
"$here/avahi-ctl.sh" start

export TARN_NETNS=1
export TARN_AVAHI_START="$here/avahi-ctl.sh start"
export TARN_AVAHI_STOP="$here/avahi-ctl.sh stop"
"$@"
