/*
 * Runs the program's start through run_app with parts of the app replaced, and at the end as a
 * real child process. A shell whose build fails stops the start after the arguments, the context
 * thread and the shell's set-up have been handled, so those can be checked without a running loop.
 * The command and stored audio tests call assemble_shell instead and deliver requests to the shell
 * themselves. Thread starting is replaced as a test needs it: by real threads, by immediate calls
 * or by a failure. The purge test spawns the built program with a HOME of its own and looks at
 * which folders are left.
 */
#include <gtest/gtest.h>
#include <pthread.h>
#include <spawn.h>
#include <sys/wait.h>

#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "dovar/commands/dispatch.hpp"
#include "dovar/platform/trash.hpp"
#include "shell_support.h"
#include "support/test_paths.h"

extern char** environ;

namespace dovar::shell {
namespace {

using namespace testing_support;

class process_start : public ShellTest {
protected:
    // run_app with a shell whose build fails: everything up to the build runs.
    int run_until_build(std::vector<std::string> args, std::shared_ptr<platform::HeadlessShell>* seen = nullptr) {
        // seen is copied into the lambda, and ownership of the shell is shared, so a test can
        // still read its arguments and plugins after run_app has returned.
        app_.make_shell = [seen] {
            auto shell = std::make_shared<platform::HeadlessShell>(platform::HeadlessShellOptions{.fail_build = true});
            if (seen != nullptr) *seen = shell;
            return shell;
        };
        // Gives 1 for the failed build, unless the start ends earlier, as it does when the context
        // thread cannot be started.
        return run_app(args, app_);
    }
};

TEST_F(process_start, a_failed_build_prints_one_line_and_exits_1) {
    ::testing::internal::CaptureStderr();
    const int code = run_until_build({"dovar-voice"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "Dovar Ziror could not start.\n");
    EXPECT_EQ(code, 1);
    EXPECT_FALSE(fs::exists(data_folder())) << "no setup step ran";
}

TEST_F(process_start, a_failed_setup_prints_its_error_and_exits_1) {
    // A file where the data folder's parent belongs: step 2 cannot make it.
    fs::create_directories(home_ / ".local");
    write_text(home_ / ".local/share", "");
    // The build succeeds here, so the failure comes from the setup steps and the printed line
    // carries an error code and message.
    app_.make_shell = [] { return std::make_shared<platform::HeadlessShell>(); };
    ::testing::internal::CaptureStderr();
    const int code = run_app(std::vector<std::string>{"dovar-voice"}, app_);
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_EQ(code, 1);
    // Making a folder below a plain file gives not_a_directory. The expected text comes from the
    // same mapping the program uses, so the test does not depend on the system's wording.
    const AppError expected = app_error_from_io(std::make_error_code(std::errc::not_a_directory));
    EXPECT_EQ(err, "Dovar Ziror could not start: E-APP-02 " + expected.message + "\n");
}

// lock_now gets the lock error while locked and 1 afterwards, so the lock is asked before the
// dispatcher. pill_xyz from the pill window is not stopped by the lock: it gets the ordinary
// not-found answer.
TEST_F(process_start, the_command_handler_is_the_gate_before_the_dispatcher) {
    commands::Dispatcher dispatcher;
    ASSERT_TRUE(dispatcher.register_sync("lock_now", commands::no_args,
                                         []() -> commands::Outcome { return commands::Reply::json_text("1"); }));
    bool locked = true;
    app_.dispatcher = &dispatcher;
    // Reads the local by reference, so unlocking below takes effect on the next call without
    // assembling the shell again.
    app_.is_app_locked = [&locked] { return locked; };
    auto shell = make_shell();
    assemble_shell(*shell, app_);
    std::vector<std::string> answers;
    auto call = [&](std::string name, std::string label) {
        platform::CommandCall c;
        c.name = std::move(name);
        c.window_label = std::move(label);
        // Just the JSON text is kept, so results and rejections end up in one list in call order.
        c.resolver = platform::CommandResolver([&](platform::CommandAnswer a) { answers.push_back(a.json); });
        shell->deliver_command(std::move(c));
    };
    call("lock_now", "main");
    call("pill_xyz", "pill");
    locked = false;
    call("lock_now", "main");
    call("xyz", "main");
    EXPECT_EQ(answers, (std::vector<std::string>{commands::serialize_app_error(app_error(ErrorCode::E_LOCK_01)),
                                                 "\"Command pill_xyz not found\"", "1", "\"Command xyz not found\""}));
}

// Neither flag alone starts the purge, but both are taken out of the arguments wherever they
// stand, and --purge leaves the reason "uninstall" to be picked up later. A flag must match
// exactly: --PURGE and --purge=1 are ordinary arguments.
TEST_F(process_start, the_flags_alone_start_normally) {
    struct Case {
        std::vector<std::string> args;
        std::optional<std::string> pending;
        std::vector<std::string> passed_on;
    };
    const Case cases[] = {
        {{"/usr/bin/dovar-voice", "--from-uninstaller"}, std::nullopt, {"/usr/bin/dovar-voice"}},
        {{"/usr/bin/dovar-voice", "/tmp/a.mp3", "--purge"}, "uninstall", {"/usr/bin/dovar-voice", "/tmp/a.mp3"}},
        {{"/usr/bin/dovar-voice", "--PURGE", "--purge=1"}, std::nullopt, {"/usr/bin/dovar-voice", "--PURGE", "--purge=1"}},
        // Not text: matches no flag and is passed on as it is.
        {{"/usr/bin/dovar-voice", "--purge\xff", "--from-uninstaller"}, std::nullopt, {"/usr/bin/dovar-voice", "--purge\xff"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.args));
        std::shared_ptr<platform::HeadlessShell> shell;
        ::testing::internal::CaptureStderr();
        // The 1 is the failed build, which shows that the start got as far as the shell and was
        // not diverted into a purge.
        EXPECT_EQ(run_until_build(c.args, &shell), 1);
        (void)::testing::internal::GetCapturedStderr();
        ASSERT_NE(shell, nullptr);
        EXPECT_EQ(shell->arguments(), c.passed_on);
        // Taking the reason also clears it. It is kept in the platform layer and not in app_, so a
        // value left behind would be seen by the next case.
        EXPECT_EQ(platform::take_pending_uninstall_reason(), c.pending);
        EXPECT_EQ(platform::take_pending_uninstall_reason(), std::nullopt) << "taken once";
    }
}

TEST_F(process_start, the_shell_gets_the_arguments_without_the_flags) {
    std::shared_ptr<platform::HeadlessShell> shell;
    ::testing::internal::CaptureStderr();
    (void)run_until_build({"prog", "--purge", "a.mp3", "https://x"}, &shell);
    (void)::testing::internal::GetCapturedStderr();
    (void)platform::take_pending_uninstall_reason();
    ASSERT_NE(shell, nullptr);
    EXPECT_EQ(shell->arguments(), (std::vector<std::string>{"prog", "a.mp3", "https://x"}));
    // The build fails in this test, so the plugins and the scheme must have been registered before
    // it. The comparison fixes their order as well.
    EXPECT_EQ(shell->plugins(), (std::vector<std::string>{"dialog", "notification", "opener", "autostart", "deep-link"}));
    EXPECT_EQ(shell->uri_schemes(), std::vector<std::string>{"didad-arori"});
}

TEST_F(process_start, a_context_thread_that_cannot_start_ends_with_101) {
    // Reports a failure without calling the body, so the context is never built. The start then
    // ends with 101, a code distinct from the 1 of a failed build or setup.
    app_.run_joined_thread = [](std::function<void()>, std::size_t, std::string_view) -> Status {
        return std::unexpected(app_error(ErrorCode::E_APP_02));
    };
    ::testing::internal::CaptureStderr();
    const int code = run_until_build({"dovar-voice"});
    EXPECT_EQ(::testing::internal::GetCapturedStderr(), "unable to create thread with 8MiB stack\n");
    EXPECT_EQ(code, 101);
}

// Wraps the real run_thread_and_join to look at the thread from inside. The call returns after the
// thread has ended, so the plain locals can be read afterwards without a lock.
TEST_F(process_start, the_context_is_built_on_a_named_8_MiB_thread) {
    std::size_t stack = 0;
    std::string name;
    bool other_thread = false;
    const auto caller = std::this_thread::get_id();
    app_.run_joined_thread = [&](std::function<void()> body, std::size_t bytes, std::string_view thread_name) {
        return run_thread_and_join(
            [&, body = std::move(body)] {
                pthread_attr_t attr;
                // Asks for the attributes of the running thread, not for the defaults of a new
                // one. On success the attribute object must be destroyed again.
                if (pthread_getattr_np(pthread_self(), &attr) == 0) {
                    pthread_attr_getstacksize(&attr, &stack);
                    pthread_attr_destroy(&attr);
                }
                char buf[32] = {};
                // Linux allows a thread name 16 bytes with its closing null, so dovar-context with
                // 13 characters arrives uncut.
                pthread_getname_np(pthread_self(), buf, sizeof buf);
                name = buf;
                other_thread = std::this_thread::get_id() != caller;
                // The body passed in must still run, since the context is built inside it.
                body();
            },
            bytes, thread_name);
    };
    ::testing::internal::CaptureStderr();
    EXPECT_EQ(run_until_build({"dovar-voice"}), 1);
    (void)::testing::internal::GetCapturedStderr();
    // 8 × 1024 × 1024 bytes.
    EXPECT_EQ(stack, 8'388'608u);
    EXPECT_EQ(name, "dovar-context");
    EXPECT_TRUE(other_thread);
}

TEST_F(process_start, stored_audio_requests_run_on_threads_of_their_own) {
    // Real threads are needed here: run one at a time on the caller's thread, the two requests
    // could not meet.
    app_.start_thread = start_unnamed_thread;
    std::mutex m;
    std::condition_variable cv;
    int inside = 0;
    std::vector<std::pair<std::string, bool>> seen;
    std::set<std::thread::id> threads;
    // Each request waits until the other is inside too: served one after the
    // other, neither would ever finish.
    app_.hooks.serve_stored_audio = [&](platform::SchemeRequest request, platform::SchemeResponder responder,
                                        bool from_main) {
        std::unique_lock lock(m);
        ++inside;
        seen.emplace_back(request.uri, from_main);
        threads.insert(std::this_thread::get_id());
        cv.notify_all();
        // The wait releases m, which lets the second request in. After 20 s it gives up and the
        // answer becomes 408, so a failure ends the test instead of hanging it.
        const bool both = cv.wait_for(lock, std::chrono::seconds(20), [&] { return inside >= 2; });
        // Released before answering, so that m is not held while the responder takes its own lock.
        lock.unlock();
        responder.respond(platform::SchemeResponse{static_cast<std::uint16_t>(both ? 200 : 408), {}, {}});
    };
    auto shell = make_shell();
    assemble_shell(*shell, app_);

    // The answers arrive on the request threads, so statuses has a lock and a condition of its
    // own.
    std::mutex am;
    std::condition_variable acv;
    std::vector<std::uint16_t> statuses;
    auto responder = [&] {
        return platform::SchemeResponder([&](platform::SchemeResponse r) {
            std::lock_guard lock(am);
            statuses.push_back(r.status);
            acv.notify_all();
        });
    };
    shell->deliver_scheme_request("didad-arori", {.method = "GET", .uri = "didad-arori://localhost/a", .headers = {}}, "main", responder());
    shell->deliver_scheme_request("didad-arori", {.method = "GET", .uri = "didad-arori://localhost/b", .headers = {}}, "pill", responder());
    {
        std::unique_lock lock(am);
        // 30 s outlast the handler's 20 s. If the requests were served one after the other, the
        // first would still deliver its 408 and the comparison below would show it.
        ASSERT_TRUE(acv.wait_for(lock, std::chrono::seconds(30), [&] { return statuses.size() == 2; }));
    }
    EXPECT_EQ(statuses, (std::vector<std::uint16_t>{200, 200}));
    // Both handlers wrote threads and seen before they answered, so these can now be read without
    // m.
    EXPECT_EQ(threads.size(), 2u);
    // The two threads may enter in either order; sorting by address makes the comparison
    // independent of that.
    std::sort(seen.begin(), seen.end());
    // The flag is true for the request from the main window and false for the one from the pill.
    EXPECT_EQ(seen, (std::vector<std::pair<std::string, bool>>{{"didad-arori://localhost/a", true},
                                                                {"didad-arori://localhost/b", false}}));
}

// Both failures must still be answered, or the requester would be left waiting: 404 when the
// thread runs but no handler is set, 500 when the thread cannot be started.
TEST_F(process_start, stored_audio_without_its_handler_or_a_thread) {
    auto shell = make_shell();
    assemble_shell(*shell, app_);
    std::vector<std::uint16_t> statuses;
    auto responder = [&] {
        return platform::SchemeResponder([&](platform::SchemeResponse r) { statuses.push_back(r.status); });
    };
    run_jobs_ = true;  // the noted thread runs its body at once
    shell->deliver_scheme_request("didad-arori", {.method = "GET", .uri = "didad-arori://localhost/a", .headers = {}}, "main", responder());
    failing_job_ = ThreadJob::StoredAudioRequest;
    shell->deliver_scheme_request("didad-arori", {.method = "GET", .uri = "didad-arori://localhost/a", .headers = {}}, "main", responder());
    EXPECT_EQ(statuses, (std::vector<std::uint16_t>{404, 500}));
}

// ---- The program itself ----------------------------------------------------------

struct Ran {
    // Stays −1 when the program could not be started, and is also −1 when it did not exit by
    // itself, for instance when a signal ended it.
    int status = -1;
    std::string output;
};

// Runs the built program to its end and returns its exit code and what it printed. The test's own
// environment is not passed on; HOME points the child at the given folder, so the folders it
// removes are the ones the test made.
Ran run_program(const std::vector<std::string>& args, const fs::path& home) {
    int pipefd[2];
    if (::pipe(pipefd) != 0) return {};
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Standard output and standard error go into the same pipe, so an empty output means silence
    // on both.
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 1);
    posix_spawn_file_actions_adddup2(&actions, pipefd[1], 2);
    posix_spawn_file_actions_addclose(&actions, pipefd[0]);
    std::vector<std::string> env_strings = {"HOME=" + home.string(), "PATH=/usr/bin:/bin"};
    // No session bus: the purge must not reach the real keyring.
    std::vector<char*> envp;
    // The pointers refer into env_strings, which must not change before the spawn. The closing
    // null marks the end of the array, as it does for argv below.
    for (auto& e : env_strings) envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> argv_strings = {DOVAR_VOICE_PROGRAM};
    argv_strings.insert(argv_strings.end(), args.begin(), args.end());
    std::vector<char*> argv;
    for (auto& a : argv_strings) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, DOVAR_VOICE_PROGRAM, &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipefd[1]);
    Ran ran;
    char buf[4096];
    // The parent's write end is closed by now; while it was open, read would never report the end
    // of the output. Reading comes before waitpid because a child that fills the pipe blocks until
    // someone reads, and both sides would then wait for each other.
    ssize_t n = 0;
    while ((n = ::read(pipefd[0], buf, sizeof buf)) > 0) ran.output.append(buf, static_cast<std::size_t>(n));
    ::close(pipefd[0]);
    // Checked only here, so that both pipe ends are closed on this path too. There is no child to
    // wait for.
    if (rc != 0) return ran;
    int status = 0;
    ::waitpid(pid, &status, 0);
    ran.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
    return ran;
}

TEST_F(process_start, purge_mode_removes_the_folders_silently_and_exits_0) {
    // These two folders lie outside data_folder, so they are made and checked separately.
    const fs::path library_data = home_ / ".local/share/webkitgtk" / std::string(kBundleIdentifier);
    const fs::path library_cache = home_ / ".cache" / std::string(kBundleIdentifier);
    // The two flags work in either order and with a file argument beside them. The folders are
    // made anew in each pass, because the pass before has removed them.
    for (const auto& args : {std::vector<std::string>{"--purge", "--from-uninstaller"},
                             std::vector<std::string>{"--from-uninstaller", "x.mp3", "--purge"}}) {
        SCOPED_TRACE(::testing::PrintToString(args));
        fs::create_directories(data_folder() / "profil");
        write_text(data_folder() / "settings.json", "{}");
        fs::create_directories(library_data / "storage");
        fs::create_directories(library_cache);
        const Ran ran = run_program(args, home_);
        EXPECT_EQ(ran.status, 0);
        EXPECT_EQ(ran.output, "");
        EXPECT_FALSE(fs::exists(data_folder()));
        EXPECT_FALSE(fs::exists(library_data));
        EXPECT_FALSE(fs::exists(library_cache));
    }
    // Nothing there at all.
    const Ran ran = run_program({"--purge", "--from-uninstaller"}, home_);
    // Absent folders count as success too, and the run must not create the data folder on its way.
    EXPECT_EQ(ran.status, 0);
    EXPECT_EQ(ran.output, "");
    EXPECT_FALSE(fs::exists(data_folder()));
}

}  // namespace
}  // namespace dovar::shell
