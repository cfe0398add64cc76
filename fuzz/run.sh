#!/usr/bin/env bash
# Runs each fuzz target for a while, starting from its seed corpus:
#
#   fuzz/run.sh [SECONDS] [TARGET...]     (default: 30 seconds, every target)
#
# Expects the fuzz preset's build (make fuzz builds it first). Each target keeps the
# inputs it finds in build/fuzz/corpus/<target>/, so a later run goes on from there;
# fuzz/corpus/<target>/ holds the seeds and is only read. A finding is written to
# build/fuzz/findings/ and ends the script with a failure: rerun the target on the
# file to see the report (build/fuzz/fuzz/<target>_fuzz FILE).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${1:-30}
shift || true
targets=("$@")
[ ${#targets[@]} -gt 0 ] || targets=(mask json_decode options)

build=build/fuzz
mkdir -p "$build/findings"

status=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  log=$build/$target.log
  mkdir -p "$corpus"
  # The option target's runs print reports and usage text: keep them out of the log.
  close_fds=1
  [ "$target" = options ] && close_fds=3
  if "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=$close_fds -artifact_prefix="$build/findings/$target-" \
      "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz: $target: $(grep -E '^Done [0-9]+ runs' "$log"), corpus $(ls "$corpus" | wc -l) inputs"
  else
    echo "fuzz: $target FAILED (full log: $log)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
