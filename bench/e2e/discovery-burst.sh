#!/usr/bin/env bash
# Discovery of many Tarn devices at once: how long tarn-discover takes until every device
# has a stored name, beside how long avahi-browse takes only to resolve the same services
# (the floor that DNS-SD through this avahi-daemon allows). A benchmark, not a test: it
# prints the figures and their ratio; the goal is tarn-discover within 1.5 times the floor.
#
#   bench/e2e/discovery-burst.sh [BUILD_DIR] [COUNT] [ROUNDS]
#     BUILD_DIR  default build/ (needs bin/tarn-discover and bin/tarn-device-emulator)
#     COUNT      devices, default 200
#     ROUNDS     repetitions of each measurement, default 3; the median is reported
#
# It reruns itself inside tests/e2e/netns/with-avahi.sh: a network namespace with only
# loopback and an avahi-daemon of its own, so nothing is announced on the machine's network.
#
# One tarn-device-emulator process serves COUNT devices, each announced as _oca._tcp with
# TXT model=TARN-X. Two situations, each measured for both tools in turn, every time with
# device names not used before in the run:
#   burst    the tool is browsing already when the emulator starts and announces all
#            devices at once; timed from the emulator's start
#   present  the devices are announced already when the tool starts; timed from its start
# tarn-discover is done at its COUNT-th "✅ OCA device name" line (a stored name), which its
# final device list then confirms; avahi-browse -r -p at its COUNT-th resolved ("=") line.
# For tarn-discover it also shows where the time went: when the last device passed each
# stage (see tarn_stages), in seconds after the start of the measurement.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)
if [ "${TARN_NETNS:-}" != 1 ]; then
  exec "$root/tests/e2e/netns/with-avahi.sh" "$root/bench/e2e/$(basename "${BASH_SOURCE[0]}")" "$@"
fi

build=${1:-$root/build}
count=${2:-200}
rounds=${3:-3}
source "$root/bench/e2e/common.sh"
patience=180  # seconds before a measurement counts as failed

# Each output line with the time it arrived, in seconds (the clock of $EPOCHREALTIME).
stamp() { perl -MTime::HiRes=time -ne 'BEGIN { $| = 1 } printf "%.6f\t%s", time, $_'; }

# The time of the line that brings the number of distinct KEYs to N, where KEY is what
# the awk expression EXTRACT gives for lines it gives anything for.
nth_time() {  # FILE N EXTRACT
  [ -f "$1" ] || return 0
  awk -F'\t' -v n="$2" "{ line = \$0; sub(/^[^\\t]*\\t/, \"\", line); key = ($3) }
    key != \"\" && !(key in seen) { seen[key] = 1; if (++c == n) { print \$1; exit } }" "$1"
}
named_key()    { echo "index(line, \"OCA device name: \") && index(line, \" for $1\") ? line : \"\""; }
found_key()    { echo "index(line, \"Found device: $1\") ? line : \"\""; }
resolved_key() { echo "line ~ /^=;/ && index(line, \";$1\") ? line : \"\""; }

wait_until() {  # FILE N EXTRACT: prints the time, or fails after $patience seconds
  local end=$((SECONDS + patience)) t
  until t=$(nth_time "$@") && [ -n "$t" ]; do
    if [ $SECONDS -ge $end ]; then
      echo "timed out waiting in $1" >&2
      return 1
    fi
    sleep 0.05
  done
  echo "$t"
}

seconds_between() { awk -v a="$1" -v b="$2" 'BEGIN { printf "%.3f", b - a }'; }

start_emulator() {  # PREFIX OUT
  local args=() i
  for i in $(seq -f %03g 1 "$count"); do
    args+=(--device "$1$i" --publish _oca._tcp --txt model=TARN-X)
  done
  "$emulator" "${args[@]}" </dev/null > >(stamp >"$2") &
  emulator_pid=$!
  pids+=("$emulator_pid")
}

stop() {  # PID
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}

# Until the daemon lists no _oca._tcp service any more, so that no measurement sees the
# devices of the one before.
await_empty() {
  local end=$((SECONDS + 30))
  while [ $SECONDS -lt $end ] && [ "$(avahi-browse -t -p _oca._tcp 2>/dev/null | grep -c '^+')" != 0 ]; do
    sleep 0.2
  done
}

start_discover() {  # OUT
  "$discover" --seconds 3600 > >(stamp >"$1") &
  discover_pid=$!
  pids+=("$discover_pid")
}

start_browse() {  # OUT [-t]
  stdbuf -oL avahi-browse -r -p ${2:-} _oca._tcp > >(stamp >"$1") 2>/dev/null &
  browse_pid=$!
  pids+=("$browse_pid")
}

# Where tarn-discover's time went, from its log: when (after T0) the first device was
# found, and when the last device reached each stage of its way to a name: found (the
# browse stage: the browser's result with its TXT record), connecting (the probe task has
# started), connected (the service resolved again, with its address, and the TCP
# connection is up), named (the DeviceName answer is stored); and in how many result
# batches the browser delivered.
tarn_stages() {  # LOG PREFIX T0
  local batches
  batches=$(grep -c 'Browser \[_oca._tcp.\]: [0-9]* changes' "$1" || true)
  awk -F'\t' -v prefix="$2" -v t0="$3" -v batches="$batches" '
    function device(text, after, before) { sub(".*" after, "", text); sub(before ".*", "", text); return text }
    { line = $0; sub(/^[^\t]*\t/, "", line); t = $1 }
    index(line, "Found device: " prefix) {
      d = device(line, "Found device: ", " [(]_oca"); if (!(d in f)) { f[d] = t; if (first == "") first = t } }
    index(line, "Connecting to " prefix) { d = device(line, "Connecting to ", "[.][.][.]$"); if (!(d in c)) c[d] = t }
    index(line, "Connected to " prefix) { d = device(line, "Connected to ", "$"); if (!(d in k)) k[d] = t }
    index(line, "OCA device name: ") && index(line, " for " prefix) {
      d = device(line, " for ", "$"); if (!(d in n)) n[d] = t }
    function last(a,  d, m) { m = 0; for (d in a) if (a[d] > m) m = a[d]; return m - t0 }
    END { printf "first found +%.3f; all found +%.3f, connecting +%.3f, connected +%.3f, named +%.3f; %d batches",
                 first - t0, last(f), last(c), last(k), last(n), batches }' "$1"
}

# The final device list: how many of the PREFIX devices have a stored name.
named_in_list() {  # LOG PREFIX
  grep -a 'devices: ' "$1" | tail -1 | sed 's/^[^\t]*\tdevices: //' |
    jq --arg p "$2" '[.[] | select((.name | startswith($p)) and .status == "success")] | length'
}

measure() {  # SITUATION TOOL ROUND: sets $result to the seconds
  local situation=$1 tool=$2 prefix="bench-$1-$2-$3-" t0 t1 log=$work/$1-$2-$3.log emu=$work/$1-$2-$3.emu
  if [ "$situation" = present ]; then
    start_emulator "$prefix" "$emu"
    wait_until "$emu" "$count" 'line ~ /^published\t/ ? line : ""' >/dev/null
  fi
  if [ "$tool" = tarn ]; then
    if [ "$situation" = burst ]; then
      start_discover "$log"
      wait_until "$log" 1 'index(line, "Browser [_oca._tcp.]: Ready") ? line : ""' >/dev/null
    fi
  else
    # avahi-browse says nothing before its first result; a moment lets it set its browser up.
    if [ "$situation" = burst ]; then
      start_browse "$log"
      sleep 1
    fi
  fi
  t0=$EPOCHREALTIME
  if [ "$situation" = burst ]; then
    start_emulator "$prefix" "$emu"
  elif [ "$tool" = tarn ]; then
    start_discover "$log"
  else
    start_browse "$log" -t
  fi
  if [ "$tool" = tarn ]; then
    t1=$(wait_until "$log" "$count" "$(named_key "$prefix")")
    kill -TERM "$discover_pid"
    local status=0 listed
    wait "$discover_pid" 2>/dev/null || status=$?
    [ "$status" = 0 ] || echo "  note: tarn-discover ended with status $status (expected 0)"
    listed=$(named_in_list "$log" "$prefix")
    [ "$listed" = "$count" ] || echo "  note: its final list names $listed of $count"
    echo "  $situation tarn-discover round $3: $(seconds_between "$t0" "$t1") s ($(tarn_stages "$log" "$prefix" "$t0"))"
  else
    t1=$(wait_until "$log" "$count" "$(resolved_key "$prefix")")
    stop "$browse_pid"
    echo "  $situation avahi-browse round $3: $(seconds_between "$t0" "$t1") s"
  fi
  stop "$emulator_pid"
  await_empty
  result=$(seconds_between "$t0" "$t1")
}

median() { sort -g | awk '{ v[NR] = $1 } END { print v[int((NR + 1) / 2)] }'; }

echo "discovery of $count devices, $rounds rounds (avahi-daemon $(avahi-daemon --version 2>/dev/null | awk '{print $2}'))"
declare -A results
for situation in burst present; do
  for round in $(seq "$rounds"); do
    # Alternate which tool goes first.
    tools=(avahi tarn)
    [ $((round % 2)) = 0 ] && tools=(tarn avahi)
    for tool in "${tools[@]}"; do
      measure "$situation" "$tool" "$round"
      results[$situation-$tool]+="$result "
    done
  done
done

echo
printf '%-8s %14s %16s %7s\n' situation avahi-browse tarn-discover ratio
for situation in burst present; do
  a=$(tr ' ' '\n' <<<"${results[$situation-avahi]}" | grep . | median)
  t=$(tr ' ' '\n' <<<"${results[$situation-tarn]}" | grep . | median)
  printf '%-8s %12s s %14s s %7s\n' "$situation" "$a" "$t" "$(awk -v a="$a" -v t="$t" 'BEGIN { printf "%.2f", t / a }')"
done
echo "(medians; goal: ratio at most 1.5)"
