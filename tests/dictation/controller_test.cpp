/*
 * Drives the dictation controller on a fake clock and checks which recordings it starts, hands
 * over or throws away. Scripted key events and commands move the clock in ticks, then go straight
 * into the controller. Fake begin, take and finish hooks note what it asked for, and the tests
 * compare those notes with the pill payloads kept by the shell. Step times count from origin_,
 * which fresh() moves to the clock's present reading. One test runs the controller's loop in a
 * thread, and the last two exercise the inbox and message posting without a controller.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "dictation_fixture.h"
#include "dovar/common/texts.hpp"
#include "dovar/dictation/controller.hpp"
#include "dovar/dictation/recording_meta.hpp"

namespace dovar::dictation::test {
namespace {

using namespace std::chrono_literals;

// fresh() and the begin hook place these ids in ControllerState; an event reaches a shortcut by
// carrying the same id.
constexpr std::uint32_t kTalkId = 11;
constexpr std::uint32_t kHandsFreeId = 12;
constexpr std::uint32_t kCommandId = 13;
constexpr std::uint32_t kEscapeId = 14;

struct Finished {
    std::string id;
    std::string mode;  // the mode text of the recording handed over
    bool insert = false;
};

// The controller over fakes of begin, take and finish: begin fills the slot,
// take empties it with an empty reply, finish runs inline and is recorded.
class ControllerTest : public DictationTest {
protected:
    // The base SetUp runs first because fresh() flushes timers and builds a UI on the shell and
    // clock it prepares.
    void SetUp() override {
        DictationTest::SetUp();
        fresh();
    }

    // A new controller with the three shortcuts and an empty journal.
    void fresh() {
        // Timers queued by the previous scenario run before the records are cleared; run later,
        // their pill states would land among those of the next one.
        run_timers();
        controller_.reset();
        platform::recording_active = false;
        begins_.clear();
        begin_error_.reset();
        takes_ = 0;
        finished_.clear();
        logged_.clear();
        tray_.clear();
        shell_.clear();
        // The fake clock keeps its reading between scenarios, so step times are measured from here
        // instead of from zero.
        origin_ = clock_.monotonic();
        controller_ = std::make_unique<DictationController>(make_env());
        auto& s = controller_->state();
        s.talk = {true, kTalkId};
        s.handsFree = {true, kHandsFreeId};
        s.command = {true, kCommandId};
    }

    ControllerEnv make_env() {
        ControllerEnv env;
        env.clock = &clock_;
        DictationUi ui = make_ui();
        // A recording without a title is noted as "(recording)", which lets a test tell a plain
        // start from the timed title of a long one.
        ui.set_tray_recording = [this](platform::Shell&, bool recording, std::optional<std::string> title) {
            tray_.push_back(recording ? title.value_or("(recording)") : "(off)");
        };
        install_dictation_ui(ui);
        env.ui = dictation_ui();
        env.begin = [this](ControllerState& state, DictationMode mode, bool insert) -> Status {
            // Noted before the error check, so a failed start counts as an attempt too. A
            // hands-free start with insertion reads "handsfree+insert".
            begins_.push_back(std::string(dictation_mode_text(mode)) + (insert ? "+insert" : ""));
            if (begin_error_) return std::unexpected(*begin_error_);
            ActiveRecording& r = state.active.emplace();
            r.id = uuid_v4().to_string();
            r.mode = mode;
            r.insert = insert;
            // Set at once for a toggled recording; a dictation can gain the flag later, when it
            // has run long enough.
            r.recording_kind = mode == DictationMode::Recording;
            const MonotonicTime now = clock_.monotonic();
            r.started_at = r.last_dediv_at = r.last_beep_at = now;
            // One second back is more than the 250 ms between statuses, so the first tick posts
            // one straight away.
            r.last_status_at = now - 1s;
            platform::recording_active = true;
            state.cancel = {true, kEscapeId};
            return {};
        };
        env.take = [this](ControllerState& state) -> std::optional<TakenRecording> {
            // With no recording the count stays put, so takes_ is the number of recordings really
            // taken.
            if (!state.active) return std::nullopt;
            TakenRecording taken{std::move(*state.active), {}};
            state.active.reset();
            state.cancel = {};
            platform::recording_active = false;
            ++takes_;
            return taken;
        };
        env.finish = [this](ActiveRecording r, LiveReply) {
            // recording_kind outweighs the mode, so a dictation that ran long is reported as
            // "recording".
            const std::string mode =
                r.mode == DictationMode::Recording || r.recording_kind ? "recording" : std::string(dictation_mode_text(r.mode));
            finished_.push_back({r.id, mode, r.insert});
            // Gives back the count the controller raised for this job; without it the scenarios'
            // check for zero jobs would fail.
            platform::finish_jobs_running.fetch_sub(1);
        };
        env.start_thread = [this](std::function<void()> body) {
            // Returning false leaves the body unrun, the case of a thread that could not be
            // created.
            if (!threads_start_) return false;
            body();
            return true;
        };
        env.register_hotkeys = [this](ControllerState&) { ++registrations_; };
        env.start_hotkey_capture = [this](std::uint8_t slot) -> Status {
            captures_.push_back(slot);
            if (!capture_starts_) return fail(ErrorCode::E_APP_01);
            return {};
        };
        env.log = [this](const storage::DiagnosticEvent& e) { logged_.push_back(storage::diagnostic_event_json(e)); };
        return env;
    }

    DictationController& c() { return *controller_; }

    // The loop's rhythm: ticks every 20 ms up to the instant, then the event and a tick.
    void advance_to(int ms) {
        // A target already passed skips the loop, so an event then happens at the clock's present
        // reading.
        const MonotonicTime target = origin_ + std::chrono::milliseconds(ms);
        while (clock_.monotonic() < target) {
            // The last step is cut to what is left. From 0 to 299 ms that is fourteen steps of 20
            // ms and one of 19, which lets the scenarios sit exactly on a limit.
            clock_.advance(std::min<std::chrono::milliseconds>(
                20ms, std::chrono::duration_cast<std::chrono::milliseconds>(target - clock_.monotonic())));
            c().tick();
        }
    }
    void key(int at_ms, std::uint32_t id, bool pressed) {
        shortcut(at_ms, id, pressed ? platform::ShortcutState::Pressed : platform::ShortcutState::Released);
    }
    void shortcut(int at_ms, std::uint32_t id, platform::ShortcutState state) {
        // Time moves first, so the ticks up to the event see the old state. The tick afterwards
        // lets the controller act on the new state without moving the clock.
        advance_to(at_ms);
        // The event's own time is left empty; the durations the scenarios check come from the
        // clock.
        c().handle_shortcut({id, state, {}});
        c().tick();
    }
    // T/t talk down/up, X talk cancelled (a chord), H/h hands-free, C/c command, E Escape, G Toggle,
    // anything else time only.
    void play(int at_ms, char what) {
        switch (what) {
            case 'T': key(at_ms, kTalkId, true); break;
            case 't': key(at_ms, kTalkId, false); break;
            case 'H': key(at_ms, kHandsFreeId, true); break;
            case 'h': key(at_ms, kHandsFreeId, false); break;
            case 'C': key(at_ms, kCommandId, true); break;
            case 'c': key(at_ms, kCommandId, false); break;
            case 'E': key(at_ms, kEscapeId, true); break;
            case 'X': shortcut(at_ms, kTalkId, platform::ShortcutState::Cancelled); break;
            case 'G': command(at_ms, DictationCommand::toggle()); break;
            default: advance_to(at_ms); break;
        }
    }
    void command(int at_ms, DictationCommand cmd) {
        advance_to(at_ms);
        c().handle_command(cmd);
        c().tick();
    }

    // A recording taken but not handed to finish was thrown away. The count holds right after a
    // step because finish runs inline, inside the start_thread hook.
    std::size_t discarded() const { return takes_ - finished_.size(); }
    std::string active_mode() {
        const auto& a = c().state().active;
        if (!a) return "";
        return a->mode == DictationMode::Recording || a->recording_kind ? "recording"
                                                                          : std::string(dictation_mode_text(a->mode));
    }
    // Values come back as JSON text without quotes, such as 0.26 or false, in the order posted;
    // payloads of other states are skipped.
    std::vector<std::string> listening_field(std::string_view key) const {
        std::vector<std::string> out;
        for (const auto& p : shell_.payloads("pill-state")) {
            if (json_field(p, "state") == "listening") out.push_back(json_field(p, key));
        }
        return out;
    }

    MonotonicTime origin_ = clock_.monotonic();
    std::unique_ptr<DictationController> controller_;
    std::vector<std::string> begins_;
    std::optional<AppError> begin_error_;
    std::size_t takes_ = 0;
    std::vector<Finished> finished_;
    // fresh() does not restore this switch or the next; a test that turns one off relies on
    // GoogleTest building a new fixture object for the next test.
    bool threads_start_ = true;
    bool capture_starts_ = true;
    int registrations_ = 0;
    std::vector<std::uint8_t> captures_;
    std::vector<std::string> logged_;
    std::vector<std::string> tray_;
};

struct Step {
    int at_ms;
    char what;  // as ControllerTest::play takes it
};

// The two counts separate the ways a recording can end: finished were handed to finish, discarded
// were taken and dropped.
struct Scenario {
    const char* name;
    std::vector<Step> steps;
    std::size_t finished;
    std::size_t discarded;
    const char* active_mode;    // "" when idle at the end
    const char* finished_mode;  // mode of the handed-over recording; "" unchecked
    // Gives hands-free the talk key's id, so one press matches both shortcuts.
    bool hands_free_is_talk = false;
};

TEST_F(ControllerTest, ShortcutScenarios) {
    // The rows sit on both sides of the time limits. A talk key held for 300 ms finishes, while
    // 299 ms opens a tap window of 500 ms from the release: released at 100, the recording is
    // alive at 580 and gone at 600. A second press inside the window turns it into hands-free and
    // starts another 500 ms in which a press cancels: switched at 400, a press at 700 discards,
    // and one at 900, exactly 500 ms on, finishes.
    const Scenario scenarios[] = {
        {"release after 299 ms opens the tap window", {{0, 'T'}, {299, 't'}, {400, '.'}}, 0, 0, "dictation", ""},
        {"release after 300 ms finishes", {{0, 'T'}, {300, 't'}}, 1, 0, "", "dictation"},
        {"a lone tap is discarded when the window closes", {{0, 'T'}, {100, 't'}, {580, '.'}}, 0, 0, "dictation", ""},
        {"... and not before", {{0, 'T'}, {100, 't'}, {600, '.'}}, 0, 1, "", ""},
        {"second press in the window: hands-free, release keeps it", {{0, 'T'}, {100, 't'}, {400, 'T'}, {900, 't'}, {2000, '.'}},
         0, 0, "handsfree", ""},
        {"third press right after the switch discards", {{0, 'T'}, {100, 't'}, {400, 'T'}, {450, 't'}, {700, 'T'}}, 0, 1, "", ""},
        {"a press after the switch window finishes", {{0, 'T'}, {100, 't'}, {400, 'T'}, {450, 't'}, {900, 'T'}}, 1, 0, "",
         "handsfree"},
        {"hands-free twice within 500 ms cancels", {{0, 'H'}, {50, 'h'}, {499, 'H'}}, 0, 1, "", ""},
        {"hands-free again after 500 ms finishes", {{0, 'H'}, {50, 'h'}, {500, 'H'}}, 1, 0, "", "handsfree"},
        {"talk press ends hands-free", {{0, 'H'}, {50, 'h'}, {800, 'T'}}, 1, 0, "", "handsfree"},
        {"command mode ignores talk and hands-free", {{0, 'C'}, {200, 'T'}, {300, 't'}, {400, 'H'}, {450, 'h'}}, 0, 0, "command",
         ""},
        {"Escape discards a command recording", {{0, 'C'}, {200, 'T'}, {600, 'E'}}, 0, 1, "", ""},
        {"command release finishes", {{0, 'C'}, {800, 'c'}}, 1, 0, "", "command"},
        {"a release while idle does nothing", {{0, 't'}, {10, 'h'}, {20, 'c'}}, 0, 0, "", ""},
        {"talk press during a toggled recording finishes", {{0, 'G'}, {500, 'T'}}, 1, 0, "", "recording"},
        {"hands-free press during a toggled recording finishes", {{0, 'G'}, {500, 'H'}}, 1, 0, "", "recording"},
        {"Toggle while the talk key records finishes", {{0, 'T'}, {200, 'G'}}, 1, 0, "", "dictation"},
        {"the talk key held again while dictating is ignored", {{0, 'T'}, {100, 'T'}, {500, 't'}}, 1, 0, "", "dictation"},
        {"a chord with the held talk key discards its dictation", {{0, 'T'}, {400, 'X'}, {600, 't'}}, 0, 1, "", ""},
        {"a chord after a tap leaves the tap window alone", {{0, 'T'}, {100, 't'}, {200, 'X'}, {300, 'T'}}, 0, 0,
         "handsfree", ""},
        {"a chord ends no hands-free recording", {{0, 'H'}, {50, 'h'}, {800, 'X'}}, 0, 0, "handsfree", ""},
        {"a chord while idle does nothing", {{0, 'X'}}, 0, 0, "", ""},
        {"hands-free with the talk combination acts as talk", {{0, 'T'}, {300, 't'}}, 1, 0, "", "dictation", true},
        {"... including the tap window", {{0, 'T'}, {100, 't'}, {300, 'T'}, {1000, 't'}}, 0, 0, "handsfree", "", true},
    };
    for (const Scenario& s : scenarios) {
        SCOPED_TRACE(s.name);
        // A new controller per row, because a row may end with its recording still running, as the
        // first one does.
        fresh();
        if (s.hands_free_is_talk) c().state().handsFree = {true, kTalkId};
        for (const Step& step : s.steps) play(step.at_ms, step.what);
        EXPECT_EQ(finished_.size(), s.finished);
        EXPECT_EQ(discarded(), s.discarded);
        EXPECT_EQ(active_mode(), s.active_mode);
        if (*s.finished_mode && !finished_.empty()) {
            EXPECT_EQ(finished_.back().mode, s.finished_mode);
        }
        // Holds after discards as well as finishes: a job counted but never given back would show
        // up here.
        EXPECT_EQ(platform::finish_jobs_running.load(), 0u);
    }
}

TEST_F(ControllerTest, StartsPassModeAndInsertFlag) {
    command(0, DictationCommand::toggle());
    command(10, DictationCommand::stop());
    command(20, DictationCommand::start_recording());
    command(30, DictationCommand::start_recording());  // ignored while recording
    command(40, DictationCommand::cancel());
    command(50, DictationCommand::start_hands_free());
    command(60, DictationCommand::start_hands_free());  // ignored
    key(70, kCommandId, true);                          // ignored: a recording runs
    // Six starts were tried and three reached begin. Of those, the hands-free one alone asks for
    // insertion.
    EXPECT_EQ(begins_, (std::vector<std::string>{"recording", "recording", "handsfree+insert"}));
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_FALSE(finished_[0].insert);  // a toggled recording is not inserted
    // StartHandsFree sets the start of hands-free: a quick talk press cancels.
    key(300, kTalkId, true);
    // Hands-free began at 50, so a press at 300 is 250 ms in and cancels. Together with the Cancel
    // at 40 that leaves three takes against one finish.
    EXPECT_EQ(discarded(), 2u);
}

TEST_F(ControllerTest, LoneTapShowsTheHintOnlyTheFirstTime) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        shell_.clear();
        // Moving origin_ by hand keeps the same controller and settings for the second round,
        // which is what lets the remembered hint be tested.
        origin_ = clock_.monotonic();
        const int base = 0;
        key(base, kTalkId, true);
        key(base + 100, kTalkId, false);
        advance_to(base + 700);
        EXPECT_FALSE(c().state().active);
        const auto states = pill_states();
        const bool hinted = std::find(states.begin(), states.end(), "hint") != states.end();
        EXPECT_EQ(hinted, round == 0);
        if (hinted) {
            const auto payloads = shell_.payloads("pill-state");
            EXPECT_EQ(json_field(payloads.back(), "message"), tr("native.pill.tap_hint"));
            // Its reset runs 3.2 s later (after the cancel's outrun hide timer).
            const MonotonicTime posted = clock_.monotonic();
            run_timers();
            std::optional<MonotonicTime> idle_at;
            for (const auto& e : shell_.emitted()) {
                if (e.at > posted && json_field(e.payload, "state") == "idle") idle_at = e.at;
            }
            ASSERT_TRUE(idle_at);
            // Queued timers run one after another and their sleeps add up: 260 ms for the hide
            // timer, then 3,200 for the hint's reset, 3,460 in all.
            EXPECT_EQ(*idle_at - posted, 260ms + 3200ms);
        }
        EXPECT_TRUE(storage::get_current_settings().tapHintShown);
        run_timers();
    }
}

TEST_F(ControllerTest, LongDictationSwitchesToRecordingAndItsSilenceLimit) {
    key(0, kTalkId, true);
    // Voice every 100 ms up to 30 s.
    for (int ms = 100; ms <= 30'000; ms += 100) command(ms, DictationCommand::level(-20, -6, 0.4f));
    EXPECT_TRUE(c().state().active->recording_kind);
    advance_to(30'300);  // the next status shows it
    EXPECT_EQ(listening_field("mode").back(), "recording");
    EXPECT_EQ(tray_.back(), "\u25CF 00:30");
    // Silence from 30 s: 3 s is not enough any more, 10 s is.
    advance_to(33'500);
    EXPECT_FALSE(c().state().active->silent);
    // The last voice came at 30,000, so this is exactly 10 s of silence, the limit for a
    // recording; the check at 33,500 had 3.5 s.
    advance_to(40'000);
    EXPECT_TRUE(c().state().active->silent);
    advance_to(61'300);
    // The title counts whole seconds from the start, so 61.3 s shows as 01:01.
    EXPECT_EQ(tray_.back(), "\u25CF 01:01");
    key(61'400, kTalkId, false);
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0].mode, "recording");
    EXPECT_EQ(tray_.front(), "(recording)");  // no title before the switch
}

TEST_F(ControllerTest, CommandModeKeepsTheShortSilenceLimit) {
    key(0, kCommandId, true);
    for (int ms = 100; ms <= 40'000; ms += 100) command(ms, DictationCommand::level(-20, -6, 0.4f));
    EXPECT_EQ(listening_field("mode").back(), "command");
    // Three seconds after the last voice at 40,000. A switch to a recording would have raised the
    // limit to 10 s and left silent false.
    advance_to(43'000);
    EXPECT_TRUE(c().state().active->silent);
}

TEST_F(ControllerTest, SilenceCountsAndRecovery) {
    key(0, kTalkId, true);
    // No level has arrived yet, so the silence is counted from the start of the recording.
    advance_to(2'980);
    EXPECT_FALSE(c().state().active->silent);
    advance_to(3'000);
    EXPECT_TRUE(c().state().active->silent);
    EXPECT_EQ(c().state().active->silence_beep, 1u);
    advance_to(5'990);
    // The count goes up at 3 s and again at 6 s; 5,990 checks that it does not move in between.
    EXPECT_EQ(c().state().active->silence_beep, 1u);
    advance_to(6'000);
    EXPECT_EQ(c().state().active->silence_beep, 2u);
    command(6'010, DictationCommand::level(-70, -40, 0));  // at the limit: no voice
    EXPECT_TRUE(c().state().active->silent);
    // A tenth above the limit of -70 is enough to count as voice and ends the silence.
    command(6'020, DictationCommand::level(-69.9f, -40, 0.1f));
    EXPECT_FALSE(c().state().active->silent);
    // Leaves time for another status, at most 250 ms plus a tick away, to carry the recovered
    // state.
    advance_to(6'400);
    EXPECT_EQ(listening_field("silent").back(), "false");
    EXPECT_EQ(listening_field("silenceBeep").back(), "2");
    ASSERT_EQ(logged_.size(), 2u);  // once per silence, not per beep
    EXPECT_NE(logged_[0].find(R"("kind":"no_signal","seconds":3.0)"), std::string::npos) << logged_[0];
    EXPECT_NE(logged_[1].find(R"("kind":"recovered","seconds":0.0)"), std::string::npos) << logged_[1];
}

TEST_F(ControllerTest, StatusCadenceAndProcessingState) {
    key(0, kTalkId, true);
    advance_to(1'000);
    // The forced first status, then one per 250 ms of ticks.
    const auto elapsed = listening_field("elapsedSeconds");
    // Ticks come every 20 ms, so 250 ms is first reached at 260: statuses fall at 0, 260, 520 and
    // 780, and the next would be at 1,040.
    EXPECT_EQ(elapsed, (std::vector<std::string>{"0.0", "0.26", "0.52", "0.78"}));
    key(1'010, kTalkId, false);
    const auto payloads = shell_.payloads("pill-state");
    EXPECT_EQ(json_field(payloads.back(), "state"), "processing");
    EXPECT_EQ(json_field(payloads.back(), "mode"), "dictation");
    // Measured at the release, not copied from the last status at 0.78 s.
    EXPECT_EQ(json_field(payloads.back(), "elapsedSeconds"), "1.01");
}

TEST_F(ControllerTest, LevelsGoToThePillWhileRecording) {
    command(0, DictationCommand::level(-20, -6, 0.5f));  // idle: nothing
    EXPECT_TRUE(shell_.payloads("pill-level").empty());
    key(10, kTalkId, true);
    command(20, DictationCommand::level(-20, -6, 0.5f));
    // The second value goes from -6 to -2 and the zone turns from green to red. It is not in the
    // payload itself, which carries the first value as rmsDbfs and the third as meter.
    command(30, DictationCommand::level(-20, -2, 0.5f));
    command(40, DictationCommand::level(-40, -6, 0.25f));
    EXPECT_EQ(shell_.payloads("pill-level"),
              (std::vector<std::string>{R"({"meter":0.5,"zone":"green","rmsDbfs":-20.0})",
                                        R"({"meter":0.5,"zone":"red","rmsDbfs":-20.0})",
                                        R"({"meter":0.25,"zone":"orange","rmsDbfs":-40.0})"}));
}

TEST_F(ControllerTest, StartFailuresShowTheErrorPill) {
    struct Case {
        ErrorCode code;
        const char* action;
        std::chrono::milliseconds reset;
    };
    // The "null" here is the raw JSON text json_field returns for an action that is not set.
    const Case cases[] = {{ErrorCode::E_MODEL_01, "load-models", 6000ms}, {ErrorCode::E_MIC_01, "null", 2200ms}};
    for (const Case& k : cases) {
        SCOPED_TRACE(error_code_text(k.code));
        shell_.clear();
        begin_error_ = app_error(k.code);
        // In the second pass the clock is already past origin_, so the press happens at its
        // present reading.
        key(0, kTalkId, true);
        EXPECT_FALSE(c().state().active);
        const auto payloads = shell_.payloads("pill-state");
        ASSERT_EQ(payloads.size(), 1u);
        EXPECT_EQ(json_field(payloads[0], "state"), "error");
        EXPECT_EQ(json_field(payloads[0], "code"), error_code_text(k.code));
        EXPECT_EQ(json_field(payloads[0], "action"), k.action);
        EXPECT_EQ(json_field(payloads[0], "message"), app_error(k.code).message);
        EXPECT_EQ(shell_.window("pill"), true);
        const MonotonicTime posted = shell_.emitted().back().at;
        run_timers();
        ASSERT_EQ(pill_states().size(), 3u);  // error, idle, ready
        // Second from last is the idle state, whose stamp shows when the reset's sleep ended;
        // "ready" follows it.
        EXPECT_EQ(shell_.emitted()[shell_.emitted().size() - 2].at - posted, k.reset);
        key(10, kTalkId, false);  // the release of a failed start does nothing
        EXPECT_EQ(takes_, 0u);
    }
}

TEST_F(ControllerTest, FinishThreadThatCannotStartKeepsTheFolder) {
    key(0, kTalkId, true);
    const std::string id = c().state().active->id;
    // The fake begin does not enter the id in the in-progress registry, so the test does it to see
    // it removed.
    add_recording_in_progress(id);
    threads_start_ = false;
    key(400, kTalkId, false);
    // The finish hook never ran, so the controller itself had to give the job count back.
    EXPECT_EQ(platform::finish_jobs_running.load(), 0u);
    EXPECT_TRUE(recordings_in_progress().empty());
    const auto payloads = shell_.payloads("pill-state");
    EXPECT_EQ(json_field(payloads.back(), "state"), "error");
    EXPECT_EQ(json_field(payloads.back(), "code"), "E-APP-01");
    const MonotonicTime posted = shell_.emitted().back().at;
    run_timers();
    EXPECT_EQ(shell_.emitted()[shell_.emitted().size() - 2].at - posted, 2600ms);
}

TEST_F(ControllerTest, CancelRemovesTheFolderAndGoesIdleEvenWhenIdle) {
    command(0, DictationCommand::cancel());
    EXPECT_EQ(pill_states(), (std::vector<std::string>{"idle"}));

    key(10, kTalkId, true);
    const std::string id = c().state().active->id;
    add_recording_in_progress(id);
    // The fake begin creates no folder either, so one with its metadata is put where the
    // controller will look.
    const auto folder = *recording_chunk_dir(id);
    std::filesystem::create_directories(folder);
    ASSERT_TRUE(write_recording_meta(folder, {id, 1, "dictation"}));
    key(20, kEscapeId, true);
    EXPECT_FALSE(std::filesystem::exists(folder));
    EXPECT_TRUE(recordings_in_progress().empty());
    EXPECT_EQ(pill_states().back(), "idle");
    EXPECT_TRUE(finished_.empty());
}

TEST_F(ControllerTest, HotkeyReloadAndCapture) {
    command(0, DictationCommand::reload_hotkeys());
    EXPECT_EQ(registrations_, 1);
    key(10, kTalkId, true);
    command(20, DictationCommand::reload_hotkeys());      // ignored while recording
    command(30, DictationCommand::capture_hotkey(1));      // ignored while recording
    EXPECT_EQ(registrations_, 1);
    EXPECT_TRUE(captures_.empty());
    EXPECT_EQ(c().state().talk.id, kTalkId);  // the old shortcuts stay
    // Held for 390 ms, past the 300 ms limit, so it finishes at once and is the first of the two
    // recordings expected below.
    key(400, kTalkId, false);

    command(500, DictationCommand::capture_hotkey(2));
    EXPECT_TRUE(c().state().capturing);
    EXPECT_FALSE(c().state().talk.registered);
    EXPECT_EQ(captures_, (std::vector<std::uint8_t>{2}));
    command(510, DictationCommand::reload_hotkeys());  // ignored while capturing
    command(520, DictationCommand::capture_hotkey(0));  // ignored while capturing
    EXPECT_EQ(registrations_, 1);
    command(530, DictationCommand::toggle());  // other commands still work
    command(540, DictationCommand::toggle());
    EXPECT_EQ(finished_.size(), 2u);
    command(550, DictationCommand::capture_finished());
    EXPECT_FALSE(c().state().capturing);
    // One registration came from the first reload and one from the end of the capture; the reload
    // sent meanwhile added none.
    EXPECT_EQ(registrations_, 2);

    capture_starts_ = false;  // the capture thread cannot start: registered again at once
    command(600, DictationCommand::capture_hotkey(0));
    EXPECT_FALSE(c().state().capturing);
    EXPECT_EQ(registrations_, 3);
}

// The thread's loop over the inbox: shortcut events from the sink are
// handled after the command that woke it; closing ends the loop.
TEST_F(ControllerTest, LoopOverTheInbox) {
    // The loop thread uses rx by reference and the fixture's records through the hooks, so it must
    // be joined before the test reads them or returns.
    auto [tx, rx] = make_dictation_channel();
    ControllerEnv env = make_env();
    auto shared = std::make_shared<platform::FakeShortcutListener::Shared>();
    auto factory = platform::FakeShortcutListener::factory(shared);
    // The fake listener is not thread-safe: the loop publishes the id once it is registered.
    auto registered = std::make_shared<std::atomic<std::uint32_t>>(0);
    env.register_hotkeys = [factory, registered](ControllerState& state) {
        // The old listener goes before the factory makes a new one, so two are not alive at once.
        state.listener.reset();
        auto listener = factory(state.shortcut_sink);
        ASSERT_TRUE(listener.has_value());
        auto id = (*listener)->register_shortcut("Fn");
        state.talk = {id.has_value(), id.value_or(0)};
        state.listener = std::move(*listener);
        // Stored last: a non-zero id tells the test thread that the listener is in place and may
        // be used.
        registered->store(id.value_or(0));
    };
    // Building the controller inside the thread means it is also destroyed there, which releases
    // the listener before join() returns.
    std::thread loop([&rx, env]() mutable {
        DictationController controller(std::move(env));
        controller.run(rx);
    });
    while (registered->load() == 0) std::this_thread::sleep_for(1ms);
    const std::uint32_t talk = registered->load();
    shared->emit(talk, platform::ShortcutState::Pressed, clock_.monotonic());
    while (!platform::recording_active.load()) std::this_thread::sleep_for(1ms);
    // A hold of 400 ms is past the 300 ms limit, so the release finishes; a shorter one would open
    // the tap window and leave the recording active.
    clock_.advance(400ms);
    shared->emit(talk, platform::ShortcutState::Released, clock_.monotonic());
    while (platform::recording_active.load()) std::this_thread::sleep_for(1ms);
    tx = DictationSender();  // every sender gone: the loop ends and releases the listener
    loop.join();
    EXPECT_EQ(shared->listeners_alive, 0u);
    ASSERT_EQ(finished_.size(), 1u);
    EXPECT_EQ(finished_[0].mode, "dictation");
}

TEST(DictationInbox, ShortcutSinksDoNotKeepItOpen) {
    auto [tx, rx] = make_dictation_channel();
    auto sink = rx.shortcut_sink();
    ASSERT_TRUE(tx.send(DictationCommand::toggle()));
    sink({7, platform::ShortcutState::Pressed, {}});
    {
        // The copy holds the inbox open after tx is emptied; once it ends at the closing brace,
        // the sink is the one thing still connected.
        DictationSender copy = tx;
        tx = DictationSender();
        // The deadline is already reached, so this returns just what is queued: the command,
        // though a shortcut is waiting too.
        auto first = rx.recv_until(std::chrono::steady_clock::now());
        ASSERT_TRUE(std::holds_alternative<DictationCommand>(first));
        EXPECT_EQ(std::get<DictationCommand>(first), DictationCommand::toggle());
    }
    // A queued shortcut event wakes the wait at once; then the closed inbox shows.
    const auto before = std::chrono::steady_clock::now();
    // The event is not returned by the wait itself; Timeout sends the caller to look, and
    // try_shortcut() below fetches it.
    EXPECT_TRUE(std::holds_alternative<DictationReceiver::Timeout>(rx.recv_until(before + 5s)));
    EXPECT_LT(std::chrono::steady_clock::now() - before, 1s);
    EXPECT_EQ(rx.try_shortcut()->id, 7u);
    // With the shortcut taken, nothing is left to deliver and the closed inbox is reported, even
    // though the sink still exists.
    EXPECT_TRUE(std::holds_alternative<DictationReceiver::Closed>(rx.recv_until(std::chrono::steady_clock::now() + 5s)));
}

TEST(DictationMessages, PostingWithoutAControllerIsDropped) {
    testing::reset_dictation_sender();
    post_dictation_message(DictationCommand::stop());  // no sender: nothing happens
    SUCCEED();
}

}  // namespace
}  // namespace dovar::dictation::test
