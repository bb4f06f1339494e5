#!/usr/bin/env bash
# Builds the OCP.1 decoder fuzz target with clang's libFuzzer and sanitizers and runs
# it for a while on a small seed corpus. Passes if nothing crashes.
# usage: run-fuzzer.sh REPO_ROOT WORK_DIR [SECONDS]
set -euo pipefail
root=$1
work=$2
seconds=${3:-20}

if ! command -v clang++ >/dev/null; then
  echo "run-fuzzer: clang++ not installed; skipping"
  exit 77
fi

mkdir -p "$work/corpus"
cd "$work"
printf '\x3b\x00\x01\x00\x00\x00\x1a\x01\x00\x01\x00\x00\x00\x11\x00\x00\x00\x2a\x00\x00\x00\x01\x00\x03\x00\x04\x00' > corpus/seed-get-device-name
printf '\x3b\x00\x01\x00\x00\x00\x18\x03\x00\x01\x00\x00\x00\x0f\x00\x00\x00\x2a\x00\x01\x00\x03Dev' > corpus/seed-name-response
printf '\x3b\x00\x01\x00\x00\x00\x0b\x04\x00\x01\x00\x05' > corpus/seed-keep-alive-seconds
printf '\x3b\x00\x01\x00\x00\x00\x0d\x04\x00\x01\x00\x00\x05\xdc' > corpus/seed-keep-alive-ms
printf '\x3b\x00\x01\x00\x00\x00\x15\x02\x00\x02\x00\x00\x00\x08\xde\xad\xbe\xef\x00\x00\x00\x04' > corpus/seed-notifications
printf '\x00\x02\xc3\xa4\xe2\x82\xac' > corpus/seed-string

clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined \
  -I"$root" "$root/tests/aes70/fuzz_ocp1_decoder.cpp" "$root/platform/aes70/Ocp1Codec.cpp" \
  "$root/platform/foundation/UTF8.cpp" -o fuzz-ocp1-decoder

# Findings land in $work as crash-*/leak-*/timeout-* files, replayable with the seed driver.
./fuzz-ocp1-decoder -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/" corpus
