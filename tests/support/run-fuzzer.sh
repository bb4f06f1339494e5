#!/usr/bin/env bash
# Builds a fuzz target with clang's libFuzzer and sanitizers and runs it for a while,
# starting from its seed corpus. Passes if nothing crashes.
# usage: run-fuzzer.sh REPO_ROOT WORK_DIR SECONDS SEED_DIR [--dict FILE] CLANG_ARGUMENT...
# (the target's sources relative to REPO_ROOT, and whatever flags they need)
set -euo pipefail
root=$1
work=$2
seconds=$3
seeds=$4
shift 4
options=()
if [ "${1:-}" = --dict ]; then
  options+=(-dict="$2")
  shift 2
fi

if ! command -v clang++ >/dev/null; then
  echo "run-fuzzer: clang++ not installed; skipping"
  exit 77
fi

# libFuzzer adds what it finds to the corpus folder: a copy here, never the sources.
mkdir -p "$work/corpus"
cp "$seeds"/* "$work/corpus/"
cd "$root"

# As the sanitizer build: clang 14 cannot emit the function-type check for coroutines.
clang++ -std=c++20 -O1 -g -fsanitize=fuzzer,address,undefined -fno-sanitize-recover=undefined -fno-sanitize=function \
  -I"$root" "$@" -o "$work/fuzzer"

# Findings land in $work as crash-*/leak-*/timeout-* files, replayable with the seeds binary.
"$work/fuzzer" -max_total_time="$seconds" -max_len=4096 -timeout=10 -print_final_stats=1 \
  -artifact_prefix="$work/" "${options[@]}" "$work/corpus"
