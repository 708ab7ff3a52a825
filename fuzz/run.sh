#!/usr/bin/env bash
# Runs every fuzz target of a KELM_FUZZ build for a bounded time, each from the seed
# corpus in fuzz/corpus/ plus what earlier runs in the same build folder found.
# Usage: bash fuzz/run.sh BUILD_DIR [SECONDS_PER_TARGET]
set -uo pipefail
here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
build="$(cd "${1:?usage: fuzz/run.sh BUILD_DIR [SECONDS]}" && pwd)"
seconds="${2:-30}"
work="$build/fuzz-runs"
mkdir -p "$work"

passed=0
failed=0
for target in fuzz_control_json fuzz_playlist fuzz_ffmpeg_output fuzz_package_reader; do
  found="$work/$target"
  log="$work/$target.log"
  mkdir -p "$found"
  # New inputs go into the first folder; the seeds in the tree are only read.
  if "$build/fuzz/$target" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
       -artifact_prefix="$work/$target-" "$found" "$here/corpus/$target" >"$log" 2>&1; then
    runs="$(sed -n 's/^stat::number_of_executed_units: *//p' "$log")"
    echo "fuzz $target: ${runs:-?} inputs in ${seconds} s, no fault"
    passed=$((passed + 1))
  else
    echo "fuzz $target: FAULT (reproduce with: $build/fuzz/$target <artifact>); end of its log:"
    tail -n 80 "$log"
    failed=$((failed + 1))
  fi
done
echo "fuzz: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
