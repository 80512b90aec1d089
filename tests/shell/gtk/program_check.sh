#!/usr/bin/env bash
# The real dovar-voice on the desktop shell, run by run_gtk_tests.sh (X server,
# private D-Bus session and keyring, temporary HOME): the main window's size
# and minimum, a screenshot that is not blank (kept as shell_gtk_program.png),
# a deep link and a second start handed to the running instance, and SIGTERM
# ending it with status 0 and "app_stopped" as the last diagnostics record.
set -euo pipefail

program=${1:?usage: program_check.sh PROGRAM PROBE}
probe=${2:?usage: program_check.sh PROGRAM PROBE}
[[ -n "${DISPLAY:-}" && -n "${XDG_DATA_HOME:-}" ]] || { echo "run it through run_gtk_tests.sh"; exit 1; }

artefact="$PWD/shell_gtk_program.png"
app=
cleanup() {
    if [[ -n "$app" ]]; then
        kill -KILL "$app" 2>/dev/null || true
        wait "$app" 2>/dev/null || true
    fi
}
trap cleanup EXIT
# shellcheck source=../../check_lib.sh
source "$(dirname "$0")/../../check_lib.sh"

# The scheme's handler for this user, found on PATH as the desktop file says.
apps="$XDG_DATA_HOME/applications"
mkdir -p "$apps"
desktop-file-install --dir="$apps" "$(dirname "$0")/../../../src/shell/gtk/org.kelpwerk.dovar-voice.desktop"
update-desktop-database "$apps"
xdg-mime default org.kelpwerk.dovar-voice.desktop x-scheme-handler/rozadezovu
bin="$HOME/bin"
mkdir -p "$bin"
ln -sf "$(realpath "$program")" "$bin/dovar-voice"
export PATH="$bin:$PATH"

dovar-voice >"$HOME/app.log" 2>&1 &
app=$!

find_main_window "$app"
check "the main window is shown" test -n "$main"
if [[ -n "$main" ]]; then
    # The size and its hints reach the X server shortly after the window shows: a loaded
    # machine can read the window in between.
    for _ in $(seq 200); do
        info=$(xwininfo -id "$main")
        hints=$(xprop -id "$main" WM_NORMAL_HINTS)
        grep -q 'Width: 1200' <<<"$info" && grep -q 'Height: 800' <<<"$info" &&
            grep -q 'minimum size: 960 by 640' <<<"$hints" && break
        sleep 0.1
    done
    check "it is 1200 x 800" grep -q 'Width: 1200' <<<"$info"
    check "                 " grep -q 'Height: 800' <<<"$info"
    check "its minimum is 960 x 640" grep -q 'minimum size: 960 by 640' <<<"$hints"
fi

# The page draws its frame, not just an empty window.
wait_for_painted_screen "$artefact" 300
check "the screenshot shows the page ($colours colours, $artefact)" test "$colours" -gt 300

# Handed to the running instance: the second process ends at once with 0.
touch "$HOME/a.wav"
status=0
(cd "$HOME" && timeout 30 dovar-voice a.wav) || status=$?
check "a second dovar-voice a.wav exits 0 (got $status)" test "$status" -eq 0
status=0
timeout 30 gio open rozadezovu://settings || status=$?
check "gio open rozadezovu://settings succeeds (got $status)" test "$status" -eq 0
check "the first instance still runs" kill -0 "$app"

# The link is logged by the first instance before it stops.
logged=1
for _ in $(seq 200); do
    if "$probe" 2>/dev/null | grep -qx 'diag ui deeplink.open'; then
        logged=0
        break
    fi
    sleep 0.05
done
check "the running instance took the link" test "$logged" -eq 0

kill -TERM "$app"
status=0
wait "$app" || status=$?
app=
check "SIGTERM ends it with status 0 (got $status)" test "$status" -eq 0
logs=$("$probe") || { echo "FAIL the probe could not read the logs: $logs"; cat "$HOME/app.log"; exit 1; }
diag=$(printf '%s\n' "$logs" | sed -n 's/^diag //p')
check "the diagnostics log ends with app_stopped" test "$(printf '%s\n' "$diag" | tail -n1)" = app_stopped

if [[ $failures -ne 0 ]]; then
    printf '%s\n' "$logs"
    cat "$HOME/app.log"
    exit 1
fi
