#!/usr/bin/env bash
# Installs what is needed, builds one tree under ASan and UBSan (the program, the tests, the
# benchmarks and a check that every header compiles alone) and runs every test, a few suites per
# process (cmake/test_suites.cmake). The benchmarks are compiled here so that they keep building; scripts/bench.sh runs
# them. Prints the time of each phase and the compiler cache's hit rate at the end.
set -euo pipefail
cd "$(dirname "$0")/.."
dir=build/asan
started=$EPOCHREALTIME
phases=()
phase() { # NAME: closes the phase that began at the last mark
  local now=$EPOCHREALTIME
  phases+=("$(awk -v n="$1" -v a="$started" -v b="$now" 'BEGIN { printf "%-8s %7.1f s", n, b - a }')")
  started=$now
}
ctest_log=""
report() {
  local rc=$?
  echo
  echo "== phases"
  printf '%s\n' "${phases[@]}"
  echo "== compiler cache (this run)"
  if [ -s "$dir/ccache_stats.log" ]; then
    ccache --show-log-stats | sed -n '1,5p'
  else
    echo "nothing compiled"
  fi
  # The verdict of ctest stays the last thing printed.
  if [ -n "$ctest_log" ] && [ -f "$ctest_log" ]; then
    echo
    sed -n '/tests passed, .* tests failed out of/,$p' "$ctest_log"
  fi
  exit $rc
}
trap report EXIT

scripts/setup.sh
phase setup

mkdir -p "$dir"
export CCACHE_STATSLOG=$PWD/$dir/ccache_stats.log
rm -f "$CCACHE_STATSLOG"
# A tree configured before the benchmarks were part of it gets them now.
if grep -q '^ORVANTA_BENCH:BOOL=OFF' "$dir/CMakeCache.txt" 2>/dev/null; then
  cmake -S . -B "$dir" -DORVANTA_BENCH=ON >/dev/null
fi
scripts/build.sh "$dir" -DCMAKE_BUILD_TYPE=Debug -DORVANTA_SANITIZE=ON
phase build

# A build leaves gigabytes of objects unwritten in the page cache. Written back while the tests
# run, they slow every test that writes or flushes, and the export's flush of the file system
# waits for all of them; so they are written here, in a phase of their own.
sync -f "$dir"
phase flush

# Freed memory stays with each process instead of going back to the system every few seconds:
# the release (madvise, with a TLB flush on every core the process runs on) and the page faults
# that follow it were a tenth of a sanitized test's CPU. No check changes.
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1:allocator_release_to_os_interval_ms=-1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
ctest_log=$PWD/$dir/ctest.log
set +e
(cd "$dir" && ctest --output-on-failure -j "$(nproc)" --timeout 600) 2>&1 | tee "$ctest_log"
rc=${PIPESTATUS[0]}
set -e
phase tests
exit "$rc"
