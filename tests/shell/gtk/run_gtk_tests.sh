#!/usr/bin/env bash
# The desktop shell's tests in their own X server and D-Bus session, with a
# temporary HOME so that WebKit writes nowhere else.
set -euo pipefail
binary=${1:?usage: run_gtk_tests.sh TEST_BINARY [gtest args]}
shift
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
mkdir -m 700 -p "$home/run"
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
    XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$(dirname "$0")/ubsan.supp"
# WebKit's sandbox needs user namespaces that containers often lack.
export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$binary" "$@"
