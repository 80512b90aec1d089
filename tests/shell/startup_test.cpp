/*
 * Checks the start of the program and the window events that follow it. Most tests prepare the
 * folder, the hooks or a failing step, call app_setup on a fresh headless shell, and then look at
 * files, journal, logs and window state. Loops and restarts call reset_all between starts, because
 * settings and the published data folder are process-wide while the files stay on disk. The window
 * tests at the end send events through an assembled shell or straight to handle_window_event and
 * compare the flags and hook calls that result.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>
#include <vector>

#include "dovar/common/check.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "shell_support.h"

namespace dovar::shell {
namespace {

using namespace testing_support;
using platform::WindowEvent;
using platform::WindowEventKind;

class startup : public ShellTest {};

TEST_F(startup, first_start_creates_the_private_folder_its_subfolders_and_default_settings) {
    auto shell = make_shell();
    ASSERT_TRUE(app_setup(*shell, app_));

    // The keyword struct is needed, as stat also names the function called below.
    struct stat st {};
    ASSERT_EQ(::stat(data_folder().c_str(), &st), 0);
    // The mask leaves only the permission bits: full access for the owner, none for group and
    // others.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    for (std::string_view sub : kDataSubfolders) EXPECT_TRUE(fs::is_directory(data_folder() / sub)) << sub;
    EXPECT_EQ(data_path("profil"), data_folder() / "profil") << "the data folder is published";

    const std::string text = read_text(data_folder() / "settings.json");
    auto stored = storage::settings_from_json(text);
    ASSERT_TRUE(stored);
    // Three views must agree: the text on disk, the settings parsed from it and the ones in
    // memory. A key that is lost on the way to the file would show up in one of the comparisons.
    EXPECT_EQ(*stored, storage::get_current_settings());
    EXPECT_EQ(text, storage::settings_file_text(*stored));
    EXPECT_EQ(stored->installationId.size(), 36u);
    EXPECT_EQ(shell->window_state("main"), (platform::HeadlessShell::WindowState{true, false, false}))
        << "the main window is shown last";
}

TEST_F(startup, settings_file_is_read_or_replaced_by_defaults_and_always_rewritten) {
    struct Case {
        const char* text;
        bool kept;
    };
    // The hotkey shows what survived. The two texts with F5 as a string keep it, even with junk
    // after the object; the others end with the default Fn, including the one whose hotkey is a
    // number.
    const Case cases[] = {
        {"{}\n", true},
        {"{\"hotkey\":\"F5\"}\r\n\t ", true},
        // A damaged file gives up what can still be read from it.
        {"{\"hotkey\":\"F5\"}x", true},
        {"{}x", false},
        {"{\"hotkey\":5}", false},
        {"", false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(std::string(c.text)));
        // Every row is a new start in the same HOME. The folder remains from the row before, and
        // only the settings file is written anew.
        reset_all();
        fs::create_directories(data_folder());
        write_text(data_folder() / "settings.json", c.text);
        auto shell = make_shell();
        ASSERT_TRUE(app_setup(*shell, app_));
        const storage::Settings current = storage::get_current_settings();
        const bool had_f5 = std::string(c.text).find("F5") != std::string::npos;
        EXPECT_EQ(current.hotkey, c.kept && had_f5 ? "F5" : "Fn");
        // Rewritten in full: every key, the pretty file layout.
        EXPECT_EQ(read_text(data_folder() / "settings.json"), storage::settings_file_text(current));
    }
}

TEST_F(startup, a_settings_file_that_cannot_be_read_is_left_alone_and_the_start_goes_on) {
    // A folder in the file's place makes the path exist but the read fail, which is a different
    // case from a missing or damaged file.
    fs::create_directories(data_folder() / "settings.json");
    auto shell = make_shell();
    ASSERT_TRUE(app_setup(*shell, app_));
    for (std::string_view sub : kDataSubfolders) EXPECT_TRUE(fs::is_directory(data_folder() / sub)) << sub;
    EXPECT_TRUE(fs::is_directory(data_folder() / "settings.json"));
    // The defaults are used in memory only; the start must not replace what it could not read.
    EXPECT_EQ(storage::get_current_settings().hotkey, "Fn");
}

TEST_F(startup, a_data_folder_that_cannot_be_made_ends_the_start) {
    fs::create_directories(home_ / ".local");
    // The data folder would lie below this path, and no folder can be created under a plain file.
    write_text(home_ / ".local/share", "a file where a folder belongs");
    auto shell = make_shell();
    auto outcome = app_setup(*shell, app_);
    ASSERT_FALSE(outcome);
    EXPECT_EQ(outcome.error().code, "E-APP-02");
    // The last entry is the step that failed, so no later step was begun.
    EXPECT_EQ(journal_.entries().back(), "step 2");
}

TEST_F(startup, steps_run_in_their_order) {
    // Builds a step that only notes its number. The number is captured by copy, because the step
    // runs long after fill has returned.
    auto fill = [this](int n) {
        return [this, n](StepContext&) -> Status {
            journal_.add("fill " + std::to_string(n));
            return {};
        };
    };
    StartupSteps& s = app_.steps;
    s.account_state = fill(12);
    s.cloud_base_permission = fill(13);
    s.account_task = fill(14);
    s.age_pass = fill(15);
    s.failed_recognition_pass = fill(16);
    s.unfinished_pass = [this](StepContext& c) -> Status {
        journal_.add("fill 17");
        // Starting the thread through the context leads to app_.start_thread, so the job is noted
        // right after "fill 17".
        return c.start_thread(ThreadJob::ResumeRecordings, [] {});
    };
    s.scratch_folders = fill(18);
    s.knowledge_worker = fill(19);
    s.sync_service = fill(20);
    s.app_menu = fill(21);
    s.tray = fill(24);
    s.pill_window = fill(25);
    s.dictation_thread = fill(26);
    s.search_worker = fill(28);
    s.deep_links = fill(29);
    s.register_app_extensions = [this] { journal_.add("extensions"); };
    app_.hooks.warm_up_recognizer = [this] { journal_.add("warm asr"); };
    app_.hooks.warm_up_language_model = [this] { journal_.add("warm llm"); };
    // Bodies run inline, which gives the warm-up and extension entries a fixed place in the list.
    run_jobs_ = true;
    // The capture copies the fixture's function before the assignment replaces it, so inner is the
    // old one and the wrapper does not call itself.
    app_.start_thread = [this, inner = app_.start_thread](ThreadJob job, std::function<void()> body) {
        // The two watchers never end; their bodies are left out.
        if (job == ThreadJob::IdleLockWatcher || job == ThreadJob::TrashWatcher) body = [] {};
        // The migration is still noted as started; only its work is left out.
        if (job == ThreadJob::BlobMigration) body = [] {};
        return inner(job, std::move(body));
    };

    auto shell = make_shell();
    ASSERT_TRUE(app_setup(*shell, app_));
    // Each step is traced before its work, so "step 12" stands before "fill 12". A thread is
    // listed under the step that starts it, such as the idle lock watcher under step 10.
    const std::vector<std::string> expected = {
        "step 1",  "step 2",  "step 3",  "step 4",  "step 5",  "step 6",  "step 7",  "step 8",
        "step 9",  "step 10", "thread idle_lock_watcher", "step 11", "step 12", "fill 12", "step 13", "fill 13",
        "step 14", "fill 14", "step 15", "fill 15", "step 16", "fill 16", "step 17", "fill 17",
        "thread resume_unfinished_recordings", "step 18", "fill 18", "step 19", "fill 19", "step 20", "fill 20",
        "step 21", "fill 21", "step 22", "thread migrate_legacy_blobs", "step 23", "thread watch_app_trashed",
        "step 24", "fill 24", "step 25", "fill 25", "step 26", "fill 26", "step 27", "thread warm_up_models",
        "warm asr", "warm llm", "step 28", "fill 28", "step 29", "fill 29", "step 30",
        "thread register_app_extensions", "extensions", "step 31"};
    EXPECT_EQ(journal_.entries(), expected);
}

TEST_F(startup, a_thread_that_cannot_start_ends_the_start) {
    // Each job is paired with the step that starts it.
    const std::pair<ThreadJob, int> cases[] = {{ThreadJob::IdleLockWatcher, 10},   {ThreadJob::ResumeRecordings, 17},
                                               {ThreadJob::BlobMigration, 22},     {ThreadJob::TrashWatcher, 23},
                                               {ThreadJob::ModelWarmUp, 27},       {ThreadJob::ExtensionRegistration, 30}};
    for (const auto& [job, step] : cases) {
        SCOPED_TRACE(thread_job_name(job));
        reset_all();
        journal_.clear();
        failing_job_ = job;
        // The resume job is started by the step 17 function, so its row needs one that does so. In
        // the other rows the same function starts its thread without error.
        app_.steps.unfinished_pass = [](StepContext& c) { return c.start_thread(ThreadJob::ResumeRecordings, [] {}); };
        auto shell = make_shell();
        auto outcome = app_setup(*shell, app_);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error().code, "E-APP-02");
        const auto entries = journal_.entries();
        // Nothing after the step whose thread failed.
        EXPECT_EQ(entries[entries.size() - 2], "step " + std::to_string(step));
        // The main window is shown at the end of a start, so a start that broke off must not have
        // reached it.
        EXPECT_EQ(shell->window_state("main")->visible, false);
    }
}

TEST_F(startup, only_the_steps_the_program_needs_end_the_start) {
    // Differs from the error the dropped steps return, so the comparison below shows which one
    // came out of app_setup.
    const AppError menu_error = app_error(ErrorCode::E_APP_01);
    auto failing = [](StepContext&) -> Status { return std::unexpected(app_error(ErrorCode::E_APP_03)); };
    app_.steps.account_state = failing;
    app_.steps.age_pass = failing;
    app_.steps.sync_service = failing;
    app_.steps.dictation_thread = failing;
    app_.steps.deep_links = failing;
    {
        auto shell = make_shell();
        EXPECT_TRUE(app_setup(*shell, app_)) << "their errors are dropped";
    }
    // Goes through the three steps by pointer to member; for these an error ends the start and is
    // returned unchanged.
    for (StartupStep StartupSteps::*ending : {&StartupSteps::app_menu, &StartupSteps::tray, &StartupSteps::pill_window}) {
        reset_all();
        // A copy, so that one round's failing step is not still in place in the next. The five
        // steps with dropped errors are copied along and go on failing.
        App app = app_;
        app.steps.*ending = [menu_error](StepContext&) -> Status { return std::unexpected(menu_error); };
        auto shell = make_shell();
        auto outcome = app_setup(*shell, app);
        ASSERT_FALSE(outcome);
        EXPECT_EQ(outcome.error(), menu_error);
    }
}

TEST_F(startup, diagnostics_and_activity_of_the_start) {
    auto shell = make_shell();
    ASSERT_TRUE(app_setup(*shell, app_));
    const auto events = diagnostics_events();
    ASSERT_FALSE(events.empty());
    const json::Value& started = events.front();
    EXPECT_EQ(*started.find("type")->as_string(), "app_started");
    // Tied to the program's version and has to change along with it.
    EXPECT_EQ(*started.find("version")->as_string(), "0.3.2");
    EXPECT_EQ(*started.find("os")->as_string(), "linux");
    EXPECT_FALSE(started.find("arch")->as_string()->empty());
    EXPECT_GE(started.find("cpu_cores")->as_number()->u, 1u);
    EXPECT_EQ(*started.find("locale")->as_string(), current_ui_language());
    // A start that goes through leaves exactly one activity entry.
    EXPECT_EQ(activity_kinds(), std::vector<std::string>{"app_opened"});
}

TEST_F(startup, an_unusable_secret_store_does_not_stop_the_start) {
    // Diagnostics and activity cannot seal anything: both are dropped.
    store_->fail_always(platform::SecretStoreError::Unavailable);
    auto shell = make_shell();
    EXPECT_TRUE(app_setup(*shell, app_));
    // Ends the forced failure before the rest of the test.
    store_->fail_always(std::nullopt);
    // The settings file does not depend on the secret store, so it is written all the same.
    EXPECT_TRUE(fs::exists(data_folder() / "settings.json"));
}

TEST_F(startup, panic_hook_writes_the_location_and_skips_under_the_writer_lock) {
    auto shell = make_shell();
    ASSERT_TRUE(app_setup(*shell, app_));
    // The event goes through the system clock's day file; read both.
    const auto today = data_folder() / "diagnose" / storage::diagnostics_day_file_name(system_clock().now_ms());
    // Reads the file anew at each call and returns the locations of panic records only, in the
    // order they were written.
    auto panics = [&] {
        std::vector<std::string> out;
        auto records = storage::read_day_file_records(today);
        if (!records) return out;
        for (const auto& r : *records) {
            auto v = json::parse_value(std::string_view(reinterpret_cast<const char*>(r.data()), r.size()));
            const json::Value* e = v ? v->find("event") : nullptr;
            if (e != nullptr && *e->find("type")->as_string() == "panic") out.push_back(*e->find("location")->as_string());
        }
        return out;
    };
    ::testing::internal::CaptureStderr();
    run_panic_hook(PanicLocation{"src/x.cpp", 12});
    // An empty location is still recorded, as "unknown:0".
    run_panic_hook(PanicLocation{});
    // Inside the writer: the hook must neither wait for the lock nor write.
    storage::testing::set_diagnostics_locked_hook([] { run_panic_hook(PanicLocation{"inner.cpp", 1}); });
    (void)storage::log_diagnostic_event(storage::UiEvent{"view.overview"});
    // Removed again so that later writes do not run the panic hook.
    storage::testing::set_diagnostics_locked_hook(nullptr);
    const std::string err = ::testing::internal::GetCapturedStderr();
    // Only the two calls made outside the writer are in the file. The one from inside is missing
    // here, yet its text reached stderr, so the wrapped hook runs even when the record is skipped.
    EXPECT_EQ(panics(), (std::vector<std::string>{"src/x.cpp:12", "unknown:0"}));
    EXPECT_NE(err.find("src/x.cpp:12"), std::string::npos) << "the wrapped hook still runs: " << err;
    EXPECT_NE(err.find("inner.cpp:1"), std::string::npos);
}

TEST_F(startup, closing_the_main_window_hides_it_and_notifies_only_the_first_time) {
    int bar_refreshes = 0;
    app_.hooks.refresh_bar_visibility = [&](platform::Shell&) { ++bar_refreshes; };
    auto shell = make_shell();
    ASSERT_TRUE(app_setup(*shell, app_));
    // Connects the window events to the program's handlers; without it the deliveries below would
    // not reach them.
    assemble_shell(*shell, app_);
    // Set by hand, so that the close has a flag to clear and a reason to refresh the bar.
    platform::main_window_in_front = true;

    WindowEvent close = WindowEvent::close_requested();
    // The close is held back and the window only hidden, so the program goes on in the background.
    EXPECT_TRUE(shell->deliver_window_event("main", close).close_prevented);
    EXPECT_FALSE(shell->window_state("main")->visible);
    EXPECT_FALSE(platform::main_window_in_front);
    EXPECT_EQ(bar_refreshes, 1);
    ASSERT_EQ(shell->notifications().size(), 1u);
    EXPECT_EQ(shell->notifications()[0],
              (platform::HeadlessShell::Notification{tr("native.notify.background_title"),
                                                    tr("native.notify.background_body")}));
    EXPECT_TRUE(storage::get_current_settings().backgroundHintShown);

    (void)shell->show_window("main");
    // The window was shown again, but the front flag is still false from the first close. So this
    // one hides the window without a second notification and without a bar refresh.
    shell->deliver_window_event("main", close);
    EXPECT_EQ(shell->notifications().size(), 1u);
    EXPECT_EQ(bar_refreshes, 1) << "nothing changed for the bar";

    // A restart reads the flag from the file.
    reset_all();
    // The shell is new and the memory cleared, so only the settings file can still hold the flag.
    auto again = make_shell();
    ASSERT_TRUE(app_setup(*again, app_));
    assemble_shell(*again, app_);
    again->deliver_window_event("main", close);
    // The hint was given before the restart and is not repeated, while the window is hidden as
    // before.
    EXPECT_TRUE(again->notifications().empty());
    EXPECT_FALSE(again->window_state("main")->visible);
}

TEST_F(startup, focus_follows_visibility_and_minimisation) {
    int bar_refreshes = 0;
    app_.hooks.refresh_bar_visibility = [&](platform::Shell&) { ++bar_refreshes; };
    auto shell = make_shell();
    using State = platform::HeadlessShell::WindowState;
    struct Case {
        State state;
        bool fail_queries;
        bool focused;
        bool in_front;
    };
    // The window is in front only when it has the focus, is visible and is not minimised, and a
    // failed query counts as no. Row 2 alone meets this. From false the flag goes false, true,
    // false, false, false, which makes two changes and so two refreshes.
    const Case cases[] = {
        {{true, true, false}, false, true, false},   // minimised
        {{true, false, false}, false, true, true},   // visible, not minimised
        {{true, false, false}, false, false, false}, // focus lost
        {{false, false, false}, false, true, false}, // hidden
        {{true, false, false}, true, true, false},   // visibility unknown
    };
    bool previous = false;
    int expected_refreshes = 0;
    for (const Case& c : cases) {
        shell->set_window_state("main", c.state);
        shell->fail_window_queries("main", c.fail_queries);
        WindowEvent focus = WindowEvent::focus(c.focused);
        handle_window_event(*shell, "main", focus, app_);
        EXPECT_EQ(platform::main_window_in_front, c.in_front);
        // The bar is refreshed on a change only, so rows 1, 4 and 5 add nothing.
        if (c.in_front != previous) ++expected_refreshes;
        previous = c.in_front;
        EXPECT_EQ(bar_refreshes, expected_refreshes);
    }
    // Other windows and other events are ignored.
    WindowEvent close = WindowEvent::close_requested();
    handle_window_event(*shell, "settings", close, app_);
    // Closing is held back for the main window; this one may really close.
    EXPECT_FALSE(close.close_prevented);
}

TEST_F(startup, pill_moves_by_the_user_are_noted_and_the_programs_own_are_not) {
    auto shell = make_shell();
    WindowEvent moved = WindowEvent::moved(10, 20);
    // While the guard is set a move counts as the program's own and leaves no time behind.
    platform::pill_move_guard = true;
    handle_window_event(*shell, "pill", moved, app_);
    EXPECT_EQ(platform::pill_last_user_move(), std::nullopt);
    platform::pill_move_guard = false;
    // Moves the clock on, so the time noted next belongs to the second move and not to the guarded
    // one.
    clock_.advance(std::chrono::milliseconds(5));
    handle_window_event(*shell, "pill", moved, app_);
    // The time comes from the fake monotonic clock, so it can be compared exactly.
    EXPECT_EQ(platform::pill_last_user_move(), clock_.monotonic());
    handle_window_event(*shell, "main", moved, app_);
    EXPECT_EQ(platform::pill_last_user_move(), clock_.monotonic());
}

}  // namespace
}  // namespace dovar::shell
