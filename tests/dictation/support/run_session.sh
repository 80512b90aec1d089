#!/usr/bin/env bash
# Runs a test program in an X server and a D-Bus session of its own.
set -euo pipefail
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
if [[ "${1:-}" == --bus-only ]]; then
    shift
    exec dbus-run-session -- "$@"
fi
exec "$(dirname "$0")/../../support/with_xvfb.sh" 1280x800x24 dbus-run-session -- "$@"
