#!/usr/bin/env bash
# Runs the fuzz targets of build/fuzz one after another. Each first replays its seed corpus,
# fuzz/corpus/TARGET, so that an input that once crashed stays a regression test, then fuzzes for
# SECONDS from those seeds. New inputs go to build/fuzz/corpus/TARGET, outside the repository; a
# crash, leak, time-out or sanitizer report leaves the input in build/fuzz/artifacts/TARGET/ and
# makes the run fail once every target has had its turn. Ends with one line per target: its
# executions and libFuzzer's final cov: and ft: figures.
# Usage: scripts/run-fuzzers.sh SECONDS [TARGET...]
set -euo pipefail
[[ $# -ge 1 && "$1" =~ ^[0-9]+$ ]] || { echo "usage: $0 SECONDS [TARGET...]" >&2; exit 2; }

root=$(cd "$(dirname "$0")/.." && pwd)
seconds=$1
shift
if [[ $# -gt 0 ]]; then
  targets=("$@")
else
  targets=()
  for seeds in "$root"/fuzz/corpus/*/; do targets+=("$(basename "$seeds")"); done
fi

summary=()
failed=()
for target in "${targets[@]}"; do
  binary="$root/build/fuzz/$target"
  seeds="$root/fuzz/corpus/$target"
  work="$root/build/fuzz/corpus/$target"
  artifacts="$root/build/fuzz/artifacts/$target"
  log="$root/build/fuzz/logs/$target.log"
  [[ -x "$binary" ]] || { echo "error: $binary is not built (make fuzz builds it)" >&2; exit 1; }
  [[ -d "$seeds" ]] || { echo "error: no seed corpus $seeds" >&2; exit 1; }
  mkdir -p "$work" "$artifacts" "$(dirname "$log")"
  echo "== $target: seed corpus, then ${seconds}s of fresh inputs"
  status=0
  # -runs=0 replays every seed and stops; the second run fuzzes from them.
  "$binary" -runs=0 -timeout=10 -artifact_prefix="$artifacts/" "$seeds" >"$log" 2>&1 || status=$?
  if [[ $status -eq 0 ]]; then
    "$binary" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
      -artifact_prefix="$artifacts/" "$work" "$seeds" >>"$log" 2>&1 || status=$?
  fi
  if [[ $status -ne 0 ]]; then
    tail -n 40 "$log" >&2
    failed+=("$target")
    summary+=("$target: FAILED (status $status), log $log, inputs in $artifacts/")
    continue
  fi
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -n 1)
  figures=$(grep -Eo 'cov: [0-9]+ ft: [0-9]+' "$log" | tail -n 1)
  summary+=("$target: ${runs:-?} executions, ${figures:-no coverage line}")
done

echo
printf '%s\n' "${summary[@]}"
if [[ ${#failed[@]} -ne 0 ]]; then
  echo "error: fuzz targets failed: ${failed[*]}" >&2
  exit 1
fi
