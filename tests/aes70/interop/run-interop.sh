#!/usr/bin/env bash
# Reads a device name from tarn-device-emulator with the npm package aes70.
# usage: run-interop.sh EMULATOR INTEROP_SOURCE_DIR WORK_DIR
set -euo pipefail
emulator=$1
source_dir=$2
work=$3
expected='Bühne Links ✓'

command -v node >/dev/null && command -v npm >/dev/null || {
  echo "run-interop: node and npm are needed (scripts/setup installs them)" >&2
  exit 1
}

# node_modules lives in the build tree; reinstall only when the lock file changed.
mkdir -p "$work"
if ! cmp -s "$source_dir/package-lock.json" "$work/package-lock.json" || [ ! -d "$work/node_modules/aes70/src" ]; then
  cp "$source_dir/package.json" "$source_dir/package-lock.json" "$work/"
  (cd "$work" && npm ci --no-audit --no-fund --loglevel=error)
fi

# The package's ES-module sources, in a folder that tells Node they are ES modules.
rm -rf "$work/aes70-esm"
cp -r "$work/node_modules/aes70/src" "$work/aes70-esm"
echo '{ "type": "module" }' > "$work/aes70-esm/package.json"

out=$work/emulator.out
"$emulator" --device "$expected" >"$out" 2>"$work/emulator.err" </dev/null &
pid=$!
trap 'kill "$pid" 2>/dev/null || true; wait "$pid" 2>/dev/null || true' EXIT

for _ in $(seq 100); do
  grep -qx ready "$out" && break
  kill -0 "$pid" 2>/dev/null || { echo "run-interop: emulator exited" >&2; cat "$work/emulator.err" >&2; exit 1; }
  sleep 0.1
done
grep -qx ready "$out" || { echo "run-interop: emulator not ready" >&2; exit 1; }
port=$(awk -F'\t' '$1 == "listening" { print $5; exit }' "$out")

name=$(timeout 60 node "$source_dir/read-device-name.mjs" "$work/aes70-esm" 127.0.0.1 "$port")
if [ "$name" != "$expected" ]; then
  echo "run-interop: read '$name', expected '$expected'" >&2
  cat "$work/emulator.err" >&2
  exit 1
fi
echo "run-interop: aes70 read '$name'"
