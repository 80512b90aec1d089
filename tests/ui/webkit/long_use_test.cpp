// dovar-voice as its main() runs it, for a user's long hour made short (see
// program_driver.h), in two parts, each its own CTest entry (the part is
// DOVAR_LONG_USE_PART):
//   views  200 switches of view, every view in turn, then Quit from the tray;
//   idle   a few rounds of views, a minute with nothing to do, then Quit from
//          the tray while a model download fails.

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "dovar/library/record_store.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/install_testing.hpp"
#include "dovar/net/http_client.hpp"
#include "loopback_server.h"
#include "program_driver.h"

namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using namespace dovar::shell::program_check;

// A round opens each of the eight views once: 25 rounds are 200 switches.
constexpr int kViewRounds = 25;
constexpr int kIdleRounds = 3;
constexpr int kRoundsPerCall = 5;
// The idle minute: WebKit drops and makes its script contexts on its own
// after some seconds without messages, which is where the faults showed.
constexpr auto kIdle = 60s;

// One call of the page: `rounds` rounds over every view, the sidebar's by
// click, the recording by its row in the library, privacy and diagnostics by
// the shell's "navigate" event as the tray and links send it. Each view must
// show before the next is asked for.
std::string rounds_script(int first, int rounds) {
    return R"JS(
        const views = ['overview', 'library', 'recording', 'brain', 'models', 'settings', 'privacy', 'diagnostics'];
        const sidebar = ['overview', 'library', 'brain', 'models', 'settings'];
        const frame = () => new Promise((ok) => requestAnimationFrame(() => ok()));
        const section = () => document.querySelector('.main-content')?.dataset.section;
        const opened = () => document.querySelector('.recording-back') !== null;
        const until = async (test) => {
            const end = performance.now() + 15000;
            while (!test()) {
                if (performance.now() > end) return false;
                await frame();
            }
            return true;
        };
        for (let round = )JS" +
           std::to_string(first) + "; round < " + std::to_string(first + rounds) + R"JS(; round++) {
            for (const view of views) {
                let shown;
                if (view === 'recording') {
                    const row = () => document.querySelector('.recording-row .recording-row-main');
                    shown = (await until(row)) && (row().click(), await until(opened));
                } else if (sidebar.includes(view)) {
                    document.querySelectorAll('.sidebar-nav .nav-item')[sidebar.indexOf(view)]?.click();
                    shown = await until(() => section() === view && !opened());
                } else {
                    window.__dovarHost.__emit('navigate', view);
                    shown = await until(() => section() === view && !opened());
                }
                if (!shown) return `round ${round}: ${view} did not show (${section()})`;
                if (document.querySelector('.error-view')) return `round ${round}: ${view} shows the error page`;
            }
        }
        return 'ok';)JS";
}

// A model whose download the test server takes and then holds until it stops:
// the download fails when the test says, not before.
struct HeldDownload {
    std::unique_ptr<dovar::test_support::LoopbackServer> server;
    fs::path certificates;
};

HeldDownload publish_held_model() {
    HeldDownload held;
    std::string folder = (fs::temp_directory_path() / "dovar-long-use-XXXXXX").string();
    check(::mkdtemp(folder.data()) != nullptr && dovar::test_support::make_test_certificate(folder),
          "the test server's certificate is made");
    held.certificates = folder;
    held.server = std::make_unique<dovar::test_support::LoopbackServer>(dovar::test_support::LoopbackServerOptions{
        "127.0.0.1", (held.certificates / "cert.pem").string(), (held.certificates / "key.pem").string()});
    const fs::path ca = held.certificates / "cert.pem";
    dovar::models::testing::set_download_client_setup([ca](dovar::net::HttpClientConfig& c) { c.test_extra_ca_file(ca); });
    dovar::test_support::ScriptedAnswer answer;
    answer.stall_after_head = true;
    held.server->on("GET", "/models/held.bin", answer);
    dovar::models::CatalogModel m;
    m.id = "long-use-held";
    m.task = "asr";
    m.name = "Held download";
    m.version = "1";
    m.languages = {"de", "en"};
    m.roles = {"asr"};
    m.sizeBytes = 8 << 20;
    m.file = dovar::models::SingleFile{held.server->url("/models/held.bin"), std::string(64, '0'), "model.onnx",
                                       m.sizeBytes};
    dovar::models::publish_model_catalog({std::move(m)});
    return held;
}

void drive(GtkShell& program) {
    GtkShell* shell = &program;
    wait_for_main_page(*shell);
    check(wait_for(*shell, "return document.querySelectorAll('.sidebar-nav .nav-item').length;", "5") == "5",
          "the frame shows its sidebar");

    // One recording for the recording view.
    dovar::Vorgang v = dovar::new_vorgang(dovar::VorgangKind::Recording, dovar::VorgangOrigin::App, "microphone");
    v.status = dovar::VorgangStatus::Done;
    v.durationSeconds = 4;
    v.title = "Long use";
    v.rawText = v.rulesText = v.text = "one two three";
    check(dovar::save_vorgang(v).has_value(), "a recording is saved");

    const bool idle = std::string_view(std::getenv("DOVAR_LONG_USE_PART") ? std::getenv("DOVAR_LONG_USE_PART") : "") == "idle";
    const int rounds = idle ? kIdleRounds : kViewRounds;
    const auto began = std::chrono::steady_clock::now();
    for (int first = 0; first < rounds; first += kRoundsPerCall) {
        const std::string done = eval(*shell, rounds_script(first, std::min(kRoundsPerCall, rounds - first)), 110s);
        if (done != R"("ok")") fail_now("rounds from " + std::to_string(first) + ": " + done);
    }
    const auto took = std::chrono::duration_cast<std::chrono::seconds>(std::chrono::steady_clock::now() - began);
    check(true, std::to_string(rounds * 8) + " switches of view, every view in turn, " + std::to_string(took.count()) + " s");
    if (!idle) quit_from_tray(*shell);

    std::this_thread::sleep_for(kIdle);
    // Nothing moves in a window nobody uses (it never has the focus here, as
    // no window manager gives it): without a GPU WebKit repaints the whole
    // window for every step of the grain and every frame of an endless animation.
    const std::string moving = eval(*shell, R"(
        const endless = document.getAnimations().filter((a) => a.playState === 'running' &&
            a.effect?.getComputedTiming().iterations === Infinity);
        return JSON.stringify({grain: document.documentElement.dataset.grain ?? null,
            endless: endless.map((a) => `${a.animationName ?? '?'} on ${a.effect?.target?.className ?? '?'}`)});)");
    check(moving == R"("{\"grain\":\"still\",\"endless\":[]}")", "after the idle minute nothing moves: " + moving);
    check(eval(*shell, "return (await window.__dovarHost.invoke('app_info')).version.length > 0;") == "true",
          "after the idle minute the page still gets answers");
    check(eval(*shell, R"(window.__dovarHost.__emit('navigate', 'library');
        for (let i = 0; i < 300 && document.querySelector('.main-content')?.dataset.section !== 'library'; i++)
            await new Promise((ok) => setTimeout(ok, 50));
        return document.querySelector('.main-content')?.dataset.section;)") == R"("library")",
          "after the idle minute the views still switch");

    // A download that the server holds, cut as the quit begins.
    HeldDownload held = publish_held_model();
    check(eval(*shell, "return await window.__dovarHost.invoke('model_install', {id: 'long-use-held'}).then(() => 'ok', e => JSON.stringify(e));") ==
              R"("ok")",
          "the install starts");
    bool asked = false;
    for (int i = 0; i < 300 && !asked; ++i) {
        asked = held.server->request_count() > 0;
        if (!asked) std::this_thread::sleep_for(50ms);
    }
    check(asked, "the download reaches the test server");
    quit_from_tray(*shell, [&held] { held.server->stop(); });
}

}  // namespace

int main(int argc, char** argv) { run_program(argc, argv, "en", R"({"onboardingDone": true})", drive); }
