#!/usr/bin/env bash
# The harness is for tests only: an install into a temporary prefix holds no
# trace of it, and the program carries none of its symbols.
set -euo pipefail
build=${1:?usage: install_check.sh BUILD_DIR DOVAR_VOICE}
program=${2:?}
prefix=$(mktemp -d)
trap 'rm -rf "$prefix"' EXIT
cmake --install "$build" --prefix "$prefix" >/dev/null
status=0
if find "$prefix" -iname '*harness*' | grep -q .; then
    echo "FAIL the install holds the harness:"; find "$prefix" -iname '*harness*'; status=1
else
    echo "ok   the install holds no harness"
fi
test -x "$prefix/bin/dovar-voice" || { echo "FAIL the install has no dovar-voice"; status=1; }
# The hand-over tools find the program in their own folder.
for tool in dovar-share dovar-quick-action; do
    test -x "$prefix/bin/$tool" || { echo "FAIL the install has no $tool beside dovar-voice"; status=1; }
done
for entry in org.kelpwerk.dovar-dediv.share org.kelpwerk.dovar-dediv.quick-action; do
    test -f "$prefix/share/applications/$entry.desktop" || { echo "FAIL the install has no $entry.desktop"; status=1; }
done
if nm -C "$program" | grep -E 'Harness|FakeOwnerAuth|__bridge|httplib' >/dev/null; then
    echo "FAIL dovar-voice carries harness symbols:"; nm -C "$program" | grep -E 'Harness|FakeOwnerAuth|__bridge|httplib' | head; status=1
else
    echo "ok   dovar-voice carries no harness symbol"
fi
if grep -q -a -F '/__bridge/' "$program"; then
    echo "FAIL dovar-voice holds the harness's routes"; status=1
fi
exit "$status"
