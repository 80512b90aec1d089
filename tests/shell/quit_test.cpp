/*
 * Runs the program on a headless shell from start to exit and checks how it ends, then hands
 * single run events straight to handle_run_event. run_program assembles a shell, lets the test act
 * once setup has succeeded, and returns when the loop is over. Time is the fixture's fake clock:
 * the replaced sleep moves it at once, so a hold of 90 s passes quickly and measured times are
 * exact. The journal puts threads, run events and hooks into one sequence, and the logs on disk
 * are read back after the run.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "dovar/platform/shell_state.hpp"
#include "shell_support.h"

namespace dovar::shell {
namespace {

using namespace testing_support;
using namespace std::chrono_literals;
using platform::RunEvent;
using platform::RunEventKind;

class quit : public ShellTest {
protected:
    void SetUp() override {
        // The base goes first: it prepares the folder, store and clock, and sets a start_thread
        // that is replaced below. With that one gone, failing_job_ and run_jobs_ have no effect in
        // this fixture.
        ShellTest::SetUp();
        // The quit sequence runs on a real thread; everything else is noted only.
        app_.start_thread = [this](ThreadJob job, std::function<void()> body) -> Status {
            journal_.add("thread " + std::string(thread_job_name(job)));
            // The calling thread is busy with the loop, so the quit job gets a thread of its own.
            // Every other job reports success without running, and setup goes on as if it had
            // started.
            if (job == ThreadJob::QuitSequence) return start_unnamed_thread(job, std::move(body));
            return {};
        };
        app_.sleep = [this](std::chrono::nanoseconds d) {
            // The clock moves and the count goes up before the callback, so on_sleep_ gets 1 for
            // the first sleep and sees its time as already passed.
            clock_.advance_monotonic(d);
            ++sleeps_;
            if (on_sleep_) on_sleep_(sleeps_);
        };
        app_.hooks.post_dictation_stop = [this](bool stop) { journal_.add(stop ? "stop" : "cancel"); };
    }

    // Starts the program on a headless loop, runs `after_setup` on the main
    // thread once setup is done, and returns the exit code.
    Result<std::int32_t> run_program(const std::function<void(platform::Shell&)>& after_setup) {
        shell_ = make_shell();
        assemble_shell(*shell_, app_);
        shell_->set_setup_hook([&](platform::Shell& s) {
            // A failed setup is handed back unchanged; quit_began_ is then not set and after_setup
            // does not run.
            Status st = app_setup(s, app_);
            if (st) {
                quit_began_ = clock_.monotonic();
                after_setup(s);
            }
            return st;
        });
        return shell_->run([this](platform::Shell& s, RunEvent& e) {
            // Only a request that carries an exit code is timed. The check is for presence, so
            // code 0 counts too.
            if (e.kind == RunEventKind::ExitRequested && e.exit_code) exit_requested_at_ = clock_.monotonic();
            // Noted before the handler runs, so entries made by the exit hooks stand after "exit
            // event".
            journal_.add(e.kind == RunEventKind::Exit ? "exit event" : "run event");
            handle_run_event(s, e, app_);
        });
    }

    // Precondition: the run saw an exit with a code. Callers assert exit_requested_at_ first,
    // since an empty optional must not be dereferenced.
    std::chrono::nanoseconds waited() const { return *exit_requested_at_ - quit_began_; }

    // Gives one value per app_stopped record, in file order, so the length also tells how often
    // the stop was logged.
    std::vector<std::uint64_t> stopped_uptimes() const {
        std::vector<std::uint64_t> out;
        for (const auto& e : diagnostics_events()) {
            if (*e.find("type")->as_string() == "app_stopped") out.push_back(e.find("uptime_s")->as_number()->u);
        }
        return out;
    }

    std::unique_ptr<platform::HeadlessShell> shell_;
    MonotonicTime quit_began_{};
    // Stays empty until an exit with a code is seen; a test with several runs must reset it
    // between them.
    std::optional<MonotonicTime> exit_requested_at_;
    int sleeps_ = 0;
    std::function<void(int)> on_sleep_;
};

TEST_F(quit, with_nothing_running_the_exit_comes_after_150_ms) {
    auto code = run_program([this](platform::Shell& s) { request_quit(s, true, app_); });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    ASSERT_TRUE(exit_requested_at_);
    // The shortest hold in these tests; pending work adds to it.
    EXPECT_EQ(waited(), 150ms);
    EXPECT_EQ(journal_.count("stop"), 0u) << "no recording to stop";
}

TEST_F(quit, pending_work_holds_the_exit_until_it_is_done_and_at_most_90_s) {
    struct Case {
        const char* name;
        bool recording;
        std::uint32_t jobs;
        int cleared_after_sleeps;  // 0: never
        std::chrono::nanoseconds expected;
    };
    // The cleared rows follow 50 ms plus 100 ms for each sleep up to the clearing one: 5 sleeps
    // give 550 ms, 3 give 350 ms, 2 give 250 ms. Work that never clears is given up at exactly 90
    // s.
    const Case cases[] = {
        {"recording", true, 0, 5, 550ms},
        {"finish jobs", false, 2, 3, 350ms},
        {"both, cleared", true, 1, 2, 250ms},
        {"never cleared", true, 0, 0, 90s},
        {"jobs never done", false, 1, 0, 90s},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The flags are set after the reset, so it cannot wipe them, and before the start, so the
        // work is already pending when the quit arrives.
        reset_all();
        journal_.clear();
        exit_requested_at_.reset();
        sleeps_ = 0;
        platform::recording_active = c.recording;
        platform::finish_jobs_running = c.jobs;
        on_sleep_ = [&c](int n) {
            // Counting starts at 1, so a row with 0 never matches and its work stays pending.
            if (n == c.cleared_after_sleeps) {
                platform::recording_active = false;
                platform::finish_jobs_running = 0;
            }
        };
        // The system's termination request takes the same road as the tray's quit.
        auto code = run_program([](platform::Shell& s) { static_cast<platform::HeadlessShell&>(s).deliver_termination(); });
        ASSERT_TRUE(code);
        EXPECT_EQ(*code, 0);
        ASSERT_TRUE(exit_requested_at_);
        EXPECT_EQ(waited(), c.expected);
        EXPECT_EQ(journal_.count("stop"), c.recording ? 1u : 0u) << "a recording is stopped, not cancelled";
    }
}

TEST_F(quit, the_run_ends_with_one_app_closed_and_app_stopped_last) {
    app_.hooks.release_model_caches = [this] { journal_.add("release models"); };
    app_.hooks.release_shared_workers = [this] {
        // The flag's state goes into the entry text, so the comparison at the end also proves that
        // shutting_down was set before the workers were released.
        journal_.add(platform::shutting_down ? "release workers after shutting_down" : "release workers");
    };
    app_.hooks.release_recognizers = [this] { journal_.add("release recognizers"); };
    auto code = run_program([this](platform::Shell& s) { request_quit(s, false, app_); });
    ASSERT_TRUE(code);
    // The cached keys are gone: the next use asks the store again.
    const int finds = store_->find_calls();
    ASSERT_TRUE(storage::keychain_secret_32(storage::KeychainItem::DataKey));
    // Exactly one more lookup: had the key still been cached, the count would not have moved.
    EXPECT_EQ(store_->find_calls(), finds + 1);
    EXPECT_EQ(activity_kinds(), (std::vector<std::string>{"app_opened", "app_closed"}));
    const auto types = diagnostics_types();
    ASSERT_FALSE(types.empty());
    EXPECT_EQ(types.front(), "app_started");
    EXPECT_EQ(types.back(), "app_stopped");
    const auto uptimes = stopped_uptimes();
    ASSERT_EQ(uptimes.size(), 2u) << "once by the quit sequence, once by the exit event";
    // Equal values are fine: uptimes are whole seconds, and the two records can fall within the
    // same one.
    EXPECT_GE(uptimes[1], uptimes[0]);
    const auto entries = journal_.entries();
    const auto exit_at = std::find(entries.begin(), entries.end(), "exit event");
    ASSERT_NE(exit_at, entries.end());
    // Compares everything after the exit event, so an additional hook or a later run event would
    // fail here as well.
    EXPECT_EQ(std::vector<std::string>(exit_at + 1, entries.end()),
              (std::vector<std::string>{"release models", "release workers after shutting_down", "release recognizers"}));
}

TEST_F(quit, an_exit_without_the_quit_sequence_records_and_logs_once) {
    auto code = run_program([](platform::Shell& s) {
        auto& shell = static_cast<platform::HeadlessShell&>(s);
        (void)shell.post_to_main([&shell] { shell.deliver_run_event(RunEvent::exit_request()); });
    });
    ASSERT_TRUE(code);
    EXPECT_EQ(*code, 0);
    EXPECT_EQ(activity_kinds(), (std::vector<std::string>{"app_opened", "app_closed"}));
    // Only the exit event logs the stop here, against two records when the quit sequence runs
    // first.
    EXPECT_EQ(stopped_uptimes().size(), 1u);
    EXPECT_EQ(diagnostics_types().back(), "app_stopped");
}

TEST_F(quit, an_exit_request_during_a_recording_is_held_back) {
    auto shell = make_shell();
    assemble_shell(*shell, app_);
    platform::recording_active = true;
    RunEvent request = RunEvent::exit_request();
    handle_run_event(*shell, request, app_);
    EXPECT_TRUE(request.exit_prevented);
    // The window is brought up, not minimised, so that the question sent with quit-confirm can be
    // seen.
    EXPECT_EQ(shell->window_state("main"), (platform::HeadlessShell::WindowState{true, false, true}));
    EXPECT_EQ(shell->emitted(), (std::vector<platform::HeadlessShell::Emitted>{{"", "quit-confirm", "null"}}));

    // The program's own exit carries a code and always goes on.
    RunEvent own = RunEvent::exit_request(0);
    // The recording is still active here; the exit code alone lets this request through.
    handle_run_event(*shell, own, app_);
    EXPECT_FALSE(own.exit_prevented);

    platform::recording_active = false;
    RunEvent later = RunEvent::exit_request();
    handle_run_event(*shell, later, app_);
    EXPECT_FALSE(later.exit_prevented);
    // Still the one question from the first request: without a recording nothing is asked.
    EXPECT_EQ(shell->emitted().size(), 1u);
}

TEST_F(quit, opened_files_go_to_intake_in_one_call) {
    std::vector<std::pair<std::vector<std::string>, std::string>> calls;
    app_.hooks.enqueue_intake_files = [&](std::vector<std::string> paths, std::string_view kind) {
        calls.emplace_back(std::move(paths), std::string(kind));
    };
    auto shell = make_shell();
    RunEvent opened = RunEvent::files_opened({"file:///home/a/one.mp3", "https://example.com/x.wav", "file://localhost/tmp/two%20b.m4a",
                             "FILE:///tmp/three.dss"});
    handle_run_event(*shell, opened, app_);
    ASSERT_EQ(calls.size(), 1u);
    // The web address is dropped, the rest keep their order. The localhost host and the upper-case
    // scheme are accepted, and %20 becomes a space.
    EXPECT_EQ(calls[0].first, (std::vector<std::string>{"/home/a/one.mp3", "/tmp/two b.m4a", "/tmp/three.dss"}));
    EXPECT_EQ(calls[0].second, "open_with");

    RunEvent others = RunEvent::files_opened({"https://example.com/a.mp3", "rozadezovu://library", "file://other-host/tmp/x.mp3"});
    handle_run_event(*shell, others, app_);
    // No entry is a local file, so intake is not called at all, not even with an empty list.
    EXPECT_EQ(calls.size(), 1u);
}

TEST(quit_urls, file_urls_to_local_paths) {
    // A percent sign without two hex digits stays as it is, while an encoded zero byte refuses the
    // whole URL. Query and fragment are cut off. A foreign host, a missing path or a missing
    // scheme gives no path.
    const std::pair<const char*, std::optional<std::string>> cases[] = {
        {"file:///tmp/a.mp3", "/tmp/a.mp3"},
        {"file://localhost/tmp/a.mp3", "/tmp/a.mp3"},
        {"file://LOCALHOST/tmp/a.mp3", "/tmp/a.mp3"},
        {"file:/tmp/a.mp3", "/tmp/a.mp3"},
        {"file:///tmp/%C3%A4%20b.mp3", "/tmp/\xC3\xA4 b.mp3"},
        {"file:///tmp/100%.mp3", "/tmp/100%.mp3"},
        {"file:///tmp/a.mp3?x=1#frag", "/tmp/a.mp3"},
        {"file://host/tmp/a.mp3", std::nullopt},
        {"file:///tmp/a%00b", std::nullopt},
        {"file://localhost", std::nullopt},
        {"https://example.com/a.mp3", std::nullopt},
        {"/tmp/a.mp3", std::nullopt},
    };
    for (const auto& [url, path] : cases) EXPECT_EQ(file_url_to_path(url), path) << url;
}

TEST_F(quit, each_reopen_while_an_import_waits_emits_intake_open) {
    bool waiting = false;
    // Captured by reference, so the test can change the answer between events.
    app_.hooks.intake_open_waiting = [&] { return waiting; };
    auto shell = make_shell();
    RunEvent reopen = RunEvent::reopen();
    handle_run_event(*shell, reopen, app_);
    EXPECT_TRUE(shell->emitted().empty());
    // A reopen shows the main window whether or not an import waits.
    EXPECT_TRUE(shell->window_state("main")->visible);
    waiting = true;
    handle_run_event(*shell, reopen, app_);
    handle_run_event(*shell, reopen, app_);
    EXPECT_EQ(shell->emitted(), (std::vector<platform::HeadlessShell::Emitted>{{"", "intake-open", "null"},
                                                                               {"", "intake-open", "null"}}));
}

TEST_F(quit, uptime_counts_from_the_start_instant_and_is_0_before_it) {
    // No setup runs in this test, so the folder for the day file is made and published by hand.
    fs::create_directories(data_folder() / "diagnose");
    set_data_folder(data_folder());
    clock_.advance_monotonic(42s);
    log_app_stopped(clock_);  // takes the start instant now
    clock_.advance_monotonic(3500ms);
    log_app_stopped(clock_);
    // The 42 s before the first call do not count, and 3.5 s after it are cut to 3.
    EXPECT_EQ(stopped_uptimes(), (std::vector<std::uint64_t>{0, 3}));
}

}  // namespace
}  // namespace dovar::shell
