#!/usr/bin/env bash
# Installs what is needed, builds the program and starts it; arguments go to orvanta.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
scripts/build.sh build/release -DCMAKE_BUILD_TYPE=RelWithDebInfo -DORVANTA_TESTS=OFF -DORVANTA_BENCH=OFF -- orvanta >/dev/null
exec build/release/bin/orvanta "$@"
