/*
 * Drives the file intake from a request to its visible outcome: paths are validated, compared with
 * recent ones, queued, and then taken by a worker that decodes, saves a recording and hands it to
 * the processing chain. The fixture replaces the surrounding services with recording fakes and
 * keeps the worker's body instead of starting a thread. A test therefore submits, changes
 * conditions if it wants to, and then calls run_workers. Clock, shell and intake state are shared
 * by all steps of a test. The last tests leave service callbacks null to run the real audio steps.
 */
#include "dovar/audio/intake.hpp"

#include <gtest/gtest.h>
#include <fcntl.h>
#include <pthread.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <random>
#include <span>
#include <string>
#include <vector>

#include "dovar/audio/decode.hpp"
#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/headless_shell.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "encoder.hpp"
#include "../support/diagnostics_events.h"
#include "../support/stub_shell.h"

namespace dovar {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Emitted = platform::HeadlessShell::Emitted;
using Notification = platform::HeadlessShell::Notification;

constexpr std::uint64_t kNoonMs = 1'741'348'800'000;  // 2025-03-07T12:00:00Z

// Every violation of the rule that nothing leaves the intake while it holds
// its state lock, from any thread.
std::atomic<int> g_calls_under_lock{0};

void note_call() {
    // The question is asked for the calling thread, so a lock held by another thread at the same
    // moment is no violation. The counter is atomic because one test runs a real worker thread,
    // and TearDown expects it to be zero.
    if (testing::intake_lock_held_by_this_thread()) ++g_calls_under_lock;
}

// The headless shell, with each call checked against the intake lock and a
// minimised query that can fail on its own.
class CheckedShell final : public test_support::StubShell {
public:
    // Does the actual bookkeeping of windows, events and notifications. Its signal handling is off
    // so that the test process keeps its own.
    platform::HeadlessShell inner{platform::HeadlessShellOptions{.fail_build = false,
                                                                 .handle_termination_signals = false}};
    // Makes the minimised query fail while the visibility query still answers, a combination that
    // fail_window_queries is not used for here.
    bool fail_minimized_query = false;

    // Unlike the base: no exit, and posted work is dropped.
    bool request_exit(std::int32_t) override { return false; }
    bool post_to_main(std::move_only_function<void()>) override { return false; }
    Status emit_all(std::string_view event, std::string_view payload) override {
        note_call();
        return inner.emit_all(event, payload);
    }
    Status emit_to(std::string_view label, std::string_view event, std::string_view payload) override {
        note_call();
        return inner.emit_to(label, event, payload);
    }
    bool has_window(std::string_view label) override {
        note_call();
        return inner.has_window(label);
    }
    Status show_window(std::string_view label) override {
        note_call();
        return inner.show_window(label);
    }
    Status hide_window(std::string_view label) override { return inner.hide_window(label); }
    Status unminimize_window(std::string_view label) override { return inner.unminimize_window(label); }
    Status focus_window(std::string_view label) override { return inner.focus_window(label); }
    Result<bool> window_visible(std::string_view label) override {
        note_call();
        return inner.window_visible(label);
    }
    Result<bool> window_minimized(std::string_view label) override {
        note_call();
        if (fail_minimized_query) return fail(ErrorCode::E_APP_01);
        return inner.window_minimized(label);
    }
    Status show_notification(std::string_view title, std::string_view body) override {
        note_call();
        return inner.show_notification(title, body);
    }

    std::vector<Emitted> emitted() const { return inner.emitted(); }
    std::vector<Notification> notifications() const { return inner.notifications(); }
    std::vector<Emitted> emitted_named(std::string_view event) const {
        std::vector<Emitted> out;
        for (auto& e : inner.emitted()) {
            if (e.event == event) out.push_back(e);
        }
        return out;
    }
    void main_window(bool visible, bool minimized = false) {
        // Sets the whole state of the window at once, with the focus following visibility.
        inner.set_window_state("main", {.visible = visible, .minimized = minimized, .focused = visible});
    }
};

void write_file(const fs::path& p, std::string_view bytes = "audio") {
    std::ofstream out(p, std::ios::binary | std::ios::trunc);
    out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

std::string notice(std::string_view tone, std::string_view text) {
    std::string out;
    // The JSON writer escapes the text in the same way for any content. Payloads are compared as
    // strings, so the order of the keys, tone before text, is part of the expectation.
    json::Writer w(out);
    w.begin_object();
    w.key("tone");
    w.string(tone);
    w.key("text");
    w.string(text);
    w.end_object();
    return out;
}

std::string queue_payload(int position, int total) {
    // Position and total count the files since the queue was last empty. The pair 0 and 0 is the
    // message that the queue has run dry.
    return R"({"position":)" + std::to_string(position) + R"(,"total":)" + std::to_string(total) + "}";
}

// These texts are written out in English, which is why SetUp selects that language before anything
// is submitted.
const std::string kFile01 = "This file type is not supported. Supported: MP3, WAV, M4A, AAC, FLAC, OGG, Opus, DS2, DSS and MP4.";
const std::string kFile02 = "The file is too large (4 GB or more).";
const std::string kFile03 = "This is not a regular file (folder or link).";

// What the worker handed to the processing chain.
struct Processed {
    // A copy made on entry to the chain, so it shows the record as the worker passed it, without
    // the title and status the fake sets later.
    Vorgang vorgang;
    std::vector<float> samples;
    ProcessOptions options;
};

class intake_queue : public ::testing::Test {
protected:
    void SetUp() override {
        std::string tmpl = (fs::temp_directory_path() / "dovar-intake-XXXXXX").string();
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        root_ = tmpl;
        data_ = root_ / "data";
        files_ = root_ / "files";
        for (const char* sub : {"vorgaenge", "audio", "originale", "profil", "diagnose"}) {
            fs::create_directories(data_ / sub);
        }
        fs::create_directories(files_);
        set_data_folder(data_);
        platform::install_secret_store(std::make_shared<platform::MemorySecretStore>());
        // Keys, settings and the diagnostics writer are held process-wide. Anything left from a
        // former test would belong to a folder and a secret store that no longer exist.
        storage::clear_key_cache();
        storage::testing::reset_settings_cell();
        storage::testing::reset_diagnostics_writer();
        set_ui_language("en");
        g_calls_under_lock = 0;
        // A fixed time makes createdMs, the fallback for recordedMs and the edge of the duplicate
        // window exact values.
        clock_.set_ms(kNoonMs);

        // The intake is emptied before the new services go in, and again in TearDown before the
        // shell and the clock it points to are destroyed.
        testing::reset_intake();
        install(services());
    }

    void TearDown() override {
        // Worker bodies kept and never run leave the worker marked running.
        EXPECT_TRUE(!bodies_.empty() || testing::wait_for_intake_idle(10s));
        EXPECT_EQ(g_calls_under_lock.load(), 0) << "something ran under the intake lock";
        testing::reset_intake();
        set_dictation_device_library(nullptr);
        storage::testing::reset_diagnostics_writer();
        storage::clear_key_cache();
        platform::install_secret_store(nullptr);
        storage::testing::reset_settings_cell();
        clear_data_folder();
        std::error_code ec;
        fs::remove_all(root_, ec);
    }

    // Fakes for everything beyond the recording store; the worker's threads
    // are kept to be run on the test's thread.
    IntakeServices services() {
        IntakeServices s;
        s.shell = &shell_;
        s.clock = &clock_;
        // The flag is read at the time of the call. The intake asks once for a request and the
        // worker asks again, so flipping it in between makes models vanish after the acceptance.
        s.resolve_asr_models = [this]() -> Status {
            note_call();
            ++resolves_;
            return models_ok_ ? Status{} : fail(ErrorCode::E_MODEL_01, "asr");
        };
        s.process_vorgang = [this](Vorgang v, std::vector<float> samples, ProcessOptions options) -> Status {
            note_call();
            std::lock_guard lock(mutex_);
            // Recorded before the error is returned, so a job that fails in the chain still counts
            // as handed over.
            processed_.push_back({v, samples, options});
            if (process_error_) return std::unexpected(*process_error_);
            // The record arrived by value, so a title can only get back to the worker through the
            // store. The titles are found by the file's name, and a file without an entry is left
            // as the worker saved it.
            if (const auto it = titles_.find(v.source); it != titles_.end()) {
                v.title = it->second;
                v.status = VorgangStatus::Done;
                (void)save_vorgang(v);
            }
            return {};
        };
        s.start_worker = [this](std::function<void()> body) {
            note_call();
            // Failed attempts count as well: a test that sees 3 may have had two workers and one
            // refusal.
            ++starts_;
            if (fail_start_) return false;
            bodies_.push_back(std::move(body));
            return true;
        };
        s.check_encrypted = [this](const fs::path& p) -> Result<bool> {
            note_call();
            checked_.push_back(p.filename().string());
            // The name decides what a file is in these fakes: a name beginning with locked is
            // encrypted, and one beginning with broken does not decode. The bytes on disk play no
            // part.
            return p.filename().string().starts_with("locked");
        };
        s.decode = [this](const fs::path& p, const SecureString* password) -> Result<std::vector<float>> {
            note_call();
            // The password is copied out as plain text, with nullopt for a call without one, so
            // tests can tell a missing password from a wrong one.
            decoded_.push_back({p.filename().string(), password ? std::optional(std::string(password->view()))
                                                                : std::nullopt});
            // The hook runs after the call is noted and before its outcome is decided, as if
            // something happened during a long decode. It is called outside the intake's lock and
            // may therefore call the intake itself.
            if (on_decode_) on_decode_(p);
            if (p.filename().string().starts_with("locked") && (!password || password->view() != "right")) {
                return fail(ErrorCode::E_AUDIO_03);
            }
            if (p.filename().string().starts_with("broken")) return fail(ErrorCode::E_AUDIO_01);
            // One second at 16 kHz with a constant 0.01, which is -40 dB, so the loudness step has
            // something to do.
            return std::vector<float>(16000, 0.01F);
        };
        s.store_original = [this](std::string_view, const fs::path&) -> Status {
            note_call();
            if (fail_original_) return fail(ErrorCode::E_APP_02, "Other");
            return {};
        };
        return s;
    }

    void install(IntakeServices s) { install_intake_services(std::move(s)); }

    // Runs the worker threads asked for so far, in order, on this thread.
    void run_workers() {
        while (!bodies_.empty()) {
            // The body is moved out and its slot erased before it runs. It may cause another
            // start, which appends to the same vector; the loop then picks that body up too.
            auto body = std::move(bodies_.front());
            bodies_.erase(bodies_.begin());
            body();
        }
    }

    fs::path file(std::string_view name, std::string_view bytes = "audio") {
        const fs::path p = files_ / std::string(name);
        write_file(p, bytes);
        return p;
    }

    IntakeResult submit(std::vector<fs::path> paths, IntakeSource source = IntakeSource::window) {
        // The intake takes path texts, so a name with bytes that are not UTF-8 goes through
        // unchanged.
        std::vector<std::string> texts;
        for (auto& p : paths) texts.push_back(p.string());
        return enqueue_intake_files(texts, source);
    }

    std::vector<std::string> ui_actions() {
        return test_support::ui_actions(data_ / std::string(storage::kDiagnosticsFolder));
    }

    std::vector<Vorgang> stored_recordings() {
        std::vector<Vorgang> out;
        // The order of a directory listing is unspecified, so callers look a recording up by its
        // source instead of by index. Entries that do not load are left out.
        for (const auto& e : fs::directory_iterator(data_ / "vorgaenge")) {
            if (auto v = load_vorgang(e.path().stem().string())) out.push_back(*v);
        }
        return out;
    }

    fs::path root_, data_, files_;
    // The services hold plain pointers to the clock and the shell.
    FakeClock clock_;
    CheckedShell shell_;
    std::mutex mutex_;
    bool models_ok_ = true;
    bool fail_start_ = false;
    bool fail_original_ = false;
    std::optional<AppError> process_error_;
    std::map<std::string, std::string> titles_;  // source → title the chain gives
    std::function<void(const fs::path&)> on_decode_;
    int starts_ = 0;
    int resolves_ = 0;
    std::vector<std::function<void()>> bodies_;
    std::vector<std::string> checked_;
    std::vector<std::pair<std::string, std::optional<std::string>>> decoded_;
    std::vector<Processed> processed_;
};

// ---- Names ---------------------------------------------------------------------------

TEST(intake_names, ExtensionsAndDisplayNames) {
    struct Case {
        std::string path;
        std::optional<std::string> extension;
        bool accepted;
        std::string name;
    };
    // A leading dot starts a hidden name and no extension, so .mp3 has none, while ..mp3 has the
    // stem "." and the extension mp3. A trailing dot gives an empty extension, which is different
    // from none. A trailing slash is ignored. Letters keep their case in the result and are
    // compared without it. Each of the two invalid bytes in the last name turns into its own
    // replacement character.
    const std::vector<Case> cases = {
        {"/x/Talk.MP3", "MP3", true, "Talk.MP3"},
        {"/x/memo.Ds2", "Ds2", true, "memo.Ds2"},
        {"a.OPUS", "OPUS", true, "a.OPUS"},
        {"/x/archive.mp3.zip", "zip", false, "archive.mp3.zip"},
        {"/x/notes.txt", "txt", false, "notes.txt"},
        {"/x/.mp3", std::nullopt, false, ".mp3"},
        {"/x/..mp3", "mp3", true, "..mp3"},
        {"/x/README", std::nullopt, false, "README"},
        {"/x/ends.", "", false, "ends."},
        {"/x/take.wav/", "wav", true, "take.wav"},
        {"/x/..", std::nullopt, false, ""},
        {"/", std::nullopt, false, ""},
        {"", std::nullopt, false, ""},
        {"/x/b\xff\xfe.mp3", "mp3", true, "b\xEF\xBF\xBD\xEF\xBF\xBD.mp3"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        const auto ext = intake_extension(c.path);
        EXPECT_EQ(ext ? std::optional<std::string>(*ext) : std::nullopt, c.extension);
        // Without an extension the left side is false and the optional is not read.
        EXPECT_EQ(ext && intake_extension_accepted(*ext), c.accepted);
        EXPECT_EQ(intake_display_name(c.path), c.name);
    }
    // Words and sources must convert both ways, and the diagnostics action is the word with a
    // prefix. The other direction is strict about case, as the check after the loop shows.
    for (auto s : {IntakeSource::open_with, IntakeSource::quick_action, IntakeSource::share, IntakeSource::dock,
                   IntakeSource::context_menu, IntakeSource::send_to, IntakeSource::window}) {
        EXPECT_EQ(intake_source_from_word(intake_source_word(s)), s);
        EXPECT_EQ(intake_source_action(s), "intake." + std::string(intake_source_word(s)));
    }
    EXPECT_EQ(intake_source_from_word("Open_With"), std::nullopt);
}

// The two failing queries lean opposite ways. If visibility is unknown the window counts as not
// shown, so messages go out as notifications. If just the minimised state is unknown, a visible
// window counts as shown, even though in this case it really is minimised.
TEST(intake_window, ShownOnlyWhenVisibleAndNotMinimised) {
    struct Case {
        const char* what;
        std::optional<platform::HeadlessShell::WindowState> state;
        bool fail_all = false;
        bool fail_minimized = false;
        bool shown;
    };
    const std::vector<Case> cases = {
        {"no window", std::nullopt, false, false, false},
        {"hidden", platform::HeadlessShell::WindowState{false, false, false}, false, false, false},
        {"visible", platform::HeadlessShell::WindowState{true, false, true}, false, false, true},
        {"minimised", platform::HeadlessShell::WindowState{true, true, false}, false, false, false},
        {"visibility unknown", platform::HeadlessShell::WindowState{true, false, true}, true, false, false},
        {"minimised unknown", platform::HeadlessShell::WindowState{true, true, false}, false, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        CheckedShell shell;
        if (c.state) shell.inner.set_window_state("main", *c.state);
        shell.inner.fail_window_queries("main", c.fail_all);
        shell.fail_minimized_query = c.fail_minimized;
        EXPECT_EQ(is_main_window_shown(shell), c.shown);
    }
}

// ---- Requests ----------------------------------------------------------------------------

TEST_F(intake_queue, ValidationRefusesInRequestOrderWithTheIntakeTexts) {
    // Eleven paths go in, mixed on purpose: Talk.MP3, memo.Ds2, a.OPUS and almost.wav are
    // accepted, the other seven refused. The refusals must keep the order of the request although
    // they come from different rules.
    shell_.main_window(false);
    const fs::path talk = file("Talk.MP3");
    const fs::path memo = file("memo.Ds2");
    const fs::path opus = file("a.OPUS");
    const fs::path dot = file(".mp3");
    const fs::path txt = file("notes.txt");
    const fs::path zip = file("archive.mp3.zip");
    const fs::path link = files_ / "link.mp3";
    // The link points to a file that is accepted under its own name, so the refusal proves that
    // the link itself is examined and not its target.
    fs::create_symlink(talk, link);
    const fs::path folder = files_ / "folder.wav";
    fs::create_directory(folder);
    const fs::path missing = files_ / "missing.mp3";
    const fs::path big = files_ / "big.wav";
    const fs::path almost = files_ / "almost.wav";
    // The limit itself is already too large, one byte less is accepted. Truncating an empty file
    // upwards gives these sizes without writing data, and validation does not look at the content.
    for (auto [p, size] : {std::pair{big, kIntakeMaxFileBytes}, std::pair{almost, kIntakeMaxFileBytes - 1}}) {
        write_file(p, "");
        ASSERT_EQ(::truncate(p.c_str(), static_cast<off_t>(size)), 0) << "sparse file";
    }

    const IntakeResult r = submit({talk, dot, memo, txt, link, opus, zip, folder, missing, big, almost});
    const std::vector<IntakeRejection> expected = {
        {".mp3", "E-FILE-01", kFile01},        {"notes.txt", "E-FILE-01", kFile01},
        {"link.mp3", "E-FILE-03", kFile03},    {"archive.mp3.zip", "E-FILE-01", kFile01},
        {"folder.wav", "E-FILE-03", kFile03},  {"missing.mp3", "E-DATA-01", "Not found."},
        {"big.wav", "E-FILE-02", kFile02},
    };
    EXPECT_EQ(r.rejected, expected);
    EXPECT_EQ(r.accepted, 4u);
    EXPECT_EQ(r.duplicates, 0u);
    EXPECT_EQ(testing::queued_intake_jobs(), 4u);
    EXPECT_EQ(starts_, 1);

    // Hidden window: one notification for all refusals, with the first of them.
    EXPECT_EQ(shell_.notifications(), (std::vector<Notification>{{"Not accepted (7)", ".mp3: " + kFile01}}));
    EXPECT_TRUE(shell_.emitted_named("intake-notice").empty());
    // One diagnostics entry stands for the whole request and one for its refusals, however many
    // there are.
    EXPECT_EQ(ui_actions(), (std::vector<std::string>{"intake.window", "intake.rejected"}));
}

// With the window in view, each refusal becomes its own notice with the error code in brackets,
// and no system notification appears. The hidden case above gets a single notification with a
// count instead.
TEST_F(intake_queue, ShownWindowGetsOneBadNoticePerRefusal) {
    shell_.main_window(true);
    const IntakeResult r = submit({file("notes.txt"), files_ / "gone.mp3"}, IntakeSource::open_with);
    EXPECT_EQ(r.accepted, 0u);
    EXPECT_EQ(starts_, 0) << "nothing queued, no worker";
    const auto notices = shell_.emitted_named("intake-notice");
    ASSERT_EQ(notices.size(), 2u);
    EXPECT_EQ(notices[0].payload, notice("bad", "notes.txt: " + kFile01 + " (E-FILE-01)"));
    EXPECT_EQ(notices[1].payload, notice("bad", "gone.mp3: Not found. (E-DATA-01)"));
    EXPECT_TRUE(shell_.notifications().empty());
    EXPECT_EQ(ui_actions(), (std::vector<std::string>{"intake.open_with", "intake.rejected"}));
}

TEST_F(intake_queue, DuplicatesWithinTenSecondsOfTheAcceptance) {
    const fs::path a = file("a.mp3");
    // The same file under a second spelling is the same canonical path.
    const fs::path a_again = files_ / "." / "a.mp3";
    EXPECT_EQ(submit({a, a_again}), (IntakeResult{1, 1, {}}));
    // At 9.9 s the file is still a duplicate, at exactly 10 s it is accepted again. This also
    // shows that a refused duplicate does not restart the period: otherwise the last request would
    // come just 0.1 s after it.
    clock_.advance(9900ms);
    EXPECT_EQ(submit({a}), (IntakeResult{0, 1, {}}));
    clock_.advance(100ms);
    EXPECT_EQ(submit({a}), (IntakeResult{1, 0, {}}));
    EXPECT_EQ(testing::queued_intake_jobs(), 2u);
    // No job has been taken, two are counted and the worker is marked running. The kept body is
    // deliberately not run, which TearDown allows for.
    EXPECT_EQ(testing::intake_counters(), (testing::IntakeCounters{0, 2, true}));
    EXPECT_EQ(starts_, 1) << "the worker marked running is not started twice";
    EXPECT_EQ(ui_actions(), (std::vector<std::string>{"intake.window", "intake.duplicate", "intake.window",
                                                      "intake.duplicate", "intake.window"}));
    EXPECT_TRUE(shell_.notifications().empty());
}

TEST_F(intake_queue, WithoutModelsEveryValidFileIsRefusedAndTheModelsViewOpens) {
    models_ok_ = false;
    shell_.main_window(false);
    const IntakeResult r = submit({file("a.mp3"), file("notes.txt"), file("b.wav")});
    const std::string missing = "A model is missing: asr.";
    // notes.txt comes first although it was second in the request: files are validated one by one,
    // and the missing model then refuses all that were still valid.
    EXPECT_EQ(r, (IntakeResult{0, 0,
                               {{"notes.txt", "E-FILE-01", kFile01},
                                {"a.mp3", "E-MODEL-01", missing},
                                {"b.wav", "E-MODEL-01", missing}}}));
    EXPECT_EQ(testing::queued_intake_jobs(), 0u);
    EXPECT_EQ(starts_, 0);
    EXPECT_EQ(shell_.inner.window_state("main")->visible, true) << "the main window is shown";
    // The window is sent to the models view first and gets its notice afterwards. Two files were
    // refused for the missing model, but there is one notice for both.
    const std::vector<Emitted> expected = {
        {"", "navigate", "\"models\""},
        {"", "intake-notice",
         notice("neutral",
                "Speech recognition for files is not installed yet. Load the models here under “Models”.")},
    };
    EXPECT_EQ(shell_.emitted(), expected);
    EXPECT_TRUE(shell_.notifications().empty()) << "the refused files get nothing of their own";
    EXPECT_EQ(ui_actions(), (std::vector<std::string>{"intake.window", "intake.models_missing"}));

    // A request of invalid files only never asks for models.
    const int asked = resolves_;
    EXPECT_EQ(submit({file("c.txt")}).rejected.size(), 1u);
    EXPECT_EQ(resolves_, asked);
}

// ---- The worker ------------------------------------------------------------------------

TEST_F(intake_queue, HiddenWindowAnnouncesEachFileOfABatchAndItsEnd) {
    shell_.main_window(false);
    const fs::path a = file("a.mp3");
    const fs::path b = file("b.wav");
    const fs::path c = file("c.flac");
    // Three ways to name a finished file. b.wav gets the title from the chain, c.flac has a title
    // of blanks and a.mp3 has none, so both of these fall back to the file name.
    titles_["b.wav"] = "Quarterly review";
    titles_["c.flac"] = "   ";
    ASSERT_EQ(submit({a, b, c}).accepted, 3u);
    run_workers();

    const std::vector<Notification> expected = {
        {"Transcribing …", "a.mp3 (1 of 3)"}, {"Done: a.mp3", "The recording is in your library."},
        {"Transcribing …", "b.wav (2 of 3)"}, {"Done: Quarterly review", "The recording is in your library."},
        {"Transcribing …", "c.flac (3 of 3)"}, {"Done: c.flac", "The recording is in your library."},
    };
    EXPECT_EQ(shell_.notifications(), expected);
    std::vector<std::string> queue;
    for (auto& e : shell_.emitted_named("intake-queue")) queue.push_back(e.payload);
    // The position is announced as each job starts, and the closing 0 of 0 comes once, after the
    // last one.
    EXPECT_EQ(queue, (std::vector<std::string>{queue_payload(1, 3), queue_payload(2, 3), queue_payload(3, 3),
                                               queue_payload(0, 0)}));
    EXPECT_EQ(testing::intake_counters(), (testing::IntakeCounters{0, 0, false}));
    EXPECT_TRUE(shell_.emitted_named("intake-open").empty());

    ASSERT_EQ(processed_.size(), 3u);
    // Each completion announced while the window is hidden replaces the file waiting to be opened,
    // so the third one is left.
    EXPECT_EQ(take_pending_open(), processed_[2].vorgang.id) << "the last finished file opens on reopen";
    EXPECT_EQ(checked_, std::vector<std::string>{}) << "only dictation files are checked for a password";

    // The next request counts from the start again; a single file is named alone.
    ASSERT_EQ(submit({file("d.ogg")}).accepted, 1u);
    run_workers();
    const auto all = shell_.notifications();
    ASSERT_EQ(all.size(), 8u);
    EXPECT_EQ(all[6], (Notification{"Transcribing …", "d.ogg"}));
}

// The source decides whether the app jumps to the result. A file dropped on the window leaves the
// view alone; one handed over from outside is opened, but for a batch that happens once, so a
// second file cannot pull the user away from the first.
TEST_F(intake_queue, ShownWindowOpensAHandedOverFileButNotADroppedOne) {
    shell_.main_window(true);
    ASSERT_EQ(submit({file("dropped.mp3")}, IntakeSource::window).accepted, 1u);
    run_workers();
    EXPECT_TRUE(shell_.emitted_named("intake-open").empty());
    EXPECT_EQ(take_pending_open(), std::nullopt) << "a shown window gets no done announcement";

    ASSERT_EQ(submit({file("first.mp3"), file("second.mp3")}, IntakeSource::open_with).accepted, 2u);
    run_workers();
    ASSERT_EQ(processed_.size(), 3u);
    const auto opened = shell_.emitted_named("intake-open");
    ASSERT_EQ(opened.size(), 1u) << "only the first of the batch";
    // The event carries no id. The window fetches it with take_pending_open, which hands it out
    // once and leaves nothing waiting.
    EXPECT_EQ(opened[0].payload, "null");
    EXPECT_TRUE(intake_open_waiting());
    // Index 0 is the dropped file from the first request, so index 1 is first.mp3.
    EXPECT_EQ(take_pending_open(), processed_[1].vorgang.id);
    EXPECT_EQ(take_pending_open(), std::nullopt);
    EXPECT_FALSE(intake_open_waiting());
    EXPECT_TRUE(shell_.notifications().empty());
}

TEST_F(intake_queue, WorkerFailuresAreReportedAndTheNextJobFollows) {
    struct Case {
        const char* what;
        std::string name;  // of the first of two files
        bool shown;
        std::function<void()> arrange;  // after the request, before the worker
        std::size_t stored;                  // recordings afterwards
        std::size_t processed;               // handed to the chain
        std::optional<std::string> status;   // of the first file's recording
        std::string report;                  // notice text or notification body
    };
    const std::string app01 = "Something went wrong inside the app.";
    const std::string audio01 = "This audio format is not supported or the file is damaged.";
    // With the models gone, neither file gets a recording. If decoding fails, the recording was
    // already saved and stays with an error, so two are stored while one reaches the chain. If the
    // chain itself fails, both were handed over and both remain stored.
    const std::vector<Case> cases = {
        {"models gone by the time the worker runs", "first.mp3", false, [this] { models_ok_ = false; }, 0, 0,
         std::nullopt, "A model is missing: asr."},
        {"decoding fails", "broken.mp3", true, [] {}, 2, 1, "error", "broken.mp3: " + audio01 + " (E-AUDIO-01)"},
        {"processing fails", "first.mp3", false, [this] { process_error_ = app_error(ErrorCode::E_APP_01); }, 2, 2,
         std::nullopt, app01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        for (const auto& e : fs::directory_iterator(data_ / "vorgaenge")) fs::remove(e.path());
        testing::reset_intake();
        // A new shell for each case keeps its messages apart. The installed services point to it,
        // so all work has to be finished before the iteration ends; run_workers sees to that.
        CheckedShell shell;
        shell.main_window(c.shown);
        IntakeServices s = services();
        s.shell = &shell;
        install(s);
        models_ok_ = true;
        process_error_.reset();
        processed_.clear();
        clock_.advance(20s);  // out of the duplicate window

        ASSERT_EQ(submit({file(c.name), file("fine.mp3")}).accepted, 2u);
        // Between the request and the worker: the request must still pass with models present, and
        // the failure must be met by the worker alone.
        c.arrange();
        run_workers();

        const auto stored = stored_recordings();
        EXPECT_EQ(stored.size(), c.stored);
        EXPECT_EQ(processed_.size(), c.processed) << "the second file goes on";
        if (c.status) {
            const auto broken = std::find_if(stored.begin(), stored.end(),
                                             [&](const Vorgang& v) { return v.source == c.name; });
            ASSERT_NE(broken, stored.end());
            EXPECT_EQ(vorgang_status_word(broken->status), *c.status);
            EXPECT_EQ(broken->errorCode, "E-AUDIO-01");
        }
        if (c.shown) {
            const auto notices = shell.emitted_named("intake-notice");
            ASSERT_FALSE(notices.empty());
            // The notice has to name the file and the code in its text. The notification below
            // carries the name in its title, so its body is the bare message.
            EXPECT_EQ(notices[0].payload, notice("bad", c.report));
            EXPECT_TRUE(shell.notifications().empty());
        } else {
            const auto notes = shell.notifications();
            const auto failed = std::find_if(notes.begin(), notes.end(), [&](const Notification& n) {
                return n.title == "Not transcribed: " + c.name;
            });
            ASSERT_NE(failed, notes.end());
            EXPECT_EQ(failed->body, c.report);
        }
        // A failed job must not leave the progress display standing.
        EXPECT_EQ(shell.emitted_named("intake-queue").back().payload, queue_payload(0, 0));
    }
}

TEST_F(intake_queue, TheRecordTakesItsFieldsFromTheFile) {
    shell_.main_window(false);
    const fs::path dated = file("dated.wav");
    const fs::path ancient = file("ancient.wav");
    const fs::path vanishing = file("vanishing.wav");
    const fs::path odd = file("b\xff.mp3");
    auto set_mtime = [](const fs::path& p, std::int64_t seconds, long nanos) {
        // The call takes the access time first and the modification time second; both are set to
        // the same value.
        const timespec times[2] = {{seconds, nanos}, {seconds, nanos}};
        ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
    };
    // The fraction is cut to milliseconds: 123,456,789 ns become 123 ms. The negative time lies
    // before 1970 and cannot be held in the unsigned field, so the current time is used, as it is
    // for the file that has disappeared.
    set_mtime(dated, 1'700'000'000, 123'456'789);
    set_mtime(ancient, -86'400, 0);
    set_mtime(odd, 1'600'000'000, 0);
    ASSERT_EQ(submit({dated, ancient, vanishing, odd}).accepted, 4u);
    // The faked decoder does not open the file, so the job goes on and only its modification time
    // is missing.
    fs::remove(vanishing);  // gone before the worker reads its time
    fail_original_ = true;
    run_workers();

    ASSERT_EQ(processed_.size(), 4u);
    struct Expect {
        std::string name;
        std::uint64_t recorded_ms;
    };
    const std::vector<Expect> expected = {
        {"dated.wav", 1'700'000'000'123},
        {"ancient.wav", kNoonMs},
        {"vanishing.wav", kNoonMs},
        {"b\xEF\xBF\xBD.mp3", 1'600'000'000'000},
    };
    for (std::size_t i = 0; i < expected.size(); ++i) {
        const Vorgang& v = processed_[i].vorgang;
        SCOPED_TRACE(expected[i].name);
        EXPECT_EQ(v.kind, VorgangKind::File);
        EXPECT_EQ(v.origin, VorgangOrigin::File);
        EXPECT_EQ(v.source, expected[i].name);
        EXPECT_EQ(v.recordedMs, expected[i].recorded_ms);
        EXPECT_EQ(v.createdMs, kNoonMs);
        EXPECT_EQ(v.originalName, std::nullopt) << "a failed copy of the original clears it";
        EXPECT_TRUE(load_vorgang(v.id).has_value()) << "saved before decoding";
        const ProcessOptions o = processed_[i].options;
        EXPECT_EQ(o.targetApp, std::nullopt);
        EXPECT_FALSE(o.insert);
        EXPECT_TRUE(o.polish);
        EXPECT_TRUE(o.followUps);
        // The expected samples are built with the step itself: 0.01 is -40 dB, gets the gain 10
        // and ends near 0.1. Samples that skipped the step would still be at 0.01.
        std::vector<float> levelled(16000, 0.01F);
        normalize_file_loudness(levelled);
        EXPECT_EQ(processed_[i].samples, levelled) << "the loudness step ran once";
    }
    // The failed copies are silent: only the started and done notifications.
    EXPECT_EQ(shell_.notifications().size(), 8u);
    EXPECT_TRUE(shell_.emitted_named("intake-notice").empty());

    // With the copy working, the record keeps its original's name.
    fail_original_ = false;
    // dated.wav was accepted before, so the clock has to pass the ten seconds or the file would be
    // a duplicate.
    clock_.advance(20s);
    ASSERT_EQ(submit({dated}).accepted, 1u);
    run_workers();
    ASSERT_EQ(processed_.size(), 5u);
    EXPECT_EQ(processed_[4].vorgang.originalName, "dated.wav");
}

TEST_F(intake_queue, ARecordingDeletedWhileItsFileIsReadKeepsNoOriginal) {
    shell_.main_window(false);
    const std::vector<float> samples(16000, 0.01F);
    const fs::path wav = file("Take.wav", "the bytes of the original");
    // The recording is saved before its file is read, so a user can delete it while the worker is
    // still busy. The two passes delete it at the two long steps, during decoding and during the
    // copy of the original.
    for (const bool while_copying : {false, true}) {
        SCOPED_TRACE(while_copying ? "deleted while the original is copied" : "deleted while decoding");
        IntakeServices s = services();
        std::string id;
        auto delete_it = [this, &id] {
            const auto stored = stored_recordings();
            // An ASSERT in a lambda leaves just the lambda. If it fails, id stays empty and the
            // check after run_workers stops the test.
            ASSERT_EQ(stored.size(), 1u);
            id = stored[0].id;
            ASSERT_TRUE(delete_recording_data(id));
        };
        s.decode = [&, while_copying](const fs::path&, const SecureString*) -> Result<std::vector<float>> {
            if (!while_copying) delete_it();
            return samples;
        };
        s.store_original = [&, while_copying](std::string_view recording, const fs::path& path) -> Status {
            // The deletion comes first and the real copy is attempted afterwards, for a recording
            // that is already gone. That is the order in which an original could be left behind
            // without its recording.
            if (while_copying) delete_it();
            return store_original_file(recording, path);
        };
        install(s);
        clock_.advance(20s);
        ASSERT_EQ(submit({wav}).accepted, 1u);
        run_workers();
        ASSERT_FALSE(id.empty());
        EXPECT_TRUE(processed_.empty()) << "nothing goes on to the chain";
        EXPECT_TRUE(stored_recordings().empty());
        // Both variants of the folder are looked at, because the copy must leave neither behind.
        EXPECT_FALSE(fs::exists(*storage::stored_blob_dir(storage::BlobKind::Original, id)));
        EXPECT_FALSE(fs::exists(*storage::stored_blob_dir(storage::BlobKind::Original, id, true)));
    }
}

TEST_F(intake_queue, EncryptedDictationFilesWaitForTheirPassword) {
    shell_.main_window(false);
    // The encrypted file is first and must not hold up the one behind it. The upper-case extension
    // shows that dictation files are recognised without regard to case.
    ASSERT_EQ(submit({file("locked.ds2"), file("plain.DSS")}).accepted, 2u);
    run_workers();
    EXPECT_EQ(checked_, (std::vector<std::string>{"locked.ds2", "plain.DSS"}));
    EXPECT_EQ(shell_.emitted_named("intake-password").size(), 1u);
    // The event merely says that something is waiting; names and keys come from the list of parked
    // jobs.
    EXPECT_EQ(shell_.emitted_named("intake-password")[0].payload, "null");
    EXPECT_TRUE(shell_.inner.window_state("main")->visible) << "the main window asks for the password";
    ASSERT_EQ(processed_.size(), 1u);
    EXPECT_EQ(processed_[0].vorgang.source, "plain.DSS");
    EXPECT_EQ(stored_recordings().size(), 1u) << "no recording before the password";

    const auto parked = list_parked_intake_jobs();
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].name, "locked.ds2");
    const auto key = parse_uuid(parked[0].key, UuidForm::Hyphenated);
    ASSERT_TRUE(key);
    EXPECT_EQ(key->version(), 4u);
    // Parsing and printing the key again must give the same text, so it is in the standard
    // hyphenated spelling.
    EXPECT_EQ(key->to_string(), parked[0].key);

    // An empty password is refused at once and the job stays parked, while an unknown key is a
    // different error. Dismissing an unknown key has no effect. None of these calls may start a
    // worker.
    EXPECT_EQ(unlock_parked_intake_job(parked[0].key, SecureString("")), fail(ErrorCode::E_AUDIO_02));
    EXPECT_EQ(list_parked_intake_jobs(), parked) << "still waiting";
    EXPECT_EQ(unlock_parked_intake_job(new_uuid_v4_text(), SecureString("x")), fail(ErrorCode::E_DATA_01));
    dismiss_parked_intake_job("not-a-key");
    EXPECT_EQ(list_parked_intake_jobs(), parked);
    EXPECT_EQ(starts_, 1);

    // A wrong password: the file becomes a failed recording.
    ASSERT_TRUE(unlock_parked_intake_job(parked[0].key, SecureString("wrong")));
    EXPECT_TRUE(list_parked_intake_jobs().empty());
    EXPECT_EQ(unlock_parked_intake_job(parked[0].key, SecureString("again")), fail(ErrorCode::E_DATA_01))
        << "no longer waiting";
    EXPECT_EQ(starts_, 2) << "the idle worker starts again";
    run_workers();
    EXPECT_EQ(checked_.size(), 2u) << "a job with a password is not checked again";
    EXPECT_EQ(decoded_.back(), (std::pair<std::string, std::optional<std::string>>{"locked.ds2", "wrong"}));
    const auto stored = stored_recordings();
    const auto locked = std::find_if(stored.begin(), stored.end(),
                                     [](const Vorgang& v) { return v.source == "locked.ds2"; });
    ASSERT_NE(locked, stored.end());
    EXPECT_EQ(locked->status, VorgangStatus::Error);
    EXPECT_EQ(locked->errorCode, "E-AUDIO-03");
    // The password prompt brought the window up, so the failure is a notice.
    const auto notices = shell_.emitted_named("intake-notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload,
              notice("bad", "locked.ds2: The password does not match this dictation. (E-AUDIO-03)"));
    // No event may carry the password. The search works because the messages expected here do not
    // contain the word themselves.
    for (const auto& e : shell_.emitted()) EXPECT_EQ(e.payload.find("wrong"), std::string::npos);
    // The window was hidden at the start, so a notification would have shown up had the locked
    // file been announced before the password check. Afterwards the prompt keeps the window in
    // view.
    EXPECT_TRUE(shell_.notifications().empty());
}

TEST_F(intake_queue, ARequeuedPasswordJobCountsAgainAndGoesToTheBack) {
    shell_.main_window(false);
    ASSERT_EQ(submit({file("locked.ds2"), file("b.mp3"), file("c.mp3")}).accepted, 3u);
    // The user answers the password prompt while b.mp3 is being decoded.
    on_decode_ = [this](const fs::path& p) {
        if (p.filename() != "b.mp3") return;
        const auto parked = list_parked_intake_jobs();
        ASSERT_EQ(parked.size(), 1u);
        EXPECT_TRUE(unlock_parked_intake_job(parked[0].key, SecureString("right")));
    };
    run_workers();
    EXPECT_EQ(starts_, 1) << "the running worker takes the requeued job";
    std::vector<std::string> queue;
    for (auto& e : shell_.emitted_named("intake-queue")) queue.push_back(e.payload);
    // The locked file is counted as 1 of 3 before it is parked. Unlocking it during b.mp3, which
    // was announced as 2 of 3, raises the total, so c.mp3 is 3 of 4 and the locked file comes back
    // as 4 of 4.
    EXPECT_EQ(queue, (std::vector<std::string>{queue_payload(1, 3), queue_payload(2, 3), queue_payload(3, 4),
                                               queue_payload(4, 4), queue_payload(0, 0)}));
    std::vector<std::string> order;
    for (const auto& p : processed_) order.push_back(p.vorgang.source);
    EXPECT_EQ(order, (std::vector<std::string>{"b.mp3", "c.mp3", "locked.ds2"}));
    EXPECT_EQ(decoded_.back(), (std::pair<std::string, std::optional<std::string>>{"locked.ds2", "right"}));
}

TEST_F(intake_queue, AWorkerThatCannotStartDropsTheQueueButNotTheParkedJobs) {
    shell_.main_window(false);
    // Sets up the two things that must survive the failure: a finished file waiting to be opened,
    // because the window was hidden, and a parked job. The parked job also brings the window up,
    // so the later failure is a notice.
    ASSERT_EQ(submit({file("done.mp3"), file("locked.ds2")}, IntakeSource::open_with).accepted, 2u);
    run_workers();
    ASSERT_EQ(list_parked_intake_jobs().size(), 1u);
    ASSERT_TRUE(intake_open_waiting());

    fail_start_ = true;
    clock_.advance(1s);
    // The result reports the acceptance, which happened before the start was tried. The loss of
    // the queue is reported separately by one notice without a file name.
    EXPECT_EQ(submit({file("x.mp3"), file("y.mp3")}).accepted, 2u) << "accepted before the start failed";
    EXPECT_EQ(testing::queued_intake_jobs(), 0u);
    EXPECT_EQ(testing::intake_counters(), (testing::IntakeCounters{0, 0, false}));
    EXPECT_EQ(shell_.emitted_named("intake-notice").back().payload,
              notice("bad", "Something went wrong inside the app."));
    EXPECT_EQ(list_parked_intake_jobs().size(), 1u);
    EXPECT_TRUE(intake_open_waiting());
    // The path was remembered when it was accepted, and dropping the queue does not forget it.
    EXPECT_EQ(submit({file("x.mp3")}), (IntakeResult{0, 1, {}})) << "the recent paths stay";

    fail_start_ = false;
    EXPECT_EQ(submit({file("z.mp3")}).accepted, 1u);
    // The first batch, the refused start and this request make 3. The duplicate in between queued
    // nothing and asked for no worker.
    EXPECT_EQ(starts_, 3) << "an idle worker is started again";
    run_workers();
    EXPECT_EQ(processed_.back().vorgang.source, "z.mp3");
}

TEST_F(intake_queue, TheWorkerThreadRunsOnItsOwnAndEndsWhenTheQueueIsDry) {
    IntakeServices s = services();
    s.start_worker = nullptr;  // a real thread
    std::mutex names_mutex;
    std::vector<std::string> thread_names;
    auto decode = s.decode;
    // Wraps the fake decoder, copied beforehand, to note which thread calls it. The wrapper refers
    // to locals of this test, so every request has to be waited for before the test ends.
    s.decode = [&, decode](const fs::path& p, const SecureString* password) {
        char name[32] = {};
        pthread_getname_np(pthread_self(), name, sizeof name);
        {
            std::lock_guard lock(names_mutex);
            thread_names.emplace_back(name);
        }
        return decode(p, password);
    };
    install(s);
    shell_.main_window(true);
    ASSERT_EQ(submit({file("a.mp3"), file("b.mp3")}).accepted, 2u);
    // Once the intake is idle the worker no longer touches the recorded values, so the test may
    // read them without a lock.
    ASSERT_TRUE(testing::wait_for_intake_idle(10s));
    EXPECT_EQ(thread_names, (std::vector<std::string>{"dovar-intake", "dovar-intake"}));
    EXPECT_EQ(shell_.emitted().back(), (Emitted{"", "intake-queue", queue_payload(0, 0)}));

    // A request after the worker ended starts a new one.
    ASSERT_EQ(submit({file("c.mp3")}).accepted, 1u);
    ASSERT_TRUE(testing::wait_for_intake_idle(10s));
    EXPECT_EQ(thread_names.size(), 3u);
    EXPECT_EQ(stored_recordings().size(), 3u);
}

TEST_F(intake_queue, NothingIsSentBeforeTheShellIsThere) {
    IntakeServices s = services();
    // The services come without a shell although shell_ still exists, which lets the end of the
    // test prove that it was not reached. The two requests cover what would otherwise speak up:
    // missing models, a refused file and a finished one.
    s.shell = nullptr;
    install(s);
    models_ok_ = false;
    EXPECT_EQ(submit({file("a.mp3")}).rejected.size(), 1u);
    models_ok_ = true;
    EXPECT_EQ(submit({file("b.mp3"), file("c.txt")}).accepted, 1u);
    run_workers();
    EXPECT_EQ(processed_.size(), 1u);
    EXPECT_TRUE(shell_.emitted().empty());
    EXPECT_TRUE(shell_.notifications().empty());
}

// ---- With the real audio steps -------------------------------------------------------------

// A dictation-device library that knows one encrypted DS2 and its password.
class OnePasswordLibrary final : public DictationDeviceLibrary {
public:
    std::uint8_t dss_detect_format(std::span<const std::uint8_t> bytes) const noexcept override {
        // The length is tested first, so shorter input is unknown without its bytes being read.
        return bytes.size() >= 4 && bytes[0] == 0x03 ? 1 : kDssFormatUnknown;
    }
    std::expected<DssDecodedAudio, DssFailure> dss_decode_file(
        const fs::path&, std::optional<std::span<const std::uint8_t>> password) const override {
        // A missing password is treated like an empty one, and both are rejected.
        const std::string_view given =
            password ? std::string_view(reinterpret_cast<const char*>(password->data()), password->size()) : "";
        if (given != "1234") {
            DssFailure failure;
            failure.text = "password rejected by descriptor check";
            return std::unexpected(failure);
        }
        // One second of mono at 16 kHz, which needs no conversion, so the test can expect exactly
        // 16000 samples.
        return DssDecodedAudio{std::vector<double>(16000, 8192.0), 16000, 1, {}};
    }
    std::string fmt_dss_error(const DssFailure& failure) const override { return failure.text; }
};

std::string wav_16k_mono(const std::vector<std::int16_t>& samples) {
    // Two bytes per sample. For the 8000 samples used below this is 16000, and the RIFF size field
    // holds 16036.
    const auto data_bytes = static_cast<std::uint32_t>(samples.size() * 2);
    std::string out;
    auto u32 = [&](std::uint32_t v) {
        // Written byte by byte with the lowest first, as WAV requires, whatever the byte order of
        // the machine.
        for (int i = 0; i < 4; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xFF));
    };
    auto u16 = [&](std::uint16_t v) {
        out.push_back(static_cast<char>(v & 0xFF));
        out.push_back(static_cast<char>(v >> 8));
    };
    out += "RIFF";
    u32(36 + data_bytes);
    out += "WAVEfmt ";
    u32(16);
    u16(1);
    u16(1);
    u32(16000);
    u32(32000);
    u16(2);
    u16(16);
    out += "data";
    u32(data_bytes);
    for (std::int16_t v : samples) u16(static_cast<std::uint16_t>(v));
    return out;
}

TEST_F(intake_queue, AFileThatEndsBeforeItsStatedLengthKeepsItsAudioAndSaysWhere) {
    IntakeServices s = services();
    // The decoder's own note for a file whose container states more than it
    // holds (the decode tests make such files); the other file is whole.
    s.decode = [](const fs::path& p, const SecureString*) -> Result<std::vector<float>> {
        // The note is made during the decode call and has to end up with the job being decoded.
        // The second file follows on the same worker and must not inherit it.
        if (p.filename() == "Cut.flac") note_ended_early(61400);
        return std::vector<float>(16000, 0.1f);
    };
    install(s);
    shell_.main_window(true);
    ASSERT_EQ(submit({file("Cut.flac", "x"), file("Whole.flac", "x")}).accepted, 2u);
    run_workers();

    ASSERT_EQ(processed_.size(), 2u);
    const auto notices = shell_.emitted_named("intake-notice");
    ASSERT_EQ(notices.size(), 1u) << "only the cut file is reported";
    EXPECT_EQ(notices[0].payload,
              notice("warn", "Cut.flac ended early at 1:01. The recording keeps the audio up to there."));
    // The recording itself keeps the mark, for its view after any restart.
    for (const auto& p : processed_) {
        SCOPED_TRACE(p.vorgang.source);
        auto stored = load_vorgang(p.vorgang.id);
        ASSERT_TRUE(stored);
        const auto expected = p.vorgang.source == "Cut.flac"
                                  ? std::optional<AudioNotes>(AudioNotes{false, {}, 61400})
                                  : std::nullopt;
        EXPECT_EQ(p.vorgang.audioNotes, expected);
        EXPECT_EQ(stored->audioNotes, expected);
    }
}

// Dictation-device files through the real decoder: a damaged block costs
// only its own stretch, which the recording names with its seconds, and a
// QP file's recording says that it may sound distorted.
TEST_F(intake_queue, TheRecordingOfADamagedOrQpFileSaysWhatItsAudioLacks) {
    IntakeServices s = services();
    // A null callback selects the real step. Copying the original stays faked, since it has no
    // part in this test.
    s.check_encrypted = nullptr;
    s.decode = nullptr;
    install(s);
    shell_.main_window(true);

    // A fixed seed gives the same frames on every run.
    std::mt19937_64 rng(12);
    // Three blocks of frames: the first and the last block are whole blocks.
    const auto params = dss::encoder::random_frames(rng, 37, 15);
    std::vector<dss::QpFrameParams> qp;
    for (int i = 0; i < 20; ++i) qp.push_back(dss::encoder::random_qp_params(rng, 43));
    auto bytes = [](const dss::encoder::Bytes& file) { return std::string(file.begin(), file.end()); };
    // The file with one block declaring more frames than a payload holds,
    // and the stretch its frames filled: frames of `per_frame` samples at
    // `rate`, counted from the block headers.
    struct Damaged {
        std::string bytes;
        AudioSpan span;
    };
    // The file is taken by value, so each call damages its own copy. The block table starts at
    // `header`, blocks are 512 bytes long and the byte at offset 2 holds a block's frame count.
    // The counts of the blocks before it give the start of the stretch.
    auto damaged = [&](dss::encoder::Bytes file, std::size_t header, std::size_t block, double per_frame,
                       double rate) {
        std::size_t before = 0;
        for (std::size_t j = 0; j < block; ++j) before += file[header + j * 512 + 2];
        // The true count has to be read before it is overwritten, because it gives the length of
        // the stretch.
        const std::size_t lost = file[header + block * 512 + 2];
        file[header + block * 512 + 2] = 200;
        return Damaged{bytes(file), {before * per_frame / rate, lost * per_frame / rate}};
    };
    const auto first_dss = damaged(dss::encoder::dss_file(params).file, 1024, 0, 264, 11025);
    // The count of block 2 sits at 1536 + 2·512 + 2 = 2562. A frame of 288 samples at 12 kHz lasts
    // 24 ms, so the stretch starts after the frames of blocks 0 and 1 times 0.024 s. In the file
    // above it, block 0 is damaged and the stretch starts at 0.
    const auto last_ds2 = damaged(dss::encoder::ds2_sp_file(params).file, 1536, 2, 288, 12000);
    const auto last_grundig = damaged(dss::encoder::grundig_file(params).file, 3072, 2, 384, 16000);
    struct Case {
        const char* name;
        std::string bytes;
        std::optional<AudioNotes> notes;
    };
    // A whole file in the ordinary mode has no notes at all, not an empty set of them. The QP file
    // has notes with the mode set and no damaged stretch.
    const Case cases[] = {
        {"First.dss", first_dss.bytes, AudioNotes{false, {first_dss.span}}},
        {"Last.ds2", last_ds2.bytes, AudioNotes{false, {last_ds2.span}}},
        {"Grundig.dss", last_grundig.bytes, AudioNotes{false, {last_grundig.span}}},
        {"Quality.ds2", bytes(dss::encoder::qp_file(qp).file), AudioNotes{true, {}}},
        {"Whole.ds2", bytes(dss::encoder::ds2_sp_file(params).file), std::nullopt},
    };
    std::vector<fs::path> paths;
    for (const Case& c : cases) paths.push_back(file(c.name, c.bytes));
    ASSERT_EQ(submit(paths).accepted, std::size(cases));
    run_workers();

    ASSERT_EQ(processed_.size(), std::size(cases));
    for (std::size_t i = 0; i < std::size(cases); ++i) {
        const Case& c = cases[i];
        SCOPED_TRACE(c.name);
        const Vorgang& v = processed_[i].vorgang;
        ASSERT_EQ(v.source, c.name);
        ASSERT_EQ(v.audioNotes.has_value(), c.notes.has_value());
        if (c.notes) {
            EXPECT_EQ(v.audioNotes->qpMode, c.notes->qpMode);
            ASSERT_EQ(v.audioNotes->damaged.size(), c.notes->damaged.size());
            for (std::size_t k = 0; k < c.notes->damaged.size(); ++k) {
                // The same products and quotients may be formed in another order by the decoder,
                // hence a tolerance instead of equality.
                EXPECT_NEAR(v.audioNotes->damaged[k].startSeconds, c.notes->damaged[k].startSeconds, 1e-9);
                EXPECT_NEAR(v.audioNotes->damaged[k].seconds, c.notes->damaged[k].seconds, 1e-9);
            }
        }
        // The stored record says it too, whatever the chain does next.
        auto stored = load_vorgang(v.id);
        ASSERT_TRUE(stored);
        EXPECT_EQ(stored->audioNotes, v.audioNotes);
        EXPECT_FALSE(processed_[i].samples.empty());
    }
    // Unlike a file that ends early, a damaged stretch is told by the recording alone and sends no
    // notice.
    EXPECT_TRUE(shell_.emitted_named("intake-notice").empty()) << "nothing failed";
}

TEST_F(intake_queue, RealDecodingKeepsTheOriginalAndAsksForTheDevicePassword) {
    set_dictation_device_library(std::make_shared<OnePasswordLibrary>());
    IntakeServices s = services();
    s.check_encrypted = nullptr;
    s.decode = nullptr;
    s.store_original = nullptr;
    install(s);
    shell_.main_window(true);

    std::vector<std::int16_t> tone(8000);
    // Half a second of samples alternating between two values; at 16 kHz mono nothing is
    // resampled, so their number must come back unchanged.
    for (std::size_t i = 0; i < tone.size(); ++i) tone[i] = static_cast<std::int16_t>(i % 2 ? 3000 : -3000);
    const fs::path wav = file("Take.WAV", wav_16k_mono(tone));
    std::string ds2(400, '\0');
    // The literal is split because a hex escape takes in all hex digits that follow, and the e
    // would become part of the number.
    ds2.replace(0, 4, "\x03" "enc");
    const fs::path dictation = file("memo.ds2", ds2);
    ASSERT_EQ(submit({wav, dictation}).accepted, 2u);
    run_workers();

    // The WAV file went through and the dictation is parked, so there is one processed job
    // although two were accepted.
    ASSERT_EQ(processed_.size(), 1u);
    const Vorgang& take = processed_[0].vorgang;
    EXPECT_EQ(processed_[0].samples.size(), tone.size()) << "16 kHz mono comes back sample for sample";
    EXPECT_EQ(take.originalName, "Take.WAV");
    auto blob = storage::stored_blob_dir(storage::BlobKind::Original, take.id);
    ASSERT_TRUE(blob);
    EXPECT_TRUE(fs::is_directory(*blob));
    // The source path is remembered in its canonical form, so the question has to be put in that
    // form too.
    EXPECT_TRUE(imported_source_files().contains(fs::canonical(wav)));

    const auto parked = list_parked_intake_jobs();
    ASSERT_EQ(parked.size(), 1u);
    EXPECT_EQ(parked[0].name, "memo.ds2");
    ASSERT_TRUE(unlock_parked_intake_job(parked[0].key, SecureString("0000")));
    run_workers();
    // The failed attempt must not reach the chain, so the count is still that of the WAV file.
    EXPECT_EQ(processed_.size(), 1u);
    const auto notices = shell_.emitted_named("intake-notice");
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].payload,
              notice("bad", "memo.ds2: The password does not match this dictation. (E-AUDIO-03)"));

    // Handed in again, the file waits anew; the right password decodes it.
    clock_.advance(20s);
    ASSERT_EQ(submit({dictation}).accepted, 1u);
    run_workers();
    const auto again = list_parked_intake_jobs();
    ASSERT_EQ(again.size(), 1u);
    ASSERT_TRUE(unlock_parked_intake_job(again[0].key, SecureString("1234")));
    run_workers();
    ASSERT_EQ(processed_.size(), 2u);
    EXPECT_EQ(processed_[1].samples.size(), 16000u);
}

}  // namespace
}  // namespace dovar
