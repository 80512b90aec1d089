// The pill watcher's cost on the desktop shell: one round's own work, and the
// share of one core a running watcher adds while the pill is shown (target: at
// most 1 %). Every shell query is a round trip to the GTK main thread, which
// runs the shell's loop while the benchmarks run on a thread of their own.
// Needs an X display: `xvfb-run -a pill_watch_bench`; without one it says so
// and ends with status 0.

#include <benchmark/benchmark.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <stop_token>
#include <string>
#include <thread>

#include "dovar/shell/gtk_shell.hpp"
#include "dovar/shell/pill.hpp"

namespace {

using namespace std::chrono_literals;
namespace platform = dovar::platform;
namespace shell = dovar::shell;

platform::Shell* g_shell = nullptr;

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One round without its sleep.
void BM_pill_watch_round(benchmark::State& state) {
    const shell::PillWatchEnv env{
        .shell = *g_shell, .clock = dovar::system_clock(), .sleep = [](std::chrono::nanoseconds) {}, .save_anchor = {}};
    shell::ClickThrough click_through = shell::ClickThrough::Unknown;
    for (auto _ : state) shell::pill_watch_round(env, click_through);
}
BENCHMARK(BM_pill_watch_round);

// The process's CPU over a run with the watcher running, less the same time
// with it paused (half before, half after, so that a drift of the loop's own
// work cancels), as a share of one core.
void BM_pill_watch_running_share(benchmark::State& state) {
    const auto run_for = std::chrono::milliseconds(state.range(0));
    auto paused = [&] {
        const double begin = process_cpu_seconds();
        std::this_thread::sleep_for(run_for / 2);
        return process_cpu_seconds() - begin;
    };
    for (auto _ : state) {
        double idle = paused();
        const shell::PillWatchEnv env{.shell = *g_shell, .clock = dovar::system_clock(), .sleep = {}, .save_anchor = {}};
        const double busy_begin = process_cpu_seconds();
        {
            std::jthread watcher([&env](std::stop_token stop) { shell::run_pill_watcher(env, stop); });
            std::this_thread::sleep_for(run_for);
        }
        const double busy = process_cpu_seconds() - busy_begin;
        idle += paused();
        const double seconds = std::chrono::duration<double>(run_for).count();
        state.counters["core_percent"] = 100.0 * (busy - idle) / seconds;
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_pill_watch_running_share)->Arg(10'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

bool wait_for(const std::function<bool()>& done) {
    for (int i = 0; i < 500; ++i) {
        if (done()) return true;
        std::this_thread::sleep_for(20ms);
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    if (!dovar::shell::gtk::open_display()) {
        std::puts("pill_watch_bench: skipped, no X display (run it under xvfb-run -a)");
        return 0;
    }
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;

    dovar::shell::gtk::GtkShellOptions options;
    options.application_id = "org.kelpwerk.dovar-voice.bench" + std::to_string(::getpid());
    options.single_instance = false;
    options.handle_termination_signals = false;
    dovar::shell::gtk::GtkShell gtk_shell(options);
    g_shell = &gtk_shell;
    gtk_shell.set_setup_hook([](platform::Shell& s) { return s.create_webview_window(shell::pill_window_spec()); });
    platform::AppContext context;
    context.product_name = "Dovar Ziror";
    if (!gtk_shell.build(context)) {
        std::puts("pill_watch_bench: the desktop shell could not start");
        return 1;
    }

    std::atomic<int> status{0};
    std::thread runner([&] {
        // The pill as dictation shows it, its page loaded and drawn, under a
        // still pointer.
        const bool shown = wait_for([&] { return gtk_shell.has_window(shell::kPillWindowLabel); }) &&
                           gtk_shell.show_window(shell::kPillWindowLabel).has_value() &&
                           wait_for([&] { return gtk_shell.window_visible(shell::kPillWindowLabel).value_or(false); }) &&
                           wait_for([&] { return gtk_shell.page_loaded(shell::kPillWindowLabel); });
        if (shown) {
            std::this_thread::sleep_for(1s);
            benchmark::RunSpecifiedBenchmarks();
        } else {
            std::puts("pill_watch_bench: the pill window did not show");
            status = 1;
        }
        benchmark::Shutdown();
        gtk_shell.request_exit(0);
    });
    const auto ran = gtk_shell.run([](platform::Shell&, platform::RunEvent&) {});
    runner.join();
    return ran ? status.load() : 1;
}
