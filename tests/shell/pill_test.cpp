/*
 * Checks the pill's placement arithmetic, its watch rounds and its creation against FakeShell,
 * with a FakeClock in place of real time. A drag is played by changing the scripted position and
 * delivering a move event, which stamps the last user move. pill_watch_round then does one pass:
 * the hit test and, once 280 ms have gone by since that stamp, the snap. The snap's own moves come
 * back as events through on_pill_moved and must not count as drags. The guard, the stamp, the held
 * flag and the hit rectangle outlive a test, so the fixture resets them before and after.
 */
#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/shell/app.hpp"
#include "dovar/shell/pill.hpp"
#include "pill_fake_shell.h"

namespace dovar::shell {
namespace {

using namespace std::chrono_literals;
using platform::MonitorInfo;
using platform::ScreenRect;
using platform::WindowPosition;
using testing_support::FakeShell;

// The expected values follow from a pill of 400 by 112 and a margin of 4, both times the scale.
// For bottom-left at scale 2, x = 0 + 8 and y = 50 + 1840 − 224 − 8 = 1658, so the work area's own
// offset counts too.
TEST(shell_pill, anchored_positions) {
    struct Case {
        std::string_view anchor;
        ScreenRect area;
        double scale;
        WindowPosition want;
    };
    const ScreenRect hd{0, 0, 1920, 1080};
    const Case cases[] = {
        {"bottom-left", {0, 50, 3024, 1840}, 2, {8, 1658}},
        {"top-left", hd, 1, {4, 4}},
        {"top-center", hd, 1, {760, 4}},
        {"top-right", hd, 1, {1516, 4}},
        {"bottom-center", hd, 1, {760, 964}},
        {"bottom-right", hd, 1, {1516, 964}},
        // A second monitor left of the first, at a fractional scale: (1366 − 500) / 2 = 433.
        {"bottom-center", {-1366, 0, 1366, 768}, 1.25, {-1366 + 433, 768 - 140 - 5}},
        // An odd leftover width: (1921 − 400) / 2 = 760.5 rounds away from zero.
        {"top-center", {0, 0, 1921, 1080}, 1, {761, 4}},
        {"top-center", {-1921, 0, 1921, 1080}, 1, {-1161, 4}},  // −1160.5
        // Unknown texts read by their parts: bottom, centred.
        {"middle", hd, 1, {760, 964}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(anchored_pill_position(c.anchor, c.area, c.scale), c.want) << c.anchor << " scale " << c.scale;
    }
}

// The centre band includes both of its borders, and the exact middle height belongs to the bottom.
// The area runs from 100 to 3100, so its thirds lie at 1100 and 2100.
TEST(shell_pill, anchor_from_position_by_thirds_and_halves) {
    const ScreenRect area{100, 0, 3000, 1000};
    struct Case {
        double cx, cy;
        std::string_view want;
    };
    const Case cases[] = {
        {100 + 999.999, 100, "top-left"},
        {100 + 1000, 100, "top-center"},  // exactly one third
        {100 + 2000, 100, "top-center"},  // exactly two thirds
        {100 + 2000.001, 100, "top-right"},
        {100 + 1500, 499.999, "top-center"},
        {100 + 1500, 500, "bottom-center"},  // exactly the middle
        {100, 999, "bottom-left"},
        {100 + 3000, 999, "bottom-right"},
    };
    for (const Case& c : cases) EXPECT_EQ(anchor_from_position(c.cx, c.cy, area), c.want) << c.cx << "," << c.cy;
    // Thirds of an area whose width does not divide evenly.
    EXPECT_EQ(anchor_from_position(1, 0, {0, 0, 3, 1}), "top-center");
    // The upper border itself. Neither 1/3 nor 2/3 has an exact double, so a position right on a
    // border still has to compare as equal to it.
    EXPECT_EQ(anchor_from_position(2, 0, {0, 0, 3, 1}), "top-center");
    EXPECT_EQ(anchor_from_position(0.999, 0, {0, 0, 3, 1}), "top-left");
    // An empty work area divides by 1.
    EXPECT_EQ(anchor_from_position(0, 0, {0, 0, 0, 0}), "top-left");
}

// One visible pill of 400 by 112 at (100, 900), on a single monitor of 1920 by 1080 at scale 1.
// Snap targets therefore have x = 4, 760 or 1516 and y = 4 or 964.
class shell_pill_watch : public ::testing::Test {
protected:
    void SetUp() override {
        // These are globals of the process. A guard left set or an old drag stamp would change
        // what the first round of the next test does.
        pill_held = false;
        platform::pill_move_guard = false;
        platform::set_pill_last_user_move(std::nullopt);
        set_pill_hit_rect(kInitialPillHitRect);
        // Drags are stamped from this clock and the watch round reads the same one, so the 280 ms
        // wait can be tested exactly.
        app.clock = &clock;
        shell.windows.emplace("pill", true);
        shell.monitor_list = {MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0, true}};
        shell.pill_position = WindowPosition{100, 900};
        // The window system reports every move as an event.
        shell.on_pill_moved = [this](WindowPosition p) { deliver_move(p); };
    }
    void TearDown() override {
        platform::pill_move_guard = false;
        platform::set_pill_last_user_move(std::nullopt);
        set_pill_hit_rect(kInitialPillHitRect);
        pill_held = false;
    }

    void deliver_move(WindowPosition p) {
        auto event = platform::WindowEvent::moved(p.x, p.y);
        // Goes through the program's own event handler, so pill_move_guard has its real effect: a
        // move that arrives while it is set is not stamped as the user's.
        handle_window_event(shell, "pill", event, app);
    }
    // A user drag: the window moves without the program.
    void user_moves_to(WindowPosition p) {
        // Written directly and not through set_window_position, so the drag does not show up among
        // the program's moves.
        shell.pill_position = p;
        deliver_move(p);
    }
    PillWatchEnv env() {
        return PillWatchEnv{.shell = shell,
                            .clock = clock,
                            .sleep =
                                [this](std::chrono::nanoseconds d) {
                                    // Called before the clock moves, so a test's hook acts at the
                                    // start of the pause.
                                    if (during_sleep) during_sleep(d);
                                    clock.advance_monotonic(d);
                                },
                            .save_anchor =
                                [this](std::string_view anchor) -> Status {
                                    // Noted before the failure is returned, so saved lists
                                    // attempts, including those that failed.
                                    saved.emplace_back(anchor);
                                    if (fail_save) return fail(ErrorCode::E_APP_02, "full");
                                    return {};
                                }};
    }
    // click_through is carried from one round to the next; that is how a round knows whether the
    // state it wants has already been sent.
    void round() { pill_watch_round(env(), click_through); }
    std::vector<WindowPosition> program_moves() const { return shell.moves; }

    FakeClock clock;
    FakeShell shell;
    App app;
    ClickThrough click_through = ClickThrough::Unknown;
    std::vector<std::string> saved;
    bool fail_save = false;
    std::function<void(std::chrono::nanoseconds)> during_sleep;
};

// Five rounds give three sends: the first point outside sends true, the second nothing, the left
// border false, the right border nothing, and 0.01 beyond it true again.
TEST_F(shell_pill_watch, click_through_is_sent_on_change_only_and_reset_while_hidden) {
    const PillRect r = kInitialPillHitRect;
    // Set without a move event, so no snap is pending while the hit test is checked.
    shell.pill_position = WindowPosition{1000, 500};
    shell.pill_scale = 2.0;
    // Edges of the hit rectangle at scale 2 count as inside.
    const double left = 1000 + 2 * r.x, top = 500 + 2 * r.y;
    const double right = left + 2 * r.width, bottom = top + 2 * r.height;
    struct Step {
        double px, py;
        bool held;
    };
    const Step steps[] = {{left - 1, top, false}, {left - 0.5, top, false}, {left, top, true},
                          {right, bottom, true},  {right + 0.01, bottom, false}};
    for (const Step& s : steps) {
        shell.pointer = platform::PointerPosition{s.px, s.py};
        round();
        EXPECT_EQ(pill_held.load(), s.held) << s.px << "," << s.py;
    }
    EXPECT_EQ(shell.click_through, (std::vector<bool>{true, false, true}));

    // Hidden: held clears in one round and the next visible round sends again.
    pill_held = true;
    shell.windows["pill"] = false;
    round();
    EXPECT_FALSE(pill_held.load());
    EXPECT_EQ(click_through, ClickThrough::Unknown);
    shell.windows["pill"] = true;
    // The pointer is still outside, so the wanted value is the same true as before; it goes out
    // again because the state was set back to Unknown.
    round();
    EXPECT_EQ(shell.click_through, (std::vector<bool>{true, false, true, true}));

    // A failed visibility question counts as hidden.
    pill_held = true;
    shell.fail_visibility = true;
    round();
    EXPECT_FALSE(pill_held.load());
}

// With the pill at (100, 900) and scale 1, the pointer is 10 right of and 5 below its corner. That
// is inside the full 400 by 112 rectangle and outside the default one, so only the rectangle
// decides the result.
TEST_F(shell_pill_watch, the_front_ends_bounds_move_the_hit_test) {
    set_pill_hit_rect({0, 0, 400, 112});
    shell.pointer = platform::PointerPosition{110, 905};  // inside the default border
    round();
    EXPECT_TRUE(pill_held.load());
    set_pill_hit_rect(kInitialPillHitRect);
    round();
    EXPECT_FALSE(pill_held.load());
    EXPECT_EQ(shell.click_through, (std::vector<bool>{false, true}));
}

TEST_F(shell_pill_watch, a_failed_lookup_skips_the_hit_test_but_not_the_snap) {
    pill_held = true;
    shell.pointer.reset();
    // The centre is (300, 956), left of 640 and below 540. That reads as bottom-left, whose target
    // is (4, 964).
    user_moves_to({100, 900});
    clock.advance_monotonic(300ms);
    round();
    EXPECT_TRUE(pill_held.load());  // unchanged: no hit test this round
    EXPECT_TRUE(shell.click_through.empty());
    EXPECT_EQ(saved, (std::vector<std::string>{"bottom-left"}));
    EXPECT_EQ(program_moves().back(), (WindowPosition{4, 964}));
}

// Moves at 0, 100, … 2000 ms make 21 events, and each one restarts the 280 ms wait. Ending at 3 s
// leaves about a second for the snap.
TEST_F(shell_pill_watch, a_long_drag_snaps_only_280_ms_after_its_last_move) {
    const MonotonicTime began = clock.monotonic();
    MonotonicTime last_move{};
    std::optional<MonotonicTime> first_program_move;
    // set_window_position calls this hook and user_moves_to does not, so the time noted is that of
    // the snap's first step.
    shell.on_pill_moved = [&](WindowPosition p) {
        if (!first_program_move) first_program_move = clock.monotonic();
        deliver_move(p);
    };
    int user_moves = 0;
    while (clock.monotonic() - began < 3s) {
        const auto now = clock.monotonic() - began;
        // A move every 100 ms for 2 s, creeping right.
        if (user_moves <= 20 && now >= user_moves * 100ms) {
            user_moves_to({100 + user_moves * 10, 900});
            last_move = clock.monotonic();
            ++user_moves;
        }
        // The round sleeps on the fake clock, which is what carries this loop towards its end.
        round();
        // True until the move due at 2 s has been made, which raises user_moves to 21. From then
        // on program moves are allowed.
        if (user_moves <= 20) {
            ASSERT_TRUE(program_moves().empty()) << "snapped during the drag";
        }
    }
    ASSERT_TRUE(first_program_move);
    EXPECT_GE(*first_program_move - last_move, 280ms);
    // The wait can run out just after a round has looked, so the snap may come up to one period
    // late.
    EXPECT_LT(*first_program_move - last_move, 280ms + kPillWatchPeriod);
    // One animation has ten steps; a larger number would mean a second snap.
    EXPECT_EQ(program_moves().size(), 10u);
    EXPECT_EQ(saved.size(), 1u);
}

TEST_F(shell_pill_watch, the_animation_eases_to_the_target_and_schedules_nothing) {
    // 80 ms after the last step, just before the guard clears, a late move event.
    during_sleep = [&](std::chrono::nanoseconds d) {
        // The settling pause is recognised by its length. The guard must still be set during it,
        // or the late event would be stamped as a new drag and start another snap.
        if (d == kPillSnapSettle) {
            EXPECT_TRUE(platform::pill_move_guard.load());
            deliver_move(*shell.pill_position);
        }
    };
    user_moves_to({1000, 100});  // centre (1200, 156): top-center
    clock.advance_monotonic(280ms);
    round();
    const WindowPosition target{760, 4};
    ASSERT_EQ(program_moves().size(), 10u);
    // Ease-out cubic from (1000, 100): step 1 is 27.1 % of the way.
    EXPECT_EQ(program_moves()[0], (WindowPosition{1000 - 65, 100 - 26}));
    // Step 5 of 10: 1 − 0.5³ = 0.875, and that share of 240 and 96 is 210 and 84.
    EXPECT_EQ(program_moves()[4], (WindowPosition{1000 - 210, 100 - 84}));  // 87.5 %
    EXPECT_EQ(program_moves().back(), target);
    EXPECT_FALSE(platform::pill_move_guard.load());
    // Neither the ten steps nor the late event left a stamp, so the rounds below find no drag to
    // finish.
    EXPECT_FALSE(platform::pill_last_user_move());
    EXPECT_EQ(shell.emitted, (std::vector<FakeShell::Emitted>{{"pill", "pill-anchor", "\"top-center\""}}));

    for (int i = 0; i < 20; ++i) round();
    EXPECT_EQ(program_moves().size(), 10u);
    EXPECT_EQ(saved.size(), 1u);
}

// A failed save costs just the stored anchor: the pill still moves, and its web view still hears
// where it went. The centre (1700, 1006) is right of 1280 and below 540, hence bottom-right.
TEST_F(shell_pill_watch, a_failed_save_still_snaps_and_tells_the_pill) {
    fail_save = true;
    user_moves_to({1500, 950});
    clock.advance_monotonic(280ms);
    round();
    EXPECT_EQ(saved, (std::vector<std::string>{"bottom-right"}));
    EXPECT_EQ(program_moves().back(), (WindowPosition{1516, 964}));
    EXPECT_EQ(shell.emitted, (std::vector<FakeShell::Emitted>{{"pill", "pill-anchor", "\"bottom-right\""}}));
}

// On the second monitor, left ends at 1920 + 3024 / 3 = 2928 and bottom starts at −150 + 920 =
// 770. The target is x = 1920 + 8 and y = 1458. pill_scale is still 1.0 here, so the margin of 8
// shows that the monitor's scale of 2 was used.
TEST_F(shell_pill_watch, a_pill_dropped_on_a_second_monitor_uses_its_area_and_scale) {
    shell.monitor_list.push_back(MonitorInfo{{1920, -200, 3024, 1964}, {1920, -150, 3024, 1840}, 2.0, false});
    shell.pill_size = platform::WindowSize{800, 224};
    user_moves_to({2000, 1300});  // centre (2400, 1412): left, bottom of the second monitor
    clock.advance_monotonic(400ms);
    round();
    EXPECT_EQ(saved, (std::vector<std::string>{"bottom-left"}));
    EXPECT_EQ(program_moves().back(), (WindowPosition{1928, -150 + 1840 - 224 - 8}));
}

TEST_F(shell_pill_watch, a_snap_without_a_monitor_or_geometry_ends_the_round) {
    shell.monitor_list.clear();
    user_moves_to({100, 900});
    clock.advance_monotonic(300ms);
    round();
    EXPECT_TRUE(program_moves().empty());
    EXPECT_TRUE(saved.empty());
    EXPECT_FALSE(platform::pill_last_user_move());  // taken: the drag is over

    shell.monitor_list = {MonitorInfo{{0, 0, 1920, 1080}, {0, 0, 1920, 1080}, 1.0, true}};
    // Now there is a monitor, but without a size the pill's centre cannot be computed.
    shell.pill_size.reset();
    user_moves_to({100, 900});
    clock.advance_monotonic(300ms);
    round();
    EXPECT_TRUE(program_moves().empty());
    // A round that gives up must leave the guard clear; otherwise later drags would be taken for
    // the program's own moves.
    EXPECT_FALSE(platform::pill_move_guard.load());
}

TEST_F(shell_pill_watch, a_missing_or_hidden_pill_does_nothing) {
    user_moves_to({100, 900});
    clock.advance_monotonic(300ms);
    shell.windows["pill"] = false;
    round();
    EXPECT_TRUE(program_moves().empty());
    EXPECT_TRUE(platform::pill_last_user_move());  // waits for the pill to show
    // With no window at all, a round again neither tests the pointer nor snaps.
    shell.windows.clear();
    round();
    EXPECT_TRUE(program_moves().empty());
    EXPECT_TRUE(shell.click_through.empty());
}

// The watcher is started only by a call that really makes the window: not by the second call,
// which finds it there, and not by one whose creation fails.
TEST(shell_pill, creation_once_with_the_pill_attributes) {
    FakeShell shell;
    int watchers = 0;
    auto start = [&](platform::Shell&) {
        ++watchers;
        return true;
    };
    ASSERT_TRUE(create_pill_window(shell, start));
    ASSERT_TRUE(create_pill_window(shell, start));  // exists: success, nothing new
    ASSERT_EQ(shell.created.size(), 1u);
    EXPECT_EQ(watchers, 1);
    const platform::WebviewWindowSpec& spec = shell.created[0];
    EXPECT_EQ(spec.window.label, "pill");
    EXPECT_EQ(spec.window.url, "index.html?view=pill");
    EXPECT_EQ(spec.window.title, "Dovar Ziror");
    EXPECT_EQ(spec.window.width, 400u);
    EXPECT_EQ(spec.window.height, 112u);
    // Joined with ||, so a single flag that is set fails the check; the next one uses && and needs
    // all of its flags set.
    EXPECT_FALSE(spec.window.visible || spec.resizable || spec.decorations || spec.focused || spec.focusable ||
                 spec.shadow);
    EXPECT_TRUE(spec.transparent && spec.always_on_top && spec.visible_on_all_workspaces && spec.skip_taskbar);

    FakeShell failing;
    failing.fail_create_window = true;
    EXPECT_FALSE(create_pill_window(failing, start));
    EXPECT_EQ(watchers, 1);
    // A watcher that cannot start is not the start's failure.
    FakeShell other;
    EXPECT_TRUE(create_pill_window(other, [](platform::Shell&) { return false; }));
}

// The match is exact in case, spacing and punctuation. anchored_pill_position is more lenient and
// places even unknown texts by their parts.
TEST(shell_pill, anchor_texts) {
    for (std::string_view a : {"top-left", "top-center", "top-right", "bottom-left", "bottom-center", "bottom-right"})
        EXPECT_TRUE(is_pill_anchor(a)) << a;
    for (std::string_view a : {"", "top", "Top-left", "top-left ", "bottom_center"}) EXPECT_FALSE(is_pill_anchor(a)) << a;
}

}  // namespace
}  // namespace dovar::shell
