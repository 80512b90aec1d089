# Sourced by the shell-script checks: the "ok"/"FAIL" lines, the private
# session they run in, and waiting for dovar-voice's window to be drawn.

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

# Runs SCRIPT ARGS... again inside a private D-Bus session with a temporary
# HOME and nothing of this environment but PATH and the sanitizer options;
# INNER_VAR=1 tells the second run that it is inside. Needs TOOLS on PATH.
rerun_in_private_session() {
    local inner_var=$1 tools=$2
    shift 2
    local tool
    for tool in $tools; do
        command -v "$tool" >/dev/null || { echo "missing $tool"; exit 1; }
    done
    home=$(mktemp -d)
    trap 'rm -rf "$home"' EXIT
    trap 'exit 143' TERM INT HUP
    # Leak checking would report GLib's one-time allocations.
    export ASAN_OPTIONS="${ASAN_OPTIONS:+$ASAN_OPTIONS:}detect_leaks=0"
    env -i PATH="$PATH" HOME="$home" XDG_DATA_HOME="$home/.local/share" \
        XDG_CONFIG_HOME="$home/.config" XDG_CACHE_HOME="$home/.cache" XDG_RUNTIME_DIR="$home/run" \
        ASAN_OPTIONS="$ASAN_OPTIONS" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}" "$inner_var=1" \
        bash -c 'mkdir -m 700 -p "$XDG_RUNTIME_DIR" && exec dbus-run-session -- "$@"' bash "$@"
    exit $?
}

# Sets `main` to the shown window called "Dovar Ziror" of the running PID,
# empty when none appears within 15 s or the program ends first.
find_main_window() {
    local pid=$1
    main=
    for _ in $(seq 300); do
        main=$(xdotool search --onlyvisible --name '^Dovar Ziror$' 2>/dev/null | head -n1 || true)
        [[ -n "$main" ]] && return 0
        kill -0 "$pid" 2>/dev/null || return 0
        sleep 0.05
    done
}

# Screenshots the screen into SHOT until it holds more than MIN colours (at
# most 20 s) and sets `colours` to the count: an empty window with its
# buttons has a few dozen, text brings hundreds.
wait_for_painted_screen() {
    local shot=$1 min=$2
    colours=0
    for _ in $(seq 200); do
        import -window root "$shot" 2>/dev/null || true
        colours=$(identify -format '%k' "$shot" 2>/dev/null || echo 0)
        [[ "$colours" -gt "$min" ]] && return 0
        sleep 0.1
    done
}
