/*
 * Follows the recording pill from its state and JSON form through its timers to its place on the
 * screen, and ends with the tray title and level zones. Posting a state stores it, sends it to the
 * window and, unless it is "idle", raises a generation number that makes older timers void. Timers
 * run only when a test calls run_timers, on a clock that the tests control, so exact delays can be
 * compared. Settings, the hold flag and the main window's position decide whether the resting pill
 * becomes a bar or disappears.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "dictation_fixture.h"
#include "dovar/dictation/pill_state.hpp"
#include "dovar/shell/pill.hpp"

namespace dovar::dictation::test {
namespace {

using namespace std::chrono_literals;

double seconds_between(MonotonicTime from, MonotonicTime to) { return std::chrono::duration<double>(to - from).count(); }

TEST(PillStateJson, TenKeysInOrderWithNulls) {
    // Compared as a whole string, so the order of the keys and the decimal in 0.0 are part of what
    // is checked.
    EXPECT_EQ(pill_state_json(PillState{}),
              R"({"state":"idle","mode":"dictation","elapsedSeconds":0.0,"silent":false,"silenceBeep":0,)"
              R"("offline":true,"message":null,"code":null,"vorgangId":null,"action":null})");

    PillState full = make_pill_state("not-inserted", "handsfree");
    full.elapsedSeconds = 12.5;
    full.silent = true;
    full.silenceBeep = 3;
    full.message = "Say \"hi\"";
    full.code = "E-INSERT-01";
    full.vorgangId = "0b8e5a8c-6d2f-4f0e-9a53-1c2d3e4f5a6b";
    full.action = "copy";
    EXPECT_EQ(pill_state_json(full),
              R"({"state":"not-inserted","mode":"handsfree","elapsedSeconds":12.5,"silent":true,"silenceBeep":3,)"
              R"("offline":true,"message":"Say \"hi\"","code":"E-INSERT-01",)"
              R"("vorgangId":"0b8e5a8c-6d2f-4f0e-9a53-1c2d3e4f5a6b","action":"copy"})");

    PillState odd;
    // JSON has no NaN, so the number has to turn into null or the whole payload would be
    // unreadable.
    odd.elapsedSeconds = std::numeric_limits<double>::quiet_NaN();
    EXPECT_NE(pill_state_json(odd).find(R"("elapsedSeconds":null)"), std::string::npos);
}

TEST_F(DictationTest, LastStateBeforeAnyPostIsIdleOffline) {
    const PillState last = last_pill_state();
    EXPECT_EQ(last.state, "idle");
    EXPECT_EQ(last.mode, "dictation");
    EXPECT_TRUE(last.offline);
    EXPECT_FALSE(last.message || last.code || last.vorgangId || last.action);
}

// The generation tells a timer whether its state is still current. "idle" must not raise it,
// because a reset posts "idle" while the hide timer of the same round still has to run.
TEST_F(DictationTest, PostingKeepsTheStateAndOnlyIdleLeavesTheGeneration) {
    const std::uint64_t before = pill_generation();
    ASSERT_TRUE(emit_pill_state(make_pill_state("idle")));
    EXPECT_EQ(pill_generation(), before);
    ASSERT_TRUE(emit_pill_state(make_pill_state("processing", "recording")));
    EXPECT_EQ(pill_generation(), before + 1);
    EXPECT_EQ(last_pill_state().mode, "recording");
    EXPECT_EQ(pill_states(), (std::vector<std::string>{"idle", "processing"}));

    // Without the application handle the state is kept but not sent.
    DictationUi headless;
    ASSERT_TRUE(emit_pill_state(make_pill_state("done"), headless));
    EXPECT_EQ(last_pill_state().state, "done");
    // Still the two states from before: "done" was stored but did not reach the shell.
    EXPECT_EQ(pill_states().size(), 2u);
}

// The held reset: with the pill held all the time it gives up 15 whole
// seconds after it was scheduled; released after 5 s it fires at the next check.
TEST_F(DictationTest, HeldResetFiresWithinItsCheckAfterTheHoldEnds) {
    struct Case {
        const char* name;
        std::optional<double> release_after_s;
        // The 0.2 s between the bounds leaves room for the periodic check that notices the end of
        // the hold.
        double earliest_s;
        double latest_s;
    };
    const Case cases[] = {
        {"held throughout", std::nullopt, 15.0, 15.2},
        {"released after 5 s", 5.0, 5.0, 5.2},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell_.clear();
        // Taken before scheduling, as both the release and the final result are measured from
        // here.
        const MonotonicTime scheduled = clock_.monotonic();
        DictationUi ui = make_ui();
        // Time moves only inside this sleep, so the hold has to be released here too: the first
        // sleep that reaches 5 s clears the flag, and the next check sees it.
        ui.sleep = [&](std::chrono::nanoseconds d) {
            clock_.advance_monotonic(d);
            if (c.release_after_s && seconds_between(scheduled, clock_.monotonic()) >= *c.release_after_s) {
                pill_hold_ = false;
            }
        };
        ASSERT_TRUE(emit_pill_state(make_pill_state("done")));
        pill_hold_ = true;
        // The 3.5 s delay is shorter than both expected times, so it is the hold that decides when
        // the reset fires.
        schedule_pill_reset(3500ms, true, ui);
        run_timers();

        std::optional<MonotonicTime> idle_at;
        for (const auto& e : shell_.emitted()) {
            if (e.event == "pill-state" && json_field(e.payload, "state") == "idle") idle_at = e.at;
        }
        ASSERT_TRUE(idle_at);
        const double after = seconds_between(scheduled, *idle_at);
        EXPECT_GE(after, c.earliest_s);
        EXPECT_LE(after, c.latest_s);
        // Nothing released the hold in the first case, and it must not carry over.
        pill_hold_ = false;
    }
}

// Each post that is not "idle" outdates the timers scheduled before it. Both resets come due after
// "listening" was posted, and either of them would wipe a running dictation off the pill.
TEST_F(DictationTest, AnOlderStatesTimerNeverOverwritesANewerState) {
    ASSERT_TRUE(emit_pill_state(make_pill_state("done")));
    schedule_pill_reset(3500ms, false);
    ASSERT_TRUE(emit_pill_state(make_pill_state("error")));
    schedule_pill_reset(2600ms, false);
    ASSERT_TRUE(emit_pill_state(make_pill_state("listening")));
    run_timers();
    // Both resets were outrun by "listening".
    EXPECT_EQ(pill_states(), (std::vector<std::string>{"done", "error", "listening"}));

    // The same sequence without the last post: the reset of "done" is outdated by "error", whose
    // own reset is still current and leads on to the bar.
    shell_.clear();
    ASSERT_TRUE(emit_pill_state(make_pill_state("done")));
    schedule_pill_reset(3500ms, false);
    ASSERT_TRUE(emit_pill_state(make_pill_state("error")));
    schedule_pill_reset(2600ms, false);
    run_timers();
    // Only the newer reset runs; its "idle" keeps the hide timer alive.
    EXPECT_EQ(pill_states(), (std::vector<std::string>{"done", "error", "idle", "ready"}));
}

TEST_F(DictationTest, TimersDoNothingWhileARecordingIsActive) {
    ASSERT_TRUE(emit_pill_state(make_pill_state("done")));
    schedule_pill_reset(900ms, false);
    // Set after scheduling, so the check has to happen when the timer fires and not when it is
    // created.
    platform::recording_active = true;
    run_timers();
    EXPECT_EQ(pill_states(), (std::vector<std::string>{"done"}));
}

// The bar needs both its setting and a main window that is not in front; if either is missing, the
// pill window is hidden and no further state is posted.
TEST_F(DictationTest, HideAfterIdleBecomesTheBarOrHidesThePill) {
    struct Case {
        const char* name;
        bool bar;
        bool main_in_front;
        bool expect_ready;
    };
    const Case cases[] = {
        {"bar on, main window behind", true, false, true},
        {"bar off", false, false, false},
        {"main window in front", true, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        set_settings([&](storage::Settings& s) { s.barAlwaysVisible = c.bar; });
        platform::main_window_in_front = c.main_in_front;
        // Made visible first, as otherwise a pill that was never shown would pass for one that was
        // hidden.
        shell_.set_window("pill", true);
        shell_.clear();
        // Raised only so that its release by the hide can be seen.
        pill_hold_ = true;
        const MonotonicTime start = clock_.monotonic();
        ASSERT_TRUE(emit_pill_state(make_pill_state("idle")));
        schedule_pill_hide();
        EXPECT_FALSE(pill_hold_.load());  // the hide lets go of the hold at once
        run_timers();
        if (c.expect_ready) {
            EXPECT_EQ(pill_states(), (std::vector<std::string>{"idle", "ready"}));
            // "idle" is posted at the start without any clock movement, so this is the hide delay
            // itself.
            EXPECT_EQ(shell_.emitted().back().at - start, 260ms);
            EXPECT_EQ(shell_.window("pill"), true);
        } else {
            EXPECT_EQ(pill_states(), (std::vector<std::string>{"idle"}));
            EXPECT_EQ(shell_.window("pill"), false);
        }
    }
    // This flag lives outside the fixture, and the last case left it set.
    platform::main_window_in_front = false;
}

TEST_F(DictationTest, PillWindowAndBarFollowTheMainWindow) {
    // Main window in front: showing does nothing, the bar refresh hides.
    platform::main_window_in_front = true;
    show_pill_window();
    EXPECT_EQ(shell_.window("pill"), false);
    // Stricter than checking that the pill is hidden: the shell was not asked for anything at all.
    EXPECT_TRUE(shell_.calls().empty());
    shell_.set_window("pill", true);
    refresh_bar_visibility();
    EXPECT_EQ(shell_.window("pill"), false);
    platform::main_window_in_front = false;

    // During processing the refresh shows the pill and posts nothing.
    ASSERT_TRUE(emit_pill_state(make_pill_state("processing")));
    // Drops the "processing" post just made, so anything found below comes from the refresh.
    shell_.clear();
    refresh_bar_visibility();
    EXPECT_EQ(shell_.window("pill"), true);
    EXPECT_TRUE(pill_states().empty());

    // At rest with the bar on: "ready" and shown; with it off: hidden.
    ASSERT_TRUE(emit_pill_state(make_pill_state("idle")));
    shell_.clear();
    refresh_bar_visibility();
    EXPECT_EQ(pill_states(), (std::vector<std::string>{"ready"}));
    set_settings([](storage::Settings& s) { s.barAlwaysVisible = false; });
    refresh_bar_visibility();
    EXPECT_EQ(shell_.window("pill"), false);
}

class PillPlacementTest : public DictationTest {
protected:
    // Uses the shell's real position calculation, so the expected coordinates below test the
    // arithmetic and not a stub. The guard is released through the same hook that the placement
    // calls from its timer.
    DictationUi placing_ui() {
        DictationUi ui = make_ui();
        ui.anchored_position = shell::anchored_pill_position;
        ui.release_move_guard = [] { platform::pill_move_guard = false; };
        return ui;
    }
    // Frames are in physical pixels and start at y 0. The work area equals the frame, so no panel
    // shifts the results.
    static platform::MonitorInfo monitor(std::int32_t x, std::uint32_t w, std::uint32_t h, double scale,
                                         bool primary) {
        platform::MonitorInfo m;
        m.frame = {x, 0, w, h};
        m.work_area = m.frame;
        m.scale = scale;
        m.primary = primary;
        return m;
    }
};

TEST_F(PillPlacementTest, AnchorsOnAHighDensityScreen) {
    shell_.set_monitors({monitor(0, 3024, 1964, 2, true)});
    const struct {
        const char* anchor;
        platform::WindowPosition expected;
    } cases[] = {{"top-left", {8, 8}}, {"bottom-center", {1112, 1732}}};
    // At scale 2 the margin of 4 logical pixels becomes 8. Centred, a pill 800 physical pixels
    // wide starts at (3024 - 800) / 2 = 1112.
    for (const auto& c : cases) {
        SCOPED_TRACE(c.anchor);
        set_settings([&](storage::Settings& s) { s.pillAnchor = c.anchor; });
        shell_.clear();
        place_pill_window(placing_ui());
        ASSERT_EQ(shell_.moves().size(), 1u);
        EXPECT_EQ(shell_.moves()[0], c.expected);
        EXPECT_TRUE(platform::pill_move_guard.load());  // until the short thread has run
        run_timers();
        EXPECT_FALSE(platform::pill_move_guard.load());
        const auto anchor_events = shell_.payloads("pill-anchor");
        ASSERT_EQ(anchor_events.size(), 1u);
        // The payload is JSON, so the anchor's name arrives inside quotes.
        EXPECT_EQ(anchor_events[0], "\"" + std::string(c.anchor) + "\"");
        EXPECT_EQ(shell_.emitted().back().target, "pill");
    }
}

// The monitor: the focused window's centre (logical), else the pointer, else the primary.
TEST_F(PillPlacementTest, ChoosesTheScreenOfTheFocusedWindowThenPointerThenPrimary) {
    set_settings([](storage::Settings& s) { s.pillAnchor = "top-left"; });
    // Left: 1920 physical at scale 1; right: 3840 physical at scale 2 (1920 logical wide).
    shell_.set_monitors({monitor(0, 1920, 1080, 1, true), monitor(1920, 3840, 2160, 2, false)});
    struct Case {
        const char* name;
        std::optional<LogicalRect> focused;
        std::optional<platform::PointerPosition> pointer;
        platform::WindowPosition expected;
    };
    // The pointer in the first row lies on the left screen, so 1928 shows that the focused window
    // wins over it. 1928 is the right screen's start at 1920 plus 8 at scale 2, while the primary
    // at scale 1 gives a margin of 4.
    const Case cases[] = {
        // Centre (2000, 500) lies only in the right monitor's logical frame [960, 2880).
        {"focused window", LogicalRect{1900, 400, 200, 200}, platform::PointerPosition{10, 10}, {1928, 8}},
        {"pointer", std::nullopt, platform::PointerPosition{2500, 100}, {1928, 8}},
        {"primary", std::nullopt, std::nullopt, {4, 4}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        shell_.set_pointer(c.pointer);
        shell_.clear();
        DictationUi ui = placing_ui();
        ui.focused_window = [&] { return c.focused; };
        place_pill_window(ui);
        ASSERT_EQ(shell_.moves().size(), 1u);
        EXPECT_EQ(shell_.moves()[0], c.expected);
        // Lets the move guard's timer finish before the next placement sets the guard again.
        run_timers();
    }
}

TEST_F(PillPlacementTest, HiddenPillIsPlacedBeforeItIsShown) {
    shell_.set_monitors({monitor(0, 3024, 1964, 2, true)});
    // show_pill_window takes no DictationUi, so the one that can place the pill has to be
    // installed first.
    install_dictation_ui(placing_ui());
    show_pill_window();
    EXPECT_EQ(shell_.moves().size(), 1u);
    EXPECT_EQ(shell_.window("pill"), true);
    // Moving a visible pill again would make it jump while the user is looking at it.
    show_pill_window();  // already visible: not moved again
    EXPECT_EQ(shell_.moves().size(), 1u);
}

// Seconds are cut off, not rounded: 3599.99 stays at 59:59 instead of jumping to an hour. 36061 is
// ten hours, one minute and one second, and a negative time shows as zero.
TEST(TrayTitle, MinutesBelowAnHourThenHours) {
    const struct {
        double seconds;
        const char* title;
    } cases[] = {{0, "\u25CF 00:00"},  {30.9, "\u25CF 00:30"},    {3599.99, "\u25CF 59:59"},
                 {3600, "\u25CF 1:00:00"}, {36061, "\u25CF 10:01:01"}, {-2, "\u25CF 00:00"}};
    for (const auto& c : cases) EXPECT_EQ(tray_recording_title(c.seconds), c.title) << c.seconds;
}

// Green includes both ends, -30 and -12, and -11.5 is already orange. A peak of -2 is red even
// though its level of -20 alone would be green, so the peak is able to override the level.
TEST(PillLevel, ZonesAndPayload) {
    const struct {
        float rms;
        float peak;
        const char* zone;
    } cases[] = {{-20, -6, "green"}, {-20, -2, "red"}, {-40, -6, "orange"}, {-71, -40, "red"},
                 {-30, -6, "green"}, {-12, -6, "green"}, {-11.5f, -6, "orange"}};
    for (const auto& c : cases) EXPECT_EQ(pill_level_zone(c.rms, c.peak), c.zone) << c.rms << " " << c.peak;
    EXPECT_EQ(pill_level_json(-20, -6, 0.5f), R"({"meter":0.5,"zone":"green","rmsDbfs":-20.0})");
    // Complete silence has an infinite level, which JSON cannot hold; it becomes null while the
    // zone is still worked out as red.
    EXPECT_EQ(pill_level_json(-std::numeric_limits<float>::infinity(), -120, 0),
              R"({"meter":0.0,"zone":"red","rmsDbfs":null})");
}

}  // namespace
}  // namespace dovar::dictation::test
