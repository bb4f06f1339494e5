# Shared by the discovery benchmarks, sourced once $build is set: the two programs, a work
# folder removed at the end (kept with BENCH_KEEP_LOGS=1), and $pids, the processes the
# benchmark starts, which end with it.
emulator=$build/bin/tarn-device-emulator
discover=$build/bin/tarn-discover
for program in "$emulator" "$discover"; do
  [ -x "$program" ] || { echo "missing $program (build first)" >&2; exit 2; }
done

work=$(mktemp -d)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill -TERM "$pid" 2>/dev/null || true; done
  [ -n "${BENCH_KEEP_LOGS:-}" ] || rm -rf "$work"
}
trap cleanup EXIT
[ -z "${BENCH_KEEP_LOGS:-}" ] || echo "logs in $work"
