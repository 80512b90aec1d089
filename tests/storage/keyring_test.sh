#!/usr/bin/env bash
# The keychain layer against a real Secret Service: a private D-Bus session,
# its own gnome-keyring daemon unlocked with an empty password (one empty line
# on stdin; no bytes at all creates no login keyring), a temporary HOME.
set -euo pipefail

probe=${1:?usage: keyring_test.sh PROBE}

# shellcheck source=../check_lib.sh
source "$(dirname "$0")/../check_lib.sh"
if [[ "${KEYRING_TEST_INNER:-}" != 1 ]]; then
    rerun_in_private_session KEYRING_TEST_INNER "dbus-run-session gnome-keyring-daemon secret-tool" "$0" "$probe"
fi

# shellcheck source=../private_keyring.sh
source "$(dirname "$0")/../private_keyring.sh"
cleanup() {
    stop_private_keyring
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

start_private_keyring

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
