#!/usr/bin/env bash
# The real dovar-voice takes files from the hand-over tools, run by
# run_gtk_tests.sh (X server, private D-Bus session and keyring, temporary
# HOME): one "intake.open_with" per tool run, and the program keeps running.
set -euo pipefail

program=${1:?usage: program_check.sh PROGRAM SHARE QUICK_ACTION PROBE}
share=${2:?} quick=${3:?} probe=${4:?}
[[ -n "${DISPLAY:-}" && -n "${XDG_DATA_HOME:-}" ]] || { echo "run it through run_gtk_tests.sh"; exit 1; }

app=
cleanup() {
    if [[ -n "$app" ]]; then
        kill -KILL "$app" 2>/dev/null || true
        wait "$app" 2>/dev/null || true
    fi
}
trap cleanup EXIT
# shellcheck source=../check_lib.sh
source "$(dirname "$0")/../check_lib.sh"

"$program" >"$HOME/app.log" 2>&1 &
app=$!
find_main_window "$app"
check "the main window is shown" test -n "$main"

count() { "$probe" 2>/dev/null | grep -c "$1" || true; }
# Up to 10 s, however slow the probe runs.
wait_for_count() {
    local deadline=$((SECONDS + 10))
    while ((SECONDS < deadline)); do
        [[ "$(count "$1")" -ge "$2" ]] && return 0
        sleep 0.1
    done
    return 1
}

cd "$HOME"
touch a.wav b.wav c.wav
status=0
timeout 30 "$share" a.wav b.wav || status=$?
check "dovar-share a.wav b.wav exits 0 (got $status)" test "$status" -eq 0
check "the program logs intake.open_with once" wait_for_count intake.open_with 1
status=0
timeout 30 "$quick" c.wav || status=$?
check "dovar-quick-action c.wav exits 0 (got $status)" test "$status" -eq 0
check "and once more for it" wait_for_count intake.open_with 2
sleep 0.5
check "exactly two intake.open_with records" test "$(count intake.open_with)" -eq 2
check "each run also logs intake.models_missing" wait_for_count intake.models_missing 2
check "the program still runs" kill -0 "$app"
if [[ $failures -ne 0 ]]; then
    "$probe" || true
    cat "$HOME/app.log"
    exit 1
fi
