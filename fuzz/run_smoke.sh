#!/usr/bin/env bash
# run_smoke.sh <fuzzer> <corpus folder> <regressions folder>
# Replays every input that once crashed the target, then fuzzes from its corpus for AU_FUZZ_SECONDS
# (10 by default) in a scratch copy, so that the committed corpus stays as it is.
set -euo pipefail
fuzzer=$1 corpus=$2 regressions=$3
seconds=${AU_FUZZ_SECONDS:-10}
[ -n "$seconds" ] || seconds=10
scratch=$(mktemp -d)
trap 'rm -rf "$scratch"' EXIT
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1}
if [ -d "$regressions" ] && [ -n "$(ls -A "$regressions")" ]; then
  "$fuzzer" -runs=0 "$regressions"/*
fi
mkdir "$scratch/corpus"
cp -r "$corpus"/. "$scratch/corpus"/
status=0
"$fuzzer" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
  -artifact_prefix="$scratch/" "$scratch/corpus" >"$scratch/log" 2>&1 || status=$?
tail -n 40 "$scratch/log"
if [ "$status" -ne 0 ]; then
  for crash in "$scratch"/crash-* "$scratch"/leak-* "$scratch"/timeout-* "$scratch"/oom-*; do
    [ -e "$crash" ] || continue
    mkdir -p "$regressions"
    cp "$crash" "$regressions/"
    echo "kept $(basename "$crash") in $regressions"
  done
fi
exit "$status"
