#!/usr/bin/env bash
# The keychain layer against a real Secret Service: a private D-Bus session,
# its own gnome-keyring daemon unlocked with an empty password (one empty line
# on stdin; no bytes at all creates no login keyring), a temporary HOME.
set -euo pipefail

probe=${1:?usage: keyring_test.sh PROBE}

if [[ "${KEYRING_TEST_INNER:-}" != 1 ]]; then
    for tool in dbus-run-session gnome-keyring-daemon secret-tool; do
        command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
    done
    home=$(mktemp -d)
    trap 'rm -rf "$home"' EXIT
    trap 'exit 143' TERM INT HUP
    # Leak checking would report GLib's one-time allocations in the probe.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/.local/share" \
        XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
        ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" KEYRING_TEST_INNER=1 \
        bash -c 'mkdir -m 700 -p "$XDG_RUNTIME_DIR" && exec dbus-run-session -- "$0" "$1"' "$0" "$probe"
    exit $?
fi

# shellcheck source=../private_keyring.sh
source "$(dirname "$0")/../private_keyring.sh"
cleanup() {
    stop_private_keyring
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

start_private_keyring

failures=0
check() {
    local what=$1
    shift
    if "$@"; then
        echo "ok   $what"
    else
        echo "FAIL $what"
        failures=$((failures + 1))
    fi
}

first=$("$probe" get data-key) || { echo "FAIL first use: $first"; cat "$HOME/daemon.log"; exit 1; }
stored=$(secret-tool lookup service "Dovar Ziror" account data-key || true)
check "first use creates the item" test -n "$stored"
check "stored text has 44 characters" test "${#stored}" -eq 44
check "stored text is padded base64 of 32 bytes" test "$(printf '%s' "$stored" | base64 -d | wc -c)" -eq 32
check "stored text is the returned key" test "$stored" = "$first"

second=$("$probe" get data-key || true)
check "a second process gets the same key" test "$second" = "$first"

other=$("$probe" get sync-device-key || true)
check "another item is a secret of its own" test -n "$other" -a "$other" != "$first"

secret-tool clear service "Dovar Ziror" account data-key
third=$("$probe" get data-key || true)
check "after clearing, a new process gets a new key" test -n "$third" -a "$third" != "$first" -a "${#third}" -eq 44

printf 'AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA' | secret-tool store --label=damaged service "Dovar Ziror" account installation-signing-key
damaged=$("$probe" get installation-signing-key || true)
check "a stored text without its '=' is E-APP-04" test "$damaged" = "E-APP-04"
check "the damaged text stays stored" test "$(secret-tool lookup service "Dovar Ziror" account installation-signing-key)" = \
    "AAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAAA"

nobus=$(DBUS_SESSION_BUS_ADDRESS="unix:path=$HOME/no-such-bus" "$probe" get data-key || true)
check "without a session bus, E-APP-04" test "$nobus" = "E-APP-04"
nobus2=$(env -u DBUS_SESSION_BUS_ADDRESS -u DISPLAY XDG_RUNTIME_DIR="$HOME/empty-run" "$probe" get data-key || true)
check "with no bus address at all, E-APP-04" test "$nobus2" = "E-APP-04"

if [[ $failures -ne 0 ]]; then
    cat "$HOME/daemon.log"
    exit 1
fi
