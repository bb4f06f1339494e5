#!/usr/bin/env bash
# Requests per second of the local API server beside nginx, measured with wrk on loopback,
# for three requests: "/api/hello", "/api/devices" with 1000 devices in the registry, and
# "/index.html". A benchmark, not a test: it prints the figures and the ratios ours/nginx,
# and last the three that have goals: "/api/devices" keep-alive (at least 0.25),
# "/api/hello" with a connection per request (at least 0.50) and "/index.html" keep-alive
# (at least 0.25).
#
#   bench/http/http-vs-nginx.sh [BUILD_DIR]
#     BUILD_DIR  default build/ (needs bin/bench-local-api-server and
#                share/tarn-manager/assets; it builds nothing)
#   environment: BENCH_DURATION of one wrk run (default 10s), BENCH_ROUNDS (default 3; the
#                median is reported), BENCH_THREADS (wrk threads, default 4),
#                BENCH_CONNECTIONS (default 64), BENCH_KEEP_LOGS=1 keeps the work folder
#   It takes about 12 x BENCH_ROUNDS x BENCH_DURATION (6 minutes by default).
#
# It needs wrk and nginx (Debian's nginx-light or nginx). Install them without letting the
# package start an nginx service (scripts/setup does the same for its packages):
#   [ -e /usr/sbin/policy-rc.d ] || { printf '#!/bin/sh\nexit 101\n' >/usr/sbin/policy-rc.d;
#     chmod +x /usr/sbin/policy-rc.d; made=1; }
#   apt-get install -y --no-install-recommends wrk nginx-light
#   [ -z "${made:-}" ] || rm /usr/sbin/policy-rc.d
#
# It reruns itself inside tests/e2e/netns/with-avahi.sh: a network namespace with only
# loopback, since our server listens on the wildcard address.
#
# The two servers run side by side, each measured while the other idles (wrk shares the
# machine's CPUs with the server it loads); each round measures every case once for each,
# alternating which goes first:
#   ours   bench-local-api-server on port 8080: LocalAPIServer as the program runs it,
#          with 700 TCP + 300 UDP devices, the log silenced
#   nginx  on port 8090, `worker_processes auto`, configured in a temporary folder:
#          the same assets folder as root; "/api/hello" answered with `return 200` and a
#          body of ours fetched once (so of the same size, give or take a digit of the
#          timestamp); "/api/devices" a file holding
#          our answer fetched once, served as a static file
# Every path is measured in two ways:
#   keep-alive  wrk with -H 'Connection: keep-alive' against both. Our server keeps a
#               connection open only when the request asks for it; nginx keeps it anyway.
#               nginx's keepalive_requests is raised so that neither closes during a run.
#   per-conn    a connection per request. Ours without the header (how wrk and most HTTP/1.1
#               clients ask); nginx with -H 'Connection: close', since without it nginx keeps
#               the connection. Both answer with "Connection: close" there, so wrk opens the
#               next connection without a read error: "errors" is expected to be 0 for both.
# "errors" is wrk's socket errors plus its non-2xx/3xx responses.
set -euo pipefail

root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../.." && pwd)

missing=()
for tool in wrk nginx curl jq; do
  command -v "$tool" >/dev/null 2>&1 || [ -x "/usr/sbin/$tool" ] || missing+=("$tool")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "missing: ${missing[*]}. Install (as root, without starting an nginx service):" >&2
  echo "  printf '#!/bin/sh\\nexit 101\\n' >/usr/sbin/policy-rc.d; chmod +x /usr/sbin/policy-rc.d" >&2
  echo "  apt-get install -y --no-install-recommends wrk nginx-light curl jq" >&2
  echo "  rm /usr/sbin/policy-rc.d   # unless it was there before" >&2
  exit 2
fi

if [ "${TARN_NETNS:-}" != 1 ]; then
  exec "$root/tests/e2e/netns/with-avahi.sh" "$root/bench/http/$(basename "${BASH_SOURCE[0]}")" "$@"
fi

build=$(cd "${1:-$root/build}" && pwd)
duration=${BENCH_DURATION:-10s}
rounds=${BENCH_ROUNDS:-3}
threads=${BENCH_THREADS:-4}
connections=${BENCH_CONNECTIONS:-64}
server=$build/bin/bench-local-api-server
resources=$build/share/tarn-manager
assets=$resources/assets
[ -x "$server" ] || { echo "missing $server (build first)" >&2; exit 2; }
[ -f "$assets/index.html" ] || { echo "missing $assets/index.html (build first)" >&2; exit 2; }
nginx=$(command -v nginx || echo /usr/sbin/nginx)
ours_port=8080
nginx_port=8090
paths=(/api/hello /api/devices /index.html)

work=$(mktemp -d)
chmod 755 "$work"  # nginx's workers run as nobody and read devices.json here
ours_pid=
nginx_pid=
stop() {  # PID
  [ -n "$1" ] || return 0
  kill -TERM "$1" 2>/dev/null || true
  wait "$1" 2>/dev/null || true
}
cleanup() {
  stop "$ours_pid"
  stop "$nginx_pid"
  [ -n "${BENCH_KEEP_LOGS:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
[ -z "${BENCH_KEEP_LOGS:-}" ] || echo "logs in $work"

wait_for() {  # URL NAME PID
  local end=$((SECONDS + 15))
  until curl -sf -o /dev/null "$1"; do
    if ! kill -0 "$3" 2>/dev/null; then
      echo "$2 ended before answering (see $work)" >&2
      exit 1
    fi
    if [ $SECONDS -ge $end ]; then
      echo "$2 does not answer at $1" >&2
      exit 1
    fi
    sleep 0.05
  done
}

"$server" "$ours_port" "$resources" 2>"$work/ours.log" &
ours_pid=$!
wait_for "http://127.0.0.1:$ours_port/api/hello" "bench-local-api-server" "$ours_pid"

# nginx answers with bodies of ours, fetched once.
curl -sf -o "$work/hello.json" "http://127.0.0.1:$ours_port/api/hello"
curl -sf -o "$work/devices.json" "http://127.0.0.1:$ours_port/api/devices"
chmod 644 "$work/devices.json"
hello=$(cat "$work/hello.json")
case $hello in
  *"'"* | *'$'* | *'\'*) echo "the hello body cannot be quoted for nginx: $hello" >&2; exit 1 ;;
esac
[ "$(jq '.totalTCP + .totalUDP' "$work/devices.json")" = 1000 ] || {
  echo "our /api/devices does not list 1000 devices" >&2
  exit 1
}

mkdir -p "$work/nginx-temp"
cat >"$work/nginx.conf" <<CONF
daemon off;
worker_processes auto;
pid $work/nginx.pid;
error_log $work/nginx-error.log warn;
events { worker_connections 4096; }
http {
  include /etc/nginx/mime.types;
  default_type application/octet-stream;
  charset utf-8;
  access_log off;
  sendfile on;
  tcp_nopush on;
  keepalive_requests 10000000;
  client_body_temp_path $work/nginx-temp/body;
  proxy_temp_path $work/nginx-temp/proxy;
  fastcgi_temp_path $work/nginx-temp/fastcgi;
  uwsgi_temp_path $work/nginx-temp/uwsgi;
  scgi_temp_path $work/nginx-temp/scgi;
  server {
    listen 127.0.0.1:$nginx_port;
    root $assets;
    location = /api/hello { default_type application/json; return 200 '$hello'; }
    location = /api/devices { default_type application/json; alias $work/devices.json; }
  }
}
CONF
"$nginx" -p "$work" -e "$work/nginx-error.log" -c "$work/nginx.conf" &
nginx_pid=$!
wait_for "http://127.0.0.1:$nginx_port/api/hello" "nginx" "$nginx_pid"

# Both answer every path with 200 and bodies of about the same size (our hello's timestamp
# varies in length).
for path in "${paths[@]}"; do
  sizes=()
  for port in $ours_port $nginx_port; do
    read -r code size < <(curl -s -o /dev/null -w '%{http_code} %{size_download}\n' "http://127.0.0.1:$port$path")
    [ "$code" = 200 ] || { echo "port $port answers $path with $code" >&2; exit 1; }
    sizes+=("$size")
  done
  if awk -v a="${sizes[0]}" -v b="${sizes[1]}" 'BEGIN { exit !(a - b > 0.02 * b || b - a > 0.02 * b) }'; then
    echo "note: $path bodies differ in size: ours ${sizes[0]}, nginx ${sizes[1]} bytes"
  fi
done

# Runs wrk; sets $rps and $errors, and keeps its output in the work folder.
measure() {  # NAME PORT PATH [HEADER]
  local out=$work/wrk-$round-$1-${3//\//_}-${4:+${4// /}}.txt
  local args=(-t"$threads" -c"$connections" -d"$duration")
  [ -z "${4:-}" ] || args+=(-H "$4")
  wrk "${args[@]}" "http://127.0.0.1:$2$3" >"$out" 2>&1 || { cat "$out" >&2; exit 1; }
  rps=$(awk '/^Requests\/sec:/ { printf "%.0f", $2 }' "$out")
  errors=$(awk '/Socket errors:/ { gsub(",", ""); n += $4 + $6 + $8 + $10 }
                /Non-2xx or 3xx responses:/ { n += $5 }
                END { print n + 0 }' "$out")
}

median() { sort -g | awk '{ v[NR] = $1 } END { printf "%.0f", (v[int((NR + 1) / 2)] + v[int(NR / 2) + 1]) / 2 }'; }

echo "wrk -t$threads -c$connections -d$duration on loopback, $rounds rounds; ours: $server (port $ours_port);" \
  "$("$nginx" -v 2>&1 | sed 's/^nginx version: //') (port $nginx_port, worker_processes auto); $(nproc) CPUs"
declare -A results failures ratios
for round in $(seq "$rounds"); do
  # Alternate which server goes first.
  servers=(ours nginx)
  [ $((round % 2)) = 0 ] && servers=(nginx ours)
  for path in "${paths[@]}"; do
    for mode in keep-alive per-conn; do
      line="  round $round $path $mode:"
      for name in "${servers[@]}"; do
        if [ "$name" = ours ]; then
          port=$ours_port header='Connection: keep-alive'
          [ "$mode" = keep-alive ] || header=
        else
          port=$nginx_port header='Connection: keep-alive'
          [ "$mode" = keep-alive ] || header='Connection: close'
        fi
        measure "$name" "$port" "$path" "$header"
        results[$name $path $mode]+="$rps "
        failures[$name $path $mode]=$((${failures[$name $path $mode]:-0} + errors))
        line+=" $name $rps"
      done
      echo "$line"
    done
  done
done

echo
printf '%-13s %-10s %11s %11s %6s %17s\n' path mode 'ours req/s' 'nginx req/s' ratio 'errors ours/nginx'
for path in "${paths[@]}"; do
  for mode in keep-alive per-conn; do
    ours_rps=$(tr ' ' '\n' <<<"${results[ours $path $mode]}" | grep . | median)
    nginx_rps=$(tr ' ' '\n' <<<"${results[nginx $path $mode]}" | grep . | median)
    ratio=$(awk -v a="$ours_rps" -v b="$nginx_rps" 'BEGIN { printf "%.2f", (b > 0 ? a / b : 0) }')
    ratios[$path $mode]=$ratio
    printf '%-13s %-10s %11s %11s %6s %17s\n' "$path" "$mode" "$ours_rps" "$nginx_rps" "$ratio" \
      "${failures[ours $path $mode]}/${failures[nginx $path $mode]}"
  done
done
echo "(medians of $rounds rounds; ratio = ours/nginx; errors summed over the rounds;"
echo " goals: /api/devices keep-alive at least 0.25, now ${ratios[/api/devices keep-alive]};"
echo "        /api/hello per-conn at least 0.50, now ${ratios[/api/hello per-conn]};"
echo "        /index.html keep-alive at least 0.25, now ${ratios[/index.html keep-alive]})"
