/*
 * Runs the uninstall cleanup on temporary folders, an in-memory secret store and a fake account,
 * then compares the step report with what is left on disk and in the store. The cleanup tests
 * arrange their state first and do the run and its checks inside IN_CHILD, whose exit code carries
 * the result back to the parent. The other tests run in the test process itself: library paths,
 * Trash detection and watching, moving to the Trash, finding and trashing the bundle, and the size
 * preview. Environment variables, the installed account, the pending reason and the recording
 * count source are process-wide, so fixtures or test bodies reset them.
 */
#include "dovar/storage/uninstall.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <future>
#include <thread>

#include "app_lock_support.h"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/trash.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::storage {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;
using testing::LockTest;

// Sets environment variables for one test and puts the old values back.
class EnvGuard {
public:
    // A null value unsets the variable. Only the first call for a name saves the old value, so a
    // test may set the same name several times, as the XDG cases do, and still get back what was
    // there before the test.
    void set(const char* name, const char* value) {
        if (!saved_.contains(name)) {
            const char* old = std::getenv(name);
            // An empty optional records that the variable did not exist, which makes the
            // destructor unset it instead of leaving an empty string behind.
            saved_[name] = old ? std::optional<std::string>(old) : std::nullopt;
        }
        value ? setenv(name, value, 1) : unsetenv(name);
    }
    ~EnvGuard() {
        for (const auto& [name, value] : saved_) {
            value ? setenv(name.c_str(), value->c_str(), 1) : unsetenv(name.c_str());
        }
    }

private:
    std::map<std::string, std::optional<std::string>> saved_;
};

// Creates missing parent folders and replaces an existing file, so the file ends up with exactly
// size bytes; the preview test relies on these sizes in its sums.
void write_file(const fs::path& p, std::size_t size) {
    fs::create_directories(p.parent_path());
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out << std::string(size, 'x');
}

// Stands in for the signed-in account and counts the calls it gets. With hang set, revoke_session
// blocks until release is called, which imitates a server that does not answer. The counters are
// atomic because a revocation may still be blocked on another thread while the test reads them.
class FakeAccount final : public AccountCleanup {
public:
    bool load_session() override { return signed_in; }
    void revoke_session() override {
        // Counted before the wait, so a revocation that hangs still shows up as started.
        ++revokes;
        if (hang) {
            std::unique_lock lock(mutex);
            // The predicate guards against spurious wake-ups and lets a revocation that starts
            // after release return at once, because released stays true.
            cv.wait(lock, [&] { return released; });
        }
    }
    void forget_session() override { ++forgets; }
    void release() {
        {
            // The flag changes under the mutex so that a waiter cannot miss it between testing the
            // predicate and going to sleep.
            std::lock_guard lock(mutex);
            released = true;
        }
        cv.notify_all();
    }

    bool signed_in = true;
    bool hang = false;
    std::atomic<int> revokes{0};
    std::atomic<int> forgets{0};
    std::mutex mutex;
    std::condition_variable cv;
    bool released = false;
};

// Ends a child process with the failures it saw on its standard error, where
// the parent shows them.
[[noreturn]] void exit_reporting_failures() {
    // Failed EXPECTs in the child are recorded only in the child's memory. Printing them and
    // turning them into exit code 1 is what makes the parent's ExitedWithCode(0) check fail with a
    // readable cause.
    const auto* result = ::testing::UnitTest::GetInstance()->current_test_info()->result();
    for (int i = 0; i < result->total_part_count(); ++i) {
        const auto& part = result->GetTestPartResult(i);
        if (part.failed()) std::fprintf(stderr, "%s:%d: %s\n", part.file_name(), part.line_number(), part.message());
    }
    std::exit(result->Failed() ? 1 : 0);
}

// Every test that runs the cleanup does so in a child process: the keychain
// switch it turns on cannot be turned off again.
#define IN_CHILD(...)                                   \
    do {                                                \
        GTEST_FLAG_SET(death_test_style, "threadsafe"); \
        EXPECT_EXIT(                                    \
            {                                           \
                __VA_ARGS__;                            \
                exit_reporting_failures();              \
            },                                          \
            ::testing::ExitedWithCode(0), "");          \
    } while (0)

// The threadsafe death test style starts the test program again for the child, which runs SetUp
// and the test body up to IN_CHILD anew. The child therefore works on its own root folder and its
// own store, and whatever the cleanup changes must be checked inside IN_CHILD; the parent's files
// and objects do not show it.
class uninstall_cleanup : public LockTest {
protected:
    void SetUp() override {
        LockTest::SetUp();
        // The last folder name is the bundle identifier, which is what sets this folder apart from
        // the one reported as foreign in AForeignDataFolderSurvivesAndOnlyTheNamedKeysGo.
        data_ = root() / "share" / std::string(kBundleIdentifier);
        write_file(data_ / "vorgaenge" / "index.bin", 10);
        write_file(data_ / "modelle" / "m.onnx", 10);
        webview_ = root() / "share" / "webkitgtk" / std::string(kBundleIdentifier);
        write_file(webview_ / "localstorage" / "x.db", 10);
        cache_ = root() / "cache" / std::string(kBundleIdentifier);  // not created
        // Keeps the login item lookup inside the test folder, so a run cannot touch the autostart
        // entry of the person running the tests.
        env_.set("XDG_CONFIG_HOME", (root() / "config").c_str());
    }
    // The account is installed process-wide, so it is removed here for tests that installed one;
    // passing null is also fine for tests that did not.
    void TearDown() override {
        install_account_cleanup(nullptr);
        LockTest::TearDown();
    }

    // Without a handle the run behaves as from the command line, and the autostart step is skipped
    // as missing; with a handle it reports done even when there is no entry. The library folders
    // are passed in the order webview_, cache_, which is also the order of the two webview steps
    // in the report.
    CleanupReport run(const std::shared_ptr<platform::AppHandle>& handle = nullptr, UninstallOptions options = {}) {
        const std::vector<fs::path> libraries = {webview_, cache_};
        return run_uninstall_cleanup(handle, data_, libraries, options);
    }

    // Returns the first step with that name, so for "webview" this is the one for webview_, not
    // cache_. A step that is absent gives an empty optional, which equals no CleanupStep and so
    // fails the comparison instead of crashing.
    static std::optional<CleanupStep> step(const CleanupReport& r, std::string_view name) {
        for (const auto& s : r.steps)
            if (s.step == name) return s;
        return std::nullopt;
    }

    fs::path data_, webview_, cache_;
    EnvGuard env_;
};

TEST_F(uninstall_cleanup, TheReportOfAPurgeCommandLineMatchesItsBytes) {
    // Asking for the key creates it in the store, which gives the keys step something to erase and
    // makes it report done.
    ASSERT_TRUE(keychain_secret_32(KeychainItem::DataKey));
    IN_CHILD({
        const CleanupReport report = run();
        EXPECT_EQ(write_cleanup_report(report),
                  R"({"steps":[)"
                  R"({"step":"keys","outcome":"done","reason":null},)"
                  R"({"step":"data","outcome":"done","reason":null},)"
                  R"({"step":"webview","outcome":"done","reason":null},)"
                  R"({"step":"webview","outcome":"skipped","reason":"missing"},)"
                  R"({"step":"autostart","outcome":"skipped","reason":"missing"},)"
                  R"({"step":"permissions","outcome":"skipped","reason":"missing"},)"
                  R"({"step":"account","outcome":"skipped","reason":"not_signed_in"}],)"
                  R"("manualPermissions":false})");
        EXPECT_FALSE(fs::exists(data_));
        EXPECT_FALSE(fs::exists(webview_));
        EXPECT_TRUE(fs::exists(root() / "share" / "webkitgtk")) << "only the program's own folder goes";
    });
}

// The folder name differs from the bundle identifier, so the data step must leave it alone while
// the keys are still erased. The test creates no data key itself, yet three erase calls are
// expected, since the cleanup also tries that item. The calls are counted as a difference, so
// erases during set-up do not matter.
TEST_F(uninstall_cleanup, AForeignDataFolderSurvivesAndOnlyTheNamedKeysGo) {
    const fs::path foreign = root() / "share" / "dovar-data";
    write_file(foreign / "settings.json", 3);
    ASSERT_TRUE(keychain_secret_32(KeychainItem::InstallationSigningKey));
    ASSERT_TRUE(keychain_secret_32(KeychainItem::SyncDeviceKey));
    // The session item alone does not make the device signed in: no account is installed here, so
    // the account step is skipped as not_signed_in, but the item must be gone all the same.
    store().store(kKeychainService, "cloud-session", "session", SecureString("{}"));
    IN_CHILD({
        const int erases = store().erase_calls();
        const std::vector<fs::path> none;
        const CleanupReport report = run_uninstall_cleanup(nullptr, foreign, none);
        EXPECT_EQ(step(report, "keys"), step_done("keys")) << "the signing key was there";
        EXPECT_EQ(step(report, "data"), step_skipped("data", "foreign"));
        EXPECT_TRUE(fs::exists(foreign / "settings.json"));
        EXPECT_EQ(step(report, "account"), step_skipped("account", "not_signed_in"));
        EXPECT_EQ(store().erase_calls(), erases + 3) << "data-key, installation-signing-key, cloud-session";
        EXPECT_FALSE(store().peek(kKeychainService, "cloud-session"));
        EXPECT_FALSE(store().peek(kKeychainService, "installation-signing-key"));
        EXPECT_TRUE(store().peek(kKeychainService, "sync-device-key")) << "stays";
    });
}

TEST_F(uninstall_cleanup, AfterwardsNothingCanBeSealedEvenWithTheKeyCachedBefore) {
    // Sealing this file creates the data key and leaves it cached. If the cleanup only erased the
    // stored item, the cached copy would still seal b.bin and open a.bin; both must be refused
    // instead.
    ASSERT_TRUE(write_sealed_file(root() / "a.bin", as_bytes("x"), labels::kActivityLog));
    IN_CHILD({
        run();
        const auto sealed = write_sealed_file(root() / "b.bin", as_bytes("x"), labels::kActivityLog);
        ASSERT_FALSE(sealed);
        EXPECT_EQ(sealed.error().code, "E-APP-04");
        EXPECT_EQ(read_sealed_file(root() / "a.bin", labels::kActivityLog).error().code, "E-APP-04");
        EXPECT_EQ(store().item_count(), 0u) << "no new data key appeared";
    });
}

TEST_F(uninstall_cleanup, ThePermissionToolDecidesBetweenDoneAndManual) {
    const fs::path log = root() / "tool.log";
    // Builds a shell script that writes its arguments, joined by spaces, to the log and exits with
    // the given status. The temporary stream is closed at the end of its statement, which matters
    // because Linux refuses to execute a file that is still open for writing.
    auto tool = [&](int status) {
        const fs::path script = root() / ("tool" + std::to_string(status));
        std::ofstream(script) << "#!/bin/sh\necho \"$@\" > '" << log.string() << "'\nexit " << status << "\n";
        fs::permissions(script, fs::perms::owner_all);
        return script;
    };
    struct Case {
        std::optional<fs::path> tool;
        CleanupStep expected;
        bool manual;
    };
    // Only exit status 0 counts as done. A tool that exits with 1 and a tool that cannot be
    // started both lead to "manual" and set manualPermissions, while having no tool at all is
    // "missing" and leaves the flag false.
    const std::vector<Case> cases = {
        {std::nullopt, step_skipped("permissions", "missing"), false},
        {tool(0), step_done("permissions"), false},
        {tool(1), step_skipped("permissions", "manual"), true},
        {root() / "no-such-tool", step_skipped("permissions", "manual"), true},
    };
    IN_CHILD({
        for (const auto& c : cases) {
            SCOPED_TRACE(c.tool ? c.tool->string() : "none");
            // Without this, the arguments logged by an earlier case could satisfy the check of a
            // later one whose tool wrote nothing.
            fs::remove(log);
            const CleanupReport report = run(nullptr, {c.tool, 15s});
            EXPECT_EQ(step(report, "permissions"), c.expected);
            EXPECT_EQ(report.manualPermissions, c.manual);
            // The case without a tool and the one whose file does not exist write no log, so there
            // are no arguments to compare.
            if (c.tool && fs::exists(*c.tool)) {
                std::string args;
                std::getline(std::ifstream(log), args);
                EXPECT_EQ(args, "reset All org.kelpwerk.dovar-voice");
            }
        }
    });
}

// Runs the cleanup three times on changing state: entry present, entry already gone, and a
// non-empty folder in its place. The last makes the removal fail, and the step then gives the same
// "missing" result as a run without a handle.
TEST_F(uninstall_cleanup, WithTheShellTheLoginItemIsRemoved) {
    const fs::path entry = root() / "config" / "autostart" / "org.kelpwerk.dovar-voice.desktop";
    write_file(entry, 5);
    IN_CHILD({
        EXPECT_EQ(step(run(handle_), "autostart"), step_done("autostart"));
        EXPECT_FALSE(fs::exists(entry));
        EXPECT_EQ(step(run(handle_), "autostart"), step_done("autostart")) << "a missing item is off already";
        fs::create_directories(entry / "x");  // cannot be unlinked
        EXPECT_EQ(step(run(handle_), "autostart"), step_skipped("autostart", "missing"));
    });
}

// FakeAccount never touches the store, so the missing cloud-session item at the end shows that the
// cleanup erased it itself and did not leave that to forget_session.
TEST_F(uninstall_cleanup, ASignedInDeviceRevokesAndForgetsItsSession) {
    auto account = std::make_shared<FakeAccount>();
    install_account_cleanup(account);
    store().store(kKeychainService, "cloud-session", "session", SecureString("{}"));
    IN_CHILD({
        EXPECT_EQ(step(run(), "account"), step_done("account"));
        EXPECT_EQ(account->revokes, 1);
        EXPECT_EQ(account->forgets, 1);
        EXPECT_FALSE(store().peek(kKeychainService, "cloud-session"));
    });
}

// The revocation blocks until release, so the run can return only because it stops waiting after
// 100ms. The account step still reports done, and the local session is forgotten although the
// revocation has not finished. The limit of 10s is wide on purpose of slow machines, and release
// at the end lets the blocked call return before the child exits.
TEST_F(uninstall_cleanup, AHangingRevocationIsWaitedForOnlySoLong) {
    auto account = std::make_shared<FakeAccount>();
    account->hang = true;
    install_account_cleanup(account);
    store().store(kKeychainService, "cloud-session", "session", SecureString("{}"));
    IN_CHILD({
        const auto started = std::chrono::steady_clock::now();
        EXPECT_EQ(step(run(nullptr, {std::nullopt, 100ms}), "account"), step_done("account"));
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
        EXPECT_EQ(account->forgets, 1) << "the local session goes all the same";
        EXPECT_FALSE(store().peek(kKeychainService, "cloud-session"));
        account->release();
    });
}

// ---- Library folders ----------------------------------------------------------

class uninstall_paths : public ::testing::Test {
protected:
    // Restores HOME and the XDG variables when the fixture is destroyed.
    EnvGuard env_;
};

TEST_F(uninstall_paths, LibraryFoldersFollowXdgThenHome) {
    struct Case {
        const char* data_home;
        const char* cache_home;
        const char* home;
        std::vector<fs::path> expected;
    };
    // An XDG value is used only when it is an absolute path. In the second case "relative" and the
    // empty string both count as unset, so the folders fall back to .local/share and .cache below
    // /home/u; in the third, the null data_home unsets the variable with the same effect, while
    // "/c" is still honoured. The webview folder has webkitgtk in between, the cache folder does
    // not.
    const std::vector<Case> cases = {
        {"/x/data", "/x/cache", "/home/u",
         {"/x/data/webkitgtk/org.kelpwerk.dovar-voice", "/x/cache/org.kelpwerk.dovar-voice"}},
        {"relative", "", "/home/u",
         {"/home/u/.local/share/webkitgtk/org.kelpwerk.dovar-voice", "/home/u/.cache/org.kelpwerk.dovar-voice"}},
        {nullptr, "/c", "/home/u",
         {"/home/u/.local/share/webkitgtk/org.kelpwerk.dovar-voice", "/c/org.kelpwerk.dovar-voice"}},
    };
    for (const auto& c : cases) {
        env_.set("XDG_DATA_HOME", c.data_home);
        env_.set("XDG_CACHE_HOME", c.cache_home);
        env_.set("HOME", c.home);
        const auto paths = app_library_paths("/d/org.kelpwerk.dovar-voice");
        EXPECT_EQ(paths.data_folder, fs::path("/d/org.kelpwerk.dovar-voice"));
        EXPECT_EQ(paths.library_folders, c.expected);
    }
}

// ---- The Trash ----------------------------------------------------------------

class uninstall_trash : public LockTest {
protected:
    // The pending reason is process-wide. Taking it also clears it, so a test that stops early
    // does not leave a reason for the next one.
    void TearDown() override {
        (void)platform::take_pending_uninstall_reason();
        LockTest::TearDown();
    }
    EnvGuard env_;
};

TEST_F(uninstall_trash, WhatCountsAsTheTrash) {
    const std::optional<fs::path> home = fs::path("/home/u/.local/share");
    struct Case {
        const char* path;
        bool in_trash;
    };
    // Folder names must match whole and in the same case, so .Trashy, .trash and a plain Trash
    // outside the data home do not count. In the home Trash, only something below files counts,
    // not files itself or info. Dot-dot parts are resolved first:
    // /home/u/.local/share/Trash/files/../../../bin climbs past files, Trash and share to
    // /home/u/.local/bin, which is outside.
    const Case cases[] = {
        {"/Volumes/x/.Trash/Dovar.app/Contents/MacOS/dovar", true},
        {"/media/usb/.Trash-1000/files/dovar-voice", true},
        {"/home/u/.local/share/Trash/files/dovar/bin/dovar-voice", true},
        {"/home/u/.local/share/Trash/files/../../../bin/dovar-voice", false},
        {"/home/u/.local/share/Trash/files", false},
        {"/home/u/.local/share/Trash/info/dovar-voice", false},
        {"/opt/.Trashy/dovar-voice", false},
        {"/opt/.trash/dovar-voice", false},
        {"/opt/Trash/dovar-voice", false},
        {"/usr/bin/dovar-voice", false},
    };
    for (const auto& c : cases) EXPECT_EQ(platform::path_is_in_trash(c.path, home), c.in_trash) << c.path;
    // Without a data home there is no home Trash to compare with, so the same kind of path is no
    // longer recognised.
    EXPECT_FALSE(platform::path_is_in_trash("/home/u/.local/share/Trash/files/x", std::nullopt));
}

TEST_F(uninstall_trash, TheWatcherFiresOnceWhenTheProgramLiesInTheTrash) {
    install_handle();
    // Makes root()/data/Trash/files the home Trash. The trashed path is never created on disk,
    // because the watcher has only the path to go by.
    env_.set("XDG_DATA_HOME", (root() / "data").c_str());
    const fs::path trashed = root() / "data" / "Trash" / "files" / "dovar" / "dovar-voice";
    int rounds = 0;
    platform::TrashWatchOptions options;
    // The path depends on how many sleeps have passed: after the first there is none, after the
    // second the program is still in /opt, and after the third it lies in the Trash. The watcher
    // must therefore get over the gap and fire with rounds at 3.
    options.executable_path = [&]() -> std::optional<fs::path> {
        if (rounds == 1) return std::nullopt;  // a round without a path is skipped
        return rounds < 3 ? fs::path("/opt/dovar/dovar-voice") : trashed;
    };
    std::vector<std::chrono::nanoseconds> sleeps;
    // Replaces real waiting, so the test takes no time, and records each requested pause.
    // Returning false at the tenth round gives the watcher a way to end if it never recognises the
    // trashed path.
    options.sleep = [&](std::chrono::nanoseconds d) {
        sleeps.push_back(d);
        ++rounds;
        return rounds < 10;
    };
    platform::watch_app_trashed(options);
    EXPECT_EQ(rounds, 3) << "it ends after firing";
    EXPECT_TRUE(std::all_of(sleeps.begin(), sleeps.end(), [](auto d) { return d == 5s; }));
    EXPECT_EQ(handle_->shown, 1);
    const auto events = handle_->events();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].event, "uninstall-request");
    EXPECT_EQ(events[0].payload, R"("trashed")");
    // Reading the reason consumes it, in either form: after this call the JSON form gives null,
    // and further down the JSON form takes "uninstall" and leaves nothing for uninstall_pending.
    EXPECT_EQ(uninstall_pending(), "trashed");
    EXPECT_EQ(uninstall_pending_json(), "null");
    platform::set_pending_uninstall_reason("uninstall");
    EXPECT_EQ(uninstall_pending_json(), R"("uninstall")");
    EXPECT_EQ(uninstall_pending(), std::nullopt);
}

// GLib reads XDG_DATA_HOME once per process, so every run of this test in
// one process uses the same folder, removed when the process ends.
// Kept on the heap so that the folder is still known when the exit handler runs.
const fs::path& trash_data_home() {
    static const fs::path* const home = [] {
        std::string tmpl = (fs::temp_directory_path() / "dovar-trash-XXXXXX").string();
        // On failure the path stays empty and no exit handler is registered, so remove_all is
        // never called on it; the test asserts that the path is not empty before using it.
        if (::mkdtemp(tmpl.data()) == nullptr) return new fs::path();
        // The handler captures nothing and asks trash_data_home again, which by then only returns
        // the folder already stored.
        std::atexit([] {
            std::error_code ec;
            fs::remove_all(trash_data_home(), ec);
        });
        return new fs::path(tmpl);
    }();
    return *home;
}

TEST_F(uninstall_trash, MoveToTrashUsesTheUsersTrash) {
    ASSERT_FALSE(trash_data_home().empty());
    env_.set("XDG_DATA_HOME", trash_data_home().c_str());
    const fs::path file = root() / "original.wav";
    write_file(file, 7);
    ASSERT_TRUE(platform::move_to_trash(file));
    EXPECT_FALSE(fs::exists(file));
    const fs::path files = trash_data_home() / "Trash" / "files";
    ASSERT_TRUE(fs::is_directory(files));
    // The Trash may rename a file whose name is taken, and this folder is shared by repeated runs
    // in one process. Hence the comparison by prefix and the check for at least one match.
    const auto trashed = std::count_if(fs::directory_iterator(files), fs::directory_iterator(),
                                       [](const auto& e) { return e.path().filename().string().starts_with("original"); });
    EXPECT_GE(trashed, 1);
    // A file that does not exist must come back as an error, not count as already moved.
    EXPECT_EQ(platform::move_to_trash(root() / "no-such-file"),
              std::unexpected(app_error_with_detail(ErrorCode::E_APP_02, "trash")));
}

// ---- Finish and preview ----------------------------------------------------------

class uninstall_finish_walk : public LockTest {};

TEST_F(uninstall_finish_walk, FindsTheBundleAboveTheExecutable) {
    struct Case {
        const char* exe;
        std::optional<fs::path> bundle;
    };
    // The walk goes upwards from the executable and takes the nearest name ending in .app, so
    // Inner.app wins over Outer.app. A folder called just ".app" is no bundle and is passed over,
    // which is why /a/B.app/.app/x gives /a/B.app. The path itself may be the bundle, relative
    // paths work, and x.apps does not match.
    const Case cases[] = {
        {"/Applications/X.app/Contents/MacOS/dovar-voice", fs::path("/Applications/X.app")},
        {"/a/Outer.app/Contents/Inner.app/bin/x", fs::path("/a/Outer.app/Contents/Inner.app")},
        {"/a/.app/Contents/MacOS/x", std::nullopt},
        {"/a/B.app/.app/x", fs::path("/a/B.app")},
        {"/a/b/../x", std::nullopt},
        {"/usr/bin/dovar-voice", std::nullopt},
        {"X.app/dovar", fs::path("X.app")},
        {"/a/dovar.app", fs::path("/a/dovar.app")},
        {"/a/x.apps/y", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(find_app_bundle(c.exe), c.bundle) << c.exe;
}

TEST_F(uninstall_finish_walk, TrashesTheBundleWhenThereIsOneAndAlwaysAsksToExit) {
    install_handle();
    struct Case {
        std::optional<fs::path> exe;
        std::vector<fs::path> trashed;
    };
    const std::vector<Case> cases = {
        {fs::path("/Applications/X.app/Contents/MacOS/dovar"), {"/Applications/X.app"}},
        {fs::path("/usr/bin/dovar-voice"), {}},
        {std::nullopt, {}},
    };
    for (const auto& c : cases) {
        std::vector<fs::path> trashed;
        // The handle is shared by all cases, so the exits of the previous one must go before the
        // next is counted.
        handle_->exits.clear();
        uninstall_finish({[&] { return c.exe; },
                          [&](const fs::path& p) -> Status {
                              trashed.push_back(p);
                              return fail(ErrorCode::E_APP_02, "trash");  // a failure is silent
                          }});
        EXPECT_EQ(trashed, c.trashed);
        EXPECT_EQ(handle_->exits, std::vector<int>{0});
    }
}

class uninstall_sizes : public LockTest {};

TEST_F(uninstall_sizes, PreviewCountsModelsApartAndFollowsNoLinks) {
    // Lies beside root(), so it can enter the sums only through the two links. TearDown removes
    // root() alone, which is why the test deletes this folder itself at the end.
    const fs::path outside = root().parent_path() / (root().filename().string() + "-outside");
    write_file(outside / "big.bin", 100'000);
    fs::create_directory_symlink(outside, root() / "link-to-big");
    fs::create_symlink(outside / "big.bin", root() / "file-link");
    write_file(root() / "vorgaenge" / "r1.bin", 300);
    write_file(root() / "vorgaenge" / "deep" / "r2.bin", 20);

    // Starts without models, so that rest holds the data bytes alone. After 4000 bytes are added
    // under modelle, modelsBytes must be 4000 and dataBytes still rest, which shows that the
    // models are not counted twice.
    fs::remove_all(root() / "modelle");
    UninstallPreview p = uninstall_preview();
    EXPECT_EQ(p.modelsBytes, 0u);
    EXPECT_EQ(p.entries, 0u) << "no recording library yet";
    const std::uint64_t rest = p.dataBytes;

    write_file(root() / "modelle" / "a" / "model.onnx", 4000);
    // The source is process-wide, so it is reset to null further down.
    set_recording_count_source([] { return std::optional<std::uint64_t>(7); });
    p = uninstall_preview();
    EXPECT_EQ(p, (UninstallPreview{7, 4000, rest}));
    EXPECT_EQ(json::to_json(p), R"({"entries":7,"modelsBytes":4000,"dataBytes":)" + std::to_string(rest) + "}");
    set_recording_count_source([] { return std::optional<std::uint64_t>(); });
    EXPECT_EQ(uninstall_preview().entries, 0u) << "an unreadable index counts 0";
    set_recording_count_source(nullptr);

    // The file behind the links has 100000 bytes, so following either link would push the sum to
    // at least that. The lower bound is 300 + 20 = 320, as the data folder may hold other files
    // from set-up.
    EXPECT_LT(rest, 100'000u) << "the linked folder adds nothing";
    EXPECT_GE(rest, 320u);
    EXPECT_EQ(dir_size_bytes(root() / "vorgaenge"), 320u);
    // A link given as the starting point is not followed either, and a missing path counts 0
    // instead of failing.
    EXPECT_EQ(dir_size_bytes(root() / "link-to-big"), 0u);
    EXPECT_EQ(dir_size_bytes(root() / "nothing-here"), 0u);
    EXPECT_EQ(dir_size_bytes(root() / "vorgaenge" / "r1.bin"), 300u);
    ::mkfifo((root() / "fifo").c_str(), 0600);
    // A named pipe is neither a folder nor a regular file and adds nothing.
    EXPECT_EQ(dir_size_bytes(root() / "fifo"), 0u);
    fs::remove_all(outside);
}

}  // namespace
}  // namespace dovar::storage
