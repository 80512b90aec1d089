// The shortcut model (text form, normalising, containment, reserved list,
// ids) and the matcher that turns key changes into shortcut events.

#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "dovar/platform/shortcuts.hpp"

namespace dovar::platform {
namespace {

using namespace std::chrono_literals;

std::string roundtrip(std::string_view text) {
    const auto parsed = parse_shortcut(text);
    return parsed ? format_shortcut(*parsed) : "<none>";
}

TEST(ShortcutText, ParsesAndWritesInTextOrder) {
    struct Case {
        std::string_view text;
        std::string_view written;
    };
    // Reading is tolerant of case, spaces, order and aliases; writing uses one fixed order and one
    // name per key. Sides survive, since nothing is normalised here, but both sides of a modifier
    // together are its group: "ShiftLeft+ShiftRight" is written "Shift". The plus sign only
    // separates parts, which is why the plus key has to be absent from "Cmd++".
    const Case cases[] = {
        {"Fn", "Fn"},
        {"Fn+Space", "Fn+Space"},
        {"Fn+Ctrl", "Ctrl+Fn"},
        {"Cmd+Shift+K", "Shift+Cmd+K"},
        {" cmd + shift + k ", "Shift+Cmd+K"},
        {"Alt+Control+Super+Fn+F5", "Ctrl+Opt+Cmd+Fn+F5"},
        {"ShiftLeft+ShiftRight", "Shift"},
        {"CtrlRight", "CtrlRight"},
        {"CmdLeft+OptRight+A", "OptRight+CmdLeft+A"},
        {"Escape", "Escape"},
        {"F15", "F15"},
        {"Cmd+Backspace", "Cmd+Delete"},
        {"Cmd+Del", "Cmd+ForwardDelete"},
        {"Cmd+Comma", "Cmd+,"},
        {"Cmd+Equal", "Cmd+="},
        {"Cmd+Minus", "Cmd+-"},
        {"Opt+\\", "Opt+\\"},
        {"Opt+\xC2\xA7", "Opt+\xC2\xA7"},
        {"Shift+MouseX1", "Shift+MouseX1"},
        {"keypadenter", "KeypadEnter"},
        // Not shortcuts: empty parts, two keys, unknown names.
        {"", "<none>"},
        {"+", "<none>"},
        {"Cmd+", "<none>"},
        {"Cmd++", "<none>"},
        {"Cmd+K+L", "<none>"},
        {"Hyper+K", "<none>"},
        {"Cmd+Kx", "<none>"},
    };
    for (const auto& c : cases) EXPECT_EQ(roundtrip(c.text), c.written) << "'" << c.text << "'";
    EXPECT_EQ(format_shortcut(Shortcut{}), "(none)");
}

TEST(ShortcutText, EveryKeyNameReadsBack) {
    // Walks the Key values as numbers from 0 to kKeyCount - 1, so a new key is covered without
    // touching this test and fails it if its name does not read back. Each key is tried with
    // modifiers and alone.
    for (std::size_t i = 0; i < kKeyCount; ++i) {
        const Shortcut s{kCtrl | kFn, static_cast<Key>(i)};
        EXPECT_EQ(parse_shortcut(format_shortcut(s)), s) << key_name(s.key.value());
        const Shortcut alone{0, static_cast<Key>(i)};
        EXPECT_EQ(parse_shortcut(format_shortcut(alone)), alone) << key_name(alone.key.value());
    }
}

// A right side keeps its meaning only when it is the whole shortcut. Next to a key or another
// modifier it widens to the group: right Cmd with K becomes Cmd+K, which either side then
// satisfies. A lone left side widens as well.
TEST(ShortcutModel, NormalisingKeepsOnlyALoneRightSide) {
    struct Case {
        Shortcut in;
        Shortcut out;
    };
    const Case cases[] = {
        {{kCmdRight, {}}, {kCmdRight, {}}},
        {{kShiftRight, {}}, {kShiftRight, {}}},
        {{kCmdLeft, {}}, {kCmd, {}}},
        {{kCmdRight, Key::K}, {kCmd, Key::K}},
        {{kCmdRight | kShiftRight, {}}, {kCmd | kShift, {}}},
        {{kFn | kCtrlLeft, {}}, {kFn | kCtrl, {}}},
        {{kFn, Key::Space}, {kFn, Key::Space}},
    };
    for (const auto& c : cases) EXPECT_EQ(normalize_modifiers(c.in), c.out) << format_shortcut(c.in);
}

TEST(ShortcutModel, IdsAreEqualExactlyForEqualCombinations) {
    // The parse result is used unchecked, so the texts passed in must be valid shortcuts.
    auto id = [](std::string_view text) { return shortcut_id(*parse_shortcut(text)); };
    // Ids are taken after normalising: left Cmd and right Shift with K widen to the same groups as
    // the plain form.
    EXPECT_EQ(id("Shift+Cmd+K"), id("CmdLeft+ShiftRight+K"));
    EXPECT_EQ(id("Fn+Ctrl"), id("Ctrl+Fn"));
    // A lone right side is not widened, so it needs an id of its own beside the group's.
    EXPECT_NE(id("CmdRight"), id("Cmd"));
    EXPECT_NE(id("Fn"), id("Fn+Space"));
    EXPECT_NE(id("A"), id("B"));
    EXPECT_NE(shortcut_id(Shortcut{}), 0u);
}

TEST(ShortcutModel, Overlap) {
    struct Case {
        std::string_view a, b;
        bool contains;
    };
    // The question has a direction: does a contain b? Equal shortcuts count as contained. Both are
    // compared in normalised form, which explains the side cases: "CmdLeft" alone becomes the
    // group Cmd and so contains "CmdRight", while "ShiftRight" stays one side and shares nothing
    // with it.
    const Case cases[] = {
        {"Fn+Space", "Fn", true},  // talk Fn+Space contains hands-free Fn
        {"Fn", "Fn+Space", false},
        {"Fn+Ctrl", "Fn", true},
        {"Shift+Cmd+K", "Cmd+K", true},
        {"Shift+Cmd+K", "Shift+Cmd", true},
        {"Shift+Cmd", "Shift+Cmd+K", false},
        {"Cmd+K", "Cmd+J", false},
        {"Fn+K", "Fn+K", true},
        {"CmdRight+K", "CmdRight", true},
        {"CmdLeft", "CmdRight", true},  // a lone left side stands for its group
        {"ShiftRight", "CmdRight", false},
        {"CmdLeft+K", "Cmd+K", true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(shortcuts_overlap(*parse_shortcut(c.a), *parse_shortcut(c.b)), c.contains) << c.a << " ⊇ " << c.b;
    }
}

TEST(ShortcutModel, ReservedListWithCtrlTwins) {
    ASSERT_EQ(reserved_shortcut_texts().size(), 57u);
    // Counts the entries that use Cmd on either side, since each of them is expected to gain a
    // second form with Ctrl in its place.
    std::size_t cmd_entries = 0;
    for (std::string_view text : reserved_shortcut_texts()) {
        const auto parsed = parse_shortcut(text);
        ASSERT_TRUE(parsed) << text;
        if (parsed->modifiers & kCmd) ++cmd_entries;
    }
    // The total is exact, so a twin that is missing, or merged with an entry already listed, shows
    // up here.
    EXPECT_EQ(reserved_shortcuts().size(), 57u + cmd_entries);

    // "CtrlLeft+V" is caught as well as "Ctrl+V", so naming a side does not get round the list.
    for (std::string_view text : {"Cmd+C", "Ctrl+C", "Ctrl+V", "Ctrl+Z", "Ctrl+S", "Ctrl+Shift+Z", "CtrlLeft+V",
                                  "Fn+F11", "Fn+F12", "Ctrl+Space", "Cmd+Backspace", "Ctrl+F"}) {
        EXPECT_TRUE(is_reserved_shortcut(*parse_shortcut(text))) << text;
    }
    // Near misses: the same keys with another set of modifiers, or a neighbouring function key,
    // stay free to use.
    for (std::string_view text : {"Fn", "Fn+Space", "Ctrl+Fn", "Shift+Cmd+K", "Ctrl+Shift+K", "Fn+F10", "Cmd+Opt+V"}) {
        EXPECT_FALSE(is_reserved_shortcut(*parse_shortcut(text))) << text;
    }
}

// ---- Matcher ------------------------------------------------------------------------------

MonotonicTime at_ms(int ms) { return MonotonicTime(std::chrono::milliseconds(ms)); }

// One key change or a poll: "+Fn@0", "-Space@120", "poll@200".
void apply(ShortcutMatcher& m, std::string_view step) {
    // For "+Fn@0" the sign is at 0 and the "@" at 3, so the name is the two characters from 1 and
    // the time is what follows the "@".
    const auto at_pos = step.find('@');
    const int ms = std::stoi(std::string(step.substr(at_pos + 1)));
    if (step.starts_with("poll")) {
        m.poll(at_ms(ms));
        return;
    }
    const bool down = step.front() == '+';
    const std::string_view name = step.substr(1, at_pos - 1);
    const auto parsed = parse_shortcut(name);
    // A failing ASSERT leaves only this helper; the remaining steps of the case still run.
    ASSERT_TRUE(parsed) << name;
    // A step changes either one key or modifiers. In a combined name such as "Fn+Space" the
    // modifiers would be ignored, so the tables press them in separate steps.
    if (parsed->key) {
        down ? m.key_down(*parsed->key, at_ms(ms)) : m.key_up(*parsed->key, at_ms(ms));
    } else {
        down ? m.modifier_down(parsed->modifiers, at_ms(ms)) : m.modifier_up(parsed->modifiers, at_ms(ms));
    }
}

// The views point at string literals, so a case can be copied freely. The names in expected are
// the registered texts, exactly as spelled there.
struct MatcherCase {
    std::string_view name;
    std::vector<std::string_view> registered;
    bool recording;
    std::vector<std::string_view> steps;
    std::vector<std::string> expected;  // "<registration> down|up @<ms>"
};

TEST(ShortcutMatcher, Table) {
    // "Fn" is contained in both other shortcuts, so its press is held back for a moment to see
    // whether it grows into one of them. The registered set therefore decides the timing: alone,
    // "Fn" goes out at once.
    const std::vector<std::string_view> slots = {"Fn", "Fn+Space", "Fn+Ctrl"};
    const std::vector<std::string_view> slots_and_escape = {"Fn", "Fn+Space", "Fn+Ctrl", "Escape"};
    // A poll plays the part of the timer that lets a held-back press go. Events carry the time of
    // the key change, not of the poll: "+Fn@0" followed by a poll at 250 is reported as down @0.
    // If another key arrives first, the press was never reported and vanishes silently; if it
    // arrives after, a cancelled event takes it back. Cancelling is final, so the later "-Fn@400"
    // adds no "up". With recording set, a further key neither cancels the press nor starts another
    // slot.
    const std::vector<MatcherCase> cases = {
        {"talk held 400 ms goes out after the chord window", slots, false,
         {"+Fn@0", "poll@199", "poll@200", "-Fn@400"},
         {"Fn down @0", "Fn up @400"}},
        {"talk then space within the window is only hands-free", slots, false,
         {"+Fn@0", "+Space@80", "poll@400", "-Space@500", "-Fn@520"},
         {"Fn+Space down @80", "Fn+Space up @500"}},
        {"left then right Ctrl is command at once; left up presses nothing", slots, false,
         {"+CtrlLeft@0", "+Fn@30", "-CtrlLeft@300", "poll@600", "-Fn@700"},
         {"Fn+Ctrl down @30", "Fn+Ctrl up @300"}},
        {"right then left Ctrl inside the window is command", slots, false,
         {"+Fn@0", "+CtrlLeft@50", "-Fn@300", "-CtrlLeft@320"},
         {"Fn+Ctrl down @50", "Fn+Ctrl up @300"}},
        {"an 80 ms tap reports press and release together", slots, false,
         {"+Fn@0", "-Fn@80", "poll@400"},
         {"Fn down @0", "Fn up @80"}},
        {"while recording, Fn+Space is one talk press and no hands-free", slots, true,
         {"+Fn@0", "+Space@50", "-Space@100", "-Fn@150"},
         {"Fn down @0", "Fn up @150"}},
        {"space after the window cancels the talk press and is hands-free", slots, false,
         {"+Fn@0", "poll@250", "+Space@300", "-Space@350", "-Fn@400"},
         {"Fn down @0", "Fn cancelled @300", "Fn+Space down @300", "Fn+Space up @350"}},
        {"Right Ctrl+C after the window cancels the talk press", slots, false,
         {"+Fn@0", "poll@250", "+C@300", "-C@350", "-Fn@400"},
         {"Fn down @0", "Fn cancelled @300"}},
        {"a chord cancels a press that nothing held back", {"Fn"}, false,
         {"+Fn@0", "+C@100", "-C@150", "-Fn@200"},
         {"Fn down @0", "Fn cancelled @100"}},
        {"the program's own Ctrl+V while the talk key is held cancels nothing", slots, false,
         {"+Fn@0", "poll@250", "+CtrlLeft@300", "+V@310", "-V@320", "-CtrlLeft@330", "-Fn@400"},
         {"Fn down @0", "Fn up @400"}},
        {"while recording a further key cancels nothing", slots, true,
         {"+Fn@0", "+C@50", "-C@100", "-Fn@150"},
         {"Fn down @0", "Fn up @150"}},
        {"an unregistered combination cancels the held-back press", slots, false,
         {"+Fn@0", "+A@50", "poll@400", "-A@450", "-Fn@500"},
         {}},
        {"a shortcut nothing contains goes out at once", {"Fn"}, false,
         {"+Fn@0", "-Fn@90"},
         {"Fn down @0", "Fn up @90"}},
        {"auto-repeat of a held key reports nothing more", slots, true,
         {"+Fn@0", "+Fn@30", "+Fn@60", "-Fn@90"},
         {"Fn down @0", "Fn up @90"}},
        {"Escape matches whatever is held, even during a press", slots_and_escape, true,
         {"+Fn@0", "+ShiftLeft@20", "+Escape@40", "-Escape@60", "-Fn@80", "-ShiftLeft@90"},
         {"Fn down @0", "Escape down @40", "Escape up @60", "Fn up @80"}},
        {"a group matches either side", {"Shift+Cmd+K"}, false,
         {"+ShiftRight@0", "+CmdLeft@10", "+K@20", "+ShiftLeft@30", "-ShiftLeft@40", "-K@50"},
         {"Shift+Cmd+K down @20", "Shift+Cmd+K up @50"}},
        {"a lone side matches only that side", {"ShiftRight"}, false,
         {"+ShiftLeft@0", "-ShiftLeft@10", "+ShiftRight@20", "-ShiftRight@30"},
         {"ShiftRight down @20", "ShiftRight up @30"}},
        {"an extra modifier is not the shortcut", {"Cmd+K"}, false,
         {"+CmdLeft@0", "+OptLeft@5", "+K@10", "-K@20"},
         {}},
        {"a key-up never presses", slots, false,
         {"+Fn@0", "+Space@10", "-Space@20", "poll@500", "-Fn@600"},
         {"Fn+Space down @10", "Fn+Space up @20"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        std::vector<std::string> seen;
        // Must exist before the matcher, whose callback refers to it, and is filled as the
        // shortcuts are added, because the ids are known only then.
        std::vector<std::pair<std::uint32_t, std::string>> names;
        // The matcher is given a pointer to this flag, so it is declared first and thereby
        // destroyed last.
        std::atomic<bool> recording{c.recording};
        ShortcutMatcher m(
            [&](const ShortcutEvent& e) {
                // The "?" remains for an id that was never registered, so such an event fails the
                // comparison instead of passing unnoticed.
                std::string name = "?";
                for (const auto& [id, text] : names) {
                    if (id == e.id) name = text;
                }
                const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(e.at.time_since_epoch()).count();
                const char* state = e.state == ShortcutState::Pressed    ? " down @"
                                    : e.state == ShortcutState::Released ? " up @"
                                                                         : " cancelled @";
                seen.push_back(name + state + std::to_string(ms));
            },
            &recording);
        // All shortcuts are added before the first step, since which of them contain one another
        // affects when a press is reported.
        for (std::string_view text : c.registered) names.emplace_back(m.add(*parse_shortcut(text)), text);
        for (std::string_view step : c.steps) apply(m, step);
        // Compares the whole list in order: a missing, extra or swapped event fails the case.
        EXPECT_EQ(seen, c.expected);
    }
}

TEST(ShortcutMatcher, DeadlineAndRegistrationCounts) {
    std::vector<ShortcutEvent> seen;
    // No recording flag is passed here, so the matcher runs without one.
    ShortcutMatcher m([&](const ShortcutEvent& e) { seen.push_back(e); });
    const std::uint32_t talk = m.add(*parse_shortcut("Fn"));
    m.add(*parse_shortcut("Fn+Space"));
    // The same combination twice counts twice.
    EXPECT_EQ(m.add(*parse_shortcut("Fn")), talk);
    // Takes back one of the two registrations of "Fn"; the other remains, as the deadline below
    // shows.
    EXPECT_TRUE(m.remove(talk));

    // With nothing held back there is no time at which a poll would be needed.
    EXPECT_FALSE(m.next_deadline());
    m.modifier_down(kFn, at_ms(10));
    // "Fn+Space" contains "Fn", so the press waits, and its deadline counts from the key change at
    // 10 ms.
    EXPECT_EQ(m.next_deadline(), at_ms(10) + kChordWindow);
    // Removing the held-back registration drops its press.
    EXPECT_TRUE(m.remove(talk));
    // Both registrations are gone by now, so a further removal reports false.
    EXPECT_FALSE(m.remove(talk));
    EXPECT_FALSE(m.next_deadline());
    // Long after the window, neither the poll nor the release may bring the dropped press back.
    m.poll(at_ms(1000));
    m.modifier_up(kFn, at_ms(1100));
    EXPECT_TRUE(seen.empty());
}

TEST(ShortcutFakes, ListenerAndWatcher) {
    // Held by the test as well as by the fake, so it can still be inspected after the listener is
    // gone.
    auto shared = std::make_shared<FakeShortcutListener::Shared>();
    shared->refuse = {"Fn+Ctrl"};
    std::vector<ShortcutEvent> seen;
    auto make = FakeShortcutListener::factory(shared);
    {
        auto listener = make([&](const ShortcutEvent& e) { seen.push_back(e); });
        ASSERT_TRUE(listener);
        const auto id = (*listener)->register_shortcut("Fn");
        ASSERT_TRUE(id);
        EXPECT_EQ(*id, shortcut_id(*parse_shortcut("Fn")));
        EXPECT_EQ((*listener)->register_shortcut("Fn+Ctrl").error().code, "E-HOTKEY-01");
        // Text that does not parse gets the same code as a shortcut the fake was told to refuse.
        EXPECT_EQ((*listener)->register_shortcut("Nope").error().code, "E-HOTKEY-01");
        EXPECT_TRUE(shared->emit(*id, ShortcutState::Pressed));
        EXPECT_EQ(shared->live_ids.size(), 1u);
        EXPECT_EQ(shared->listeners_alive, 1u);
    }
    // Leaving the block destroyed the listener, which has to take its registrations with it.
    EXPECT_EQ(shared->listeners_alive, 0u);
    EXPECT_TRUE(shared->live_ids.empty());
    EXPECT_EQ(seen.size(), 1u);

    FakeClock clock;
    auto script = std::make_shared<FakeKeyWatcher::Script>();
    // The watcher advances this clock itself when it waits in vain, so no real time passes.
    script->clock = &clock;
    script->events = {{kCmdLeft, {}, true}};
    FakeKeyWatcher watcher(script);
    // The scripted event is returned without using any time; the second wait finds the script
    // empty and lasts its full 50 ms, which is all the clock shows at the end. The extra
    // parentheses keep the commas in the braces from splitting the macro's arguments.
    EXPECT_EQ(watcher.wait(50ms), (RawKeyEvent{kCmdLeft, {}, true}));
    EXPECT_FALSE(watcher.wait(50ms));
    EXPECT_EQ(clock.monotonic(), MonotonicTime(50ms));
}

}  // namespace
}  // namespace dovar::platform
