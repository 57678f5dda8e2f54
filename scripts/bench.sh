#!/usr/bin/env bash
# Builds the optimised tree with benchmarks and runs every bench_* program.
# Usage: scripts/bench.sh [name-filter]
set -euo pipefail
cd "$(dirname "$0")/.."
cmake -S . -B build/bench -G Ninja -DCMAKE_BUILD_TYPE=Release -DRECH_BENCH=ON -DRECH_TESTS=OFF >/dev/null
cmake --build build/bench -j "$(nproc)"
for b in build/bench/bin/bench_*; do
  [[ -x $b ]] || continue
  [[ -z ${1:-} || $b == *"$1"* ]] || continue
  echo "== $(basename "$b")"
  "$b"
done
