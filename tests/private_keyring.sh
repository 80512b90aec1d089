# Sourced by tests that run inside their own D-Bus session: starts a
# gnome-keyring Secret Service unlocked with an empty password (one empty line
# on stdin; zero bytes create no login keyring) and stops it again.

keyring_daemon=

start_private_keyring() {
    echo '' | gnome-keyring-daemon --foreground --unlock --components=secrets >/dev/null 2>"$HOME/daemon.log" &
    keyring_daemon=$!
    # Wait until the daemon owns the Secret Service name.
    for _ in $(seq 100); do
        if dbus-send --session --print-reply --dest=org.freedesktop.DBus /org/freedesktop/DBus \
            org.freedesktop.DBus.NameHasOwner string:org.freedesktop.secrets 2>/dev/null | grep -q 'boolean true'; then
            return 0
        fi
        sleep 0.1
    done
}

stop_private_keyring() {
    if [[ -n "$keyring_daemon" ]]; then
        kill "$keyring_daemon" 2>/dev/null || true
        wait "$keyring_daemon" 2>/dev/null || true
    fi
}
