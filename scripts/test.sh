#!/usr/bin/env bash
# Builds and runs every test: the concurrent ones under ThreadSanitizer, then
# the whole suite under AddressSanitizer + UndefinedBehaviorSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
jobs=$(nproc)

configure() { # dir sanitizer
  cmake -S . -B "$1" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DRECH_SANITIZE="$2" >/dev/null
}

export TSAN_OPTIONS="halt_on_error=1 second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="detect_leaks=1 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="print_stacktrace=1 halt_on_error=1 ${UBSAN_OPTIONS:-}"
# ONNX Runtime is not built with sanitizers and keeps process-wide blocks it
# never frees; leaks reported inside it are not ours (see scripts/lsan.supp).
export LSAN_OPTIONS="suppressions=$(pwd)/scripts/lsan.supp ${LSAN_OPTIONS:-}"

echo "== ThreadSanitizer: concurrent tests"
configure build/tsan thread
cmake --build build/tsan -j "$jobs"
(cd build/tsan && ctest -L concurrent -j "$jobs" --output-on-failure)

configure build/asan address
cmake --build build/asan -j "$jobs"

# The page's tests drive the sanitized program, so they follow its build; the
# C++ suite comes last so that its summary closes the run.
echo "== Web page: unit tests, then the page in headless chromium against the program"
(cd ui && npm test --silent)
for t in run models states exports everyday live meeting import; do
  (cd ui && node "e2e/$t.mjs" "$(pwd)/../build/asan/bin/rechevik")
done

# The load tests keep both processors busy for a minute on purpose: beside
# them every other test would only run slower and closer to its deadlines,
# so they run alone, first.
echo "== AddressSanitizer + UBSan: the load tests, alone"
(cd build/asan && ctest -L long --output-on-failure)
echo "== AddressSanitizer + UBSan: all other tests"
(cd build/asan && ctest -LE long -j "$jobs" --output-on-failure)
