#!/usr/bin/env bash
# Runs the fuzz targets.
#
#   bash scripts/fuzz.sh ci                 each target for a fixed number of runs from its seeds
#                                           only (what scripts/test.sh runs; a few minutes in all)
#   bash scripts/fuzz.sh long [seconds] [target...]
#                                           each target for the given time (default 600 s), keeping
#                                           and growing its corpus in build/fuzz/corpus/<target>
#
# A failing input is kept in build/fuzz/crashes/; replay it with build/fuzz/fuzz_<target> FILE,
# then turn it into a regular test case.
set -euo pipefail
cd "$(dirname "$0")/.."
mode=${1:-ci}
shift || true
case "$mode" in
  ci) ;;
  long) secs=${1:-600}; shift || true ;;
  *) echo "usage: fuzz.sh ci | long [seconds] [target...]" >&2; exit 2 ;;
esac

mkdir -p build
if ! bash scripts/build.sh fuzz -j2 fuzzers >build/fuzz-build.log 2>&1; then
  tail -40 build/fuzz-build.log >&2
  exit 1
fi
targets=("$@")
if [ ${#targets[@]} -eq 0 ]; then
  for src in fuzz/*.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi

# Runs per target in CI: enough to reach past the seeds, bounded so all of them take minutes.
declare -A ci_runs=(
  [http_range]=60000 [shell_bridge_args]=60000 [service_backup_dump]=60000
  [media_wav]=30000 [service_archive]=8000
  [client_qwen_stream]=20000 [client_whisper_answer]=20000
  [books_epub]=8000
)

export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
export ASAN_SYMBOLIZER_PATH=${ASAN_SYMBOLIZER_PATH:-/usr/bin/llvm-symbolizer}
mkdir -p build/fuzz/crashes
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
status=0
printf '%-22s %10s %8s %8s %8s  %s\n' target runs cov ft seconds result
for t in "${targets[@]}"; do
  bin=build/fuzz/fuzz_$t
  [ -x "$bin" ] || { echo "no fuzz target $t" >&2; status=1; continue; }
  seeds="$work/$t-seeds"
  mkdir -p "$seeds"
  ORVANE_FUZZ_SEEDS="$seeds" "$bin" >/dev/null 2>&1
  if [ "$mode" = ci ]; then
    corpus="$work/$t-corpus"
    args=(-runs="${ci_runs[$t]:-20000}" -seed=1)
  else
    corpus=build/fuzz/corpus/$t
    args=(-max_total_time="$secs")
  fi
  mkdir -p "$corpus"
  log="$work/$t.log"
  start=$(date +%s)
  result=ok
  "$bin" "${args[@]}" -max_len=4096 -timeout=10 -rss_limit_mb=1024 -print_final_stats=1 \
    -artifact_prefix="build/fuzz/crashes/$t-" "$corpus" "$seeds" >"$log" 2>&1 || { result=FAILED; status=1; }
  end=$(date +%s)
  # The figures of the last status line libFuzzer printed ("#RUNS ... cov: N ft: N ...").
  read -r runs cov ft < <(awk '/^#[0-9]+/ {last = $0} END {
      n = split(last, f, " "); runs = substr(f[1], 2); cov = "?"; ft = "?"
      for (i = 1; i < n; i++) { if (f[i] == "cov:") cov = f[i + 1]; if (f[i] == "ft:") ft = f[i + 1] }
      print (runs == "" ? "?" : runs), cov, ft }' "$log")
  printf '%-22s %10s %8s %8s %8s  %s\n' "$t" "$runs" "$cov" "$ft" "$((end - start))" "$result"
  if [ "$result" != ok ]; then
    grep -E 'ERROR|INVARIANT|SUMMARY|Test unit written' -A3 "$log" | head -40 >&2 || true
  fi
done
exit $status
