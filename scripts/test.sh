#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and runs all tests.
#   scripts/test.sh                          plain build in build/
#   scripts/test.sh address                  ASan+UBSan build in build-asan/
#   scripts/test.sh thread                   TSan build in build-tsan/
#   scripts/test.sh --repeat N [--load] [address|thread]
#       builds once, then runs the whole suite N times (with --load, beside a
#       busy loop on every core), carries on after failures, prints each
#       failing test with its log and a final tally; exits 1 if any run failed
set -euo pipefail
cd "$(dirname "$0")/.."

usage() {
  echo "usage: $0 [--repeat N [--load]] [address|thread]" >&2
  exit 2
}

sanitize=""
repeat=0
load=0
while [ $# -gt 0 ]; do
  case "$1" in
    --repeat)
      [ $# -ge 2 ] && [[ "$2" =~ ^[1-9][0-9]*$ ]] || usage
      repeat=$2
      shift 2
      ;;
    --load) load=1; shift ;;
    address | thread) sanitize=$1; shift ;;
    *) usage ;;
  esac
done
if [ "$load" -eq 1 ] && [ "$repeat" -eq 0 ]; then usage; fi

case "$sanitize" in
  "")      dir=build ;;
  address) dir=build-asan ;;
  thread)  dir=build-tsan ;;
esac

./scripts/install-deps.sh
cmake -S . -B "$dir" -G Ninja -DPW_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$(nproc)"
# The real control plane of the tests labelled "real" (built once, then cached outside the
# tree), before the tests run so that its first build counts against no test's time-out.
./testcluster/build.sh >/dev/null
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Sanitized programs run several times slower; the system suite's scale case alone takes
# 15 minutes under ThreadSanitizer.
timeout=1200
[ -z "$sanitize" ] || timeout=3600

if [ "$repeat" -eq 0 ]; then
  exec ctest --test-dir "$dir" --output-on-failure --timeout "$timeout"
fi

# ---- repeated runs ----
logs="$(mktemp -d /tmp/policy-warden-repeat.XXXXXX)"
hogs=()
stop_hogs() {
  for pid in "${hogs[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${hogs[@]}"; do wait "$pid" 2>/dev/null || true; done
  hogs=()
}
trap stop_hogs EXIT
trap 'exit 130' INT TERM
if [ "$load" -eq 1 ]; then
  for _ in $(seq "$(nproc)"); do
    (while :; do :; done) &
    hogs+=($!)
  done
  echo "repeat: a busy loop runs on each of $(nproc) cores"
fi

failed_runs=0
declare -A failures=()
for run in $(seq "$repeat"); do
  log="$logs/run-$run.log"
  start=$SECONDS
  if ctest --test-dir "$dir" --output-on-failure --timeout "$timeout" >"$log" 2>&1; then
    echo "repeat: run $run of $repeat passed ($((SECONDS - start)) s)"
    continue
  fi
  failed_runs=$((failed_runs + 1))
  echo "repeat: run $run of $repeat FAILED ($((SECONDS - start)) s); log: $log"
  # The failing GoogleTest cases, or the ctest entries when a binary failed
  # without naming one (a crash or a time-out).
  mapfile -t cases < <(grep -oE '^\[  FAILED  \] [A-Za-z0-9_./]+' "$log" | awk '{print $4}' | sort -u)
  if [ ${#cases[@]} -eq 0 ]; then
    mapfile -t cases < <(sed -n 's/^[[:space:]]*[0-9]* - \([^ ]*\) .*/\1/p' "$log" | sort -u)
  fi
  [ ${#cases[@]} -gt 0 ] || cases=("(unnamed: see the log)")
  for c in "${cases[@]}"; do
    failures[$c]=$((${failures[$c]:-0} + 1))
    echo "---- $c (run $run)"
    # The case's own output, from its start line to its result line.
    awk -v c="$c" '
      index($0, "[ RUN      ] " c) { on = 1 }
      on { print }
      on && (index($0, "[  FAILED  ] " c) || index($0, "[       OK ] " c)) { exit }
    ' "$log" | tail -n 400
  done
done

echo
echo "repeat: $((repeat - failed_runs)) of $repeat runs passed$([ "$load" -eq 1 ] && echo ' (under load)')"
for c in "${!failures[@]}"; do echo "repeat: $c failed in ${failures[$c]} of $repeat runs"; done
echo "repeat: logs in $logs"
[ "$failed_runs" -eq 0 ]
