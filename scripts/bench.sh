#!/usr/bin/env bash
# scripts/bench.sh NAME [benchmark options...]: builds the Release benchmarks and runs bench_NAME
# (e.g. `scripts/bench.sh crypto --benchmark_filter=Seal`). Without NAME, lists them.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/bench
scripts/setup.sh
if [ $# -eq 0 ]; then
  sed -n 's/^orvanta_bench(\([a-z0-9_]*\) .*/\1/p' bench/CMakeLists.txt
  exit 0
fi
name=${1#bench_}; shift
# A benchmark that sends to the fake service needs the test support, which only a tree with the
# tests builds.
tests=OFF
if grep -q '"testing/' "bench/${name}_bench.cpp" 2>/dev/null; then dir=build/bench-fake; tests=ON; fi
# One that drives a window through WebDriver runs in the window tests' world (a display, a D-Bus
# session and a network namespace of its own).
launcher=()
if grep -q '"testing/webdriver.h"' "bench/${name}_bench.cpp" 2>/dev/null; then launcher=(testing/window_test_env.sh); fi
scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Release -DORVANTA_TESTS=$tests -DORVANTA_BENCH=ON -- "bench_$name"
exec ${launcher[@]+"${launcher[@]}"} "$dir/bin/bench_$name" "$@"
