#!/usr/bin/env bash
# Run by run_gtk_tests.sh (X server, private D-Bus session and keyring,
# temporary HOME), one part per CTest entry so that the parts run side by side:
#   spike    a hand-written page set (modules, import(), a style sheet,
#            storage across a restart);
#   pages    the WebKit checks of the built pages (with the pill over the
#            root window);
#   appmenu  the title bar's application menu, walked with the keys;
#   program  the real dovar-voice drawing its window and its bar;
#   knowledge, knowledge_nowebgl
#            the knowledge view over the seeded knowledge base, with WebGL
#            and with the web view's WebGL off;
#   knowledge_export
#            its export into a folder typed into the GTK folder chooser.
set -euo pipefail
part=${1:?usage: webkit_check.sh spike|pages|appmenu|program|knowledge|knowledge_nowebgl|knowledge_export SPIKE WEBKIT_TEST DOVAR_VOICE ARTIFACTS KNOWLEDGE_TEST}
spike=${2:?}
webkit_test=${3:?}
program=${4:?}
artifacts=${5:?}
knowledge_test=${6:?}
mkdir -p "$artifacts"
[[ -n "${DISPLAY:-}" ]] || { echo "run it through run_gtk_tests.sh"; exit 1; }

# shellcheck source=../../check_lib.sh
source "$(dirname "$0")/../../check_lib.sh"

# ---- A hand-written page set: modules and storage across a restart ----
if [[ "$part" == spike ]]; then
    "$spike" write || failures=$((failures + 1))
    "$spike" read || failures=$((failures + 1))
    exit $((failures > 0))
fi

# The pages and the program on a compositing screen with a plain root.
# A pattern, not a plain fill: the compositor paints the root from its pixmap.
xsetroot -mod 2 2 -fg '#2a7f3f' -bg '#2a7f3f'
xcompmgr >/dev/null 2>&1 &
compositor=$!
trap 'kill "$compositor" 2>/dev/null || true' EXIT
sleep 0.5

# ---- The built pages in the real shell ----
if [[ "$part" == pages ]]; then
    DOVAR_ARTIFACTS="$artifacts" "$webkit_test" --gtest_filter=FrontendWebkit.GeneratedPagesAndShellOperations ||
        failures=$((failures + 1))
    exit $((failures > 0))
fi
if [[ "$part" == appmenu ]]; then
    "$webkit_test" --gtest_filter=FrontendWebkit.TheApplicationMenuActsOnThePage || failures=$((failures + 1))
    exit $((failures > 0))
fi
if [[ "$part" == knowledge* ]]; then
    case "$part" in
        knowledge) test_name=GalaxyDrawsAndADropTakesOnlyMarkdown ;;
        knowledge_nowebgl) test_name=WithoutWebGlTheGalaxyStartsAsTheMap ;;
        knowledge_export) test_name=ExportIntoAFolderTypedInTheFolderChooser ;;
        *) echo "webkit_check.sh: unknown part $part"; exit 2 ;;
    esac
    DOVAR_ARTIFACTS="$artifacts" "$knowledge_test" --gtest_filter="FrontendWebkitKnowledge.$test_name" ||
        failures=$((failures + 1))
    exit $((failures > 0))
fi
[[ "$part" == program ]] || { echo "webkit_check.sh: unknown part $part"; exit 2; }

# ---- dovar-voice's main window draws its page; the bar always shown ----
data="${XDG_DATA_HOME:-$HOME/.local/share}/org.kelpwerk.dovar-voice"
mkdir -p "$data"
printf '{"onboardingDone": true, "barAlwaysVisible": true}' >"$data/settings.json"
"$program" >"$HOME/dovar-voice.log" 2>&1 &
app=$!
find_main_window "$app"
check "dovar-voice shows its main window" test -n "$main"
colours=0
shot="$artifacts/webkit-main.png"
[[ -z "$main" ]] || wait_for_painted_screen "$shot" 300
check "the main window's page is painted ($colours colours, $shot)" test "$colours" -gt 300

# The bar shows once the main window is no longer in front: give it the focus,
# then take it away as a click elsewhere would.
if [[ -n "$main" ]]; then
    # Without a window manager GTK counts a window under the pointer as
    # focused while the root holds the focus, so the pointer leaves first.
    xdotool mousemove 1590 990
    xdotool windowfocus --sync "$main" 2>/dev/null || true
    sleep 0.3
    xdotool windowfocus "$(xwininfo -root | awk '/Window id:/{print $4}')" 2>/dev/null || true
fi

# The pill: the window of that title lower than the main one and wider than an icon.
pixel() { convert "$1" -format "%[hex:p{$2,$3}]" info: 2>/dev/null | cut -c1-6; }
pill=
for _ in $(seq 100); do
    for w in $(xdotool search --onlyvisible --name '^Dovar Ziror$' 2>/dev/null || true); do
        eval "$(xdotool getwindowgeometry --shell "$w")"
        if [[ "$HEIGHT" -lt 300 && "$WIDTH" -ge 200 ]]; then pill=$w; break 2; fi
    done
    sleep 0.1
done
check "with barAlwaysVisible the bar shows once the main window is not in front" test -n "$pill"
if [[ -n "$pill" ]]; then
    pill_shot="$artifacts/webkit-pill-ready.png"
    root_colour= corner= capsule=
    # The pill page loads only once the main page shows its content.
    for _ in $(seq 100); do
        sleep 0.2
        # Read again each time: the pill is placed after it is first shown.
        eval "$(xdotool getwindowgeometry --shell "$pill")"
        import -window root "$pill_shot" 2>/dev/null || continue
        root_colour=$(pixel "$pill_shot" 1590 990)
        # The lower corner: the top of the pill may lie over the main window.
        corner=$(pixel "$pill_shot" $((X + 3)) $((Y + HEIGHT - 3)))
        capsule=$(pixel "$pill_shot" $((X + WIDTH / 2)) $((Y + HEIGHT / 2)))
        [[ -n "$corner" && "$corner" == "$root_colour" && "$capsule" != "$root_colour" ]] && break
    done
    check "the pill's corner shows the root colour ($corner vs $root_colour)" test -n "$corner" -a "$corner" == "$root_colour"
    check "the ready capsule is drawn in the pill's middle ($capsule)" test -n "$capsule" -a "$capsule" != "$root_colour"
fi
kill -TERM "$app" 2>/dev/null || true
wait "$app" 2>/dev/null || true
exit $((failures > 0))
