// The built pages in the real desktop shell (run by run_gtk_tests.sh: an X
// server, a private D-Bus session, a temporary HOME): the policy in WebKit,
// the bridge, and the pages' shell operations (pop-up menu, open_url, file
// drags) with the grants in force.

#include <gtk/gtk.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "dovar/commands/dispatch.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/shell/app_main.hpp"
#include "dovar/shell/frontend_assets.hpp"
#include "dovar/shell/gtk_shell.hpp"
#include "dovar/shell/menu.hpp"
#include "dovar/storage/uninstall.hpp"
#include "webkit_support.h"

namespace dovar::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A file that does not exist yet reads as an empty string, so a caller can poll for it without
// checking first.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// A handler for https links in this user's XDG_DATA_HOME that only writes
// down what it was given, so that nothing opens a browser.
fs::path install_recording_url_handler() {
    // All three variables must be set, because a path cannot be built from a null pointer.
    const fs::path home = std::getenv("HOME");
    const fs::path data = std::getenv("XDG_DATA_HOME");
    const fs::path config = std::getenv("XDG_CONFIG_HOME");
    const fs::path record = home / "opened-urls.txt";
    const fs::path script = home / "record-url.sh";
    // Each opened address is appended as one line, so the record shows how many came and in which
    // order. The address is an argument of printf and not its format, so a percent sign in it
    // stays as it is. The temporary stream closes at the end of the statement, and the script is
    // complete before its mode is changed.
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$1\" >> '" << record.string() << "'\n";
    fs::permissions(script, fs::perms::owner_all);
    fs::create_directories(data / "applications");
    fs::create_directories(config);
    // The desktop entry runs the script with the address in place of %u, which the script sees as
    // its first argument. The entry alone only offers a handler; the mimeapps.list written next
    // makes it the default for https.
    std::ofstream(data / "applications" / "dovar-url-recorder.desktop")
        << "[Desktop Entry]\nType=Application\nName=URL recorder\nExec=" << script.string()
        << " %u\nMimeType=x-scheme-handler/https;\nNoDisplay=true\n";
    std::ofstream(config / "mimeapps.list")
        << "[Default Applications]\nx-scheme-handler/https=dovar-url-recorder.desktop\n";
    return record;
}

// One long scenario: run_app holds the test's thread while a driver thread works through the
// steps. Later steps build on earlier ones, such as the drag files that are used twice and the
// library opened before the player, so their order matters.
TEST(FrontendWebkit, GeneratedPagesAndShellOperations) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    const fs::path record = install_recording_url_handler();
    // German, past the first-run gate: the frame itself, not the onboarding.
    ::setenv("LANGUAGE", "de", 1);
    fs::create_directories(dovar::data_folder());
    std::ofstream(dovar::data_folder() / "settings.json") << R"({"onboardingDone": true})";
    ASSERT_TRUE(gtk::open_display());
    platform::install_secret_store(std::make_shared<platform::MemorySecretStore>());
    ASSERT_TRUE(register_program_commands(commands::command_dispatcher()));

    // The end_process callback from test_app keeps a reference to this vector, so it is declared
    // before the app and has to outlive it. The driver adds to it through check, and the test's
    // thread reads it after the join.
    std::vector<std::string> failures;
    const auto shell = test_shell("webkit");
    App app = test_app(shell, failures);
    // The start's watcher threads would outlive the test; an audio request is
    // answered on a short thread of its own, as the program does.
    app.start_thread = [](ThreadJob job, std::function<void()> work) -> Status {
        // The other jobs are dropped, yet the empty Status tells the caller that they were
        // started. The work is moved into the detached thread, which has to own it because this
        // function returns at once.
        if (job == ThreadJob::StoredAudioRequest) std::thread(std::move(work)).detach();
        return {};
    };
    app.hooks.serve_stored_audio = program_shell_hooks().serve_stored_audio;

    // The first host of the program's own list serves the open_url step, so the test follows that
    // list. An empty list would throw here, before the driver thread starts.
    const std::string prod = web_app_hosts().at(0);
    // Each result is printed and flushed at once, because the shell may end the process through
    // std::_Exit, which need not flush stdio. The text is moved into failures only after it has
    // been printed.
    auto check = [&](bool ok, std::string what) {
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
        std::fflush(stdout);
        if (!ok) failures.push_back(std::move(what));
    };
    // Returns the script's result as JSON text: a string keeps its quotes, while true, null and
    // numbers are bare. That is why the expected values below are raw strings with quotes inside.
    // A failed evaluation becomes text that begins with "error: ", so it matches no expected value
    // and still shows up in the message. Scripts that wait inside the page have to finish within
    // the 20 seconds given here.
    auto eval = [&](std::string_view label, std::string_view script) {
        auto v = shell->evaluate_script(label, script, 20s);
        return v ? *v : "error: " + v.error().message;
    };

    std::thread driver([&] {
        // Waits at most 400 times 50 ms, about 20 seconds. The check after it asks again, so a
        // page that did not load is reported and the driver still goes on.
        for (int i = 0; i < 400 && !shell->page_loaded("main"); ++i) std::this_thread::sleep_for(50ms);
        check(shell->page_loaded("main"), "the main page loads");
        (void)shell->show_window("main");
        (void)shell->focus_window("main");
        std::this_thread::sleep_for(800ms);

        // The generated page in the core's language, the policy and the bridge.
        std::string lang;
        std::string shown;
        // The loaded page may still be filling in its text, so language and sidebar are polled
        // together for about ten seconds plus the time of the calls. The last values read stay in
        // the variables and explain a failure.
        for (int i = 0; i < 100; ++i) {
            lang = eval("main", "return document.documentElement.lang;");
            shown = eval("main", "return document.querySelector('.sidebar-nav')?.innerText ?? '';");
            if (lang == R"("de")" && shown.find("Übersicht") != std::string::npos) break;
            std::this_thread::sleep_for(100ms);
        }
        check(lang == R"("de")", "the page's lang is de from app_info: " + lang);
        check(shown.find("Übersicht") != std::string::npos, "the German frame shows Übersicht: " + shown);
        {
            const char* folder = std::getenv("DOVAR_ARTIFACTS");
            const fs::path shot = fs::path(folder ? folder : std::getenv("HOME")) / "webkit-frame-de.png";
            // The text is in the page before it is painted on the screen.
            int colours = 0;
            // The same file is written again on each turn until more than 300 colours are counted.
            // A count of 300 takes another screenshot, 301 ends the loop. A screenshot that could
            // not be made or read counts as 0 and is tried again.
            for (int i = 0; i < 100 && colours <= 300; ++i) {
                if (i > 0) std::this_thread::sleep_for(100ms);
                (void)run("import -window root '" + shot.string() + "'");
                colours = colour_count(shot);
            }
            check(colours > 300, "the German frame is painted: " + std::to_string(colours) + " colours");
        }
        // Both halves are needed: the violation event shows that the policy stepped in, and the
        // unset flag shows that the script did not run. The 300 ms give the event time to arrive
        // before the answer is taken.
        check(eval("main", R"(
            let violated = false;
            document.addEventListener('securitypolicyviolation', () => violated = true);
            const s = document.createElement('script');
            s.textContent = 'window.__inlineRan = true;';
            document.body.appendChild(s);
            await new Promise(r => setTimeout(r, 300));
            return violated && window.__inlineRan !== true;)") == "true",
              "an inline script is blocked");
        check(eval("main", R"(return await fetch("https://example.org").then(() => "resolved", () => "rejected");)") ==
                  R"("rejected")",
              "fetch to the network rejects");
        // The expected text is tied to the version that app_info reports and has to change
        // together with it.
        const std::string info = eval("main", R"(return (await window.__dovarHost.invoke("app_info")).version;)");
        check(info == R"("0.3.2")", "invoke app_info resolves: " + info);
        check(eval("main", "return window.__dovarHost.audioBase;") == R"("didad-arori://localhost/")", "audioBase");

        // Path operations are granted and answered by the shell.
        check(eval("main", R"(return await window.__dovarHost.shell("path.join", {parts: ["/a", "b/../c", "d.txt"]});)") ==
                  R"("/a/c/d.txt")",
              "path.join");
        // Only the last suffix counts as the extension, and it keeps its dot: c.tar.gz gives .gz.
        check(eval("main", R"(return (await window.__dovarHost.shell("path.split", {path: "/a/b/c.tar.gz"})).extension;)") ==
                  R"(".gz")",
              "path.split");
        // The rejection handler returns the error itself, so the exact refusal text becomes the
        // script's result and can be compared.
        check(eval("main", R"(return await window.__dovarHost.shell("window.set_position", {}).then(() => "resolved", e => e);)") ==
                  R"("window.set_position is not allowed")",
              "a window change is refused");

        // A pop-up menu answers the item picked.
        std::string picked;
        // The script does not answer until an item is picked, so it would block the driver if it
        // were called there. A thread of its own waits for the answer while the driver sends the
        // keys; picked is read only after the join.
        std::thread menu([&] {
            picked = eval("main", R"(return await window.__dovarHost.shell("menu.popup", {items: [
                {kind: "item", id: "first", text: "First"},
                {kind: "check", id: "second", text: "Second", checked: true},
                {kind: "separator"},
                {kind: "submenu", text: "More", items: [{kind: "item", id: "deep", text: "Deep"}]},
                {kind: "copy"}]});)");
        });
        // The menu has to be on the screen before the keys go out, or they would reach the page
        // instead. Down then selects the first entry and Return picks it.
        std::this_thread::sleep_for(1500ms);
        (void)run("xdotool key Down Return");
        menu.join();
        check(picked == R"("first")", "the menu answers the item picked: " + picked);

        // The library in the real shell: the German search hint, and an in-page drag of a row
        // onto a folder (the shell takes only file drags before WebKit).
        {
            // The id keeps its JSON quotes. The folderId read back after the drag is JSON text as
            // well, so the two can be compared directly.
            std::string folder = eval("main", R"(return (await window.__dovarHost.invoke("folder_create", {name: "Ablage", parentId: null})).id;)");
            Vorgang v = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "microphone");
            v.status = VorgangStatus::Done;
            v.durationSeconds = 5;
            v.title = "Zum Ziehen";
            v.rawText = v.rulesText = v.text = "eins zwei";
            // Saved before the navigation, so the record already exists when the library is
            // opened.
            check(save_vorgang(v).has_value(), "a recording is saved");
            (void)shell->emit_to("main", "navigate", R"("library")");
            std::string places;
            for (int i = 0; i < 100; ++i) {
                // Four rounded page coordinates: a point on the row, then a point on the folder,
                // both at half height. While either element is missing the script returns an empty
                // string, which arrives as two quotes. A size above 2 therefore means that there
                // is something to parse.
                places = eval("main", R"(
                    const r = document.querySelector('.recording-row .recording-row-main')?.getBoundingClientRect();
                    const f = document.querySelector('.libside-folder')?.getBoundingClientRect();
                    return r && f ? [r.x + 40, r.y + r.height / 2, f.x + 60, f.y + f.height / 2].map(Math.round).join(' ') : '';)");
                if (places.size() > 2) break;
                std::this_thread::sleep_for(100ms);
            }
            check(places.size() > 2, "the library shows the row and the folder: " + places);
            const std::string hint = eval("main", "return document.querySelector('.library-search-hint')?.textContent ?? '';");
            check(hint == R"("Strg+K")", "the search hint reads Strg+K: " + hint);
            // Where the page sits on the screen: a pointer move tells client and screen coordinates apart.
            (void)eval("main", "window.__pointer = null; window.addEventListener('mousemove', e => window.__pointer = [e.clientX, e.clientY, e.screenX, e.screenY]); return true;");
            auto pos = shell->window_outer_position("main");
            // A point 500 across and 300 down from the window's corner, or from the screen's
            // corner if the position is not known. The offsets below come from what the page
            // reports for it, so it only has to lie over the page.
            const int gx = pos ? pos->x + 500 : 500, gy = pos ? pos->y + 300 : 300;
            // A loaded machine may deliver the motion late, or to a window still being raised: move again then.
            std::string pointer;
            // Each attempt moves the pointer to a point and then 5 pixels further both ways. Even
            // a pointer that already stood at the first point moves, so there is a motion to
            // report.
            for (int attempt = 0; attempt < 5 && pointer.size() <= 2; ++attempt) {
                (void)shell->focus_window("main");
                (void)run("xdotool mousemove " + std::to_string(gx) + " " + std::to_string(gy) + " sleep 0.2 mousemove " +
                          std::to_string(gx + 5) + " " + std::to_string(gy + 5) + " sleep 0.3");
                for (int i = 0; i < 10 && pointer.size() <= 2; ++i) {
                    pointer = eval("main", "return window.__pointer ? window.__pointer.join(' ') : '';");
                    if (pointer.size() <= 2) std::this_thread::sleep_for(100ms);
                }
            }
            // The last motion is the one the offsets come from.
            std::this_thread::sleep_for(200ms);
            // The poll may have caught the first of the two motions, while the offset is worked
            // out from the second. Without this second read it could be 5 pixels off in both
            // directions.
            if (pointer.size() > 2) pointer = eval("main", "return window.__pointer ? window.__pointer.join(' ') : '';");
            int cx = 0, cy = 0, rx = 0, ry = 0, fx = 0, fy = 0;
            // The leading quote in both formats skips the JSON quote. All six numbers have to be
            // read before anything is dragged; the pointer text holds two more, which are not
            // needed here.
            const bool known = std::sscanf(pointer.c_str(), "\"%d %d", &cx, &cy) == 2 &&
                               std::sscanf(places.c_str(), "\"%d %d %d %d", &rx, &ry, &fx, &fy) == 4;
            check(known, "the pointer is seen by the page: " + pointer);
            if (known) {
                // Screen position of the page's origin, so that page coordinates can be turned
                // into screen ones. With the window at 100,50 the last motion went to 605,355; if
                // the page saw it at 505,268, the offset is 100,87. A row at 340,200 is then
                // pressed at 440,287.
                const int ox = gx + 5 - cx, oy = gy + 5 - cy;
                std::string moved;
                // A busy machine may lose a step of the drag; the drop is tried again then.
                for (int attempt = 0; attempt < 3 && moved != folder; ++attempt) {
                    // A press on an inactive window only raises it: make it active first.
                    (void)shell->focus_window("main");
                    std::this_thread::sleep_for(300ms);
                    (void)run("xdotool mousemove " + std::to_string(ox + rx) + " " + std::to_string(oy + ry) +
                              " sleep 0.3 mousedown 1 sleep 0.3");
                    // Eight moves in a straight line from row to folder. Multiplying before
                    // dividing makes the last step land exactly on the target: from 340 to 100 the
                    // first step goes to 310 and the eighth to 100. Intermediate motions are sent
                    // because a drag starts only after the pointer has moved with the button down.
                    for (int step = 1; step <= 8; ++step) {
                        (void)run("xdotool mousemove " + std::to_string(ox + rx + (fx - rx) * step / 8) + " " +
                                  std::to_string(oy + ry + (fy - ry) * step / 8) + " sleep 0.15");
                    }
                    (void)run("xdotool sleep 0.5 mouseup 1");
                    for (int i = 0; i < 50; ++i) {
                        // Asks the command layer for the record and not the page for its looks, so
                        // the move counts only once the list reports it. A record still outside
                        // any folder gives null and is polled again.
                        moved = eval("main", "return (await window.__dovarHost.invoke('vorgaenge_list')).find(e => e.id === '" +
                                                 v.id + "')?.folderId ?? null;");
                        if (moved == folder) break;
                        std::this_thread::sleep_for(100ms);
                    }
                }
                check(moved == folder, "the row dragged onto the folder moved into it: " + moved + " vs " + folder);
            }
        }

        // The player's audio through the audio scheme: a sealed folder's recording is
        // refused with a media error; and the German recording view with its player.
        {
            Vorgang a = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "microphone");
            a.status = VorgangStatus::Done;
            a.durationSeconds = 6;
            a.title = "Besprechung mit Ton";
            a.rawText = a.rulesText = a.text = "Eins zwei drei. Vier fünf sechs.";
            // Six seconds at 16000 samples a second are 96000 samples, matching durationSeconds
            // above and the length checked on the player below. The loop fills them with a 440 Hz
            // sine at a fifth of full scale.
            std::vector<float> samples(6 * 16000);
            for (std::size_t i = 0; i < samples.size(); ++i) {
                samples[i] = 0.2f * static_cast<float>(std::sin(2.0 * 3.141592653589793 * 440.0 * double(i) / 16000.0));
            }
            // The audio is stored under the record's id first; only then is hasAudio set and the
            // record saved, so no saved record announces audio that is not there yet.
            check(store_recording_audio(a.id, samples).has_value(), "the recording's audio is stored");
            a.hasAudio = true;
            check(save_vorgang(a).has_value(), "the recording with audio is saved");
            // The first of three events settles the promise: metadata, a media error or a timer.
            // The timer's 15 seconds stay under the 20 seconds eval allows, so a stalled load
            // answers 'timeout' and not an evaluation error. Anything but 'ready' returns at once.
            // The quoted ID is a placeholder that with_id fills.
            const std::string probe = R"(
                const a = new Audio();
                a.preload = 'auto';
                a.muted = true;
                a.src = window.__dovarHost.audioBase + encodeURIComponent('ID');
                const ready = await new Promise((ok) => {
                    a.onloadedmetadata = () => ok('ready');
                    a.onerror = () => ok('error ' + (a.error ? a.error.code : '?'));
                    setTimeout(() => ok('timeout'), 15000);
                });
                if (ready !== 'ready') return ready;
                const duration = a.duration;
                const seeked = new Promise((ok) => { a.onseeked = ok; setTimeout(ok, 3000); });
                a.currentTime = 2;
                await seeked;
                await a.play().catch(() => undefined);
                await new Promise((ok) => setTimeout(ok, 700));
                const now = a.currentTime;
                a.pause();
                const end = a.seekable.length ? a.seekable.end(a.seekable.length - 1) : 0;
                return ['ready', duration, now, end].join(' ');)";
            // The script is taken by value, so probe itself stays unchanged. It has to contain the
            // placeholder: replace throws when find returns npos. The four characters replaced
            // include the two quotes, which are put back around the id.
            auto with_id = [](std::string script, const std::string& id) {
                script.replace(script.find("'ID'"), 4, "'" + id + "'");
                return script;
            };
            // Kept with its JSON quotes, because the lock script below inserts it as a ready
            // string literal.
            const std::string vault =
                eval("main", R"(return (await window.__dovarHost.invoke("folder_create", {name: "Tresor", parentId: null})).id;)");
            Vorgang sealed = a;
            // The copy needs an id of its own, or saving it would collide with the first
            // recording, which has to stay playable outside the folder.
            sealed.id = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "microphone").id;
            sealed.title = "Geheim";
            // The record takes the bare id, so the JSON quotes are cut off: an eight-character
            // answer with its quotes leaves the six characters between them. An answer of two
            // characters or fewer is taken as it is.
            sealed.folderId = vault.size() > 2 ? vault.substr(1, vault.size() - 2) : vault;
            // Both saves come before the folder is locked, so the recording is already inside when
            // the folder is sealed.
            check(store_recording_audio(sealed.id, samples).has_value() && save_vorgang(sealed).has_value(),
                  "a recording with audio is saved in the folder");
            (void)eval("main", R"(await window.__dovarHost.invoke("folder_lock_set", {id: )" + vault +
                                   R"(, password: "geheim1"}); await window.__dovarHost.invoke("folders_lock_all"); return true;)");
            const std::string refused = eval("main", with_id(probe, sealed.id));
            // Only a media error passes. A load that works would begin with ready and a stalled
            // one with timeout, and both fail here.
            check(refused.starts_with("\"error "), "an audio element on a sealed folder's recording gets a media error: " + refused);

            (void)shell->emit_to("main", "navigate", R"("library")");
            std::string opened;
            for (int i = 0; i < 100; ++i) {
                // Looks for the row by its id and clicks it on each turn until the player is in
                // the page. A row that is not drawn yet is skipped, so the loop covers both the
                // list and the view that opens from it.
                opened = eval("main", "const row = document.querySelector('.recording-row[data-id=\"" + a.id +
                                          "\"] .recording-row-main'); if (row) row.click(); "
                                          "return !!document.querySelector('.recording-view .audio-player');");
                if (opened == "true") break;
                std::this_thread::sleep_for(100ms);
            }
            check(opened == "true", "the German recording view opens with its player");
            // The player's own element: its length, and a time set to 2 s that holds while it plays.
            const std::string played = eval("main", R"(
                const a = document.querySelector('.recording-view .audio-player audio');
                for (let i = 0; i < 150 && !(a.duration > 0); i++) await new Promise((ok) => setTimeout(ok, 100));
                if (!(a.duration > 0)) return 'no duration ' + (a.error ? a.error.code : '');
                const duration = a.duration;
                a.muted = true;
                const seeked = new Promise((ok) => { a.addEventListener('seeked', ok, { once: true }); setTimeout(ok, 3000); });
                a.currentTime = 2;
                await seeked;
                await a.play().catch(() => undefined);
                await new Promise((ok) => setTimeout(ok, 700));
                const now = a.currentTime;
                a.pause();
                return ['ready', duration, now].join(' ');)");
            // A player without a length answers with other text, so fewer than two numbers are
            // read and both checks below fail through read, whatever the zeros would say.
            double duration = 0, now = 0;
            const bool read = std::sscanf(played.c_str(), "\"ready %lf %lf", &duration, &now) == 2;
            check(read && std::abs(duration - 6.0) <= 0.05, "the player's WAV audio lasts 6 s: " + played);
            // After the seek the audio plays for about 0.7 seconds, so a time near 2.7 is
            // expected. A seek that fell back to the start would give about 0.7 and fail, and so
            // would a player that ran to the end at 6.
            check(read && now >= 2.0 && now < 6.0, "a time set to 2 s holds while the player plays: " + played);
            std::this_thread::sleep_for(800ms);
            const char* folder = std::getenv("DOVAR_ARTIFACTS");
            const fs::path shot = fs::path(folder ? folder : std::getenv("HOME")) / "webkit-recording-de.png";
            int colours = 0;
            for (int i = 0; i < 50 && colours <= 300; ++i) {
                if (i > 0) std::this_thread::sleep_for(100ms);
                (void)run("import -window root '" + shot.string() + "'");
                colours = colour_count(shot);
            }
            check(colours > 300, "the German recording view is painted: " + std::to_string(colours) + " colours");
            (void)eval("main", "document.querySelector('.recording-back')?.click(); return true;");
        }

        // open_url: an allowed address reaches the https handler, a refused one nothing.
        const std::string allowed = "https://" + prod + "/devices?from=app";
        check(eval("main", "return await window.__dovarHost.shell('opener.open_url', {url: " + std::string("'") + allowed +
                               "'}).then(() => 'ok', e => e);") == R"("ok")",
              "open_url to the web app resolves");
        // The rejection's reason becomes the result, so the check can tell a refusal by the grants
        // from other errors.
        const std::string refused = eval(
            "main",
            "return await window.__dovarHost.shell('opener.open_url', {url: 'https://example.org/x'}).then(() => 'ok', e => e);");
        check(refused.find("not allowed") != std::string::npos, "open_url elsewhere is refused: " + refused);
        std::string recorded;
        // The handler runs as a process of its own and writes some time after open_url has
        // resolved, so its record is polled.
        for (int i = 0; i < 100 && recorded.find(prod) == std::string::npos; ++i) {
            std::this_thread::sleep_for(100ms);
            recorded = read_text(record);
        }
        // Compared as a whole, with the line's end: a second line, such as one for the refused
        // address, would fail the check, and so would an address that lost its query.
        check(recorded == allowed + "\n", "the handler got exactly the allowed address: " + recorded);

        // A file drag from another window: enter, then drop with both paths.
        check(eval("main", R"(
            window.__drags = [];
            await window.__dovarHost.shell("webview.drag_drop");
            await window.__dovarHost.listen("dovar://drag-drop", e => window.__drags.push(e.payload));
            return true;)") == "true",
              "the drag-drop listener is granted");
        const fs::path home = std::getenv("HOME");
        // The second name has spaces, which file_uri writes as %20. The paths in the drop must
        // have them back as spaces, so the name tests the way there and back.
        const fs::path a = home / "eins.wav", b = home / "zwei mit Leerzeichen.m4a";
        std::ofstream(a) << "a";
        std::ofstream(b) << "b";
        // Kept beyond this step, because the overview's drop zone below is given the first of
        // these files again.
        std::vector<std::string> uris{file_uri(a), file_uri(b)};
        (void)shell->invoke_on_main([&] { make_drag_source(uris); });
        // The source window must be on the screen before drag_from_source_to presses at 60,60, the
        // middle of its 120 by 120 pixels at the top left.
        std::this_thread::sleep_for(800ms);
        auto pos = shell->window_outer_position("main");
        const int mx = pos ? pos->x + 600 : 600, my = pos ? pos->y + 400 : 400;
        drag_from_source_to(mx, my);
        std::string drags;
        for (int i = 0; i < 50; ++i) {
            // Only drops are asked for, so the enter and move events of a drag do not end the
            // poll. An empty array arrives as [] and is polled again.
            drags = eval("main", "return window.__drags.filter(d => d.type === 'drop');");
            if (drags != "[]") break;
            std::this_thread::sleep_for(100ms);
        }
        check(drags.find(a.string()) != std::string::npos && drags.find(b.string()) != std::string::npos,
              "the drop delivers both paths: " + drags);
        // With no event at all the expression gives false, which does not match either.
        check(eval("main", "return window.__drags.length > 0 && window.__drags[0].type;") == R"("enter")",
              "the drag begins with enter");

        // The settings show the default talk shortcut in German Linux words.
        (void)shell->emit_to("main", "navigate", R"("settings")");
        std::string cap;
        for (int i = 0; i < 100; ++i) {
            cap = eval("main", R"(return document.querySelector('.hotkey-field[data-slot="talk"] .kit-keys')?.textContent ?? '';)");
            // An empty or missing field arrives as two quotes; the first other answer ends the
            // poll, and the check below compares it exactly.
            if (cap != R"("")") break;
            std::this_thread::sleep_for(100ms);
        }
        check(cap == R"("Strg rechts")", "the talk shortcut reads Strg rechts: " + cap);

        // The feature cards under WebKit's own text metrics, in German: nothing cut, nothing overlapping
        // (the same two checks the Chromium suites run on every screenshot).
        {
            // Two checks per card. Cut: content exceeds its box by over 1 pixel where overflow is
            // clipped, or across where it scrolls; 152 in 150 is reported, 151 is not. An ellipsis
            // passes if the title holds the full text. Overlap: elements with text of their own
            // are compared in pairs, except where one contains the other, and reported when their
            // boxes share more than 1 pixel both ways; a right edge at 120 over a left edge at 118
            // counts, at 119.5 it does not. The page's own waits take at most about ten seconds,
            // within eval's limit.
            const std::string cards = eval("main", R"JS(
                const ids = ['profile', 'people', 'types', 'voices', 'search', 'selftest'];
                const card = (id) => document.querySelector(`.settings-slot[data-card="${id}"] .kit-card`);
                for (let i = 0; i < 100 && !ids.every(card); i++) await new Promise((ok) => setTimeout(ok, 100));
                const missing = ids.filter((id) => !card(id));
                if (missing.length) return 'missing ' + missing.join(',');
                await new Promise((ok) => setTimeout(ok, 500));
                const out = [];
                const layer = 'dialog, [role="dialog"], [role="menu"], [role="tooltip"], .kit-toast-host, .kit-toasts';
                const name = (el) => `${el.tagName.toLowerCase()}.${String(el.className).trim().split(/\s+/).join('.')} "${el.textContent.trim().slice(0, 30)}"`;
                for (const id of ids) {
                    const root = document.querySelector(`.settings-slot[data-card="${id}"]`);
                    root.scrollIntoView();
                    const own = [];
                    for (const el of [root, ...root.querySelectorAll('*')]) {
                        if (el.closest('svg') || !el.textContent.trim()) continue;
                        const r = el.getBoundingClientRect();
                        if (r.width < 1 || r.height < 1) continue;
                        const cs = getComputedStyle(el);
                        if (cs.visibility === 'hidden') continue;
                        const cuts = (v) => v === 'hidden' || v === 'clip';
                        const scrolls = (v) => v === 'auto' || v === 'scroll';
                        const wide = el.scrollWidth > el.clientWidth + 1, tall = el.scrollHeight > el.clientHeight + 1;
                        const shortened = cs.textOverflow === 'ellipsis' && el.title.trim() === el.textContent.trim();
                        if (!shortened && ((cuts(cs.overflowX) && wide) || (cuts(cs.overflowY) && tall) || (scrolls(cs.overflowX) && wide)))
                            out.push(`${id}: cut ${name(el)}`);
                        if (el.closest(layer) || cs.display === 'none' || Number(cs.opacity) === 0) continue;
                        if (![...el.childNodes].some((n) => n.nodeType === Node.TEXT_NODE && n.textContent.trim() !== '')) continue;
                        const rects = [...el.getClientRects()].filter((x) => x.width >= 1 && x.height >= 1);
                        if (rects.length) own.push([el, rects]);
                    }
                    for (let i = 0; i < own.length; i++) {
                        for (let j = i + 1; j < own.length; j++) {
                            const [a, ra] = own[i], [b, rb] = own[j];
                            if (a.contains(b) || b.contains(a)) continue;
                            const hit = ra.some((x) => rb.some((y) =>
                                Math.min(x.right, y.right) - Math.max(x.left, y.left) > 1 && Math.min(x.bottom, y.bottom) - Math.max(x.top, y.top) > 1));
                            if (hit) out.push(`${id}: ${name(a)} over ${name(b)}`);
                        }
                    }
                }
                document.querySelector('.main-column')?.scrollTo(0, 0);
                return out.length ? out.join(' | ') : 'clean';)JS");
            // On failure the answer lists each finding with card, element and the start of its
            // text, or the cards that did not appear.
            check(cards == R"("clean")", "the German feature cards show nothing cut or overlapping: " + cards);
            std::this_thread::sleep_for(500ms);
            const char* folder = std::getenv("DOVAR_ARTIFACTS");
            const fs::path shot = fs::path(folder ? folder : std::getenv("HOME")) / "webkit-settings-de.png";
            int colours = 0;
            for (int i = 0; i < 50 && colours <= 300; ++i) {
                if (i > 0) std::this_thread::sleep_for(100ms);
                (void)run("import -window root '" + shot.string() + "'");
                colours = colour_count(shot);
            }
            check(colours > 300, "the German settings page is painted: " + std::to_string(colours) + " colours");
        }

        // The sync card signed out, in German, under WebKit.
        {
            // The wait runs inside the page, at most about ten seconds, so a single call is
            // enough. The text is read again after scrolling, and a card that did not appear gives
            // an empty string.
            const std::string said = eval("main", R"JS(
                const line = () => document.querySelector('#sync .sync-body')?.textContent ?? '';
                for (let i = 0; i < 100 && line() === ''; i++) await new Promise((ok) => setTimeout(ok, 100));
                document.querySelector('#sync')?.scrollIntoView({ block: 'center' });
                return line();)JS");
            // Compared word for word, so a change to the German text has to be made here too.
            check(said == R"("Melde Dich zuerst oben mit Deinem Konto an. Dann kannst Du die Synchronisierung einschalten.")",
                  "the German sync card asks to sign in first: " + said);
            std::this_thread::sleep_for(500ms);
            const char* folder = std::getenv("DOVAR_ARTIFACTS");
            const fs::path shot = fs::path(folder ? folder : std::getenv("HOME")) / "webkit-sync-de.png";
            int colours = 0;
            for (int i = 0; i < 50 && colours <= 300; ++i) {
                if (i > 0) std::this_thread::sleep_for(100ms);
                (void)run("import -window root '" + shot.string() + "'");
                colours = colour_count(shot);
            }
            check(colours > 300, "the German sync card is painted: " + std::to_string(colours) + " colours");
            (void)eval("main", "document.querySelector('.main-column')?.scrollTo(0, 0); return true;");
        }

        // A file dragged onto the overview's drop zone: without a recognition model it opens the
        // models view; with one it would reach intake_submit with the path.
        (void)shell->emit_to("main", "navigate", R"("overview")");
        std::string zone;
        for (int i = 0; i < 100; ++i) {
            zone = eval("main", "return !!document.querySelector('.overview-drop');");
            if (zone == "true") break;
            std::this_thread::sleep_for(100ms);
        }
        check(zone == "true", "the overview's drop zone shows");
        // Read before the drag, because the result expected from the drop depends on it: the check
        // at the end passes only for false.
        const std::string ready = eval("main", R"(return (await window.__dovarHost.invoke("startup_check")).localReady;)");
        // Measures the middle of the drop zone in page coordinates. It is called for each attempt,
        // since the layout may have changed in between. If the answer cannot be parsed, 600,400
        // remains.
        const auto drop_zone = [&] {
            const std::string box = eval("main", R"(const r = document.querySelector('.overview-drop').getBoundingClientRect();
                return [Math.round(r.left + r.width / 2), Math.round(r.top + r.height / 2)].join(',');)");
            int x = 600, y = 400;
            (void)std::sscanf(box.c_str(), "\"%d,%d\"", &x, &y);
            return std::pair{x, y};
        };
        bool reached = false;
        std::string seen;
        // A busy machine may lose a step of the drag; the drop is tried again then.
        for (int attempt = 0; attempt < 3 && !reached; ++attempt) {
            // Each attempt makes a new source window with the first file only; the earlier ones
            // stay, as make_drag_source keeps its window for the life of the process.
            const auto [zx, zy] = drop_zone();
            (void)shell->invoke_on_main([&] { make_drag_source({uris.front()}); });
            std::this_thread::sleep_for(800ms);
            auto at = shell->window_outer_position("main");
            // The zone is measured from the page's corner and the position is the window's, so 30
            // pixels are added downwards. With the window at 200,100 and the middle of the zone at
            // 500,400 the drop goes to 700,530. An unknown position counts as 0,0.
            const int tx = (at ? at->x : 0) + zx, ty = (at ? at->y : 0) + zy + 30;
            drag_from_source_to(tx, ty);
            for (int i = 0; i < 30 && !reached; ++i) {
                std::this_thread::sleep_for(100ms);
                seen = eval("main", "return document.querySelector('.main-content')?.dataset.section ?? '';");
                // When a model is ready the models view is not the expected result, so reached
                // stays false and the check below fails with both values in its message.
                reached = ready == "true" ? false : seen == R"("models")";
            }
        }
        check(ready == "false" && reached, "the drop without a model opens the models view: " + seen + " (ready " + ready + ")");

        // The pill: around a capsule drawn on its transparent page, the root
        // window's colour shows through (the compositor runs; see webkit_check.sh).
        platform::WebviewWindowSpec pill;
        // The label given here is the name by which the later calls address this window. Its 400
        // by 112 pixels and the position 100,600 set below are what the pixel checks count on.
        pill.window = {"pill", "index.html?view=pill", "Dovar Ziror", 400, 112, 0, 0, false};
        pill.resizable = false;
        pill.decorations = false;
        pill.transparent = true;
        pill.focused = false;
        pill.focusable = false;
        pill.shadow = false;
        pill.skip_taskbar = true;
        check(shell->create_webview_window(pill).has_value(), "the pill window is made");
        for (int i = 0; i < 200 && !shell->page_loaded("pill"); ++i) std::this_thread::sleep_for(50ms);
        (void)shell->set_window_position("pill", {100, 600});
        (void)shell->show_window("pill");
        (void)eval("pill", R"(
            document.documentElement.style.background = 'transparent';
            document.body.style.background = 'transparent';
            const d = document.createElement('div');
            d.style.cssText = 'position:fixed;left:100px;top:26px;width:200px;height:60px;border-radius:30px;background:#d03030';
            document.body.appendChild(d);
            return true;)");
        const char* artifacts = std::getenv("DOVAR_ARTIFACTS");
        const fs::path shot = fs::path(artifacts ? artifacts : std::getenv("HOME")) / "webkit-pill.png";
        // Until the compositor has put the capsule on the screen.
        for (int i = 0; i < 150; ++i) {
            if (i > 0) std::this_thread::sleep_for(100ms);
            (void)run("import -window root '" + shot.string() + "'");
            // The window stands at 100,600 and the capsule at 100,26 inside it, 200 by 60 large.
            // It covers 200 to 400 across and 626 to 686 down, so 300,656 is its middle. The
            // colour is compared in capitals, as ImageMagick writes hex digits.
            if (pixel(shot, 300, 656) == "D03030") break;
        }
        check(pixel(shot, 300, 656) == "D03030", "the capsule is drawn: " + pixel(shot, 300, 656));
        // Far from every window: the root as the compositor paints it.
        const std::string root = pixel(shot, 1590, 990);
        // The point 110,610 is 10 pixels inside the pill window but above and left of the capsule,
        // so only a transparent page shows the root's colour there. Both pixels come from the same
        // screenshot. The screen has to be larger than 1590 by 990 for the reference point to
        // exist.
        check(pixel(shot, 110, 610) == root && root != "D03030",
              "the root colour shows around it: " + pixel(shot, 110, 610) + " vs " + root);

        // The web view's storage folders are the user's alone.
        const storage::AppPaths paths = storage::app_library_paths(dovar::data_folder());
        // Looks at the first two library folders at most; a shorter list simply means fewer
        // checks.
        for (std::size_t i = 0; i < 2 && i < paths.library_folders.size(); ++i) {
            struct stat st{};
            const bool found = ::stat(paths.library_folders[i].c_str(), &st) == 0;
            // The mask drops the file type bits: a folder's 040700 becomes 0700 and passes, 0755
            // fails. A folder that is missing fails as well, through found.
            check(found && (st.st_mode & 0777) == 0700, "folder mode 700: " + paths.library_folders[i].string());
        }
        (void)shell->request_exit(0);
    });
    const std::vector<std::string> arguments{"dovar-voice"};
    // Blocks until the driver asks for the exit. If the shell ends the process itself, end_process
    // decides the exit code from failures and the lines below are not reached.
    const int code = run_app(arguments, app);
    driver.join();
    EXPECT_EQ(code, 0);
    for (const std::string& f : failures) ADD_FAILURE() << f;
}

// The title bar's application menu, opened with F10 and walked with the keys
// as a user does: About is there, and Edit › Select all selects the text of
// the page's focused field.
TEST(FrontendWebkit, TheApplicationMenuActsOnThePage) {
    if (std::getenv("DISPLAY") == nullptr) GTEST_SKIP() << "no X server";
    ::setenv("LANGUAGE", "en", 1);
    fs::create_directories(dovar::data_folder());
    // Written before run_app, so the program finds the first-run step done when it starts and
    // shows the frame with its menu.
    std::ofstream(dovar::data_folder() / "settings.json") << R"({"onboardingDone": true})";
    ASSERT_TRUE(gtk::open_display());
    platform::install_secret_store(std::make_shared<platform::MemorySecretStore>());
    ASSERT_TRUE(register_program_commands(commands::command_dispatcher()));

    std::vector<std::string> failures;
    const auto shell = test_shell("appmenu");
    App app = test_app(shell, failures);
    // No job is run here, though each is reported as started; these steps use neither audio nor
    // the watchers.
    app.start_thread = [](ThreadJob, std::function<void()>) -> Status { return {}; };
    // test_app does not set this step, so the menu is added here; it is built by the program's own
    // function, for the shell of the running start.
    app.steps.app_menu = [](StepContext& c) { return build_app_menu(c.shell); };
    auto check = [&](bool ok, std::string what) {
        std::printf("%s %s\n", ok ? "ok  " : "FAIL", what.c_str());
        std::fflush(stdout);
        if (!ok) failures.push_back(std::move(what));
    };
    auto eval = [&](std::string_view script) {
        auto v = shell->evaluate_script("main", script, 20s);
        return v ? *v : "error: " + v.error().message;
    };
    // Waits until all the wanted labels are shown at the same time; others may be there too. It
    // returns an empty string on success and the labels last seen, in brackets, after about five
    // seconds. Callers test for empty and append the result to their message, which stays short
    // when all is well.
    auto menus_show = [&](std::initializer_list<std::string_view> wanted) {
        std::vector<std::string> shown;
        for (int i = 0; i < 100; ++i) {
            // A failed query counts as no labels, so it is polled again and ends as a failure, not
            // as a match.
            shown = shell->shown_menu_labels().value_or(std::vector<std::string>{});
            bool all = true;
            for (std::string_view w : wanted) all = all && std::find(shown.begin(), shown.end(), w) != shown.end();
            if (all) return std::string();
            std::this_thread::sleep_for(50ms);
        }
        std::string list;
        for (const auto& l : shown) list += (list.empty() ? "" : ", ") + l;
        return "[" + list + "]";
    };

    std::thread driver([&] {
        for (int i = 0; i < 400 && !shell->page_loaded("main"); ++i) std::this_thread::sleep_for(50ms);
        check(shell->page_loaded("main"), "the main page loads");
        (void)shell->show_window("main");
        (void)shell->focus_window("main");
        // xdotool takes the window as a decimal number; 0 stands for an id that could not be had.
        // The focus is given to this window before F10, because the keys go to whichever window
        // has it.
        const std::string window = std::to_string(shell->x11_window_id("main").value_or(0));
        // The menu's command acts on the focused field, so one is added and focused. Its selection
        // is emptied first, so that a full selection later on can only come from the menu.
        check(eval(R"(
            const field = document.createElement('input');
            field.id = 'menu-check';
            field.value = 'select me please';
            document.body.appendChild(field);
            field.focus();
            field.setSelectionRange(0, 0);
            return document.activeElement === field;)") == "true",
              "a text field of the page has the focus");
        (void)run("xdotool mousemove 1590 990 windowfocus --sync " + window);

        (void)run("xdotool key F10");
        // Each wait for labels also holds back the next keys, which would be lost if they came
        // before the menu was open.
        const std::string top = menus_show({"Dovar Ziror", "Edit", "Window"});
        check(top.empty(), "F10 opens the application menu with Dovar Ziror, Edit and Window " + top);
        // Opened from the keyboard, a menu starts with its first item selected.
        (void)run("xdotool key Right");
        // Right opened the submenu of the selected first item, so its labels now show next to
        // those of the top level.
        const std::string product = menus_show({"About Dovar Ziror", "Settings…", "Quit Dovar Ziror"});
        check(product.empty(), "the first submenu holds About, Settings and Quit " + product);
        (void)run("xdotool key Left Down Right");
        // Left went back to the top level, Down moved from the first entry to Edit, and Right
        // opened its submenu. The order of the top-level entries matters for this.
        const std::string edit = menus_show({"Undo", "Redo", "Cut", "Copy", "Paste", "Select all"});
        check(edit.empty(), "Edit holds the editing items " + edit);
        (void)run("xdotool key Down Down Down Down Down Return");
        // Undo was selected when Edit opened, so the five Downs just sent passed Redo, Cut, Copy
        // and Paste and reached Select all; an item added between them would need another key. The
        // field's text has 16 characters, so a full selection reads 0 16 16, and the empty one set
        // at the start would read 0 0 16.
        std::string selected;
        for (int i = 0; i < 100; ++i) {
            selected = eval(R"(const f = document.getElementById('menu-check');
                return [f.selectionStart, f.selectionEnd, f.value.length].join(' ');)");
            if (selected == R"("0 16 16")") break;
            std::this_thread::sleep_for(50ms);
        }
        check(selected == R"("0 16 16")", "Edit › Select all selects the field's text: " + selected);
        bool closed = false;
        for (int i = 0; i < 100 && !closed; ++i) {
            // A failed query is replaced by a list with one entry, so it counts as a menu still
            // open. In menus_show an empty list does the same job: in both places an error cannot
            // pass as success.
            closed = shell->shown_menu_labels().value_or(std::vector<std::string>{"?"}).empty();
            if (!closed) std::this_thread::sleep_for(50ms);
        }
        check(closed, "the menu is closed after the choice");
        (void)shell->request_exit(0);
    });
    const std::vector<std::string> arguments{"dovar-voice"};
    const int code = run_app(arguments, app);
    // The driver uses shell, failures and the lambdas by reference, so it has to end before they
    // go and before failures is read.
    driver.join();
    EXPECT_EQ(code, 0);
    for (const std::string& f : failures) ADD_FAILURE() << f;
}

}  // namespace
}  // namespace dovar::shell
