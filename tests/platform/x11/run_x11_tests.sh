#!/usr/bin/env bash
# Runs a test program in its own X server (Xvfb picks a free display)
# with a temporary HOME, so the program writes nowhere else.
set -euo pipefail
binary=${1:?usage: run_x11_tests.sh PROGRAM [args]}
shift
home=$(mktemp -d)
trap 'rm -rf "$home"' EXIT
export HOME="$home" XDG_DATA_HOME="$home/.local/share" XDG_CONFIG_HOME="$home/.config"
status=0
"$(dirname "$0")/../../support/with_xvfb.sh" 1280x800x24 "$binary" "$@" || status=$?
exit "$status"
