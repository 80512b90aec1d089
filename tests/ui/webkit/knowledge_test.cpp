// The knowledge view in the real desktop shell over a learned knowledge base
// (support/knowledge_seed.h), run by webkit_check.sh under run_gtk_tests.sh:
// the galaxy is drawn on the screen, in 3D, or as the map with the hint when
// the scene fails; a web view without WebGL starts with the map; of a
// Markdown file and a PDF dragged in from another window only the Markdown
// file becomes a document; and the export writes into a folder typed into
// the GTK folder chooser. One shell per process: each test is its own run
// (--gtest_filter). Screenshots go to DOVAR_ARTIFACTS.

#include <gtk/gtk.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "dovar/commands/dispatch.hpp"
#include "dovar/knowledge/follow_ups.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/library_overview.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/shell/app_main.hpp"
#include "dovar/shell/frontend_assets.hpp"
#include "dovar/shell/gtk_shell.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "knowledge_seed.h"
#include "webkit_support.h"

namespace dovar::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// What a test's driver thread works with while the shell runs on the main thread.
struct Session {
    std::shared_ptr<gtk::GtkShell> shell;
    std::function<void(bool, std::string)> check;
    std::function<std::string(std::string_view)> eval;  // in the main page; the answer as JSON

    fs::path artifact(std::string_view name) const {
        const char* folder = std::getenv("DOVAR_ARTIFACTS");
        return fs::path(folder ? folder : std::getenv("HOME")) / name;
    }

    // Polls a script until it answers `want`; the last answer either way.
    std::string until(std::string_view script, std::string_view want, int tenths) {
        std::string got;
        for (int i = 0; i < tenths; ++i) {
            got = eval(script);
            if (got == want) break;
            std::this_thread::sleep_for(100ms);
        }
        return got;
    }
};

// The real shell with the program's commands and the knowledge area wired as
// dovar-voice wires it, in English past the first-run gate; `drive` runs on a
// thread of its own once the main page is loaded.
void run_in_shell(bool webgl, const std::function<void(Session&)>& drive) {
    ::setenv("LANGUAGE", "en", 1);
    fs::create_directories(dovar::data_folder());
    std::ofstream(dovar::data_folder() / "settings.json") << R"({"onboardingDone": true})";
    ASSERT_TRUE(gtk::open_display());
    platform::install_secret_store(std::make_shared<platform::MemorySecretStore>());
    ASSERT_TRUE(register_program_commands(commands::command_dispatcher()));
    install_library_services();
    install_library_follow_ups(knowledge::with_knowledge_follow_ups(library_follow_ups()));
    storage::set_lock_cache_drop(storage::LockCacheSlot::knowledge, [] { knowledge::clear_knowledge_caches(); });
    set_knowledge_marks_hook([] { return knowledge::knowledge_marks(); });

    std::vector<std::string> failures;
    const auto shell = test_shell("knowledge", webgl);
    App app = test_app(shell, failures);
    // The start's watcher threads would outlive the test.
    app.start_thread = [](ThreadJob, std::function<void()>) -> Status { return {}; };

    Session session;
    session.shell = shell;
    const auto started = std::chrono::steady_clock::now();
    session.check = [&failures, started](bool ok, std::string what) {
        const auto at = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - started);
        std::printf("%s %s (%llds)\n", ok ? "ok  " : "FAIL", what.c_str(), static_cast<long long>(at.count()));
        std::fflush(stdout);
        if (!ok) failures.push_back(std::move(what));
    };
    session.eval = [shell](std::string_view script) {
        auto v = shell->evaluate_script("main", script, 20s);
        return v ? *v : "error: " + v.error().message;
    };

    std::thread driver([&] {
        for (int i = 0; i < 600 && !shell->page_loaded("main"); ++i) std::this_thread::sleep_for(50ms);
        session.check(shell->page_loaded("main"), "the main page loads");
        (void)shell->show_window("main");
        (void)shell->focus_window("main");
        drive(session);
        (void)shell->request_exit(0);
    });
    const std::vector<std::string> arguments{"dovar-voice"};
    const int code = run_app(arguments, app);
    driver.join();
    EXPECT_EQ(code, 0);
    for (const std::string& f : failures) ADD_FAILURE() << f;
}

// Where the page's top left corner lies on the screen: the page sees the
// pointer in its own coordinates, xdotool put it there in the screen's.
bool page_origin(Session& s, int& ox, int& oy) {
    (void)s.eval("window.__pointer = null; window.addEventListener('mousemove', "
                 "e => window.__pointer = [e.clientX, e.clientY]); return true;");
    auto pos = s.shell->window_outer_position("main");
    const int gx = (pos ? pos->x : 0) + 400, gy = (pos ? pos->y : 0) + 300;
    std::string pointer;
    // A loaded machine may deliver the motion late, or to a window still being raised: move again then.
    for (int attempt = 0; attempt < 5 && pointer.size() <= 2; ++attempt) {
        (void)s.shell->focus_window("main");
        (void)run("xdotool mousemove " + std::to_string(gx) + " " + std::to_string(gy) + " sleep 0.2 mousemove " +
                  std::to_string(gx + 5) + " " + std::to_string(gy + 5) + " sleep 0.3");
        for (int i = 0; i < 10 && pointer.size() <= 2; ++i) {
            pointer = s.eval("return window.__pointer ? window.__pointer.join(' ') : '';");
            if (pointer.size() <= 2) std::this_thread::sleep_for(100ms);
        }
    }
    std::this_thread::sleep_for(200ms);
    pointer = s.eval("return window.__pointer ? window.__pointer.join(' ') : '';");
    int cx = 0, cy = 0;
    if (std::sscanf(pointer.c_str(), "\"%d %d", &cx, &cy) != 2) return false;
    ox = gx + 5 - cx;
    oy = gy + 5 - cy;
    return true;
}

// The seeded base, learned, the worker at rest, then the galaxy tab with the tour done;
// `stored_mode` is what an earlier run left as the view mode.
void open_seeded_galaxy(Session& s, std::string_view stored_mode) {
    auto seeded = test_support::seed_knowledge_base({});
    s.check(seeded.has_value(), "the knowledge base is seeded" + (seeded ? std::string() : ": " + seeded.error().message));
    const std::string idle =
        s.until(R"(const st = await window.__dovarHost.invoke("brain_status");
                   return st.enabled && st.ready && st.pending === 0;)",
                "true", 900);
    s.check(idle == "true", "the knowledge worker comes to rest: " + idle);
    (void)s.eval("localStorage.setItem('dovar.brain.tour-done', '1'); localStorage.setItem('dovar.brain.view-mode', '" +
                 std::string(stored_mode) + "'); return true;");
    // The seed makes three groups; which ids the store hands out may split one more off.
    // Their places are stored as an earlier visit leaves them, so that the galaxy lands at
    // once: laying it out from cold takes a minute of a loaded machine's software renderer.
    const std::string core = s.eval(R"(
        const graph = await window.__dovarHost.invoke("knowledge_graph", {filter: {}});
        const n = graph.clusters.length;
        const laid = {};
        graph.clusters.forEach((c, i) => {
            const a = (2 * Math.PI * i) / n;
            laid[`cluster:${c.id}`] = [Math.round(180 * Math.cos(a)), Math.round(120 * Math.sin(a)), 0];
        });
        for (const mode of ['2d', '3d']) localStorage.setItem(`dovar.brain.layout.galaxy:${mode}`, JSON.stringify(laid));
        return String(n);)");
    s.check(core.size() == 3 && core[1] >= '3', "the core has the seeded groups: " + core);
    (void)s.shell->emit_to("main", "navigate", R"("brain")");
    const std::string groups = s.until("return document.querySelector('.galaxy-view')?.dataset.nodes ?? null;", core, 600);
    s.check(groups == core, "the galaxy shows one body per group: " + groups + " for " + core);
}

// What the galaxy's canvas shows on the screen. Everything the view lays over the canvas,
// and its own dotted background, is hidden while the screenshot is taken, so that only
// what the renderer drew is seen; `shot` keeps that part.
struct CanvasView {
    int colours = 0;       // a canvas that draws nothing is one flat colour, dithered
    int coloured = 0;      // pixels of the groups' own colours, which no star or label has
    int groups = 0;        // on the map: the groups laid out
    int groups_drawn = 0;  // and those with their colour at their centre
};

CanvasView look_at_galaxy(Session& s, int ox, int oy, const fs::path& shot) {
    constexpr int kCorner = 16;  // inside the rounded corners
    // The map's groups where the page shows them: their laid-out places through the canvas's zoom.
    const std::string seen = s.eval(R"(
        const style = document.createElement('style');
        style.id = 'canvas-only';
        style.textContent = '.galaxy-view > :not(.galaxy-canvas) { visibility: hidden !important; }' +
            '.galaxy-view { background: #808080 !important; background-image: none !important; border: 0 !important; }';
        document.head.appendChild(style);
        await new Promise((ok) => setTimeout(ok, 400));
        const r = document.querySelector('.galaxy-canvas').getBoundingClientRect();
        const out = [r.left, r.top, r.width, r.height];
        const map = document.querySelector('.graph-map-2d canvas');
        const laid = JSON.parse(localStorage.getItem('dovar.brain.layout.galaxy:2d') ?? '{}');
        if (map && map.__zoom) {
            const t = map.__zoom, m = map.getBoundingClientRect();
            for (const [id, at] of Object.entries(laid)) {
                if (id.startsWith('cluster:')) out.push(m.left + t.x + at[0] * t.k, m.top + t.y + at[1] * t.k);
            }
        }
        return out.map(Math.round).join(' ');)");
    std::vector<int> numbers;
    if (seen.size() > 2) {
        const std::string list = seen.substr(1, seen.size() - 2);
        for (std::size_t at = 0; at < list.size();) {
            std::size_t end = list.find(' ', at);
            if (end == std::string::npos) end = list.size();
            numbers.push_back(std::atoi(list.substr(at, end - at).c_str()));
            at = end + 1;
        }
    }
    CanvasView view;
    const fs::path screen = fs::path(std::getenv("HOME")) / "screen.png";
    if (numbers.size() >= 4 && numbers[2] > 4 * kCorner && numbers[3] > 4 * kCorner &&
        run("import -window root '" + screen.string() + "'")) {
        const int x = ox + numbers[0], y = oy + numbers[1], w = numbers[2], h = numbers[3];
        if (crop(screen, shot, x + kCorner, y + kCorner, w - 2 * kCorner, h - 2 * kCorner)) {
            view.colours = colour_count(shot);
            view.coloured = coloured_pixels(shot);
        }
        for (std::size_t i = 4; i + 1 < numbers.size(); i += 2) {
            ++view.groups;
            const int px = ox + numbers[i], py = oy + numbers[i + 1];
            if (px < x || px >= x + w || py < y || py >= y + h) continue;
            // The background is grey; every group has a colour of its own.
            const std::string hex = pixel(screen, px, py);
            if (hex.size() == 6 && !(hex.substr(0, 2) == hex.substr(2, 2) && hex.substr(2, 2) == hex.substr(4, 2))) {
                ++view.groups_drawn;
            }
        }
    }
    (void)s.eval("document.getElementById('canvas-only')?.remove(); return true;");
    return view;
}

// Flat colours and antialiased edges stay far below this; a star field or a map of named
// groups lies far above it.
constexpr int kDrawnColours = 40;
// A body drawn as a group is some thousands of pixels across; nothing else is in colour.
constexpr int kColouredPixels = 1000;

// Once the camera has landed: the canvas is drawn, and on the map every group shows where it lies.
void check_galaxy_drawn(Session& s, int ox, int oy, const std::string& mode, const fs::path& shot) {
    std::this_thread::sleep_for(1500ms);
    CanvasView view;
    const auto done = [&] {
        return view.colours > kDrawnColours && view.coloured > kColouredPixels &&
               (mode == "3d" || (view.groups >= 3 && view.groups_drawn == view.groups));
    };
    for (int i = 0; i < 16 && !done(); ++i) {
        if (i > 0) std::this_thread::sleep_for(500ms);
        view = look_at_galaxy(s, ox, oy, shot);
    }
    s.check(view.colours > kDrawnColours,
            "the galaxy's canvas in " + mode + " is drawn, not blank: " + std::to_string(view.colours) + " colours");
    s.check(view.coloured > kColouredPixels,
            "its groups are drawn in their colours: " + std::to_string(view.coloured) + " coloured pixels");
    if (mode == "2d") {
        s.check(view.groups >= 3 && view.groups_drawn == view.groups,
                "the map shows every group where it lies: " + std::to_string(view.groups_drawn) + " of " +
                    std::to_string(view.groups));
    }
}

// A screenshot of the whole screen once the page is painted.
void keep_screenshot(Session& s, const fs::path& shot, std::string_view what) {
    std::this_thread::sleep_for(500ms);
    int colours = 0;
    for (int i = 0; i < 50 && colours <= 300; ++i) {
        if (i > 0) std::this_thread::sleep_for(100ms);
        (void)run("import -window root '" + shot.string() + "'");
        colours = colour_count(shot);
    }
    s.check(colours > 300, std::string(what) + " is painted: " + std::to_string(colours) + " colours, " + shot.string());
}

TEST(FrontendWebkitKnowledge, GalaxyDrawsAndADropTakesOnlyMarkdown) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    run_in_shell(true, [](Session& s) {
        int ox = 0, oy = 0;
        s.check(page_origin(s, ox, oy), "the page's place on the screen is known");
        open_seeded_galaxy(s, "3d");

        // With WebGL the scene; should it fail all the same, the map and the hint. Never nothing.
        const std::string mode = s.eval("return document.querySelector('.galaxy-view').dataset.mode;");
        if (mode == R"("3d")") {
            s.check(s.until("return !!document.querySelector('.galaxy-view .galaxy-3d canvas');", "true", 200) == "true",
                    "the galaxy draws in 3D");
            s.check(s.eval("return !!document.querySelector('.galaxy-webgl-hint');") == "false",
                    "no fallback hint while 3D works");
        } else {
            s.check(mode == R"("2d")", "the galaxy shows in 3D or as the map: " + mode);
            s.check(s.until("return !!document.querySelector('.galaxy-webgl-hint');", "true", 50) == "true",
                    "the map instead of the scene says why");
        }
        check_galaxy_drawn(s, ox, oy, mode == R"("3d")" ? "3d" : "2d", s.artifact("webkit-galaxy-canvas.png"));
        keep_screenshot(s, s.artifact("webkit-galaxy-en.png"), "the galaxy");

        // ---- a Markdown file and a PDF dragged onto the documents tab ----
        const std::string tab = s.until(R"(
            const tab = [...document.querySelectorAll('[role="tab"]')].find((b) => b.textContent.trim().startsWith('Documents'));
            tab?.click();
            return !!document.querySelector('.brain-docs .brain-empty');)",
                                        "true", 100);
        s.check(tab == "true", "the documents tab shows, with no documents yet");
        (void)s.eval(R"(
            window.__drops = [];
            await window.__dovarHost.listen("dovar://drag-drop", (e) => { if (e.payload.type === 'drop') window.__drops.push(e.payload.paths); });
            return true;)");
        const fs::path home = std::getenv("HOME");
        const fs::path note = home / "Harbour notes.md", scan = home / "scan.pdf";
        std::ofstream(note) << "# Harbour notes\n\nThe harbour walk starts at the old lighthouse and follows the pier.\n";
        std::ofstream(scan) << "%PDF-1.4\n%%EOF\n";
        (void)s.shell->invoke_on_main([uris = std::vector{file_uri(note), file_uri(scan)}] { make_drag_source(uris); });
        std::this_thread::sleep_for(800ms);
        auto pos = s.shell->window_outer_position("main");
        std::string drops = "[]";
        // A busy machine may lose a step of the drag; only a drag that delivered nothing is tried again.
        for (int attempt = 0; attempt < 3 && drops == "[]"; ++attempt) {
            drag_from_source_to((pos ? pos->x : 0) + 600, (pos ? pos->y : 0) + 400);
            for (int i = 0; i < 30 && drops == "[]"; ++i) {
                std::this_thread::sleep_for(100ms);
                drops = s.eval("return window.__drops;");
            }
        }
        s.check(drops.find(note.string()) != std::string::npos && drops.find(scan.string()) != std::string::npos,
                "the drop offers both files: " + drops);
        const std::string rows = s.until(R"(
            return [...document.querySelectorAll('.brain-doc-row .brain-row-label')].map((r) => r.textContent).join('|');)",
                                         R"("Harbour notes")", 300);
        s.check(rows == R"("Harbour notes")", "only the Markdown file is listed: " + rows);
        const std::string stored = s.eval(R"(
            const listed = await window.__dovarHost.invoke("knowledge_documents");
            return (Array.isArray(listed) ? listed : listed.documents).map((d) => d.title).join('|');)");
        s.check(stored == R"("Harbour notes")", "the core keeps the Markdown file alone: " + stored);
        keep_screenshot(s, s.artifact("webkit-documents-drop-en.png"), "the documents tab after the drop");
    });
}

TEST(FrontendWebkitKnowledge, WithoutWebGlTheGalaxyStartsAsTheMap) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    run_in_shell(false, [](Session& s) {
        s.check(s.eval("const c = document.createElement('canvas'); return !!(c.getContext('webgl2') ?? c.getContext('webgl'));") ==
                    "false",
                "the web view has no WebGL");
        int ox = 0, oy = 0;
        s.check(page_origin(s, ox, oy), "the page's place on the screen is known");
        // A stored "3d" from a machine with WebGL must not matter.
        open_seeded_galaxy(s, "3d");
        s.check(s.eval("return document.querySelector('.galaxy-view').dataset.mode;") == R"("2d")",
                "the galaxy starts as the map");
        s.check(s.until("return !!document.querySelector('.galaxy-view .graph-map-2d canvas');", "true", 200) == "true",
                "the map has its canvas");
        s.check(s.eval("return !!document.querySelector('.galaxy-webgl-hint');") == "false", "no hint without WebGL");
        check_galaxy_drawn(s, ox, oy, "2d", s.artifact("webkit-galaxy-nowebgl-canvas.png"));
        keep_screenshot(s, s.artifact("webkit-galaxy-nowebgl-en.png"), "the map without WebGL");
    });
}

// The export as a user makes it: the real GTK folder chooser, the path typed
// after Ctrl+L and confirmed, then the notes in that folder.
TEST(FrontendWebkitKnowledge, ExportIntoAFolderTypedInTheFolderChooser) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    run_in_shell(false, [](Session& s) {
        open_seeded_galaxy(s, "2d");
        const fs::path vault = fs::path(std::getenv("HOME")) / "Vault";
        fs::create_directories(vault);
        const auto click = [&](std::string_view scope, std::string_view label) {
            return s.eval("const b = [...document.querySelectorAll('" + std::string(scope) +
                          " button')].find((b) => b.textContent.trim() === '" + std::string(label) +
                          "'); b?.click(); return !!b;");
        };
        s.check(click(".brain-view", "Export to Obsidian") == "true", "the export button is there");
        s.check(s.until("return !!document.querySelector('dialog[open] .brain-export-folder');", "true", 100) == "true",
                "the export dialog opens");
        // The click answers at once; the page then waits for the chooser.
        s.check(click("dialog[open]", "Choose folder …") == "true", "the dialog offers to choose a folder");
        std::string chooser;
        for (int i = 0; i < 100 && chooser.empty(); ++i) {
            if (FILE* p = ::popen("xdotool search --onlyvisible --name '^Choose export folder$' 2>/dev/null", "r")) {
                char line[64] = {};
                if (std::fgets(line, sizeof line, p)) chooser = std::string(line, std::strcspn(line, "\n"));
                ::pclose(p);
            }
            if (chooser.empty()) std::this_thread::sleep_for(100ms);
        }
        s.check(!chooser.empty(), "the GTK folder chooser opens");
        const std::string shown =
            R"(return document.querySelector('dialog[open] .brain-export-path')?.textContent ?? '';)";
        std::string path;
        // Enter in the location field may first open the typed folder; a second one chooses it.
        for (int attempt = 0; attempt < 3 && !chooser.empty() && path != "\"" + vault.string() + "\""; ++attempt) {
            (void)run("xdotool windowfocus --sync " + chooser + " sleep 0.5");
            if (attempt == 0) {
                (void)run("xdotool key ctrl+l sleep 0.5 type --delay 40 '" + vault.string() + "'");
                (void)run("sleep 0.5; import -window root '" + s.artifact("webkit-folder-chooser-typed.png").string() +
                          "'");
            }
            (void)run("xdotool sleep 0.5 key Return");
            path = s.until(shown, "\"" + vault.string() + "\"", 50);
        }
        s.check(path == "\"" + vault.string() + "\"", "the typed folder is the chosen one: " + path);
        s.check(click("dialog[open]", "Export") == "true", "the dialog's export runs");
        s.check(s.until("return !document.querySelector('dialog[open]');", "true", 300) == "true",
                "the dialog closes once exported");
        std::size_t notes = 0;
        for (int i = 0; i < 50 && notes == 0; ++i) {
            std::error_code ec;
            for (auto it = fs::recursive_directory_iterator(vault, ec); !ec && it != fs::recursive_directory_iterator();
                 it.increment(ec)) {
                notes += it->path().extension() == ".md" ? 1 : 0;
            }
            if (notes == 0) std::this_thread::sleep_for(100ms);
        }
        s.check(notes > 0, "the notes are in the chosen folder: " + std::to_string(notes));
        keep_screenshot(s, s.artifact("webkit-knowledge-export-en.png"), "the knowledge view after the export");
    });
}

}  // namespace
}  // namespace dovar::shell
