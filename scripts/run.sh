#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it; arguments go to orvanta. What the
# set-up and the build print goes to standard error: standard output is the program's own
# (scripts/run.sh --version | head -1).
set -euo pipefail
cd "$(dirname "$0")/.."
{
  scripts/setup.sh
  if [ ! -x build/release/bin/orvanta ]; then
    echo "run: the first build compiles everything and takes long (about half an hour on 8 cores); later ones are quick"
  fi
  scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF -- orvanta
} >&2
exec build/release/bin/orvanta "$@"
