/*
 * Runs run_dictation_finish_job on made-up stopped recordings and checks what comes out of it: the
 * pill states and their times, the chunk folder, the stored record, the log and the inserted text.
 * FinishTest builds a recording with stopped(), hands the job fakes from services() and runs both
 * job and pill timers in run_job() on the test's own thread. The fakes write what they receive
 * into the fixture's vectors and read their scripted errors from its fields, so errors, chain_ and
 * generator_ must be set before run_job(). Most tests loop over a table with one fixture, so each
 * round clears the vectors it checks.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include "dictation_fixture.h"
#include "dovar/common/texts.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/dictation/finish.hpp"
#include "dovar/dictation/recording_meta.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/text/prompt_pieces.hpp"
#include "../support/segments.h"

namespace dovar::dictation::test {
namespace {

using namespace std::chrono_literals;

Segment segment(double start, double end, std::string text) {
    return test_support::timed_segment(start, end, std::move(text));
}

// One stopped recording with its folder (meta file and one chunk), listed as
// in progress and counted as a running finish job, as the controller leaves it.
struct Stopped {
    // recording and reply are moved into the job, so a test that needs the id or the folder
    // afterwards copies them before it calls run_job().
    ActiveRecording recording;
    LiveReply reply;
    std::filesystem::path folder;
};

// What the chain fake was handed.
struct ChainCall {
    Vorgang recording;
    // Just the number of samples is kept, which is enough to see that the audio arrived uncut: 31
    // s gives 31 × 16000 = 496000.
    std::size_t samples = 0;
    // An empty optional and an empty list differ here: the first means that no live segments were
    // handed over at all.
    std::optional<std::vector<Segment>> live;
    std::string hint;
    ProcessOptions options;
};

// Fixture for one finish job at a time. The pill events come from shell_ and the time from clock_,
// both of the base class, so times in the expectations are exact and nothing waits for real.
class FinishTest : public DictationTest {
protected:
    void SetUp() override {
        DictationTest::SetUp();
        // create_directories accepts folders that exist already, so the order relative to what the
        // base set-up made does not matter.
        for (std::string_view folder : shell::kDataSubfolders) std::filesystem::create_directories(root() / folder);
    }

    // Besides building the data, this has global effects: the id joins the list of recordings in
    // progress and the count of running finish jobs goes up by one. The job takes both back, and
    // run_job() checks that, so each call needs exactly one run_job() after it; a second call
    // before that would make the check fail.
    Stopped stopped(DictationMode mode, double seconds, std::vector<Segment> segments, bool insert = true) {
        Stopped s;
        ActiveRecording& r = s.recording;
        r.id = uuid_v4().to_string();
        r.mode = mode;
        r.insert = insert;
        // By default the kind follows the mode. Tests for a dictation that ran past 30 s set the
        // flag themselves afterwards, because mode and kind differ there.
        r.recording_kind = mode == DictationMode::Recording;
        // The start is a fixed 20 s before the fake time, whatever length the caller asked for;
        // the length is carried by the number of samples alone.
        r.started_ms = clock_.now_ms() - 20'000;
        r.target_app = "Editor";
        r.target_bundle = "org.example.Editor";
        r.target_pid = 4242;
        // Length becomes samples at 16000 per second, so 1.5 s gives 24000. Each sample has the
        // same value in all cases, so a case can differ from another by length and segments but
        // not by loudness.
        s.reply.samples.assign(static_cast<std::size_t>(seconds * 16000), 0.01f);
        s.reply.segments = std::move(segments);
        s.reply.language = "en";
        s.reply.recognition_ms = 37;
        s.folder = *recording_chunk_dir(r.id);
        std::filesystem::create_directories(s.folder);
        EXPECT_TRUE(write_recording_meta(s.folder, Meta{r.id, r.started_ms, "dictation"}));
        // The chunk is 1000 bytes of filler. The stream is a temporary, so the file is flushed and
        // closed at the end of this statement, before the job can look at the folder.
        std::ofstream(s.folder / "000000.bin") << std::string(1000, 'x');
        s.reply.chunk_writer.folder = s.folder;
        add_recording_in_progress(r.id);
        // Stands in for the increment made before a job's thread starts; the job itself counts
        // down, and without this line an unsigned counter would wrap below zero.
        platform::finish_jobs_running.fetch_add(1);
        return s;
    }

    // The generator is passed as a raw pointer read at this moment. A test that replaces
    // generator_ must do so before it calls this or the one-argument run_job(), which calls it.
    FinishServices services() {
        FinishServices s;
        s.clock = &clock_;
        s.ui = dictation_ui();
        s.generator = generator_.get();
        // The role is noted before the error is considered, so a failed lookup is recorded too.
        // model_error_ is read at call time and may change between runs.
        s.resolve_llm_model_path = [this](std::string_view role) -> Result<std::filesystem::path> {
            roles_.emplace_back(role);
            if (model_error_) return std::unexpected(*model_error_);
            return std::filesystem::path("/models/fast/fast.gguf");
        };
        // Text and target are recorded before the scripted error is returned. A refused insertion
        // therefore still appears in inserted_, which the "insertion refused" case relies on.
        s.insert = [this](std::string_view text, std::optional<std::int32_t> target) -> Result<InsertionReport> {
            inserted_.emplace_back(text);
            targets_.push_back(target);
            if (insert_error_) return std::unexpected(*insert_error_);
            return InsertionReport{};
        };
        // Replaces the processing chain. Without chain_ it reports the outcome as constructed and
        // saves no record; with chain_ a test can change the result and write a record to disk.
        s.process = [this](Vorgang recording, std::vector<float> samples, std::optional<std::vector<Segment>> live,
                           std::string hint, ProcessOptions options) {
            ProcessOutcome outcome;
            outcome.id = recording.id;
            // The recording is copied, not moved, because chain_ reads it in the next line; the
            // segments and the hint are not needed again and are moved.
            calls_.push_back({recording, samples.size(), std::move(live), std::move(hint), options});
            if (chain_) chain_(recording, outcome);
            return outcome;
        };
        // Events are kept as their JSON text, so a test compares the exact form that the
        // serialiser gives.
        s.log = [this](const storage::DiagnosticEvent& e) { logged_.push_back(storage::diagnostic_event_json(e)); };
        return s;
    }

    // Runs the job as its thread does, then the pill's timers.
    void run_job(Stopped s, const FinishServices& with) {
        // Taken directly before the job, so that pill_timeline() counts from the job's start and
        // not from whatever time earlier rounds left on the clock.
        start_ = clock_.monotonic();
        run_dictation_finish_job(std::move(s.recording), std::move(s.reply), with);
        // Counter and list are checked before the timers run: the job has to settle both itself
        // and may not leave that to a later pill timer.
        EXPECT_EQ(platform::finish_jobs_running.load(), 0u);
        EXPECT_TRUE(recordings_in_progress().empty());
        run_timers();
    }
    void run_job(Stopped s) { run_job(std::move(s), services()); }

    // "state@ms" for every posted pill state, ms since the job started.
    std::string pill_timeline() const {
        // Other shell events are skipped. A hint shown at once, hidden after 1.8 s and followed by
        // the ready state reads "hint@0 idle@1800 ready@2060".
        std::string out;
        for (const auto& e : shell_.emitted()) {
            if (e.event != "pill-state") continue;
            if (!out.empty()) out += ' ';
            const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at - start_).count();
            out += json_field(e.payload, "state") + "@" + std::to_string(ms);
        }
        return out;
    }
    // The first payload is the one that the job's outcome chose; those after it come from the
    // timers. With no pill event the result is an empty string, so a comparison fails instead of
    // reading past the end.
    std::string first_pill() const {
        const auto states = shell_.payloads("pill-state");
        return states.empty() ? std::string() : states.front();
    }
    bool listed_as_interrupted(const std::string& id) const {
        for (const auto& r : list_interrupted_recordings(clock_)) {
            if (r.id == id) return true;
        }
        return false;
    }

    // Replaced by a fresh object for each command case, so that requests() counts the requests of
    // that case alone.
    std::shared_ptr<llm::ScriptedGenerator> generator_ = std::make_shared<llm::ScriptedGenerator>();
    std::optional<AppError> model_error_;
    std::optional<AppError> insert_error_;
    // Called by the process fake with the recording and the outcome it is about to return. Empty
    // means success with no record on disk.
    std::function<void(const Vorgang&, ProcessOutcome&)> chain_;
    std::vector<std::string> roles_;
    std::vector<std::string> inserted_;
    // Parallel to inserted_. An entry without a value means that the insertion was requested with
    // no particular target process.
    std::vector<std::optional<std::int32_t>> targets_;
    std::vector<ChainCall> calls_;
    std::vector<std::string> logged_;
    MonotonicTime start_{};
};

// Lower case, so that `ctest -R finish` selects these with the end-to-end test.
using finish = FinishTest;

PillState pill(std::string_view state, std::string_view mode = "dictation") { return make_pill_state(state, mode); }
// Message and code are taken from app_error(), so the expectation follows the error table and
// holds no copy of its texts. State and mode are parameters because a failed insertion uses
// "not-inserted" and command mode its own mode name.
PillState pill_error(ErrorCode code, std::string_view state = "error", std::string_view mode = "dictation") {
    PillState p = make_pill_state(state, mode);
    const AppError e = app_error(code);
    p.message = e.message;
    p.code = std::string(e.code);
    return p;
}
// A message without a code: hearing nothing is shown as a hint, not as an error. The same pill is
// expected for silent recordings and for an E-ASR-02 from the chain.
PillState nothing_heard_pill() {
    PillState p = make_pill_state("hint");
    p.message = tr("native.pill.nothing_heard");
    return p;
}

// ---- Discard ---------------------------------------------------------------------------

TEST_F(finish, TooShortOrSilentRecordingsAreThrownAway) {
    struct Case {
        const char* name;
        double seconds;
        std::vector<Segment> segments;
        const char* action;  // nullptr: processed
        const char* timeline;
    };
    // Two limits are probed from both sides. Length: 1.4 s is dropped although its segment holds a
    // full second of speech, 1.5 s is processed. Speech: segments with text are added up, so 0.2 +
    // 0.19 = 0.39 s is too little, and the blank segment from 3 to 4 adds nothing; if it counted,
    // the sum would be 1.39 s and the recording would be kept.
    const Case cases[] = {
        {"1.4 s", 1.4, {segment(0.2, 1.2, "Hello there")}, "recording.discard_short", "idle@0 ready@260"},
        {"5 s of empty segments", 5.0, {segment(0.5, 2.5, "  "), segment(3, 4, "")}, "recording.discard_silent",
         "hint@0 idle@1800 ready@2060"},
        {"no segments", 5.0, {}, "recording.discard_silent", "hint@0 idle@1800 ready@2060"},
        {"0.39 s of speech", 5.0, {segment(1.0, 1.2, "Hi"), segment(2.0, 2.19, "you"), segment(3, 4, " ")},
         "recording.discard_silent", "hint@0 idle@1800 ready@2060"},
        // 1.4 − 1.0 is a hair below 0.4 in binary.
        {"0.40 s of speech", 5.0, {segment(1.0, 1.4, "Hi you")}, nullptr, ""},
        {"1.5 s exactly", 1.5, {segment(0.1, 1.4, "Hello there")}, nullptr, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell_.clear();
        logged_.clear();
        calls_.clear();
        Stopped s = stopped(DictationMode::Dictation, c.seconds, c.segments);
        // Copied now because s is moved into the job two lines on.
        const std::string id = s.recording.id;
        const auto folder = s.folder;
        run_job(std::move(s));
        if (c.action == nullptr) {
            // A processed recording writes no discard event. As the fake saves no record, the
            // folder stays behind and is removed by hand for the next round.
            EXPECT_EQ(calls_.size(), 1u);
            EXPECT_TRUE(logged_.empty());
            (void)remove_recording_dir(id);
            continue;
        }
        EXPECT_TRUE(calls_.empty());
        // Comparing the whole vector also proves that one event was written and no second one.
        EXPECT_EQ(logged_, std::vector<std::string>{std::string(R"({"type":"ui","action":")") + c.action + "\"}"});
        EXPECT_FALSE(std::filesystem::exists(folder));
        EXPECT_FALSE(load_vorgang(id).has_value());
        EXPECT_EQ(pill_timeline(), c.timeline);
        // A short recording ends without any message, as if the key had been touched by accident,
        // while a silent one of sufficient length tells the user that nothing was heard.
        EXPECT_EQ(first_pill(), pill_state_json(c.seconds < 1.5 ? pill("idle") : nothing_heard_pill()));
    }
}

// ---- Processing ----------------------------------------------------------------------

TEST_F(finish, TheRecordHandedToTheChain) {
    struct Case {
        const char* name;
        DictationMode mode;
        bool insert;
        bool recording_kind;  // a dictation that passed 30 s
        bool has_target_app;
        VorgangKind kind;
        VorgangOrigin origin;
        const char* pill_mode;
    };
    // The rows separate three things that are easily mixed up: the record's kind follows the
    // recording_kind flag, its origin follows the mode, and the pill shows "recording" as soon as
    // the flag is set, even when the mode is still Dictation, as in the third row.
    const Case cases[] = {
        {"talk key", DictationMode::Dictation, true, false, true, VorgangKind::Dictation, VorgangOrigin::Hotkey,
         "dictation"},
        {"hands-free", DictationMode::HandsFree, true, false, true, VorgangKind::Dictation, VorgangOrigin::Hotkey,
         "handsfree"},
        {"dictation past 30 s", DictationMode::Dictation, true, true, true, VorgangKind::Recording,
         VorgangOrigin::Hotkey, "recording"},
        {"Toggle", DictationMode::Recording, false, true, false, VorgangKind::Recording, VorgangOrigin::App,
         "recording"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell_.clear();
        calls_.clear();
        std::vector<Segment> segments{segment(0.5, 1.5, "Hello"), segment(2.0, 3.0, "world")};
        Stopped s = stopped(c.mode, 31.0, segments, c.insert);
        s.recording.recording_kind = c.recording_kind;
        // The name alone is taken away; bundle and process id stay set. That is what makes the
        // checks below meaningful: the bundle must vanish from the record, while 4242 still
        // reaches the options.
        if (!c.has_target_app) s.recording.target_app.reset();
        // Keeps just the fields that are compared after the run, since s is consumed by it.
        const ActiveRecording r = [&] {
            ActiveRecording copy;
            copy.id = s.recording.id;
            copy.started_ms = s.recording.started_ms;
            copy.target_app = s.recording.target_app;
            return copy;
        }();
        run_job(std::move(s));

        ASSERT_EQ(calls_.size(), 1u);
        const ChainCall& call = calls_[0];
        const Vorgang& v = call.recording;
        EXPECT_EQ(v.id, r.id);
        EXPECT_EQ(v.kind, c.kind);
        EXPECT_EQ(v.origin, c.origin);
        EXPECT_EQ(v.status, VorgangStatus::Queued);
        EXPECT_EQ(v.source, "microphone");
        EXPECT_EQ(v.createdMs, r.started_ms);
        EXPECT_EQ(v.recordedMs, r.started_ms);
        EXPECT_EQ(v.targetApp, r.target_app);
        // A bundle without an application name is not kept.
        EXPECT_EQ(v.targetBundle, c.has_target_app ? std::optional<std::string>("org.example.Editor") : std::nullopt);
        // The 37 ms of recognition_ms in the reply have to end up in the record's timings.
        EXPECT_EQ(v.timings.asrMs, 37u);
        EXPECT_EQ(call.samples, 31u * 16000);
        EXPECT_EQ(call.live, segments);
        EXPECT_EQ(call.hint, "en");
        // The process id is passed on in every row, even for Toggle, where insert is false and is
        // what prevents the insertion.
        EXPECT_EQ(call.options.targetApp, std::optional<std::int32_t>(4242));
        EXPECT_EQ(call.options.insert, c.insert);
        EXPECT_TRUE(call.options.polish);
        EXPECT_TRUE(call.options.followUps);
        EXPECT_EQ(json_field(first_pill(), "mode"), c.pill_mode);
        (void)remove_recording_dir(r.id);
    }
}

// The chain's outcome and whether the record is on disk decide the pill and
// the folder; each case runs once with the pill left alone and once held.
TEST_F(finish, ChainOutcomesMapToThePillAndTheFolder) {
    // What the chain left on disk: no record, one with status Done, or one with status Error. The
    // job has to tell the last two apart, because a record saved as failed does not replace the
    // audio.
    enum class Saved { No, Done, Error };
    struct Case {
        const char* name;
        std::optional<ErrorCode> result;
        Saved saved;
        // A function and not a value, because some pills carry the id, which is made anew in each
        // run. The lambdas capture nothing and so convert to this plain pointer.
        PillState (*expected)(const std::string& id);
        const char* timeline;
        // True for the pills that stay while held. In this table these are exactly the ones that
        // carry a vorgangId.
        bool hold;
        bool folder_kept;
    };
    // The folder goes once a record is saved as Done, even if the insertion failed, and it stays
    // when there is no record or a failed one. E-ASR-02 is the exception: nothing was said, so it
    // goes without any record. The pill with the copy action needs a saved record to copy from:
    // E-INSERT-01 gives "not-inserted" for 8 s when saved but a plain error for 2.6 s when not.
    // E-INSERT-02 stays a plain error even with a saved record.
    const Case cases[] = {
        {"success, saved", std::nullopt, Saved::Done,
         [](const std::string& id) {
             PillState p = pill("done");
             p.vorgangId = id;
             return p;
         },
         "done@0 idle@3500 ready@3760", true, false},
        {"success, not saved", std::nullopt, Saved::No, [](const std::string&) { return pill("done"); },
         "done@0 idle@900 ready@1160", false, true},
        {"success, saved as failed", std::nullopt, Saved::Error, [](const std::string&) { return pill("done"); },
         "done@0 idle@900 ready@1160", false, true},
        {"E-INSERT-01, saved", ErrorCode::E_INSERT_01, Saved::Done,
         [](const std::string& id) {
             PillState p = pill_error(ErrorCode::E_INSERT_01, "not-inserted");
             p.vorgangId = id;
             p.action = "copy";
             return p;
         },
         "not-inserted@0 idle@8000 ready@8260", true, false},
        {"E-INSERT-03, saved", ErrorCode::E_INSERT_03, Saved::Done,
         [](const std::string& id) {
             PillState p = pill_error(ErrorCode::E_INSERT_03, "not-inserted");
             p.vorgangId = id;
             p.action = "copy";
             return p;
         },
         "not-inserted@0 idle@8000 ready@8260", true, false},
        {"E-INSERT-01, not saved", ErrorCode::E_INSERT_01, Saved::No,
         [](const std::string&) { return pill_error(ErrorCode::E_INSERT_01); }, "error@0 idle@2600 ready@2860", false,
         true},
        {"E-INSERT-02, saved", ErrorCode::E_INSERT_02, Saved::Done,
         [](const std::string&) { return pill_error(ErrorCode::E_INSERT_02); }, "error@0 idle@2600 ready@2860", false,
         false},
        {"E-ASR-02", ErrorCode::E_ASR_02, Saved::No, [](const std::string&) { return nothing_heard_pill(); },
         "hint@0 idle@1800 ready@2060", false, false},
        {"E-MODEL-01, saved as failed", ErrorCode::E_MODEL_01, Saved::Error,
         [](const std::string&) { return pill_error(ErrorCode::E_MODEL_01); }, "error@0 idle@2600 ready@2860", false,
         true},
    };
    for (const Case& c : cases) {
        for (const bool held : {false, true}) {
            SCOPED_TRACE(std::string(c.name) + (held ? ", held" : ""));
            shell_.clear();
            // Plays the chain's part for this row: first the result, then the record. It is set
            // anew in each round, since it refers to the current case.
            chain_ = [&c](const Vorgang& recording, ProcessOutcome& outcome) {
                if (c.result) outcome.result = std::unexpected(app_error(*c.result));
                if (c.saved == Saved::No) return;
                Vorgang stored = recording;
                stored.status = c.saved == Saved::Done ? VorgangStatus::Done : VorgangStatus::Error;
                const Status saved = save_vorgang(stored);
                // A failed ASSERT returns from this lambda and not from the test, so the checks
                // after run_job() still run and report as well.
                ASSERT_TRUE(saved) << debug_string(saved.error());
            };
            Stopped s = stopped(DictationMode::Dictation, 5.0, {segment(0.5, 4.0, "Hello world")});
            const std::string id = s.recording.id;
            const auto folder = s.folder;
            // Has to be set before run_job(), which runs the pill's timers, and is taken back
            // afterwards so that the next round starts without it.
            pill_hold_ = held;
            run_job(std::move(s));
            pill_hold_ = false;

            EXPECT_EQ(first_pill(), pill_state_json(c.expected(id)));
            if (held && c.hold) {
                // Skips the five characters of "idle@"; stoi then stops at the blank. From "done@0
                // idle@15000 ready@15260" it would read 15000. Just a lower bound is checked, as
                // the end of a held pill is not pinned to one moment.
                const auto idle = pill_timeline().substr(pill_timeline().find("idle@") + 5);
                EXPECT_GE(std::stoi(idle), 15000);
            } else {
                // Pills without hold must keep their normal times even in the held round.
                EXPECT_EQ(pill_timeline(), c.timeline);
            }
            EXPECT_EQ(std::filesystem::exists(folder), c.folder_kept);
            // A folder that stays must also be found by the search for interrupted recordings, or
            // its audio would lie there unnoticed; one that is gone must not be listed.
            EXPECT_EQ(listed_as_interrupted(id), c.folder_kept);
            (void)remove_recording_dir(id);
        }
    }
}

// The real chain behind the job: what is stored and shown.
TEST_F(finish, TheChainStoresWhatTheJobMade) {
    struct Case {
        const char* name;
        DictationMode mode;
        bool insert;
        bool recording_kind;
        VorgangKind kind;
        VorgangOrigin origin;
        bool inserted;
    };
    const Case cases[] = {
        {"talk key", DictationMode::Dictation, true, false, VorgangKind::Dictation, VorgangOrigin::Hotkey, true},
        {"dictation past 30 s", DictationMode::Dictation, true, true, VorgangKind::Recording, VorgangOrigin::Hotkey,
         true},
        {"Toggle", DictationMode::Recording, false, true, VorgangKind::Recording, VorgangOrigin::App, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell_.clear();
        inserted_.clear();
        Stopped s = stopped(c.mode, c.recording_kind ? 31.0 : 4.0, {segment(0.5, 3.5, "hello there how are you")},
                            c.insert);
        s.recording.recording_kind = c.recording_kind;
        const std::string id = s.recording.id;
        const auto folder = s.folder;
        FinishServices with = services();
        // With no process function the job uses the real chain. The other fakes stay in place, so
        // inserted_ still shows whether text was inserted.
        with.process = nullptr;
        run_job(std::move(s), with);

        const Result<Vorgang> stored = load_vorgang(id);
        ASSERT_TRUE(stored) << debug_string(stored.error());
        EXPECT_EQ(stored->kind, c.kind);
        EXPECT_EQ(stored->origin, c.origin);
        EXPECT_EQ(stored->inserted, c.inserted);
        // The stored flag and the actual call are compared with the same expectation, so a record
        // cannot claim an insertion that did not take place.
        EXPECT_EQ(inserted_.size(), c.inserted ? 1u : 0u);
        EXPECT_EQ(json_field(first_pill(), "state"), "done");
        EXPECT_EQ(json_field(first_pill(), "vorgangId"), id);
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

// ---- Command mode ------------------------------------------------------------------------

std::string chars(std::size_t n) { return std::string(n, 'a'); }

// Command mode has its own path: the spoken words are the instruction, the selection is the text,
// and the model's answer is inserted. The processing chain is not called, no record is stored and
// the folder goes in every row, failed ones included.
TEST_F(finish, CommandModeOutcomes) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::string selection;
        std::optional<ErrorCode> model_error;
        std::optional<Result<llm::GenerationOutput>> reply;  // none: not asked
        std::optional<ErrorCode> insert_error;
        std::optional<std::string> inserted;  // none: nothing inserted
        std::optional<ErrorCode> shown;       // none: "done"
    };
    const auto reply = [](std::string text) { return Result<llm::GenerationOutput>(llm::ScriptedGenerator::reply(std::move(text))); };
    const std::vector<Segment> make_formal{segment(0.2, 1.8, "Make this formal")};
    const Case cases[] = {
        {"answer inserted", make_formal, "hi bob", std::nullopt,
         reply("```\nDear <b>Bob</b>, see [the notes](https://example.org/n).\n```"), std::nullopt,
         "Dear Bob, see the notes.", std::nullopt},
        {"no words", {segment(0.2, 1.8, "  ")}, "hi bob", std::nullopt, std::nullopt, std::nullopt, std::nullopt,
         ErrorCode::E_ASR_02},
        {"no segments", {}, "hi bob", std::nullopt, std::nullopt, std::nullopt, std::nullopt, ErrorCode::E_ASR_02},
        {"no language model", make_formal, "hi bob", ErrorCode::E_MODEL_01, std::nullopt, std::nullopt, std::nullopt,
         ErrorCode::E_MODEL_01},
        {"generation failed", make_formal, "hi bob", std::nullopt,
         Result<llm::GenerationOutput>(std::unexpected(app_error(ErrorCode::E_LLM_01))), std::nullopt, std::nullopt,
         ErrorCode::E_LLM_01},
        {"empty answer", make_formal, "hi bob", std::nullopt, reply("<p> </p>"), std::nullopt, std::nullopt,
         ErrorCode::E_GUARD_01},
        {"invented web address", make_formal, "hi bob", std::nullopt, reply("Dear Bob, see www.example.org"),
         std::nullopt, std::nullopt, ErrorCode::E_GUARD_01},
        {"invented e-mail address", make_formal, "hi bob", std::nullopt, reply("Write to bob@example.org"),
         std::nullopt, std::nullopt, ErrorCode::E_GUARD_01},
        {"address from the selection", make_formal, "mail bob@example.org", std::nullopt,
         reply("Please write to Bob@Example.org."), std::nullopt, "Please write to Bob@Example.org.", std::nullopt},
        {"address from the instruction", {segment(0.2, 1.8, "add www.example.org")}, "see you", std::nullopt,
         reply("See you at https://example.org/"), std::nullopt, "See you at https://example.org/", std::nullopt},
        {"2 × 3 + 2000 characters", make_formal, "abc", std::nullopt, reply(chars(2006)), std::nullopt,
         chars(2006), std::nullopt},
        {"one character more", make_formal, "abc", std::nullopt, reply(chars(2007)), std::nullopt, std::nullopt,
         ErrorCode::E_GUARD_01},
        {"empty selection, 2000 characters", make_formal, "", std::nullopt, reply(chars(2000)), std::nullopt,
         chars(2000), std::nullopt},
        {"insertion refused", make_formal, "hi bob", std::nullopt, reply("Dear Bob"), ErrorCode::E_INSERT_01,
         "Dear Bob", ErrorCode::E_INSERT_01},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell_.clear();
        calls_.clear();
        inserted_.clear();
        targets_.clear();
        generator_ = std::make_shared<llm::ScriptedGenerator>();
        if (c.reply) generator_->push(*c.reply);
        // Both errors are assigned in every round, with or without a value, so that one from an
        // earlier row cannot leak into this one.
        model_error_ = c.model_error ? std::optional(app_error(*c.model_error)) : std::nullopt;
        insert_error_ = c.insert_error ? std::optional(app_error(*c.insert_error)) : std::nullopt;

        Stopped s = stopped(DictationMode::Command, 2.0, c.segments);
        s.recording.selection = c.selection;
        const std::string id = s.recording.id;
        const auto folder = s.folder;
        run_job(std::move(s));

        // A row without a reply must fail before the model is asked, so the request count is
        // checked as well as the pill.
        EXPECT_EQ(generator_->requests().size(), c.reply ? 1u : 0u);
        if (!c.inserted) {
            EXPECT_TRUE(inserted_.empty());
        } else {
            // stopped() sets the process id 4242, yet it must not be passed on here; the ASSERT
            // guards the two element accesses that follow.
            ASSERT_EQ(inserted_.size(), 1u);
            EXPECT_EQ(inserted_[0], *c.inserted);
            EXPECT_EQ(targets_[0], std::nullopt);  // the focused application, whatever it is now
        }
        if (c.shown) {
            // Missing words are shown as an error with the command mode's name, unlike in
            // dictation, where silence gives a hint.
            EXPECT_EQ(first_pill(), pill_state_json(pill_error(*c.shown, "error", "command")));
            EXPECT_EQ(pill_timeline(), "error@0 idle@2600 ready@2860");
        } else {
            EXPECT_EQ(first_pill(), pill_state_json(pill("done", "command")));
            EXPECT_EQ(pill_timeline(), "done@0 idle@900 ready@1160");
        }
        EXPECT_TRUE(calls_.empty());
        EXPECT_FALSE(load_vorgang(id).has_value());
        EXPECT_FALSE(std::filesystem::exists(folder));
    }
}

TEST_F(finish, CommandModePrompt) {
    struct Case {
        const char* name;
        std::string instruction;
        std::string hint;
        std::string selection;
        RecordingLanguage language;
        std::string user_text;  // empty: checked below
    };
    // The loop ends at exactly 2000 × 5 = 10,000 characters. Spaces sit at index 4, 9 and so on up
    // to 7999, so a cut at 8000 goes back to index 7999 and keeps 7999 characters.
    const std::string long_selection = [] {
        std::string s;
        while (s.size() < 10'000) s += "word ";
        return s;
    }();
    // The language selects both the labels and the system prompt. With an empty hint it comes from
    // the instruction's own words; with the hint "de" even an English instruction gets the German
    // labels.
    const Case cases[] = {
        {"empty selection", "Write a greeting", "", "", RecordingLanguage::En,
         "Instruction: Write a greeting\n\nText:\n"},
        {"German instruction", "Mach bitte aus dem Text eine kurze und freundliche Mail an die Kollegen", "",
         "Hallo", RecordingLanguage::De,
         "Anweisung: Mach bitte aus dem Text eine kurze und freundliche Mail an die Kollegen\n\nText:\nHallo"},
        {"the recogniser's hint decides", "Make this shorter", "de", "Text", RecordingLanguage::De,
         "Anweisung: Make this shorter\n\nText:\nText"},
        {"10,000 characters", "Shorten it", "en", long_selection, RecordingLanguage::En, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        generator_ = std::make_shared<llm::ScriptedGenerator>(
            std::vector<Result<llm::GenerationOutput>>{llm::ScriptedGenerator::reply("Done")});
        roles_.clear();
        Stopped s = stopped(DictationMode::Command, 2.0, {segment(0.1, 1.9, c.instruction)});
        s.recording.selection = c.selection;
        // Replaces the "en" that stopped() put there, since the hint is part of what is tested.
        s.reply.language = c.hint;
        run_job(std::move(s));

        ASSERT_EQ(generator_->requests().size(), 1u);
        const llm::GenerationRequest request = generator_->requests()[0];
        EXPECT_EQ(roles_, std::vector<std::string>{"llm-fast"});
        EXPECT_EQ(request.model_path, "/models/fast/fast.gguf");
        EXPECT_EQ(request.max_new_tokens, 2048u);
        EXPECT_FLOAT_EQ(request.temperature, 0.3f);
        EXPECT_FALSE(request.grammar);
        EXPECT_FALSE(request.deadline);
        // Built with the same function as in the job, so this checks format, language and text
        // that went in, not the wording of the prompt.
        EXPECT_EQ(request.system_prompt,
                  llm::build_system_prompt(text::RefineFormat::Command, c.language, request.user_text));
        if (!c.user_text.empty()) {
            EXPECT_EQ(request.user_text, c.user_text);
            continue;
        }
        // Cut to at most 8000 characters, back to the last white space before the cut.
        const std::string head = "Instruction: Shorten it\n\nText:\n";
        ASSERT_TRUE(request.user_text.starts_with(head));
        const std::string kept = request.user_text.substr(head.size());
        EXPECT_LE(kept.size(), 8000u);
        EXPECT_GE(kept.size(), 7800u);
        // Together these lines show that the selection was shortened at its end and not changed
        // otherwise, that the cut fell between two words, and that the white space at the cut was
        // dropped.
        EXPECT_TRUE(c.selection.starts_with(kept));
        EXPECT_EQ(c.selection[kept.size()], ' ');
        EXPECT_TRUE(kept.ends_with("word"));
    }
}

// The real generation path with a model file that is not there: the error
// reaches the pill, and no generation count or model lock is left behind.
TEST_F(finish, CommandModeGivesTheModelBackOnFailure) {
    Stopped s = stopped(DictationMode::Command, 2.0, {segment(0.1, 1.9, "Make this formal")});
    s.recording.selection = "hi";
    FinishServices with = services();
    with.generator = nullptr;  // llm::generator(): the runtime
    // The lookup itself succeeds and names a file that does not exist, so the error arises later,
    // when the model is to be loaded, after the runtime has had the chance to take its lock.
    with.resolve_llm_model_path = [this](std::string_view) -> Result<std::filesystem::path> {
        return root() / "modelle" / "missing" / "missing.gguf";
    };
    run_job(std::move(s), with);

    EXPECT_EQ(json_field(first_pill(), "code"), "E-MODEL-01");
    EXPECT_EQ(llm::active_generations(), 0u);
    std::atomic<bool> free{false};
    // The job ran on this thread, so a forgotten lock could belong to it. Trying again from the
    // same thread is undefined for a std::mutex and succeeds for a recursive one; another thread
    // gives a clear answer.
    std::thread([&free] {
        if (llm::llm_model_lock().try_lock()) {
            free = true;
            llm::llm_model_lock().unlock();
        }
    }).join();
    EXPECT_TRUE(free.load());
    EXPECT_TRUE(inserted_.empty());
}

}  // namespace
}  // namespace dovar::dictation::test
