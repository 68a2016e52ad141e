#!/usr/bin/env bash
# Runs every fuzz target of build/fuzz for SECONDS each (default 60), starting from the seed
# corpus in fuzz/corpus/<target>. New inputs go to build/fuzz/corpus, crashes to
# build/fuzz/artifacts; the seeds in the repo are never written to.
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(fuzz_command_path fuzz_match_info fuzz_paths fuzz_path_segment fuzz_png_encode)
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:halt_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}
symbolizer=/usr/lib/llvm-14/bin/llvm-symbolizer
[ -x "$symbolizer" ] && export ASAN_SYMBOLIZER_PATH=$symbolizer

mkdir -p build/fuzz/artifacts
for target in "${targets[@]}"; do
  corpus=build/fuzz/corpus/$target
  mkdir -p "$corpus"
  log=build/fuzz/$target.log
  # One worker; -max_total_time bounds the run, the input length stays libFuzzer's default.
  if ! "build/fuzz/fuzz/$target" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="build/fuzz/artifacts/$target-" "$corpus" "fuzz/corpus/$target" \
      >"$log" 2>&1; then
    tail -n 60 "$log"
    echo "$target: FAILED (log: $log, inputs: build/fuzz/artifacts/$target-*)" >&2
    exit 1
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")
  cov=$(grep -o 'cov: [0-9]*' "$log" | tail -n 1)
  echo "$target: ${runs:-?} executions in ${seconds}s, $cov, corpus $(ls "$corpus" | wc -l) inputs"
done
