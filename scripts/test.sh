#!/usr/bin/env bash
# Installs what is missing, builds everything with warnings as errors, and runs all tests.
#   scripts/test.sh                 plain build in build/
#   scripts/test.sh address         ASan+UBSan build in build-asan/
#   scripts/test.sh thread          TSan build in build-tsan/
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/install-deps.sh

sanitize="${1:-}"
case "$sanitize" in
  "")      dir=build ;;
  address) dir=build-asan ;;
  thread)  dir=build-tsan ;;
  *) echo "usage: $0 [address|thread]" >&2; exit 2 ;;
esac

cmake -S . -B "$dir" -G Ninja -DPW_SANITIZE="$sanitize" >/dev/null
cmake --build "$dir" -j "$(nproc)"
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
export TSAN_OPTIONS=halt_on_error=1:second_deadlock_stack=1
# Sanitized programs run several times slower; the system suite's scale case alone takes
# 15 minutes under ThreadSanitizer.
timeout=1200
[ -z "$sanitize" ] || timeout=3600
ctest --test-dir "$dir" --output-on-failure --timeout "$timeout"
