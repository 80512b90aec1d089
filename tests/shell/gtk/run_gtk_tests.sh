#!/usr/bin/env bash
# The desktop shell's checks in their own X server and D-Bus session with an
# unlocked private keyring, and a temporary HOME so that WebKit and the
# program write nowhere else. DOVAR_TEST_PRELOAD, when set, is preloaded into
# the checked program alone.
set -euo pipefail
binary=${1:?usage: run_gtk_tests.sh PROGRAM [args]}
shift

if [[ "${GTK_TESTS_INNER:-}" != 1 ]]; then
    home=$(mktemp -d)
    # WebKit's helper processes may still write for a moment after the test.
    trap 'rm -rf "$home" 2>/dev/null || true' EXIT
    mkdir -m 700 -p "$home/run"
    export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CACHE_HOME="$home/.cache" \
        XDG_CONFIG_HOME="$home/.config" XDG_RUNTIME_DIR="$home/run"
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    export UBSAN_OPTIONS="${UBSAN_OPTIONS:+$UBSAN_OPTIONS:}suppressions=$(dirname "$(realpath "$0")")/../../../tools/ubsan.supp"
    # WebKit's sandbox needs user namespaces that containers often lack.
    export WEBKIT_DISABLE_SANDBOX_THIS_IS_DANGEROUS=1
    export GTK_TESTS_INNER=1
    status=0
    "$(dirname "$(realpath "$0")")/../../support/with_xvfb.sh" 1600x1000x24 dbus-run-session -- "$0" "$binary" "$@" || status=$?
    exit "$status"
fi

# shellcheck source=../../private_keyring.sh
source "$(dirname "$0")/../../private_keyring.sh"
trap stop_private_keyring EXIT
start_private_keyring
status=0
if [[ -n "${DOVAR_TEST_PRELOAD:-}" ]]; then
    LD_PRELOAD="$DOVAR_TEST_PRELOAD" "$binary" "$@" || status=$?
else
    "$binary" "$@" || status=$?
fi
exit "$status"
