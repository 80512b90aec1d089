#!/usr/bin/env bash
# Runs a test program in an X server and a D-Bus session of its own.
#   --bus-only            the session bus without an X server
#   --no-accessibility    a session bus that starts no service, so no
#                         accessibility bus: a plain X11 desktop
set -euo pipefail
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
here=$(dirname "$0")
case "${1:-}" in
--bus-only)
    shift
    exec dbus-run-session -- "$@"
    ;;
--no-accessibility)
    shift
    exec "$here/../../support/with_xvfb.sh" 1280x800x24 \
        dbus-run-session --config-file="$here/session-no-accessibility.conf" -- "$@"
    ;;
esac
exec "$here/../../support/with_xvfb.sh" 1280x800x24 dbus-run-session -- "$@"
