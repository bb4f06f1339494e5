#!/usr/bin/env bash
# The window's benchmarks, by hand (figures, never pass or fail on time):
#   1. bench-window under Xvfb: first showing of 1000 devices, one refresh, a burst of
#      1000 changes (which must give one refresh: the only thing that fails the run) and
#      the frames while it is handled;
#   2. memory: the real tarn-manager with no devices and with COUNT emulated devices,
#      inside the network namespace rig (loopback only, an avahi-daemon of its own): PSS
#      of its own process and of its WebKit processes, with the default renderers and with
#      GSK_RENDERER=cairo WEBKIT_DISABLE_COMPOSITING_MODE=1. PSS shares pages out among
#      every process on the machine that maps them, so it moves with what else runs; the
#      private and RSS totals beside it do not.
#
#   bench/ui/run.sh [BUILD_DIR] [COUNT]
#     BUILD_DIR  default build/ (needs bin/bench-window, bin/tarn-manager, bin/tarn-device-emulator)
#     COUNT      devices announced for the memory figure, default 1000 (0: none)
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
self=$root/bench/ui/$(basename "${BASH_SOURCE[0]}")
xvfb=(xvfb-run -a -s '-screen 0 1400x900x24')

# "PSS PRIVATE RSS" in kB of one process, zeros when it is gone.
memory_of() {
  awk '/^Pss:/ { p = $2 } /^Private_(Clean|Dirty):/ { v += $2 } /^Rss:/ { r = $2 }
       END { printf "%d %d %d\n", p, v, r }' "/proc/$1/smaps_rollup" 2>/dev/null || echo 0 0 0
}

# PID and every process below it, one per line.
descendants() {
  local pid
  echo "$1"
  for pid in $(ps -o pid= --ppid "$1" 2>/dev/null); do descendants "$pid"; done
}

# Inside the rig: one memory measurement of tarn-manager. Prints "label ui web network other".
measure_memory() {  # BUILD COUNT LABEL [VAR=VALUE...]
  local build=$1 count=$2 label=$3
  shift 3
  local work emulator_pid= pidfile log
  work=$(mktemp -d)
  pidfile=$work/pid
  log=$work/log
  if [ "$count" -gt 0 ]; then
    local args=() i
    for i in $(seq -f %04g 1 "$count"); do args+=(--device "Tarn $label $i" --publish _oca._tcp --txt model=TARN-8); done
    "$build/bin/tarn-device-emulator" "${args[@]}" </dev/null >"$work/emulator" 2>&1 &
    emulator_pid=$!
  fi
  # The shell writes its pid and becomes the program, so the pid is the program's own.
  env "$@" dbus-run-session -- "${xvfb[@]}" sh -c 'echo $$ >"$1"; shift; exec "$@"' sh "$pidfile" \
    "$build/bin/tarn-manager" >"$log" 2>&1 &
  local run_pid=$!
  local end=$((SECONDS + 120))
  until grep -q "✅ Server ready at" "$log" 2>/dev/null; do
    if [ $SECONDS -ge $end ] || ! kill -0 "$run_pid" 2>/dev/null; then
      echo "tarn-manager never said it was ready; its log:" >&2
      tail -20 "$log" >&2
      return 1
    fi
    sleep 0.2
  done
  # Until every device has its probed name (the list and the page have it all), then a little more.
  while [ "$count" -gt 0 ] && [ $SECONDS -lt $end ] && [ "$(grep -c 'OCA device name' "$log")" -lt "$count" ]; do
    sleep 0.5
  done
  local named
  named=$(grep -c 'OCA device name' "$log" || true)
  sleep 5
  local program ui=0 web=0 network=0 other=0 private=0 rss=0 pid kb priv res comm others=()
  program=$(cat "$pidfile")
  for pid in $(descendants "$program"); do
    read -r kb priv res < <(memory_of "$pid")
    private=$((private + priv))
    rss=$((rss + res))
    comm=$(cat "/proc/$pid/comm" 2>/dev/null || echo gone)
    case "$comm" in
      tarn-manager) ui=$((ui + kb)) ;;
      WebKitWebProces*) web=$((web + kb)) ;;
      WebKitNetworkPr*) network=$((network + kb)) ;;
      *) other=$((other + kb)); others+=("$comm") ;;
    esac
  done
  awk -v l="$label" -v c="$count" -v n="$named" -v u="$ui" -v w="$web" -v k="$network" -v o="$other" \
    -v v="$private" -v r="$rss" 'BEGIN { printf "%-22s %7d %6d %8.1f %8.1f %8.1f %8.1f %8.1f %9.1f %8.1f\n",
      l, c, n, u/1024, w/1024, k/1024, o/1024, (u+w+k+o)/1024, v/1024, r/1024 }'
  [ ${#others[@]} -eq 0 ] || echo "    (other: $(printf '%s\n' "${others[@]}" | sort | uniq -c | awk '{printf "%s%s x%s", sep, $2, $1; sep=", "}'))"
  kill -TERM "$program" 2>/dev/null || true
  wait "$run_pid" 2>/dev/null || true
  if [ -n "$emulator_pid" ]; then
    kill -TERM "$emulator_pid" 2>/dev/null || true
    wait "$emulator_pid" 2>/dev/null || true
  fi
  rm -rf "$work"
}

if [ "${1:-}" = --memory-inside-rig ]; then
  shift
  build=$1 count=$2
  echo
  echo "5. memory (MiB) of tarn-manager and its descendants, 5 s after every device had its name"
  printf '%-22s %7s %6s %8s %8s %8s %8s %8s %9s %8s\n' renderers devices named "PSS UI" web network other total \
    "private" "RSS"
  measure_memory "$build" 0 "default"
  measure_memory "$build" "$count" "default"
  measure_memory "$build" "$count" "cairo, no compositing" GSK_RENDERER=cairo WEBKIT_DISABLE_COMPOSITING_MODE=1
  exit 0
fi

build=${1:-$root/build}
count=${2:-1000}
for program in bench-window tarn-manager tarn-device-emulator; do
  [ -x "$build/bin/$program" ] || { echo "missing $build/bin/$program (build first)" >&2; exit 2; }
done

status=0
# The accessibility bus's daemons chatter on both streams; the figures go through untouched.
set +e
dbus-run-session -- "${xvfb[@]}" "$build/bin/bench-window" \
  2> >(grep -v -e '^dbus-daemon' -e 'dbind-WARNING' -e '^$' >&2) | grep -v '^SpiRegistry'
window_status=${PIPESTATUS[0]}
set -e
[ "$window_status" = 0 ] || status=$window_status
"$root/tests/e2e/netns/with-avahi.sh" "$self" --memory-inside-rig "$build" "$count" || status=$?
exit "$status"
