// Registering the dictation shortcuts from the settings and capturing a new
// one for a slot, over a fake listener, a scripted key watcher and the fake
// clock.

#include <gtest/gtest.h>

#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "dictation_fixture.h"
#include "dovar/dictation/hotkeys.hpp"
#include "dovar/platform/shortcuts.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_export.hpp"
#include "dovar/storage/diagnostics_testing.hpp"

namespace dovar::dictation {
namespace {

using namespace platform;
using namespace std::chrono_literals;

// m holds the modifiers that are down after the event, not the ones that changed. Pressing left
// Shift while left Cmd is held is down(kCmdLeft | kShiftLeft), and letting go of the last key is
// up(kNone).
RawKeyEvent down(Modifiers m, std::optional<Key> k = std::nullopt) { return {m, k, true}; }
RawKeyEvent up(Modifiers m, std::optional<Key> k = std::nullopt) { return {m, k, false}; }

// Fixture for captures and registrations. It works on real settings and a real diagnostics log
// below the test's data folder, so tests can check what was saved and logged and not just what was
// returned.
class HotkeysTest : public test::DictationTest {
protected:
    void SetUp() override {
        test::DictationTest::SetUp();
        std::filesystem::create_directories(root() / storage::kDiagnosticsFolder);
        // Reset before and after each test, so that a writer set up for one test's folder is not
        // carried into the next.
        storage::testing::reset_diagnostics_writer();
    }
    void TearDown() override {
        storage::testing::reset_diagnostics_writer();
        test::DictationTest::TearDown();
    }

    // The JSON text of the last diagnostics event written, "" when none.
    static std::string last_logged() {
        // An unreadable log and an empty one both give "", which equals no expected event, so a
        // comparison fails with a readable message.
        auto log = storage::read_diagnostic_log();
        if (!log || log->empty()) return "";
        return std::string((*log)[log->size() - 1].event);
    }
    static std::string ui(std::string_view action) {
        return storage::diagnostic_event_json(storage::UiEvent{std::string(action)});
    }
    static std::string permission(bool granted) {
        return storage::diagnostic_event_json(storage::PermissionEvent{"hotkeys", granted});
    }

    // All that a capture leaves behind. The script is shared with the fake watcher, so its wait
    // count and its stopped flag can still be read when the capture is over.
    struct Captured {
        HotkeyCaptured result;
        std::vector<std::pair<std::string, std::string>> emitted;
        int finished = 0;
        std::shared_ptr<FakeKeyWatcher::Script> script;
    };

    // Runs a whole capture on the calling thread and returns when it has ended. It does not touch
    // cancel_: a test that sets the flag has to clear it again.
    Captured capture(HotkeySlot slot, std::vector<RawKeyEvent> events, bool watcher_fails = false) {
        Captured out;
        out.script = std::make_shared<FakeKeyWatcher::Script>();
        out.script->events = std::move(events);
        // Watcher and capture use the same fake clock, so the time spent in the watcher's waits
        // counts towards the capture's time limit.
        out.script->clock = &clock_;
        CaptureContext context;
        if (watcher_fails) {
            context.make_watcher = []() -> Result<std::unique_ptr<KeyWatcher>> { return fail(ErrorCode::E_HOTKEY_01); };
        } else {
            context.make_watcher = FakeKeyWatcher::factory(out.script);
        }
        context.clock = &clock_;
        context.cancel = &cancel_;
        // This callback and the next refer to the local out, which works because capture_hotkey()
        // has finished with them before this function returns.
        context.emit = [&out](std::string_view event, std::string_view payload) {
            out.emitted.emplace_back(event, payload);
        };
        // A counter and not a flag, so that a second call would be noticed too.
        context.on_finished = [&out] { ++out.finished; };
        out.result = capture_hotkey(slot, context);
        return out;
    }

    std::atomic<bool> cancel_{false};
};

constexpr Modifiers kNone = 0;

TEST_F(HotkeysTest, CaptureTable) {
    struct Case {
        std::string_view name;
        HotkeySlot slot;
        std::string talk = "Fn";
        std::optional<std::string> hands_free = "Fn+Space";
        std::vector<RawKeyEvent> events;
        // usedBy names the other slot for "in_use" and is null for the rest. overlap is no
        // rejection: hands-free Fn under talk Fn+Space is reported as overlapping and saved all
        // the same, while Fn+Space under talk Fn is not reported.
        std::string json;
    };
    // The candidate grows with each press and is settled by the first release after one. In the
    // first row the leading up(kNone) comes before any press and is ignored. In the second,
    // letting go of Shift settles Shift+Cmd, so the K after it comes too late. The text has a
    // fixed order of its own: Fn, Cmd and K become "Cmd+Fn+K". A left modifier is written as the
    // group, a right one keeps its side, and both sides together are refused.
    const std::vector<Case> cases = {
        {"the largest combination before the first release",
         HotkeySlot::Talk, "Fn", "Fn+Space",
         {up(kNone), down(kCmdLeft), down(kCmdLeft | kShiftLeft), down(kCmdLeft | kShiftLeft, Key::K),
          up(kCmdLeft | kShiftLeft)},
         R"({"action":"talk","hotkey":"Shift+Cmd+K","rejected":null,"usedBy":null,"overlap":false})"},
        {"Shift released before K",
         HotkeySlot::Talk, "Fn", "Fn+Space",
         {down(kCmdLeft), down(kCmdLeft | kShiftLeft), up(kCmdLeft), down(kCmdLeft, Key::K)},
         R"({"action":"talk","hotkey":"Shift+Cmd","rejected":null,"usedBy":null,"overlap":false})"},
        {"right Cmd alone stays one-sided",
         HotkeySlot::Talk, "Fn", "Fn+Space", {down(kCmdRight), up(kNone)},
         R"({"action":"talk","hotkey":"CmdRight","rejected":null,"usedBy":null,"overlap":false})"},
        {"left Cmd alone is the group",
         HotkeySlot::Talk, "Fn", "Fn+Space", {down(kCmdLeft), up(kNone)},
         R"({"action":"talk","hotkey":"Cmd","rejected":null,"usedBy":null,"overlap":false})"},
        {"both Shift keys",
         HotkeySlot::Talk, "Fn", "Fn+Space", {down(kShiftLeft), down(kShift), up(kShiftLeft)},
         R"({"action":"talk","hotkey":null,"rejected":"both_sides","usedBy":null,"overlap":false})"},
        {"F15 alone for talk", HotkeySlot::Talk, "Fn", "Fn+Space", {down(kNone, Key::F15), up(kNone)},
         R"({"action":"talk","hotkey":"F15","rejected":null,"usedBy":null,"overlap":false})"},
        {"F15 alone for hands-free", HotkeySlot::HandsFree, "Fn", "Fn+Space", {down(kNone, Key::F15), up(kNone)},
         R"({"action":"hands-free","hotkey":"F15","rejected":null,"usedBy":null,"overlap":false})"},
        {"F15 alone for command", HotkeySlot::Command, "Fn", "Fn+Space", {down(kNone, Key::F15), up(kNone)},
         R"({"action":"command","hotkey":"F15","rejected":null,"usedBy":null,"overlap":false})"},
        {"F12 alone", HotkeySlot::Talk, "Fn", "Fn+Space", {down(kNone, Key::F12), up(kNone)},
         R"({"action":"talk","hotkey":null,"rejected":"not_allowed","usedBy":null,"overlap":false})"},
        {"CapsLock alone for hands-free", HotkeySlot::HandsFree, "Fn", "Fn+Space",
         {down(kNone, Key::CapsLock), up(kNone)},
         R"({"action":"hands-free","hotkey":"CapsLock","rejected":null,"usedBy":null,"overlap":false})"},
        {"CapsLock alone for command", HotkeySlot::Command, "Fn", "Fn+Space", {down(kNone, Key::CapsLock), up(kNone)},
         R"({"action":"command","hotkey":null,"rejected":"not_allowed","usedBy":null,"overlap":false})"},
        {"A alone", HotkeySlot::Talk, "Fn", "Fn+Space", {down(kNone, Key::A), up(kNone)},
         R"({"action":"talk","hotkey":null,"rejected":"not_allowed","usedBy":null,"overlap":false})"},
        {"Cmd+C", HotkeySlot::Talk, "Fn", "Fn+Space", {down(kCmdLeft, Key::C), up(kCmdLeft)},
         R"({"action":"talk","hotkey":null,"rejected":"not_allowed","usedBy":null,"overlap":false})"},
        {"Fn+F11", HotkeySlot::Talk, "Fn", "Fn+Space", {down(kFn, Key::F11), up(kFn)},
         R"({"action":"talk","hotkey":null,"rejected":"not_allowed","usedBy":null,"overlap":false})"},
        {"Ctrl+V, the synthetic paste", HotkeySlot::Talk, "Fn", "Fn+Space", {down(kCtrlLeft, Key::V), up(kCtrlLeft)},
         R"({"action":"talk","hotkey":null,"rejected":"not_allowed","usedBy":null,"overlap":false})"},
        {"command with the talk combination", HotkeySlot::Command, "Fn", "Fn+Space", {down(kFn), up(kNone)},
         R"({"action":"command","hotkey":null,"rejected":"in_use","usedBy":"talk","overlap":false})"},
        {"talk with the hands-free combination", HotkeySlot::Talk, "Fn", "Fn+Space",
         {down(kFn), down(kFn, Key::Space), up(kFn)},
         R"({"action":"talk","hotkey":null,"rejected":"in_use","usedBy":"hands-free","overlap":false})"},
        {"four parts", HotkeySlot::Talk, "Fn", "Fn+Space",
         {down(kCmdLeft | kShiftLeft | kOptLeft, Key::K), up(kNone)},
         R"({"action":"talk","hotkey":null,"rejected":"too_many","usedBy":null,"overlap":false})"},
        {"Fn+Cmd+K", HotkeySlot::Talk, "Fn", "Fn+Space", {down(kFn | kCmdLeft, Key::K), up(kNone)},
         R"({"action":"talk","hotkey":"Cmd+Fn+K","rejected":null,"usedBy":null,"overlap":false})"},
        {"Escape alone", HotkeySlot::Talk, "Fn", "Fn+Space", {down(kNone, Key::Escape), up(kNone)},
         R"({"action":"talk","hotkey":null,"rejected":"cancelled","usedBy":null,"overlap":false})"},
        {"hands-free Fn under talk Fn+Space overlaps", HotkeySlot::HandsFree, "Fn+Space", "F15",
         {down(kFn), up(kNone)},
         R"({"action":"hands-free","hotkey":"Fn","rejected":null,"usedBy":null,"overlap":true})"},
        {"hands-free Fn+Space under talk Fn does not", HotkeySlot::HandsFree, "Fn", std::nullopt,
         {down(kFn), down(kFn, Key::Space), up(kFn)},
         R"({"action":"hands-free","hotkey":"Fn+Space","rejected":null,"usedBy":null,"overlap":false})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        // Written anew for each row, because an accepted capture changes the settings and would
        // otherwise decide what is in use in the next row.
        set_settings([&](storage::Settings& s) {
            s.hotkey = c.talk;
            s.handsFreeHotkey = c.hands_free;
            s.commandHotkey = "Fn+Ctrl";
        });
        const auto before = storage::get_current_settings();
        const auto done = capture(c.slot, c.events);
        // One event is sent whatever the outcome, and the ASSERT guards the accesses to the first
        // element.
        ASSERT_EQ(done.emitted.size(), 1u);
        EXPECT_EQ(done.emitted[0].first, "hotkey-captured");
        EXPECT_EQ(done.emitted[0].second, c.json);
        EXPECT_EQ(done.finished, 1);
        EXPECT_TRUE(done.script->stopped);

        const auto after = storage::get_current_settings();
        if (done.result.hotkey) {
            EXPECT_EQ(hotkey_setting(after, c.slot), done.result.hotkey);
            EXPECT_EQ(last_logged(), ui("settings.hotkey_saved"));
        } else {
            // Comparing the whole settings as JSON shows that a rejected capture changed no other
            // field either, not just that the slot kept its value.
            EXPECT_EQ(storage::settings_to_json(after), storage::settings_to_json(before));
            EXPECT_EQ(last_logged(), ui("settings.hotkey_rejected"));
        }
    }
}

TEST_F(HotkeysTest, CaptureEndsWithoutRelease) {
    // 15 s without a release, in 50 ms polls; the candidate is dropped.
    {
        const auto done = capture(HotkeySlot::Talk, {down(kCmdLeft)});
        EXPECT_EQ(done.result.rejected, CaptureRejection::Cancelled);
        EXPECT_EQ(clock_.monotonic().time_since_epoch(), 15s);
        // One wait delivers the scripted press; after it 15,000 / 50 = 300 empty polls use up the
        // time limit, 301 in all.
        EXPECT_EQ(done.script->waits, 1u + 15'000 / 50);
        EXPECT_EQ(done.finished, 1);
    }
    // The cancel flag ends it at the next poll.
    cancel_ = true;
    {
        const auto done = capture(HotkeySlot::Talk, {down(kCmdLeft, Key::K), up(kNone)});
        EXPECT_EQ(done.result.rejected, CaptureRejection::Cancelled);
        // The flag is looked at before the first wait, so the complete Cmd+K in the script is not
        // even read.
        EXPECT_EQ(done.script->waits, 0u);
        EXPECT_EQ(done.finished, 1);
    }
    // Cleared so that the next result comes from the watcher that cannot be made and not from the
    // flag.
    cancel_ = false;
    // No watcher.
    {
        const auto done = capture(HotkeySlot::Command, {}, true);
        ASSERT_EQ(done.emitted.size(), 1u);
        EXPECT_EQ(done.emitted[0].second,
                  R"({"action":"command","hotkey":null,"rejected":"failed","usedBy":null,"overlap":false})");
        // Even with no watcher the end is reported once. The controller gives up its listener for
        // a capture and waits for this end to register again.
        EXPECT_EQ(done.finished, 1);
    }
    // None of the three captures may have touched the talk shortcut.
    EXPECT_EQ(storage::get_current_settings().hotkey, "Fn");
}

TEST_F(HotkeysTest, CaptureWhoseSaveFailsIsFailed) {
    // A plain file takes the place of the data folder, so nothing can be written below it and
    // saving the settings fails. The inner block closes the stream before the path is used.
    const auto file = root() / "not-a-folder";
    { std::ofstream(file) << "x"; }
    set_data_folder(file);
    const auto done = capture(HotkeySlot::Talk, {down(kCmdLeft, Key::K), up(kNone)});
    // Put back before the checks, so that a failed one cannot leave the rest of the test with the
    // unusable folder.
    set_data_folder(root());
    EXPECT_EQ(done.result.rejected, CaptureRejection::Failed);
    EXPECT_FALSE(done.result.hotkey);
    // The settings in memory must not run ahead of the disk: after a failed save the old shortcut
    // still applies.
    EXPECT_EQ(storage::get_current_settings().hotkey, "Fn");
    EXPECT_EQ(done.finished, 1);
}

TEST_F(HotkeysTest, RegistrationTable) {
    struct Case {
        std::string_view name;
        std::string talk;
        std::optional<std::string> hands_free;
        std::vector<std::string> refused;
        bool listener_fails;
        bool talk_registered, hands_free_registered, command_registered;
        std::optional<std::string> error;
    };
    // The slots are registered independently: a talk shortcut that is unreadable or refused does
    // not stop the other two. The reported error belongs to talk. A refused command shortcut or an
    // unset hands-free one leaves it empty, while having no listener sets it, since talk then
    // fails as well.
    const std::vector<Case> cases = {
        {"defaults", "Fn", "Fn+Space", {}, false, true, true, true, std::nullopt},
        {"talk does not parse", "Hyper", "Fn+Space", {}, false, false, true, true, "E-HOTKEY-01"},
        {"talk refused by the listener", "Fn", "Fn+Space", {"Fn"}, false, false, true, true, "E-HOTKEY-01"},
        {"no hands-free shortcut", "Fn", std::nullopt, {}, false, true, false, true, std::nullopt},
        {"command refused", "Fn", "Fn+Space", {"Fn+Ctrl"}, false, true, true, false, std::nullopt},
        {"no listener", "Fn", "Fn+Space", {}, true, false, false, false, "E-HOTKEY-01"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.name));
        auto shared = std::make_shared<FakeShortcutListener::Shared>();
        shared->refuse = c.refused;
        auto fails = std::make_shared<std::atomic<bool>>(c.listener_fails);
        auto factory = FakeShortcutListener::factory(shared, fails);
        // The command shortcut is not set here; the row that refuses "Fn+Ctrl" relies on that
        // being its default.
        set_settings([&](storage::Settings& s) {
            s.hotkey = c.talk;
            s.handsFreeHotkey = c.hands_free;
        });
        // New for each row, so no registration or listener is left from the row before.
        HotkeyRegistrations regs;
        register_hotkeys(regs, [&] { return factory([](const ShortcutEvent&) {}); });
        EXPECT_EQ(regs.talk.registered, c.talk_registered);
        EXPECT_EQ(regs.handsFree.registered, c.hands_free_registered);
        EXPECT_EQ(regs.command.registered, c.command_registered);
        EXPECT_EQ(regs.listener != nullptr, !c.listener_fails);
        EXPECT_EQ(last_hotkey_error(), c.error);
        // The logged permission follows talk alone: it is true in the row where command is
        // refused, and false for "Hyper", which does not parse.
        EXPECT_EQ(last_logged(), permission(c.talk_registered));
        if (c.talk_registered) {
            // Checked just for registered rows because "Hyper" gives no parsed shortcut that could
            // be dereferenced.
            EXPECT_EQ(regs.talk.id, shortcut_id(*parse_shortcut(c.talk)));
        }
    }
}

TEST_F(HotkeysTest, CapturedShortcutIsRegisteredNextRound) {
    auto shared = std::make_shared<FakeShortcutListener::Shared>();
    auto factory = FakeShortcutListener::factory(shared);
    const ListenerMaker maker = [&] { return factory([](const ShortcutEvent&) {}); };
    HotkeyRegistrations regs;
    register_hotkeys(regs, maker);
    ASSERT_TRUE(register_escape_key(regs));
    EXPECT_EQ(regs.cancel.id, shortcut_id(Shortcut{0, Key::Escape}));
    // Talk, hands-free and command plus Escape. Releasing Escape takes the count back to three and
    // leaves the others in place.
    EXPECT_EQ(shared->live_ids.size(), 4u);
    release_escape_key(regs);
    EXPECT_FALSE(regs.cancel.registered);
    EXPECT_EQ(shared->live_ids.size(), 3u);

    // The controller drops its listener for the capture and registers again
    // at its end, whatever the outcome.
    regs.release();
    EXPECT_EQ(shared->listeners_alive, 0u);
    const auto done = capture(HotkeySlot::Talk, {down(kShiftLeft | kCmdLeft, Key::K), up(kNone)});
    ASSERT_EQ(done.result.hotkey, "Shift+Cmd+K");
    register_hotkeys(regs, maker);
    EXPECT_EQ(shared->listeners_alive, 1u);
    // One listener alive but two made: the second round built a new one and did not reuse the one
    // that was released.
    EXPECT_EQ(shared->listeners_made, 2u);
    EXPECT_EQ(regs.talk.id, shortcut_id(*parse_shortcut("Shift+Cmd+K")));
    // The list holds the registrations of both rounds in order. Each round registers talk,
    // hands-free and command, so the last entry is command and the third from the end is the newly
    // captured talk shortcut.
    EXPECT_EQ(shared->registered.back(), "Fn+Ctrl");
    EXPECT_EQ(shared->registered[shared->registered.size() - 3], "Shift+Cmd+K");
}

// The texts are matched as they stand, with no change of case, no trimming and no underscore for
// the hyphen. An unknown or empty text gives no slot instead of a default one.
TEST(HotkeySlots, ActionTextsAreExact) {
    EXPECT_EQ(hotkey_slot_from_text("talk"), HotkeySlot::Talk);
    EXPECT_EQ(hotkey_slot_from_text("hands-free"), HotkeySlot::HandsFree);
    EXPECT_EQ(hotkey_slot_from_text("command"), HotkeySlot::Command);
    for (std::string_view text : {"Talk", "hands_free", "", " talk"}) EXPECT_FALSE(hotkey_slot_from_text(text)) << text;
}

}  // namespace
}  // namespace dovar::dictation
