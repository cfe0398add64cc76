#!/usr/bin/env bash
# Runs the benchmarks of an optimised build and prints what they measured, with
# the ratios and goals of each group last:
#
#   bench/run.sh [BUILD_DIR [TSAN_BUILD_DIR]]   (default build/release; `make bench`
#                                               builds both, the second build/tsan)
#
# 1. rendering: each String rendering against its plain counterpart;
# 2. the runner's cost per subtest (bench/runner_bench.cc), when it exists, on
#    every processor, on one and on two, in turns;
# 3. the leak check: clean checks, listings and reports, its time with a thread
#    that cannot answer, and with 100 leaked threads, also under ThreadSanitizer
#    when TSAN_BUILD_DIR holds its leakcheck_bench;
# 4. the whole program: hushval.test against an empty program with the same
#    shared libraries and against the same work written with GoogleTest
#    (bench/gtest_peer.cc, with a floor of its own), wall times interleaved
#    (bench/interleave.cc) on every processor, on one and on two, and peak
#    memory (/usr/bin/time -v);
# 5. String storage: constructing, copying and destroying a String against a
#    std::string (bench/storage_bench.cc), and the secret arena's memory per held
#    text (bench/arena_memory.cc, a fresh process for each length);
# 6. compile cost: a file with a hushval::String field against the same file
#    with a std::string field, alone and with nlohmann JSON (bench/compile_bench.cc).
#
# Figures are reported, never judged: a missed goal shows in the summary and the
# script still succeeds. The raw results stay in BUILD_DIR/bench/results/.
set -euo pipefail
cd "$(dirname "$0")/.."

build=${1:-build/release}
tsan_build=${2:-}
results=$build/bench/results
mkdir -p "$results"

# Benchmark JSON to "name<TAB>median<TAB>fastest" lines in nanoseconds (CPU
# time): the median and the fastest of repeated runs, or the single run twice.
# Google Benchmark writes one key a line. The fastest run is the one least
# disturbed by whatever else the machine was doing.
times() {
  awk -F': ' '
    function value(s) { gsub(/[",]/, "", s); return s }
    function ns(t, unit) { return t * ((unit == "us") ? 1e3 : (unit == "ms") ? 1e6 : (unit == "s") ? 1e9 : 1) }
    /^ *"name":/           { name = value($2); run = name; agg = ""; cpu = "" }
    /^ *"run_name":/       { run = value($2) }
    /^ *"aggregate_name":/ { agg = value($2) }
    /^ *"cpu_time":/       { cpu = value($2) }
    /^ *"time_unit":/ {
      t = ns(cpu, value($2))
      if (!(run in order)) { order[run] = ++n; runs[n] = run }
      if (agg == "median") median[run] = t
      else if (agg == "") { if (!(run in fastest) || t < fastest[run]) fastest[run] = t; if (!(run in single)) single[run] = t }
    }
    END {
      for (i = 1; i <= n; ++i) {
        r = runs[i]
        m = (r in median) ? median[r] : single[r]
        if (m != "") printf "%s\t%.6g\t%.6g\n", r, m, fastest[r]
      }
    }' "$1"
}

# Runs one benchmark command, its table on the terminal, its JSON into OUT:
#   run_benchmark OUT COMMAND [ARG...]
run_benchmark() {
  local out=$1
  shift
  echo
  echo "== $*"
  "$@" --benchmark_out="$out" --benchmark_out_format=json
}

# ---- 1. Rendering ----
# On one CPU, the last this script may use: moving between CPUs costs more than
# some of these renderings.
cpu=$(awk '/^Cpus_allowed_list/ { n = split($2, part, /[-,]/); print part[n] }' /proc/self/status)
pin=()
command -v taskset >/dev/null && [ -n "$cpu" ] && pin=(taskset -c "$cpu")
run_benchmark "$results/render.json" "${pin[@]}" "$build/bench/render_bench" \
  --benchmark_repetitions=30 --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true --benchmark_min_time=0.05

# ---- 2. The runner ----
# taskset, when there is one and the processors are there; empty otherwise.
pinned_to() {
  command -v taskset >/dev/null && taskset -c "$1" true 2>/dev/null && echo taskset -c "$1"
}
# The subtest's figures on every processor, on one and on two are taken in turns,
# a few rounds of each, so that a change in the machine's load between them
# touches all three alike; the summary shows each one's median.
runner_rounds=3
if [ -x "$build/bench/runner_bench" ]; then
  run_benchmark "$results/runner.json" "$build/bench/runner_bench"
  rm -f "$results"/runner_cpus_*.json  # an earlier run's rounds
  for round in $(seq $runner_rounds); do
    for cpus in all 0 0,1; do
      pin=()
      if [ $cpus != all ]; then
        pin=($(pinned_to $cpus))
        [ ${#pin[@]} -gt 0 ] || continue
      fi
      run_benchmark "$results/runner_cpus_${cpus}_$round.json" "${pin[@]}" "$build/bench/runner_bench" \
        --benchmark_filter=BM_RunnerEmptySubtests
    done
  done
fi

# ---- 3. The leak check ----
leakcheck_bench=$build/bench/leakcheck_bench
if [ -x "$leakcheck_bench" ]; then
  run_benchmark "$results/leakcheck.json" "$leakcheck_bench"
fi
tsan_leakcheck_bench=${tsan_build:+$tsan_build/bench/leakcheck_bench}
if [ -n "$tsan_leakcheck_bench" ] && [ -x "$tsan_leakcheck_bench" ]; then
  run_benchmark "$results/leakcheck_tsan.json" "$tsan_leakcheck_bench" --benchmark_filter=BM_HundredLeakedThreads
fi

# Benchmark JSON to "name<TAB>aggregate<TAB>real time in ms" lines; the aggregate
# is "" for a plain run.
real_ms() {
  awk -F': ' '
    function value(s) { gsub(/[",]/, "", s); return s }
    function ms(t, unit) { return t * ((unit == "us") ? 1e-3 : (unit == "ns") ? 1e-6 : (unit == "s") ? 1e3 : 1) }
    /^ *"name":/           { run = value($2); agg = ""; real = "" }
    /^ *"run_name":/       { run = value($2) }
    /^ *"aggregate_name":/ { agg = value($2) }
    /^ *"real_time":/      { real = value($2) }
    /^ *"time_unit":/      { printf "%s\t%s\t%.6g\n", run, agg, ms(real, value($2)) }' "$1"
}

# ---- 4. The whole program ----
program=$build/hushval.test
floor=$build/bench/floor
echo
echo "== whole program: $program against $floor"
loaded() { ldd "$1" | awk '{ print $1 }' | sort; }
if ! diff <(loaded "$program") <(loaded "$floor") >/dev/null; then
  echo "note: the two programs load different shared libraries, so the floor is off:"
  diff <(loaded "$program") <(loaded "$floor") || true
fi
peer=$build/bench/gtest_peer
for cpus in all 0 0,1; do
  pin=()
  if [ $cpus != all ]; then
    pin=($(pinned_to $cpus))
    [ ${#pin[@]} -gt 0 ] || continue
  fi
  echo "-- processors: $cpus"
  "${pin[@]}" "$build/bench/interleave" -n 200 -w 10 -- "$program" -- "$floor" -- "$peer" -- "$build/bench/gtest_peer_floor" |
    tee "$results/program_cpus_$cpus.txt"
done
peak_kb() {
  /usr/bin/time -v -o "$results/time.txt" "$1" >/dev/null 2>&1 || true
  awk -F': ' '/Maximum resident set size/ { print $2 }' "$results/time.txt"
}
program_kb=$(peak_kb "$program")
floor_kb=$(peak_kb "$floor")

# ---- 5. String storage ----
# On the rendering's processor, for the same reason.
storage_pin=()
[ -n "$cpu" ] && storage_pin=($(pinned_to "$cpu" || true))
run_benchmark "$results/storage.json" "${storage_pin[@]}" "$build/bench/storage_bench" \
  --benchmark_repetitions=30 --benchmark_enable_random_interleaving=true \
  --benchmark_display_aggregates_only=true --benchmark_min_time=0.05
echo
echo "== $build/bench/arena_memory LENGTH N"
: >"$results/arena_memory.txt"
for run in "1 1" "1 10000" "16 10000" "17 10000" "44 10000" "200 10000" "1000 10000" "4096 1000" \
  "65536 100" "65537 100"; do
  # shellcheck disable=SC2086
  "$build/bench/arena_memory" $run | tee -a "$results/arena_memory.txt"
done

# ---- 6. Compile cost ----
echo
echo "== $build/bench/compile_bench"
"$build/bench/compile_bench" 11 "$results/compile.tsv"

# ---- Summary ----
echo
echo "== summary"
echo
echo "rendering (CPU time of 30 interleaved repetitions, median and fastest; goal: ratio <= 1.05)"
times "$results/render.json" | awk -F'\t' '
  { split($1, part, "/"); label = part[1]; side = part[2]; median[label, side] = $2; fastest[label, side] = $3
    if (!(label in order)) { order[label] = ++n; labels[n] = label } }
  END {
    for (i = 1; i <= n; ++i) {
      l = labels[i]; s = median[l, "subject"]; b = median[l, "baseline"]
      if (s == "" || b == "") continue
      r = s / b; rf = fastest[l, "subject"] / fastest[l, "baseline"]
      printf "  %-28s %8.1f ns against %8.1f ns   ratio %.3f (fastest runs: %.3f)  %s\n", l, s, b, r, rf,
             (r <= 1.05 ? "ok" : "above the goal")
      if (median[l, "floor"] != "") {
        printf "  %-28s %8.1f ns: the least possible here, ratio %.3f\n", "", median[l, "floor"], median[l, "floor"] / b
      }
    }
  }'

if [ -f "$results/leakcheck.json" ]; then
  echo
  echo "leak check (goals: clean check < 100 us; listing linear in threads; report of 100 threads < 100 ms)"
  times "$results/leakcheck.json" | awk -F'\t' '
    { t[$1] = $2 }
    function us(x) { return x / 1e3 }
    END {
      c = t["BM_CleanCheckIgnoredByFunction/0"]
      if (c != "") printf "  clean check, no extra thread:          %10.1f us  %s\n", us(c), (us(c) < 100 ? "ok" : "above the goal")
      printf "  clean listing with N idle threads ignored by an extra rule (stacks taken):\n"
      for (k = 1; k <= 1000; k *= 10) {
        x = t["BM_CleanCheckIgnoredByFunction/" k]
        if (x == "") continue
        printf "    N = %4d: %10.1f us, %7.2f us a thread beyond the empty check\n", k, us(x), us(x - c) / k
      }
      printf "  the same, ignored by id (no stacks):\n"
      for (k = 1; k <= 1000; k *= 10) {
        x = t["BM_CleanCheckIgnoredById/" k]
        if (x != "") printf "    N = %4d: %10.1f us\n", k, us(x)
      }
      for (k = 10; k <= 100; k *= 10) {
        x = t["BM_Report/" k]
        if (x != "") printf "  report with stacks of %3d leaked threads: %8.2f ms  %s\n", k, x / 1e6,
                            (k == 100 ? (x / 1e6 < 100 ? "ok" : "above the goal") : "")
      }
      x = t["BM_FirstReport/100"]
      if (x != "") printf "  first report of the process, 100 threads (symbol tables read): %.2f ms\n", x / 1e6
    }'
  echo
  echo "leak check, whole checks (real time; goals: the sleeps' 431.071 ms + at most 30 ms; 100 threads < 1 s, < 3 s under ThreadSanitizer)"
  { real_ms "$results/leakcheck.json" | sed 's/^/release\t/'
    if [ -f "$results/leakcheck_tsan.json" ]; then real_ms "$results/leakcheck_tsan.json" | sed 's/^/tsan\t/'; fi
  } | awk -F'\t' '
    $3 != "" { agg[$1, $2, $3] = $4 }
    function line(label, build, name, goal, scale, unit) {
      if (!((build, name, "median") in agg)) return
      m = agg[build, name, "median"] * scale; w = agg[build, name, "max"] * scale
      printf "  %-62s median %7.1f %s, worst %7.1f %s  %s\n", label, m, unit, w, unit,
             (goal == "" ? "" : (w <= goal ? "ok" : "above the goal"))
    }
    END {
      line("run end to report, 1 thread that cannot answer (5 runs):", "release",
           "BM_ReportWithAnUnresponsiveThread/iterations:1/repeats:5/real_time", 461.071, 1, "ms")
      line("clean check just after the run'"'"'s threads are joined (300 runs):", "release",
           "BM_CleanCheckAfterJoins/iterations:1/repeats:300/manual_time", "", 1e3, "us")
      for (b = 0; b <= 1; ++b) {
        h = "BM_HundredLeakedThreads/" b "/iterations:1/repeats:3/real_time"
        what = (b == 0 ? "parked on a condition variable" : "blocked in read()")
        line("100 leaked threads " what ", release (3 runs):", "release", h, 1000, 1, "ms")
        line("100 leaked threads " what ", ThreadSanitizer (3 runs):", "tsan", h, 3000, 1, "ms")
      }
    }'
fi

# per_case FILE [cpu_time]: the runner's time per empty subtest in FILE, in
# microseconds: wall time, or with cpu_time the CPU time of its thread (the first
# figure: awk stops there, as a reader that quits early would end it by SIGPIPE,
# which pipefail would turn into the script's failure).
per_case() {
  awk -F': ' -v cpu="${2:-}" '
    function value(s) { gsub(/[",]/, "", s); return s }
    function us(t, unit) { return t * ((unit == "ms") ? 1e3 : (unit == "ns") ? 1e-3 : (unit == "s") ? 1e6 : 1) }
    /^ *"run_name":/ { run = value($2) }
    /^ *"cpu_time":/ { cpu_time = value($2) }
    /^ *"time_unit":/ { unit = value($2) }
    /^ *"per_case":/ {
      if (run !~ /^BM_RunnerEmptySubtests/) next
      if (cpu == "") printf "%.3f\n", value($2) * 1e6
      else printf "%.3f\n", us(cpu_time, unit) / 10000
      exit
    }' "$1"
}
# median_of FIGURES...: the median of the figures given.
median_of() { printf "%s\n" "$@" | sort -g | awk '{ v[NR] = $1 } END { if (NR) print (NR % 2 ? v[(NR + 1) / 2] : (v[NR / 2] + v[NR / 2 + 1]) / 2) }'; }
# runner_median CPUS [cpu_time]: the median over the rounds on those processors.
runner_median() {
  local figures=() f
  for f in "$results"/runner_cpus_"$1"_*.json; do
    [ -f "$f" ] && figures+=("$(per_case "$f" ${2:+"$2"})")
  done
  [ ${#figures[@]} -gt 0 ] && median_of "${figures[@]}"
}
if [ -f "$results/runner.json" ]; then
  echo
  echo "runner: time per empty subtest, 10 000 in a table, medians of $runner_rounds rounds taken in turns"
  echo "(wall time, and the CPU time of the thread that ran them; goals: <= 1 us; on 1 or 2 processors <= 1.5 x that"
  echo "on all; a CPU time that rises less than the wall time is the processor shared with other work)"
  r=$(runner_median all || true)
  rc=$(runner_median all cpu_time || true)
  g=$(awk -F': ' '
    function value(s) { gsub(/[",]/, "", s); return s }
    /^ *"run_name":/ { run = value($2) }
    /^ *"per_case":/ { if (run ~ /^BM_GoogleTestEmptyCases/) { printf "%.3f\n", value($2) * 1e6; exit } }' "$results/runner.json")
  [ -n "$r" ] && awk -v r="$r" -v c="$rc" 'BEGIN {
    printf "  runner, a task per subtest, all processors: %6.2f us (CPU %.2f us)  %s\n", r, c, (r <= 1 ? "ok" : "above the goal") }'
  for cpus in 0 0,1; do
    p=$(runner_median $cpus || true)
    pc=$(runner_median $cpus cpu_time || true)
    [ -n "$p" ] && [ -n "$r" ] && awk -v p="$p" -v r="$r" -v pc="$pc" -v rc="$rc" -v c="$cpus" 'BEGIN {
      printf "  runner, processors %-3s:                  %6.2f us (CPU %.2f us), %.2f x all (CPU %.2f x)  %s\n", c, p, pc,
             p / r, (rc > 0 ? pc / rc : 0), (p <= 1 && p / r <= 1.5 ? "ok" : "above the goal") }'
  done
  [ -n "$g" ] && awk -v g="$g" 'BEGIN { printf "  GoogleTest, a parameterised case:          %6.2f us\n", g }'
  [ -n "$r" ] && [ -n "$g" ] && awk -v r="$r" -v g="$g" 'BEGIN { printf "  runner / GoogleTest:                       %6.2f\n", r / g }'
  times "$results/runner.json" | awk -F'\t' '/ThreadStartAndJoin/ { printf "  for scale, a thread start and join: %.1f us\n", $2 / 1e3 }'
fi

echo
echo "whole program (medians of 200 interleaved rounds; goals: <= 1.2 x the floor, below the GoogleTest program,"
echo "on 1 or 2 processors <= 1.5 x the ratio on all, peak memory < 10 MB)"
all_ms=""
for cpus in all 0 0,1; do
  f=$results/program_cpus_$cpus.txt
  [ -f "$f" ] || continue
  awk -v c="$cpus" -v base="$all_ms" '
    / ms .* ms / { median[++n] = $1 }
    /^ratio 1\/2 / { floor_ratio = $3 }
    /^ratio 1\/3 / { peer_ratio = $3 }
    /^ratio 2\/4 / { floors_ratio = $3 }
    /^ratio 3\/4 / { peer_floor_ratio = $3 }
    END {
      printf "  processors %-3s: hushval.test %6.2f ms, floor %6.2f ms, GoogleTest %6.2f ms, its floor %6.2f ms\n", c,
             median[1], median[2], median[3], median[4]
      printf "                   (GoogleTest / its floor %.2f; floor / GoogleTest'"'"'s floor %.2f)\n", peer_floor_ratio, floors_ratio
      ok = floor_ratio <= 1.2 && peer_ratio < 1
      if (base != "") ok = ok && median[1] <= 1.5 * base
      printf "                   / floor %.2f, / GoogleTest %.2f%s  %s\n", floor_ratio, peer_ratio,
             (base != "" ? sprintf(", %.2f x its time on all processors", median[1] / base) : ""), (ok ? "ok" : "above the goal")
    }' "$f"
  [ $cpus = all ] && all_ms=$(awk '/ ms .* ms / { print $1; exit }' "$f")
done
awk -v p="$program_kb" -v f="$floor_kb" 'BEGIN {
  mb = p * 1024 / 1e6
  printf "  peak resident memory: %.1f MB, floor %.1f MB  %s\n", mb, f * 1024 / 1e6, (mb < 10 ? "ok" : "above the goal")
}'

if [ -f "$results/storage.json" ]; then
  echo
  echo "String storage against std::string (CPU time of 30 interleaved repetitions, median and fastest; goal: ratio <= 2)"
  times "$results/storage.json" | awk -F'\t' '
    { split($1, part, "/"); label = part[1]; side = part[2]; median[label, side] = $2; fastest[label, side] = $3
      if (!(label in order)) { order[label] = ++n; labels[n] = label } }
    END {
      for (i = 1; i <= n; ++i) {
        l = labels[i]; s = median[l, "subject"]; b = median[l, "baseline"]
        if (s == "" || b == "") continue
        r = s / b; rf = fastest[l, "subject"] / fastest[l, "baseline"]
        printf "  %-26s %9.1f ns against %8.1f ns   ratio %6.2f (fastest runs: %6.2f)  %s\n", l, s, b, r, rf,
               (r <= 2 ? "ok" : "above the goal")
      }
    }' | sort -k1,1 -k2,2n
fi

if [ -s "$results/arena_memory.txt" ]; then
  echo
  echo "secret arena memory per held text (goal: the length rounded up to a 16-byte slot, plus a fixed cost:"
  echo "the first 16 KiB made usable, and per 4 MiB reservation its header and a tail shorter than one slot;"
  echo "no page per String up to the largest slot, 64 KiB)"
  awk '
    { for (i = 1; i <= NF; ++i) { split($i, kv, "="); f[kv[1]] = kv[2] } }
    {
      n = f["texts"]; slot = f["slot"]; mapped = f["mapped"]; beyond = mapped - n * slot
      reservations = int((f["reserved"] + 4194303) / 4194304)
      if (f["carved"] == 0) {
        printf "  %6d B x %5d: %9.1f B a text, pages of its own (%d B of slot)\n", f["length"], n, mapped / n, slot
        next
      }
      allowed = 16384 + reservations * (slot + 64)
      printf "  %6d B x %5d: %9.1f B a text, slot %5d B; %7d B beyond the slots (allowed %7d)  %s\n",
             f["length"], n, mapped / n, slot, beyond, allowed, (beyond <= allowed ? "ok" : "above the goal")
    }' "$results/arena_memory.txt"
fi

echo
echo "compile cost (compiler CPU time, medians of 11 interleaved rounds)"
awk -F'\t' '{ printf "  %-38s %6.3f  %s\n", $1, $2, ($2 <= $3 ? "ok" : "above the goal of " $3) }' "$results/compile.tsv"
