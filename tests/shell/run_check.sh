#!/usr/bin/env bash
# dovar-voice on the headless shell in a private D-Bus session with its own
# unlocked gnome-keyring and a temporary HOME: it starts, SIGTERM ends it with
# status 0, and its logs run from "app_started" to "app_stopped" with one
# "app_opened" and one "app_closed".
set -euo pipefail

program=${1:?usage: run_check.sh PROGRAM PROBE}
probe=${2:?usage: run_check.sh PROGRAM PROBE}

# shellcheck source=../check_lib.sh
source "$(dirname "$0")/../check_lib.sh"
if [[ "${RUN_CHECK_INNER:-}" != 1 ]]; then
    rerun_in_private_session RUN_CHECK_INNER "dbus-run-session gnome-keyring-daemon dbus-send" "$0" "$program" "$probe"
fi

# shellcheck source=../private_keyring.sh
source "$(dirname "$0")/../private_keyring.sh"
app=
cleanup() {
    if [[ -n "$app" ]]; then
        kill -KILL "$app" 2>/dev/null || true
        wait "$app" 2>/dev/null || true
    fi
    stop_private_keyring
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

start_private_keyring

data="$XDG_DATA_HOME/org.kelpwerk.dovar-voice"
"$program" >"$HOME/app.log" 2>&1 &
app=$!

# Started: "app_opened" has reached the activity log.
for _ in $(seq 200); do
    [[ -s "$data/profil/aktivitaet.bin" ]] && break
    if ! kill -0 "$app" 2>/dev/null; then break; fi
    sleep 0.05
done

check "the program is running after its start" kill -0 "$app"
check "the activity log exists" test -s "$data/profil/aktivitaet.bin"
kill -TERM "$app"
status=0
wait "$app" || status=$?
app=
check "SIGTERM ends it with status 0 (got $status)" test "$status" -eq 0

logs=$("$probe") || { echo "FAIL the probe could not read the logs: $logs"; cat "$HOME/app.log"; exit 1; }
diag=$(printf '%s\n' "$logs" | sed -n 's/^diag //p')
activity=$(printf '%s\n' "$logs" | sed -n 's/^activity //p')
check "the diagnostics log begins with app_started" test "$(printf '%s\n' "$diag" | head -n1)" = app_started
check "the diagnostics log ends with app_stopped" test "$(printf '%s\n' "$diag" | tail -n1)" = app_stopped
check "one app_opened" test "$(printf '%s\n' "$activity" | grep -cx app_opened)" -eq 1
check "one app_closed" test "$(printf '%s\n' "$activity" | grep -cx app_closed)" -eq 1
check "the program wrote nothing" test ! -s "$HOME/app.log"

if [[ $failures -ne 0 ]]; then
    printf '%s\n' "$logs"
    cat "$HOME/app.log"
    exit 1
fi
