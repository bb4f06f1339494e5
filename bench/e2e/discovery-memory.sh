#!/usr/bin/env bash
# Resident memory of tarn-discover holding many browsed devices, and the same after a load
# on its "/api/devices" route. A benchmark, not a test: it prints the figures; the goals are
# at most 40 MB with 1000 devices, and after the load within 10 % of the figure before it.
#
#   bench/e2e/discovery-memory.sh [BUILD_DIR] [COUNT] [LOAD_SECONDS]
#     BUILD_DIR     default build/ (needs bin/tarn-discover and bin/tarn-device-emulator)
#     COUNT         devices, default 1000
#     LOAD_SECONDS  length of the load, default 60
#   environment: BENCH_THREADS (wrk threads, default 4), BENCH_CONNECTIONS (default 64),
#                BENCH_KEEP_LOGS=1 keeps the work folder
#
# It needs wrk (apt-get install wrk). It reruns itself inside tests/e2e/netns/with-avahi.sh:
# a network namespace with only loopback and an avahi-daemon of its own.
#
# One tarn-device-emulator process announces COUNT devices as _oca._tcp with TXT
# model=TARN-X; tarn-discover runs as the program does, with its local API server. Once it
# has stored the name of every device, and two seconds later, its VmHWM (peak) and VmRSS
# (now) are read from /proc; then wrk loads "/api/devices" with keep-alive connections for
# LOAD_SECONDS, and both are read again, at once and after five idle seconds.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
command -v wrk >/dev/null || { echo "missing wrk (apt-get install wrk)" >&2; exit 2; }
if [ "${TARN_NETNS:-}" != 1 ]; then
  exec "$root/tests/e2e/netns/with-avahi.sh" "$root/bench/e2e/$(basename "${BASH_SOURCE[0]}")" "$@"
fi

build=${1:-$root/build}
count=${2:-1000}
load=${3:-60}
threads=${BENCH_THREADS:-4}
connections=${BENCH_CONNECTIONS:-64}
source "$root/bench/e2e/common.sh"
patience=300  # seconds before waiting counts as failed

wait_for_lines() {  # FILE N PATTERN (a fixed string)
  local end=$((SECONDS + patience))
  until [ "$(grep -caF -- "$3" "$1" 2>/dev/null || true)" -ge "$2" ]; do
    [ $SECONDS -lt $end ] || { echo "timed out waiting for $2 lines with '$3' in $1" >&2; exit 1; }
    kill -0 "$discover_pid" 2>/dev/null || { echo "tarn-discover ended (see $1)" >&2; exit 1; }
    sleep 0.2
  done
}

memory() {  # LABEL: prints VmHWM and VmRSS in MB
  awk -v label="$1" '/^VmHWM:/ { hwm = $2 } /^VmRSS:/ { rss = $2 }
    END { printf "  %-34s VmHWM %6.1f MB   VmRSS %6.1f MB\n", label, hwm / 1024, rss / 1024 }' \
    "/proc/$discover_pid/status"
}

args=()
for i in $(seq -f %04g 1 "$count"); do
  args+=(--device "mem-$i" --publish _oca._tcp --txt model=TARN-X)
done
"$emulator" "${args[@]}" </dev/null >"$work/emulator.log" &
pids+=($!)
"$discover" --seconds 36000 >"$work/discover.log" 2>&1 &
discover_pid=$!
pids+=("$discover_pid")

wait_for_lines "$work/discover.log" "$count" "OCA device name: "
# The port the server's search settled on: the last one it tried.
port=$(grep -aF "starting server on port" "$work/discover.log" | tail -1 | sed 's/.* port //; s/[^0-9]*$//')
curl -sf -o /dev/null "http://127.0.0.1:$port/api/hello" || { echo "no server on port $port" >&2; exit 1; }
sleep 2
listed=$(curl -sf "http://127.0.0.1:$port/api/devices" | jq '.totalTCP + .totalUDP')
echo "tarn-discover with $listed devices listed (of $count announced), API on port $port;" \
  "wrk -t$threads -c$connections -d${load}s"
memory "with $count devices named"

wrk -t"$threads" -c"$connections" -d"${load}s" -H 'Connection: keep-alive' \
  "http://127.0.0.1:$port/api/devices" >"$work/wrk.txt" 2>&1 || { cat "$work/wrk.txt" >&2; exit 1; }
memory "after ${load} s of /api/devices"
sleep 5
memory "five seconds later"
echo "  (load: $(awk '/^Requests\/sec:/ { printf "%.0f req/s", $2 }' "$work/wrk.txt"))"
