#!/usr/bin/env bash
# Builds the libFuzzer harnesses (clang, AddressSanitizer, UndefinedBehaviorSanitizer) and runs
# each for a while with its corpus, then prints executions and findings per harness. A finding
# (a crash, a broken check, a leak, a time-out or running out of memory) fails the command; its
# input lands in build-fuzz/findings/<harness>/.
#
#   run-fuzz.sh REPO_ROOT [seconds per harness (60) | --runs N] [harness...]
#
# --runs N runs each harness for N executions instead of a time.
#
# New inputs the fuzzer finds go to build-fuzz/corpus/<harness>/, never into the committed seeds
# (tests/fuzz/corpus/<harness>/, which `./run test` replays).
set -euo pipefail

ROOT=$(cd "${1:?usage: run-fuzz.sh REPO_ROOT [seconds per harness] [harness...]}" && pwd)
shift
RUNS=
if [ "${1:-}" = --runs ]; then
  RUNS=${2:-}
  shift $(($# >= 2 ? 2 : 1))
  if ! [[ $RUNS =~ ^[0-9]+$ ]] || [ "$RUNS" -lt 1 ]; then
    echo "run-fuzz.sh: --runs takes a whole number of executions, not '$RUNS'" >&2
    exit 2
  fi
  SECONDS_EACH=0
else
  SECONDS_EACH=${1:-60}
  [ $# -gt 0 ] && shift
  if ! [[ $SECONDS_EACH =~ ^[0-9]+$ ]] || [ "$SECONDS_EACH" -lt 1 ]; then
    echo "run-fuzz.sh: the time per harness is a whole number of seconds, not '$SECONDS_EACH'" >&2
    exit 2
  fi
fi

FUZZ_DIR=$ROOT/tests/fuzz
BUILD=${TELLARO_FUZZ_BUILD:-$ROOT/build-fuzz}
ALL=(service_answers sign_in_answers profile_reader recent_calls base64_decode decrypt_password
     utf8_to_ansi answer_sdp notify_handler sip_message update_manifest)
if [ $# -gt 0 ]; then TARGETS=("$@"); else TARGETS=("${ALL[@]}"); fi
for t in "${TARGETS[@]}"; do
  if [ ! -f "$FUZZ_DIR/$t.cpp" ]; then
    echo "run-fuzz.sh: no harness '$t' (harnesses: ${ALL[*]})" >&2
    exit 2
  fi
done

log() { printf '\033[1m[fuzz]\033[0m %s\n' "$*" >&2; }

if [ ! -f "$BUILD/build.ninja" ]; then
  log "configure $BUILD (clang)"
  CC=clang CXX=clang++ cmake -S "$FUZZ_DIR/standalone" -B "$BUILD" -G Ninja \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
fi
log "build"
cmake --build "$BUILD" -j "$(nproc)" --target $(printf 'fuzz_%s ' "${TARGETS[@]}")

# AddressSanitizer keeps the call stack of every allocation for ever; JsonCpp's recursive reader
# on fuzzed nesting makes new stacks without end, which took one harness past 2 GB in 400 000
# runs. The runs keep no allocation stacks; to see them for a finding, run its harness on the
# saved input (build-fuzz/harnesses/fuzz_<harness> <input>), which uses the full default.
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1:symbolize=1:malloc_context_size=0}
# Reports name source lines when the symbolizer is at hand (package llvm-14 keeps it off PATH).
if ! command -v llvm-symbolizer >/dev/null && [ -x /usr/lib/llvm-14/bin/llvm-symbolizer ]; then
  export ASAN_SYMBOLIZER_PATH=/usr/lib/llvm-14/bin/llvm-symbolizer
fi
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-halt_on_error=1:print_stacktrace=1}

failed=0
rows=()
for t in "${TARGETS[@]}"; do
  work=$BUILD/corpus/$t
  findings=$BUILD/findings/$t
  logfile=$BUILD/logs/$t.log
  mkdir -p "$work" "$findings" "$(dirname "$logfile")"
  args=(-timeout=10 -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$findings/")
  if [ -n "$RUNS" ]; then args+=(-runs="$RUNS"); else args+=(-max_total_time="$SECONDS_EACH"); fi
  [ -f "$FUZZ_DIR/dict/$t.dict" ] && args+=(-dict="$FUZZ_DIR/dict/$t.dict")
  if [ -n "$RUNS" ]; then log "$t: $RUNS executions"; else log "$t: ${SECONDS_EACH} s"; fi
  before=$(find "$findings" -type f | wc -l)
  started=$(date +%s)
  set +e
  "$BUILD/harnesses/fuzz_$t" "${args[@]}" "$work" "$FUZZ_DIR/corpus/$t" >"$logfile" 2>&1
  rc=$?
  set -e
  after=$(find "$findings" -type f | wc -l)
  runs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$logfile" | tail -1)
  speed=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$logfile" | tail -1)
  new=$((after - before))
  if [ "$rc" -ne 0 ] || [ "$new" -gt 0 ]; then
    failed=1
    log "$t: FINDING (exit $rc), see $logfile and $findings/"
    grep -m 5 -E 'ERROR: |runtime error|check failed|SUMMARY' "$logfile" >&2 || true
  fi
  rows+=("$(printf '%-18s %14s %10s %9s %9s' "$t" "${runs:-?}" "${speed:-?}" $(($(date +%s) - started)) "$new")")
done

printf '\n%-18s %14s %10s %9s %9s\n' harness executions "per s" seconds findings
printf '%s\n' "${rows[@]}"
if [ "$failed" -ne 0 ]; then
  echo "fuzzing found problems: inputs in $BUILD/findings/" >&2
  exit 1
fi
