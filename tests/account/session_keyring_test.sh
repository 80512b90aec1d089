#!/usr/bin/env bash
# The cloud session against a real Secret Service: a private D-Bus session,
# its own gnome-keyring daemon unlocked with an empty password, a temporary HOME.
set -euo pipefail

probe=${1:?usage: session_keyring_test.sh PROBE}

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

expected='{"accessToken":"acc-KEYRING-1","accessExpiresMs":1766000000000,"refreshToken":"ref-KEYRING-1","deviceId":"dev-1","scope":"sync profile"}'

saved=$("$probe" save || true)
check "the session is saved" test "$saved" = ok
stored=$(secret-tool lookup service "Dovar Ziror" account cloud-session || true)
check "the item holds the compact session in key order" test "$stored" = "$expected"

loaded=$("$probe" load || true)
check "a second process loads the session" test "$loaded" = "$expected"

cleared=$("$probe" clear || true)
check "the local sign-out succeeds" test "$cleared" = ok
check "after the sign-out the lookup fails" bash -c '! secret-tool lookup service "Dovar Ziror" account cloud-session'
gone=$("$probe" load || true)
check "after the sign-out no session loads" test "$gone" = none

check "no token lies in a file outside the keyring" bash -c \
    '! grep -rlF -e acc-KEYRING-1 -e ref-KEYRING-1 --exclude-dir=keyrings "$HOME"'

nobus=$(DBUS_SESSION_BUS_ADDRESS="unix:path=$HOME/no-such-bus" "$probe" load || true)
check "without a session bus, E-APP-04" test "$nobus" = "E-APP-04"

if [[ $failures -ne 0 ]]; then
    cat "$HOME/daemon.log"
    exit 1
fi
