#!/usr/bin/env bash
# scripts/fuzz.sh TARGET SECONDS [libFuzzer options...]: builds the fuzz targets with clang's
# libFuzzer under ASan and UBSan (build/fuzz) and fuzzes fuzz/<TARGET>.cpp for SECONDS seconds.
# Seeds come from fuzz/corpus/TARGET; what the run finds goes to build/fuzz/corpus/TARGET, and an
# input that breaks the target is saved in fuzz/crashers/TARGET, which the test command replays.
# One input that runs longer than 30 seconds counts as a finding (-timeout, which an option given
# here overrides); the memory limit is libFuzzer's default for every target.
# `scripts/fuzz.sh list` names the targets.
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true

targets=$(sed -n 's/^ORVANTA_FUZZ_TARGET(\(.*\))$/\1/p' fuzz/targets.inc)
if [ "${1:-}" = list ]; then echo "$targets"; exit 0; fi
if [ $# -lt 2 ]; then echo "usage: scripts/fuzz.sh TARGET SECONDS [libFuzzer options...] | list" >&2; exit 2; fi
target=$1 seconds=$2; shift 2
if ! grep -qx "$target" <<<"$targets"; then echo "fuzz: no target $target (scripts/fuzz.sh list)" >&2; exit 2; fi

mapfile -t wanted < <(sed -e 's/#.*//' -e '/^[[:space:]]*$/d' scripts/packages-fuzz.txt)
missing=()
for pkg in "${wanted[@]}"; do
  [ "$(dpkg-query -W -f='${Status}' "$pkg" 2>/dev/null || true)" = "install ok installed" ] || missing+=("$pkg")
done
if [ ${#missing[@]} -gt 0 ]; then
  SUDO=""; [ "$(id -u)" -ne 0 ] && SUDO="sudo"
  echo "fuzz: installing ${missing[*]}"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi

dir=build/fuzz
mkdir -p "$dir"
# One build at a time: several fuzzers may start together.
exec 9>"$dir/.build.lock"
flock 9
if [ ! -f "$dir/build.ninja" ]; then
  flags="-fsanitize=fuzzer-no-link,address,undefined -fno-sanitize-recover=undefined"
  CC=clang-19 CXX=clang++-19 cmake -S . -B "$dir" -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo \
    -DORVANTA_FUZZ=ON -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF \
    -DCMAKE_C_FLAGS="$flags" -DCMAKE_CXX_FLAGS="$flags" \
    -DCMAKE_EXE_LINKER_FLAGS="-fsanitize=address,undefined" >/dev/null
fi
cmake --build "$dir" --target "fuzz_$target"
flock -u 9
exec 9>&-

mkdir -p "$dir/corpus/$target" "fuzz/crashers/$target"
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}
exec "$dir/bin/fuzz_$target" -max_total_time="$seconds" -artifact_prefix="fuzz/crashers/$target/" \
  -print_final_stats=1 -timeout=30 "$@" "$dir/corpus/$target" "fuzz/corpus/$target"
