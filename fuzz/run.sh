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

# AddressSanitizer keeps freed memory out of use for a while (256 MB by default,
# and more than that in resident memory, for the chunks' red zones) to catch a use
# after free; a target that allocates a lot per input then grows towards that for
# hundreds of thousands of inputs. A smaller quarantine bounds the growth; options
# given in the environment come after it and win.
export ASAN_OPTIONS="quarantine_size_mb=64${ASAN_OPTIONS:+:$ASAN_OPTIONS}"

status=0
for target in "${targets[@]}"; do
  corpus=$build/corpus/$target
  log=$build/$target.log
  mkdir -p "$corpus"
  if "$build/fuzz/${target}_fuzz" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 \
      -close_fd_mask=1 -artifact_prefix="$build/findings/$target-" \
      "$corpus" "fuzz/corpus/$target" >"$log" 2>&1; then
    echo "fuzz: $target: $(grep -E '^Done [0-9]+ runs' "$log"), corpus $(ls "$corpus" | wc -l) inputs"
  else
    echo "fuzz: $target FAILED (full log: $log)"
    tail -n 40 "$log"
    status=1
  fi
done
exit $status
