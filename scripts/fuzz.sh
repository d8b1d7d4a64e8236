#!/usr/bin/env bash
# Builds the fuzz targets (fuzz preset: clang, libFuzzer, address and
# undefined-behaviour sanitizers) and, for each target, replays its committed
# corpus, then fuzzes it for FUZZ_SECONDS (default 30). Inputs found while
# fuzzing go to build/fuzz/work/<target>, never into fuzz/corpus; a crash,
# leak, timeout or sanitizer report fails the run and leaves its input in
# build/fuzz/artifacts/<target>/.
# With --merge, fuzzes nothing: adds to fuzz/corpus/<target> only those
# inputs of build/fuzz/work/<target> that reach code edges the corpus does
# not (edges only, not hit counts, so the committed corpus stays small).
# Usage: scripts/fuzz.sh [--merge] [target...]     (default: every target)
set -euo pipefail
cd "$(dirname "$0")/.."

seconds=${FUZZ_SECONDS:-30}
merge=false
if [[ ${1:-} == --merge ]]; then
  merge=true
  shift
fi
# The targets are listed once, by their rapt_add_fuzzer lines.
mapfile -t targets < <(sed -n 's/^rapt_add_fuzzer(\([a-z0-9_]*\) .*/\1/p' fuzz/CMakeLists.txt)
if (($# > 0)); then targets=("$@"); fi

scripts/setup.sh
cmake --preset fuzz >/dev/null
cmake --build --preset fuzz --target "${targets[@]/%/_fuzzer}"

build=$PWD/build/fuzz
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:detect_stack_use_after_return=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

# Runs one libFuzzer command with its output in a log; on failure shows the
# end of the log and returns non-zero.
run_logged() {
  local log=$1
  shift
  if ! "$@" >"$log" 2>&1; then
    echo "fuzz: FAILED: $*" >&2
    tail -n 60 "$log" >&2
    return 1
  fi
}

failed=()
for target in "${targets[@]}"; do
  bin=$build/fuzz/${target}_fuzzer
  corpus=$PWD/fuzz/corpus/$target
  work=$build/work/$target
  artifacts=$build/artifacts/$target
  logs=$build/logs
  mkdir -p "$corpus" "$work" "$artifacts" "$logs"
  options=(-artifact_prefix="$artifacts/" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1)
  if [[ -f fuzz/dict/$target.dict ]]; then options+=(-dict="fuzz/dict/$target.dict"); fi

  if $merge; then
    echo "== $target: merge $work into $corpus" >&2
    run_logged "$logs/$target-merge.log" "$bin" "${options[@]}" -merge=1 -use_counters=0 "$corpus" "$work" ||
      failed+=("$target")
    continue
  fi

  echo "== $target: replay $(find "$corpus" -type f | wc -l) inputs, then fuzz ${seconds}s" >&2
  if ! run_logged "$logs/$target-replay.log" "$bin" "${options[@]}" -runs=0 "$corpus"; then
    failed+=("$target")
    continue
  fi
  # The scratch directory comes first: libFuzzer writes new inputs only there.
  if ! run_logged "$logs/$target-fuzz.log" "$bin" "${options[@]}" \
    -max_total_time="$seconds" "$work" "$corpus"; then
    failed+=("$target")
    continue
  fi
  grep -E '^#[0-9]+[[:space:]]+DONE' "$logs/$target-fuzz.log" | tail -n 1 >&2 || true
done

if ((${#failed[@]} > 0)); then
  echo "fuzz: failing targets: ${failed[*]}" >&2
  exit 1
fi
echo "fuzz: all targets clean" >&2
