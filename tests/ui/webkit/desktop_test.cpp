// dovar-voice as its main() runs it (see program_driver.h) on a screen
// without a compositor, still in the first-run guide: the pill shows no black
// box when the main window loses the focus, the tray's Settings… and Privacy
// leave the guide for their views, and a folder dialog starts in the home
// folder, the next one in the folder of the last pick, and both take a typed path
// with Enter; a save dialog adds the filter's extension to a name typed without one.

#include <gtk/gtk.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "program_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dovar::shell::program_check;

constexpr const char* kRoot = "2A7F3F";

// Pixels of a screenshot as "RRGGBB", read in one go.
std::vector<std::string> pixels(const fs::path& png, const std::vector<std::pair<int, int>>& at) {
    std::string format;
    for (const auto& [x, y] : at) format += "%[hex:p{" + std::to_string(x) + "," + std::to_string(y) + "}] ";
    const std::string command = "convert '" + png.string() + "' -format '" + format + "' info: 2>/dev/null";
    std::string out;
    if (FILE* p = ::popen(command.c_str(), "r")) {
        char buf[256];
        while (std::fgets(buf, sizeof buf, p)) out += buf;
        ::pclose(p);
    }
    std::vector<std::string> found;
    std::istringstream words(out);
    for (std::string w; words >> w;) found.push_back(w.substr(0, 6));
    found.resize(at.size());
    return found;
}

fs::path shot_path(std::string_view name) {
    const char* artifacts = std::getenv("DOVAR_ARTIFACTS");
    const fs::path folder = artifacts ? artifacts : std::getenv("HOME");
    fs::create_directories(folder);
    return folder / name;
}

void pill_without_compositor(GtkShell& shell) {
    // No compositor: what a window does not draw shows the root's colour.
    (void)run(std::string("xsetroot -solid '#") + kRoot + "'");
    const auto main_id = shell.x11_window_id("main");
    check(main_id.has_value(), "the main window has an X11 id");
    // As a click elsewhere would; without a window manager GTK counts the
    // window under the pointer as focused, so the pointer leaves first.
    (void)run("xdotool mousemove 1590 990");
    (void)run("xdotool windowfocus --sync " + std::to_string(*main_id) + " 2>/dev/null");
    std::this_thread::sleep_for(300ms);
    (void)run("xdotool windowfocus $(xwininfo -root | awk '/Window id:/{print $4}') 2>/dev/null");

    bool shown = false;
    for (int i = 0; i < 200 && !shown; ++i) {
        const auto visible = shell.window_visible("pill");
        shown = visible && *visible;
        if (!shown) std::this_thread::sleep_for(50ms);
    }
    check(shown, "the pill shows once the main window has lost the focus");
    // The capsule as the pill page has it, in the window's logical pixels.
    std::string box;
    for (int i = 0; i < 200; ++i) {
        box = eval(shell, R"(const c = document.querySelector('.pill-capsule');
            if (!c) return '';
            const r = c.getBoundingClientRect();
            return [r.left, r.top, r.width, r.height].map(Math.round).join(',');)", 10s, "pill");
        if (box.size() > 2) break;
        std::this_thread::sleep_for(100ms);
    }
    int cx = 0, cy = 0, cw = 0, ch = 0;
    check(std::sscanf(box.c_str(), "\"%d,%d,%d,%d\"", &cx, &cy, &cw, &ch) == 4 && cw > 0 && ch > 0,
          "the pill page draws its capsule: " + box);

    const fs::path shot = shot_path("webkit-pill-plain.png");
    std::string corner, below, middle;
    int x = 0, y = 0;
    for (int i = 0; i < 20; ++i) {
        const auto at = shell.window_outer_position("pill");
        x = at ? at->x : 0;
        y = at ? at->y : 0;
        (void)run("import -window root '" + shot.string() + "'");
        const auto seen = pixels(shot, {{x + 3, y + 112 - 3}, {x + cx + cw / 2, y + cy + ch + 6}, {x + cx + cw / 2, y + cy + ch / 2}});
        corner = seen[0];
        below = seen[1];
        middle = seen[2];
        if (corner == kRoot && below == kRoot && middle != kRoot) break;
        std::this_thread::sleep_for(100ms);
    }
    check(corner == kRoot, "the pill window's corner shows the root (" + corner + ", " + shot.string() + ")");
    check(below == kRoot, "under the capsule the root shows, no box (" + below + ")");
    check(!middle.empty() && middle != kRoot, "the capsule itself is drawn (" + middle + ")");
}

void tray_leaves_the_guide(GtkShell& shell) {
    const std::string section = "return document.querySelector('.main-content')?.dataset.section ?? 'none';";
    check(eval(shell, "return document.querySelector('.onboarding-features') !== null;") == "true",
          "the first-run guide shows");
    check(shell.activate_tray_item("dovar-tray", "open-settings"), "the tray's Settings… is chosen");
    check(wait_for(shell, section, R"("settings")") == R"("settings")", "Settings… shows the settings view");
    std::ifstream in(dovar::data_folder() / "settings.json");
    const std::string stored((std::istreambuf_iterator<char>(in)), {});
    check(stored.find(R"("onboardingDone":true)") != std::string::npos ||
              stored.find(R"("onboardingDone": true)") != std::string::npos,
          "leaving the guide is stored");
    check(shell.activate_tray_item("dovar-tray", "open-privacy"), "the tray's Privacy is chosen");
    check(wait_for(shell, section, R"("privacy")") == R"("privacy")", "Privacy shows the privacy view");
}

// The folder the open file chooser of this process shows; main thread.
std::string chooser_folder() {
    std::string folder;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_FILE_CHOOSER(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        if (char* f = gtk_file_chooser_get_current_folder(GTK_FILE_CHOOSER(w->data))) {
            folder = f;
            g_free(f);
        }
    }
    g_list_free(windows);
    return folder;
}

// Opens a folder dialog from the page, checks where it starts, types `typed`
// and Enter; the path the page got.
std::string pick_folder(GtkShell& shell, const std::string& title, const fs::path& starts_in, const std::string& typed) {
    (void)eval(shell, "window.__picked = undefined; window.__dovarHost.shell('dialog.open', {directory: true, title: '" +
                          title + "'}).then(p => window.__picked = p, e => window.__picked = 'error ' + e); return true;");
    std::string folder;
    for (int i = 0; i < 100 && folder.empty(); ++i) {
        std::this_thread::sleep_for(100ms);
        folder = shell.invoke_on_main([] { return chooser_folder(); }).value_or("");
    }
    check(folder == starts_in.string(), "the dialog \"" + title + "\" starts in " + starts_in.string() + ": " + folder);
    (void)run("xdotool search --sync --name '^" + title + "$' windowfocus --sync 2>/dev/null");
    std::this_thread::sleep_for(300ms);
    (void)run("xdotool key ctrl+l");
    std::this_thread::sleep_for(300ms);
    (void)run("xdotool type --delay 20 '" + typed + "'");
    std::this_thread::sleep_for(300ms);
    (void)run("import -window root '" + shot_path("webkit-folder-dialog.png").string() + "'");
    (void)run("xdotool key Return");
    // Enter on a folder the location bar completed goes into it, as GTK does;
    // Enter there again takes it.
    std::string picked;
    for (int i = 0; i < 100; ++i) {
        picked = eval(shell, "return window.__picked ?? 'waiting';");
        if (picked != R"("waiting")") break;
        if (i == 15) (void)run("xdotool key Return");
        std::this_thread::sleep_for(100ms);
    }
    return picked;
}

void folder_dialogs(GtkShell& shell) {
    const fs::path home = std::getenv("HOME");
    const fs::path picked = home / "Projekte" / "Akten";
    // Two folders inside, so that the location bar has no single one to complete.
    fs::create_directories(picked / "Neu");
    fs::create_directories(picked / "Alt");
    const std::string first = pick_folder(shell, "Pick a folder", home, picked.string());
    check(first == "\"" + picked.string() + "\"", "a typed path with Enter is taken: " + first);
    // The next one starts in the folder that held the last pick; a name typed there is taken too.
    const std::string second = pick_folder(shell, "Pick another folder", picked.parent_path(), "Akten/Neu");
    check(second == "\"" + (picked / "Neu").string() + "\"", "a name typed there is taken: " + second);
}

// The name in the shown file chooser's name field; main thread.
std::string chooser_name() {
    std::string name;
    GList* windows = gtk_window_list_toplevels();
    for (GList* w = windows; w; w = w->next) {
        if (!GTK_IS_FILE_CHOOSER(w->data) || !gtk_widget_get_visible(GTK_WIDGET(w->data))) continue;
        if (gtk_file_chooser_get_action(GTK_FILE_CHOOSER(w->data)) != GTK_FILE_CHOOSER_ACTION_SAVE) continue;
        if (char* n = gtk_file_chooser_get_current_name(GTK_FILE_CHOOSER(w->data))) {
            name = n;
            g_free(n);
        }
    }
    g_list_free(windows);
    return name;
}

std::string wait_for_chooser_name(GtkShell& shell, const std::string& want) {
    std::string name;
    for (int i = 0; i < 50; ++i) {
        name = shell.invoke_on_main([] { return chooser_name(); }).value_or("");
        if (name == want) break;
        std::this_thread::sleep_for(100ms);
    }
    return name;
}

// A save dialog for audio: a name typed without an extension, a dot inside its
// words, is saved with the filter's.
void save_dialog_adds_the_extension(GtkShell& shell) {
    const fs::path home = std::getenv("HOME");
    const std::string proposed = "2026-12-18 Memo.wav";
    (void)eval(shell, "window.__saved = undefined; window.__dovarHost.shell('dialog.save', {title: 'Save the audio', "
                      "defaultPath: '" + (home / proposed).string() + "', filters: [{name: 'Audio', extensions: ['wav']}]})"
                      ".then(p => window.__saved = p, e => window.__saved = 'error ' + e); return true;");
    std::string name = wait_for_chooser_name(shell, proposed);
    check(name == proposed, "the save dialog proposes the file's name: " + name);
    (void)run("xdotool search --sync --name '^Save the audio$' windowfocus --sync 2>/dev/null");
    // Typed again until the field holds it: keys sent while the dialog settles can be lost.
    const std::string typed = "Besprechung mit Dr. Braun";
    for (int i = 0; i < 5 && name != typed; ++i) {
        (void)run("xdotool key ctrl+a");
        (void)run("xdotool type --delay 20 '" + typed + "'");
        name = wait_for_chooser_name(shell, typed);
    }
    check(name == typed, "a name without an extension is typed: " + name);
    (void)run("xdotool key Return");
    std::string saved;
    for (int i = 0; i < 100; ++i) {
        saved = eval(shell, "return window.__saved ?? 'waiting';");
        if (saved != R"("waiting")") break;
        std::this_thread::sleep_for(100ms);
    }
    check(saved == "\"" + (home / (typed + ".wav")).string() + "\"", "it is saved with \".wav\": " + saved);
}

void drive(GtkShell& shell) {
    wait_for_main_page(shell);
    check(wait_for(shell, "return document.querySelector('.onboarding-features') !== null;", "true") == "true",
          "the first run shows its guide");
    pill_without_compositor(shell);
    tray_leaves_the_guide(shell);
    folder_dialogs(shell);
    save_dialog_adds_the_extension(shell);
    quit_from_tray(shell);
}

}  // namespace

int main(int argc, char** argv) { run_program(argc, argv, "en", R"({"onboardingDone": false})", drive); }
