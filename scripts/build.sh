#!/usr/bin/env bash
# scripts/build.sh DIR [cmake options...] -- [targets...]: configure once, then build incrementally.
set -euo pipefail
cd "$(dirname "$0")/.."
# Paths relative to the clone, so that every clone and work tree shares one compiler cache.
export CCACHE_BASEDIR=$PWD CCACHE_NOHASHDIR=true
dir=$1; shift
opts=(); targets=()
while [ $# -gt 0 ] && [ "$1" != "--" ]; do opts+=("$1"); shift; done
[ $# -gt 0 ] && shift
targets=("$@")
if [ ! -f "$dir/build.ninja" ]; then
  cmake -S . -B "$dir" -G Ninja "${opts[@]}" >/dev/null
fi
cmake --build "$dir" ${targets[@]:+--target "${targets[@]}"}
