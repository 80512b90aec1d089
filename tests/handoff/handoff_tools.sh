#!/bin/sh
# The real tools against a fake instance on a private session bus.
# Usage: handoff_tools.sh SHARE QUICK_ACTION FAKE_INSTANCE (inside dbus-run-session)
set -u
share=$1 quick=$2 fake=$3
work=$(mktemp -d)
trap 'kill $(jobs -p) 2>/dev/null; rm -rf "$work"' EXIT
export HANDOFF_RECORD="$work/record"
failures=0
fail() { echo "FAIL: $*"; failures=$((failures + 1)); }

start_fake() {
    : > "$HANDOFF_RECORD"
    "$fake" "$@" &
    fake_pid=$!
    for _ in $(seq 100); do grep -q ready "$HANDOFF_RECORD" && return; sleep 0.05; done
    fail "fake instance did not start"
}
stop_fake() { kill "$fake_pid" 2>/dev/null; wait "$fake_pid" 2>/dev/null; : > "$HANDOFF_RECORD"; }
opens() { grep '^open' "$HANDOFF_RECORD"; }

mkdir -p "$work/in" && cd "$work/in"
export DESKTOP_STARTUP_ID=from-the-file-manager XDG_ACTIVATION_TOKEN=token

start_fake
"$share" a.wav "b c.wav" || fail "two files: exit $?"
[ "$(opens)" = "open file://$work/in/a.wav file://$work/in/b%20c.wav platform=0" ] || fail "two files: $(opens)"
: > "$HANDOFF_RECORD.tmp"; grep -v '^open' "$HANDOFF_RECORD" > "$HANDOFF_RECORD.tmp"; mv "$HANDOFF_RECORD.tmp" "$HANDOFF_RECORD"
"$share" "müll.wav" "file:///tmp/x.wav" || fail "uri: exit $?"
[ "$(opens)" = "open file://$work/in/m%C3%BCll.wav file:///tmp/x.wav platform=0" ] || fail "uri: $(opens)"
grep -v '^open' "$HANDOFF_RECORD" > "$HANDOFF_RECORD.tmp"; mv "$HANDOFF_RECORD.tmp" "$HANDOFF_RECORD"
"$share" https://example.test/x 2> "$work/err"; status=$?
[ $status = 1 ] || fail "web link: exit $status"
[ -z "$(opens)" ] || fail "web link made a call"
printf 'Dovar Ziror konnte die Dateien nicht \303\274bernehmen.\n' > "$work/expected"
cmp -s "$work/err" "$work/expected" || fail "web link: stderr $(cat "$work/err")"
"$share" || fail "share without arguments: exit $?"
"$quick" 2>/dev/null; [ $? = 1 ] || fail "quick action without arguments did not cancel"
[ -z "$(opens)" ] || fail "no-argument runs made a call"
"$quick" c.wav || fail "quick action: exit $?"
[ "$(opens)" = "open file://$work/in/c.wav platform=0" ] || fail "quick action: $(opens)"
stop_fake

start_fake --error
"$share" a.wav 2> "$work/err"; status=$?
[ $status = 1 ] || fail "error reply: exit $status"
cmp -s "$work/err" "$work/expected" || fail "error reply: stderr $(cat "$work/err")"
stop_fake

# The owner goes away between the check and the call: the call's error.
start_fake --vanish
"$share" a.wav 2> "$work/err"; status=$?
[ $status = 1 ] || fail "vanished owner: exit $status"
cmp -s "$work/err" "$work/expected" || fail "vanished owner: stderr $(cat "$work/err")"
wait "$fake_pid" 2>/dev/null; : > "$HANDOFF_RECORD"

# No instance: a stand-in dovar-voice beside a copy of the tool is started.
mkdir -p "$work/bin" && cp "$share" "$work/bin/dovar-share" && cp "$fake" "$work/bin/dovar-voice"
"$work/bin/dovar-share" a.wav b.wav || fail "beside: exit $?"
grep -q "^args file://$work/in/a.wav file://$work/in/b.wav$" "$HANDOFF_RECORD" || fail "beside: $(cat "$HANDOFF_RECORD")"
pkill_pid=$(pgrep -f "^$work/bin/dovar-voice" || true); [ -n "$pkill_pid" ] && kill $pkill_pid; sleep 0.2
: > "$HANDOFF_RECORD"

# No instance, nothing beside: the desktop entry in XDG_DATA_HOME.
mkdir -p "$work/alone" "$work/data/applications" && cp "$share" "$work/alone/dovar-share"
cat > "$work/data/applications/org.kelpwerk.dovar-voice.desktop" <<ENTRY
[Desktop Entry]
Type=Application
Name=Stand-in
Exec=$work/bin/dovar-voice %U
ENTRY
XDG_DATA_HOME="$work/data" XDG_DATA_DIRS="$work/none" "$work/alone/dovar-share" a.wav || fail "registry: exit $?"
grep -q "^args file://$work/in/a.wav$" "$HANDOFF_RECORD" || fail "registry: $(cat "$HANDOFF_RECORD")"
pkill_pid=$(pgrep -f "^$work/bin/dovar-voice" || true); [ -n "$pkill_pid" ] && kill $pkill_pid; sleep 0.2

# Nothing anywhere.
XDG_DATA_HOME="$work/empty" XDG_DATA_DIRS="$work/none" "$work/alone/dovar-share" a.wav 2> "$work/err"; status=$?
[ $status = 1 ] || fail "nowhere: exit $status"
cmp -s "$work/err" "$work/expected" || fail "nowhere: stderr $(cat "$work/err")"

# A program beside the tool that fails at once: no wait for the name. The
# bound is far below the 30 s the tool gives a program that keeps running.
mkdir -p "$work/broken" && cp "$share" "$work/broken/dovar-share"
printf '#!/bin/sh\nexit 3\n' > "$work/broken/dovar-voice" && chmod +x "$work/broken/dovar-voice"
timeout 15 "$work/broken/dovar-share" a.wav 2> "$work/err"; status=$?
[ $status = 1 ] || fail "failing program: exit $status"
cmp -s "$work/err" "$work/expected" || fail "failing program: stderr $(cat "$work/err")"

[ $failures = 0 ] && echo "all hand-over tool checks passed"
exit $failures
