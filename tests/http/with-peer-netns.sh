#!/usr/bin/env bash
# Runs CMD ARGS... in a network namespace of its own beside a second one, the peer, joined
# to it by a veth pair, so that a test can reach its own addresses from another host than
# loopback without touching the machine's network.
#
#   tests/http/with-peer-netns.sh CMD [ARGS...]
#
# CMD runs with these variables exported:
#   TARN_PEER_NETNS    the peer's network namespace, a path to open and setns() into
#   TARN_HOST_ADDRESS  CMD's own address on the veth pair: the peer's way in
#   TARN_PEER_ADDRESS  the peer's address
#
# As in tests/e2e/netns/with-avahi.sh, the run also gets its own mount and PID namespaces,
# so that when it ends, however it ends, the kernel ends every process started in it and
# both network namespaces go with them. Where namespaces or veth pairs cannot be made (not
# root, say) it exits with 77, which CTest counts as skipped; otherwise the exit status is
# CMD's.
set -euo pipefail

self="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)/$(basename "${BASH_SOURCE[0]}")"
skipped=77

if [ $# -eq 0 ]; then
  echo "usage: $0 CMD [ARGS...]" >&2
  exit 2
fi

if [ "${TARN_PEER_STAGE:-}" != inner ]; then
  if ! unshare --net --mount true 2>/dev/null; then
    echo "with-peer-netns.sh: cannot make namespaces here (root needed): skipped" >&2
    exit "$skipped"
  fi
  export TARN_PEER_STAGE=inner
  exec unshare --net --mount --propagation private --pid --fork --kill-child --mount-proc -- "$self" "$@"
fi
unset TARN_PEER_STAGE

# From here on: PID 1 of the new namespaces.
ip link set lo up

# Waits until CMD ARGS... succeeds; fails after a minute, which only a hang takes.
eventually() {
  local deadline=$((SECONDS + 60))
  until "$@"; do
    ((SECONDS < deadline)) || return 1
    sleep 0.05
  done
}

# The peer namespace lives as long as the process that holds it.
unshare --net sleep infinity &
holder=$!
own=$(readlink /proc/self/ns/net)
peer_apart() {
  local ns
  ns=$(readlink "/proc/$holder/ns/net") && [ "$ns" != "$own" ]
}
if ! eventually peer_apart 2>/dev/null; then
  echo "with-peer-netns.sh: the peer namespace did not come up" >&2
  exit 1
fi
export TARN_PEER_NETNS=/proc/$holder/ns/net

# Addresses from TEST-NET-1, which no real network uses.
export TARN_HOST_ADDRESS=192.0.2.1
export TARN_PEER_ADDRESS=192.0.2.2
if ! ip link add tarn-host type veth peer name tarn-peer netns "$holder" 2>/dev/null; then
  echo "with-peer-netns.sh: cannot make a veth pair here: skipped" >&2
  exit "$skipped"
fi
ip addr add "$TARN_HOST_ADDRESS/24" dev tarn-host
ip link set tarn-host up
nsenter --net="$TARN_PEER_NETNS" sh -c "
  ip link set lo up &&
  ip addr add '$TARN_PEER_ADDRESS/24' dev tarn-peer &&
  ip link set tarn-peer up"
host_up() { ip -o link show tarn-host | grep -q 'state UP'; }
if ! eventually host_up; then
  echo "with-peer-netns.sh: the veth pair did not come up" >&2
  ip -o link show tarn-host >&2
  exit 1
fi

"$@"
