#!/usr/bin/env bash
# testing/window_test_env.sh COMMAND [ARGS...]: runs a window test in its own world: a private
# network namespace with loopback only (nothing leaves the machine, and every port is free), a
# D-Bus session of its own and a virtual X display.
set -euo pipefail
here=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)

if [ "${1:-}" != "--in-namespace" ]; then
  if [ "$(id -u)" = 0 ]; then flags=-n; else flags=-rn; fi
  if ! unshare "$flags" true 2>/dev/null; then
    echo "window_test_env.sh: network namespaces are unavailable here (unshare $flags failed); the window tests need them" >&2
    exit 1
  fi
  exec unshare "$flags" -- "$0" --in-namespace "$@"
fi
shift

ip link set lo up

# GTK, WebKit, GLib and fontconfig keep allocations made once per process until it ends.
export LSAN_OPTIONS="suppressions=$here/window_lsan.supp${LSAN_OPTIONS:+:$LSAN_OPTIONS}"
export UBSAN_OPTIONS="suppressions=$here/window_ubsan.supp${UBSAN_OPTIONS:+:$UBSAN_OPTIONS}"
export NO_AT_BRIDGE=1 GTK_A11Y=none

# Tests run side by side: start each display search at another number, so that parallel runs
# rarely race for one (xvfb-run -a moves on past displays in use).
display=$((100 + RANDOM % 3000))
# -noreset: the server otherwise resets when its last client leaves, and refuses connections
# meanwhile: a test that closes the program and starts it again would race that reset.
exec dbus-run-session -- xvfb-run -a -n "$display" -s "-screen 0 1920x1080x24 -noreset" "$@"
