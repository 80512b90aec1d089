#!/usr/bin/env bash
# Runs a command on an X server of its own. Xvfb picks a free display itself
# (-displayfd), so any number of these can run side by side; xvfb-run -a can
# hand two parallel runs the same number.
#
#   with_xvfb.sh WIDTHxHEIGHTxDEPTH COMMAND [args]
set -euo pipefail
screen=${1:?usage: with_xvfb.sh WIDTHxHEIGHTxDEPTH COMMAND [args]}
shift
dir=$(mktemp -d)
mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 "$screen" -nolisten tcp -noreset 3>"$dir/display" 2>"$dir/xvfb.log" &
xvfb=$!
cleanup() {
    kill "$xvfb" 2>/dev/null || true
    wait "$xvfb" 2>/dev/null || true
    rm -rf "$dir"
}
trap cleanup EXIT
read -r -t 30 number <"$dir/display" || { cat "$dir/xvfb.log" >&2; echo "with_xvfb.sh: Xvfb did not start" >&2; exit 1; }
export DISPLAY=":$number"
status=0
"$@" || status=$?
exit "$status"
