// The pill watcher's cost: one round's own work, and the share of one core a
// running watcher adds while the pill is shown, with every shell query a
// round trip to a main thread as in the desktop shell.

#include <benchmark/benchmark.h>
#include <time.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <deque>
#include <mutex>
#include <stop_token>
#include <thread>

#include "dovar/platform/shell.hpp"
#include "dovar/shell/pill.hpp"

namespace {

using namespace std::chrono_literals;
namespace platform = dovar::platform;
using dovar::Result;
using dovar::Status;

// A shown pill under a still pointer; queries run on a main thread of its own.
class RoundTripShell final : public platform::Shell {
public:
    RoundTripShell() : main_([this](std::stop_token stop) { loop(stop); }) {}
    ~RoundTripShell() override {
        main_.request_stop();
        cv_.notify_all();
    }

    void set_arguments(std::vector<std::string>) override {}
    void register_plugin(std::string_view) override {}
    void set_menu_event_handler(platform::MenuEventHandler) override {}
    void register_async_uri_scheme(std::string_view, platform::SchemeHandler) override {}
    void set_setup_hook(platform::SetupHook) override {}
    void set_window_event_handler(platform::WindowEventHandler) override {}
    void set_command_handler(platform::CommandHandler) override {}
    void set_termination_handler(std::function<void(Shell&)>) override {}
    Status build(platform::AppContext) override { return {}; }
    Result<std::int32_t> run(platform::RunEventHandler) override { return 0; }
    bool request_exit(std::int32_t) override { return true; }
    bool on_main_thread() const override { return std::this_thread::get_id() == main_.get_id(); }
    bool post_to_main(std::move_only_function<void()> fn) override {
        {
            std::lock_guard lock(mutex_);
            queue_.push_back(std::move(fn));
        }
        cv_.notify_one();
        return true;
    }
    Status emit_all(std::string_view, std::string_view) override { return {}; }
    Status emit_to(std::string_view, std::string_view, std::string_view) override { return {}; }
    bool has_window(std::string_view) override { return *invoke_on_main([] { return true; }); }
    Status show_window(std::string_view) override { return {}; }
    Status hide_window(std::string_view) override { return {}; }
    Status unminimize_window(std::string_view) override { return {}; }
    Status focus_window(std::string_view) override { return {}; }
    Result<bool> window_visible(std::string_view) override { return *invoke_on_main([] { return true; }); }
    Result<bool> window_minimized(std::string_view) override { return false; }
    Status show_notification(std::string_view, std::string_view) override { return {}; }
    Result<platform::WindowPosition> window_outer_position(std::string_view) override {
        return *invoke_on_main([] { return platform::WindowPosition{760, 964}; });
    }
    Result<double> window_scale_factor(std::string_view) override {
        return *invoke_on_main([] { return 1.0; });
    }
    Result<platform::PointerPosition> pointer_position() override {
        return *invoke_on_main([] { return platform::PointerPosition{10, 10}; });
    }
    Status set_ignore_cursor_events(std::string_view, bool) override { return {}; }

private:
    void loop(std::stop_token stop) {
        std::unique_lock lock(mutex_);
        while (!stop.stop_requested()) {
            cv_.wait(lock, [&] { return !queue_.empty() || stop.stop_requested(); });
            while (!queue_.empty()) {
                auto fn = std::move(queue_.front());
                queue_.pop_front();
                lock.unlock();
                fn();
                lock.lock();
            }
        }
    }

    std::mutex mutex_;
    std::condition_variable cv_;
    std::deque<std::move_only_function<void()>> queue_;
    std::jthread main_;
};

double process_cpu_seconds() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// One round without its sleep.
void BM_pill_watch_round(benchmark::State& state) {
    RoundTripShell shell;
    const dovar::shell::PillWatchEnv env{
        .shell = shell, .clock = dovar::system_clock(), .sleep = [](std::chrono::nanoseconds) {}, .save_anchor = {}};
    dovar::shell::ClickThrough click_through = dovar::shell::ClickThrough::Unknown;
    for (auto _ : state) dovar::shell::pill_watch_round(env, click_through);
}
BENCHMARK(BM_pill_watch_round);

// The process's CPU over a run with the watcher running, less the same run
// with it paused, as a share of one core (the target is at most 1 %).
void BM_pill_watch_running_share(benchmark::State& state) {
    const auto run_for = std::chrono::milliseconds(state.range(0));
    for (auto _ : state) {
        RoundTripShell shell;
        const double idle_begin = process_cpu_seconds();
        std::this_thread::sleep_for(run_for);
        const double idle = process_cpu_seconds() - idle_begin;

        const dovar::shell::PillWatchEnv env{.shell = shell, .clock = dovar::system_clock(), .sleep = {}, .save_anchor = {}};
        const double busy_begin = process_cpu_seconds();
        {
            std::jthread watcher([&env](std::stop_token stop) { dovar::shell::run_pill_watcher(env, stop); });
            std::this_thread::sleep_for(run_for);
        }
        const double busy = process_cpu_seconds() - busy_begin;
        const double seconds = std::chrono::duration<double>(run_for).count();
        state.counters["core_percent"] = 100.0 * (busy - idle) / seconds;
        state.SetIterationTime(seconds);
    }
}
BENCHMARK(BM_pill_watch_running_share)->Arg(10'000)->UseManualTime()->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace
