#!/usr/bin/env bash
# Runs each libFuzzer target of a fuzz build for SECONDS over its corpus:
#   fuzz/run.sh <fuzz build dir> <seconds> [target...]
# New inputs go to <build>/corpus/<target> (the committed seeds are read,
# never written); a finding lands in <build>/artifacts/ and fails the run.
set -uo pipefail
build=$1
seconds=$2
shift 2
src=$(cd "$(dirname "$0")" && pwd)
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for f in "$build"/fuzz/*_fuzz; do targets+=("$(basename "$f" _fuzz)"); done
fi
failed=()
for t in "${targets[@]}"; do
  mkdir -p "$build/corpus/$t" "$build/artifacts"
  log="$build/$t.fuzz.log"
  if ! "$build/fuzz/${t}_fuzz" -max_total_time="$seconds" -print_final_stats=1 \
      -artifact_prefix="$build/artifacts/$t-" "$build/corpus/$t" "$src/corpus/$t" > "$log" 2>&1; then
    failed+=("$t")
    tail -40 "$log"
  fi
  runs=$(awk '/stat::number_of_executed_units/ {print $2}' "$log")
  echo "$t: ${runs:-?} executions in ${seconds}s (log $log)"
done
if [ ${#failed[@]} -ne 0 ]; then
  echo "fuzz: findings in ${failed[*]} (inputs under $build/artifacts/)"
  exit 1
fi
