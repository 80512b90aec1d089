// The application, dictation, pill, recording, profile and statistics
// commands through the dispatcher, with the controller's inbox and the
// shell's hooks caught.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "commands_support.h"
#include "dovar/commands/dictation_commands.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/pill_commands.hpp"
#include "dovar/commands/profile_commands.hpp"
#include "dovar/common/bytes.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/dictation/controller.hpp"
#include "dovar/dictation/pill_state.hpp"
#include "dovar/dictation/recording_meta.hpp"
#include "dovar/dictation/start.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/statistics.hpp"
#include "dovar/platform/clipboard.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/markup_render.hpp"
#include "dovar/text/profile.hpp"
#include "store_labels.h"
#include "support/command_fixture.hpp"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using dictation::DictationCommand;
using platform::CommandAnswer;
using testing::json_string;
using testing::resolved;
using Msgs = std::vector<DictationCommand>;
using Strings = std::vector<std::string>;

// What the commands asked of the shell.
struct ShellCalls {
    // Guards this struct and also the fixture's messages_, so one lock covers everything the hooks
    // and the message sink write from whichever thread runs a command.
    std::mutex mutex;
    // One entry per quit request, holding the save flag that came with it; an empty vector means
    // no quit was asked for.
    std::vector<bool> quits;
    std::vector<std::tuple<double, double, double, double>> bounds;
    int menus = 0;
};

// Runs the commands through the dispatcher while catching their outward effects: controller
// messages land in messages_, shell requests in shell_, copied text in clipboard_. Tests then
// compare the answer with what was caught, and also check that nothing was caught when a call is
// refused.
class dictation_commands : public testing::CommandFixture {
protected:
    dictation_commands()
        : CommandFixture("dovar-dictation-commands",
                         {"vorgaenge", "audio", "originale", "aufnahmen", "modelle", "diagnose", "profil"}) {}

    // The statistics cache, the folder unlocks, the pill state and the installed hooks are reached
    // through free functions, not through the fixture object, so whatever an earlier test in the
    // same process left behind must be dropped before the commands are registered and used.
    void SetUp() override {
        CommandFixture::SetUp();
        drop_statistics_cache();
        folder_unlock_state().reset_for_testing();
        dictation::testing::reset_pill_state();
        storage::Settings settings = storage::default_settings();
        // A fixed id lets the settings test prove that a save whose JSON leaves the id out still
        // keeps the installed one.
        settings.installationId = "0190c1f3-0000-7000-8000-000000000001";
        ASSERT_TRUE(storage::publish_settings(settings));
        // The fixture keeps its own pointer to the installed clipboard, so tests can read the
        // text, count writes and force write failures on the very object the commands use.
        clipboard_ = std::make_shared<platform::MemoryClipboard>();
        platform::install_clipboard(clipboard_);
        // The sink captures this, as do the shell hooks below, so TearDown has to take both out
        // before the fixture is destroyed.
        testing::set_controller_message_sink([this](const DictationCommand& m) {
            std::lock_guard lock(shell_.mutex);
            messages_.push_back(m);
        });
        DictationShellHooks hooks;
        hooks.request_quit = [this](bool save) {
            std::lock_guard lock(shell_.mutex);
            shell_.quits.push_back(save);
        };
        hooks.set_pill_bounds = [this](double x, double y, double w, double h) {
            std::lock_guard lock(shell_.mutex);
            shell_.bounds.emplace_back(x, y, w, h);
        };
        hooks.show_pill_menu = [this] {
            std::lock_guard lock(shell_.mutex);
            ++shell_.menus;
        };
        install_dictation_shell_hooks(std::move(hooks));
        // A failed assertion here ends SetUp and googletest then skips the test body, so no test
        // runs against a half-filled dispatcher; TearDown still runs.
        ASSERT_TRUE(register_dictation_commands(d_));
        ASSERT_TRUE(register_pill_commands(d_));
        ASSERT_TRUE(register_profile_commands(d_));
    }

    // Undoes SetUp so that nothing global still points at this fixture. The recording flag is
    // cleared too, because a test that stops early at a fatal assertion may leave it set. The base
    // class goes last, after the hooks, the sink and the clipboard are detached.
    void TearDown() override {
        platform::recording_active.store(false);
        install_dictation_shell_hooks({});
        testing::set_controller_message_sink(nullptr);
        platform::install_clipboard(nullptr);
        dictation::testing::reset_pill_state();
        folder_unlock_state().reset_for_testing();
        drop_statistics_cache();
        CommandFixture::TearDown();
    }

    // A call without an answer is reported once and then replaced by a rejection with the text
    // "<no answer>". Callers can go on comparing without checking an optional, and a missing
    // answer cannot pass for a resolved one.
    CommandAnswer answer(std::string name, std::string args = "{}", std::string label = "main") {
        auto a = call(std::move(name), std::move(args), std::move(label));
        EXPECT_TRUE(a.has_value());
        return a.value_or(CommandAnswer{CommandAnswer::Kind::Rejected, "<no answer>", {}});
    }

    // Returns a copy made under the lock. Tests note its size before a call and look at the
    // entries past that mark afterwards, so messages from earlier calls don't disturb them.
    Msgs messages() {
        std::lock_guard lock(shell_.mutex);
        return messages_;
    }

    // Text that doesn't parse fails the test but doesn't stop it: a default value comes back, and
    // the lookups through at and text_of stay valid on it.
    static json::Value parse(const CommandAnswer& a) {
        auto v = json::parse_value(a.json);
        EXPECT_TRUE(v.has_value()) << a.json;
        return v ? std::move(*v) : json::Value();
    }

    // The code of a rejection with an error object, else "".
    static std::string code_of(const CommandAnswer& a) {
        // An empty result covers an accepted call as well as a rejection without a code string,
        // such as the plain text sent for a malformed argument. Where that difference matters the
        // tests look at kind instead.
        if (a.kind != CommandAnswer::Kind::Rejected) return "";
        auto v = json::parse_value(a.json);
        const json::Value* code = v ? v->find("code") : nullptr;
        return code != nullptr && code->as_string() != nullptr ? *code->as_string() : "";
    }

    // Gives a reference into v, or to a shared default value when the key is missing, so chained
    // lookups need no null checks. When v is a temporary the reference is good only within the
    // same full expression, as in a direct EXPECT_EQ on a parsed answer.
    static const json::Value& at(const json::Value& v, std::string_view key) {
        static const json::Value none;
        const json::Value* m = v.find(key);
        return m != nullptr ? *m : none;
    }
    // The fallback is deliberately not empty: a masked title is expected to be "", and a missing
    // or non-text title must not pass for that.
    static std::string text_of(const json::Value& v) { return v.as_string() ? *v.as_string() : "<not text>"; }

    // Stores a finished record and returns it with the id it was saved under. The default text has
    // three words, which the statistics test counts on, and without a folder the record is not
    // subject to any lock.
    static Vorgang saved(std::string text = "eins zwei drei", std::optional<std::string> folder = std::nullopt) {
        Vorgang v = new_vorgang(VorgangKind::Dictation, VorgangOrigin::Hotkey, "microphone");
        v.status = VorgangStatus::Done;
        v.rawText = text;
        v.rulesText = text;
        // Moves from the parameter, so it has to come after the two copies above. All three text
        // fields start out equal, which lets a test see that an update changed text and left
        // rawText alone.
        v.text = std::move(text);
        v.title = "Titel";
        v.targetApp = "Editor";
        v.folderId = std::move(folder);
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }

    // Adds a folder that carries a lock hash. SetUp cleared the unlock state, so the folder counts
    // as closed until a test calls mark_folder_unlocked with the returned id. No password is tried
    // against the hash in these tests; it is enough that one is set.
    static std::string locked_folder() {
        const std::string id = new_uuid_v4_text();
        EXPECT_TRUE(modify_folders([&](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            StoredFolder f;
            f.id = id;
            f.name = "Privat";
            f.lockHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";
            folders.push_back(f);
            return ListChange::Save;
        }));
        return id;
    }

    // The id goes through json_string, so malformed ids are quoted properly too and reach the
    // command's own id check instead of failing as broken JSON.
    static std::string id_args(std::string_view id) { return R"({"id":)" + json_string(id) + "}"; }

    std::shared_ptr<platform::MemoryClipboard> clipboard_;
    ShellCalls shell_;
    // Guarded by shell_.mutex, in the order the messages were posted.
    Msgs messages_;
};

TEST_F(dictation_commands, registrations_match_the_table) {
    using enum ArgPresence;
    // Has to list the commands of all three register calls in SetUp, since expect_registered also
    // compares the count: a command added without a row fails here. The arguments are compared as
    // vectors, so their order counts as well as their names and presence.
    const std::map<std::string_view, std::vector<ArgInfo>> expected = {
        {"app_info", {}},
        {"settings_save", {{"next", Required}}},
        {"prompts_list", {}},
        {"open_accessibility_settings", {}},
        {"reload_hotkeys", {}},
        {"hotkey_capture_start", {{"action", Required}}},
        {"hotkey_capture_cancel", {}},
        {"hotkey_clear_hands_free", {}},
        {"startup_check", {}},
        {"input_devices", {}},
        {"mic_test_start", {{"device", Optional}}},
        {"mic_test_stop", {}},
        {"dictation_stop", {}},
        {"dictation_toggle", {}},
        {"dictation_cancel", {}},
        {"recording_start", {}},
        {"log_ui", {{"action", Required}}},
        {"pill_menu", {}},
        {"pill_bounds", {{"x", Required}, {"y", Required}, {"width", Required}, {"height", Required}}},
        {"quit_now", {{"saveRecording", Required}}},
        {"pill_hold", {{"hold", Required}}},
        {"pill_copy", {{"id", Required}}},
        {"pill_dismiss", {}},
        {"pill_load_models", {}},
        {"recording_discard", {{"id", Required}}},
        {"recording_discard_all", {}},
        {"recordings_interrupted", {}},
        {"vorgaenge_list", {}},
        {"vorgang_get", {{"id", Required}}},
        {"vorgang_update", {{"id", Required}, {"title", Optional}, {"text", Optional}}},
        {"vorgang_delete", {{"id", Required}}},
        {"vorgang_audio", {{"id", Required}}},
        {"vorgang_audio_info", {{"id", Required}}},
        {"vorgang_delete_confirmed", {{"id", Required}}},
        {"profile_get", {}},
        {"profile_save", {{"profile", Required}}},
        {"profile_avatar_remove", {}},
        {"profile_avatar_preview", {{"path", Required}}},
        {"profile_avatar_set", {{"path", Required}, {"crop", Required}}},
        {"preferences_save", {{"preferences", Required}}},
        {"bar_always_visible_set", {{"visible", Required}}},
        {"bar_start_hands_free", {}},
        {"pill_state", {}},
        {"stats_overview", {}},
        {"stats_reset", {}},
    };
    // Written before the body runs; the others write theirs in the body or not at all.
    const std::map<std::string_view, std::string_view> actions = {
        {"pill_copy", "pill.copy"},
        {"pill_dismiss", "pill.dismiss"},
        {"pill_load_models", "pill.load_models"},
        {"recording_discard", "recording.discard"},
        {"recording_discard_all", "recording.discard_all"},
        {"vorgang_delete", "entry.delete"},
        {"vorgang_delete_confirmed", "entry.delete_confirmed"},
        {"profile_save", "settings.profile"},
        {"profile_avatar_set", "settings.avatar"},
        {"preferences_save", "settings.preferences"},
        {"bar_start_hands_free", "bar.start"},
        {"stats_reset", "stats.reset"},
    };
    // Commands that have no entry in actions are compared with "", so a command that starts to log
    // before its body fails here until it is listed.
    testing::expect_registered(d_, expected, actions);
    // Comes after the comparison, so the refused second registration cannot influence the count
    // that was checked.
    EXPECT_FALSE(register_dictation_commands(d_)) << "registered once";
}

// One call each: the answer, the UI action events and the controller messages.
TEST_F(dictation_commands, answers_events_and_messages) {
    // The actions and messages are those the one call adds, not the whole log. dictating is the
    // value of the global recording flag while the call runs.
    struct Case {
        std::string name;
        std::string args;
        bool dictating;
        std::string code;  // the rejection's code; empty: resolves with `json`
        std::string json;
        Strings actions;
        Msgs messages;
    };
    // Names are matched exactly: "hands-free" is taken while "hands_free" and "Talk" are refused,
    // with nothing logged or posted. log_ui is more lenient: a trailing space or a capital letter
    // still resolves, but the event is written as "unknown", so the caller's own text does not
    // enter the log. pill_copy shows a refused call that logs all the same, because its action is
    // written before the body runs.
    const std::vector<Case> cases = {
        {"hotkey_capture_start", R"({"action":"Talk"})", false, "E-APP-03", "", {}, {}},
        {"hotkey_capture_start", R"({"action":"hands_free"})", false, "E-APP-03", "", {}, {}},
        {"hotkey_capture_start", R"({"action":"hands-free"})", false, "", "null", {"settings.hotkey_capture"},
         {DictationCommand::capture_hotkey(1)}},
        {"hotkey_capture_start", R"({"action":"command"})", false, "", "null", {"settings.hotkey_capture"},
         {DictationCommand::capture_hotkey(2)}},
        {"log_ui", R"({"action":"view.library"})", false, "", "null", {"view.library"}, {}},
        {"log_ui", R"({"action":"view.library "})", false, "", "null", {"unknown"}, {}},
        {"log_ui", R"({"action":"View.library"})", false, "", "null", {"unknown"}, {}},
        {"mic_test_start", "{}", true, "E-MIC-01", "", {}, {}},
        {"dictation_toggle", "{}", false, "", "null", {}, {DictationCommand::toggle()}},
        {"dictation_stop", "{}", true, "", "null", {}, {DictationCommand::stop()}},
        {"dictation_cancel", "{}", true, "", "null", {}, {DictationCommand::cancel()}},
        {"reload_hotkeys", "{}", false, "", "null", {}, {DictationCommand::reload_hotkeys()}},
        {"recording_start", "{}", false, "E-MODEL-01", "", {}, {}},
        {"bar_start_hands_free", "{}", false, "", "null", {"bar.start"}, {DictationCommand::start_hands_free()}},
        {"pill_copy", id_args("0190c1f3-0000-4000-8000-000000000002"), false, "E-DATA-01", "", {"pill.copy"}, {}},
        {"quit_now", R"({"saveRecording":false})", true, "", "null", {}, {}},
        {"open_accessibility_settings", "{}", false, "", "null", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + " " + c.args);
        // Marks the ends of both logs. With 3 events before the call and 4 after it, the slice
        // below holds just the fourth.
        const std::size_t logged = ui_actions().size();
        const std::size_t posted = messages().size();
        // Set only around the call, so the next row starts from its own value and not from this
        // one's.
        platform::recording_active.store(c.dictating);
        const CommandAnswer a = answer(c.name, c.args);
        platform::recording_active.store(false);
        if (c.code.empty()) {
            EXPECT_EQ(a, resolved(c.json));
        } else {
            EXPECT_EQ(code_of(a), c.code) << a.json;
        }
        const Strings all = ui_actions();
        EXPECT_EQ(Strings(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end()), c.actions);
        const Msgs sent = messages();
        EXPECT_EQ(Msgs(sent.begin() + static_cast<std::ptrdiff_t>(posted), sent.end()), c.messages);
    }
    // Checked once after all rows: quit_now is the one call that may reach the quit hook. It ran
    // with the recording flag set and handed its false straight to the shell, without a message to
    // the controller.
    EXPECT_EQ(shell_.quits, std::vector<bool>{false}) << "the recording is to be discarded";
}

TEST_F(dictation_commands, pill_bounds_and_menu_reach_the_shell) {
    EXPECT_EQ(answer("pill_bounds", R"({"x":24,"y":24.5,"width":352,"height":64})"), resolved("null"));
    // The y value is text where a number is needed, so the arguments are refused before the hook
    // is called.
    const CommandAnswer bad = answer("pill_bounds", R"({"x":1,"y":"2","width":3,"height":4})");
    EXPECT_EQ(bad.kind, CommandAnswer::Kind::Rejected);
    // The rejection is a JSON string, so position 0 is its opening quote and the message itself
    // starts at 1.
    EXPECT_EQ(bad.json.find("invalid args `y` for command `pill_bounds`"), 1u) << bad.json;
    EXPECT_EQ(answer("pill_menu", "{}", "pill"), resolved("null"));
    // A single entry shows that the refused call left no bounds behind, and 24.5 shows that
    // fractions arrive unrounded.
    EXPECT_EQ(shell_.bounds, (std::vector<std::tuple<double, double, double, double>>{{24, 24.5, 352, 64}}));
    EXPECT_EQ(shell_.menus, 1);
}

TEST_F(dictation_commands, settings_save_acts_only_on_what_changed) {
    // reload says whether the save posts exactly one message to the controller; a change that
    // doesn't concern the shortcuts must post none.
    struct Case {
        const char* what;
        std::function<void(storage::Settings&)> change;
        bool reload;
        Strings actions;
    };
    // The rows build on each other, because each starts from the settings the previous one saved.
    // "strict offline off" is a real change only because the row before it switched the setting
    // on, so the order must stay. The net event is expected before settings.save.
    const std::vector<Case> cases = {
        {"unchanged", [](storage::Settings&) {}, false, {"settings.save"}},
        {"hands-free shortcut cleared", [](storage::Settings& s) { s.handsFreeHotkey.reset(); }, true,
         {"settings.save"}},
        {"talk shortcut", [](storage::Settings& s) { s.hotkey = "Ctrl+Shift+K"; }, true, {"settings.save"}},
        {"strict offline on", [](storage::Settings& s) { s.strictOffline = true; }, false,
         {"net.strict_on", "settings.save"}},
        {"strict offline off", [](storage::Settings& s) { s.strictOffline = false; }, false,
         {"net.strict_off", "settings.save"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        storage::Settings next = storage::get_current_settings();
        c.change(next);
        const std::size_t logged = ui_actions().size();
        const std::size_t posted = messages().size();
        const CommandAnswer a = answer("settings_save", R"({"next":)" + storage::settings_to_json(next) + "}");
        // The answer has to be what is stored after the save, written the same way, and not merely
        // an echo of the argument.
        EXPECT_EQ(a, resolved(storage::settings_to_json(storage::get_current_settings())));
        EXPECT_EQ(storage::get_current_settings(), next);
        const Strings all = ui_actions();
        EXPECT_EQ(Strings(all.begin() + static_cast<std::ptrdiff_t>(logged), all.end()), c.actions);
        EXPECT_EQ(messages().size() - posted, c.reload ? 1u : 0u);
    }

    // Taken before the refused call, so the later check for one more event proves two things: the
    // missing argument logged nothing and the accepted save logged once.
    const std::size_t logged = ui_actions().size();
    EXPECT_EQ(answer("settings_save", "{}"),
              testing::rejected(json_string("invalid args `next` for command `settings_save`: command "
                                            "settings_save missing required key next")));
    // Keys left out take their defaults, the installation id stays.
    const json::Value saved = parse(answer("settings_save", R"({"next":{"hotkey":"Fn"}})"));
    EXPECT_EQ(text_of(at(saved, "installationId")), "0190c1f3-0000-7000-8000-000000000001");
    // The shortcut was cleared in the second row above and stayed cleared. It comes back here
    // because a key that is left out takes its default instead of the stored value.
    EXPECT_EQ(text_of(at(saved, "handsFreeHotkey")), "Fn+Space");
    EXPECT_EQ(ui_actions().size(), logged + 1);

    const std::size_t posted = messages().size();
    // There is a shortcut to clear again only because the save above restored the default.
    const json::Value cleared = parse(answer("hotkey_clear_hands_free"));
    EXPECT_TRUE(at(cleared, "handsFreeHotkey").is_null());
    EXPECT_FALSE(storage::get_current_settings().handsFreeHotkey.has_value());
    const Msgs sent = messages();
    EXPECT_EQ(Msgs(sent.begin() + static_cast<std::ptrdiff_t>(posted), sent.end()),
              Msgs{DictationCommand::reload_hotkeys()});
    EXPECT_EQ(ui_actions().size(), logged + 1) << "no settings.save for the hands-free clear";
}

TEST_F(dictation_commands, app_info_and_startup_check_report_the_machine) {
    const json::Value info = parse(answer("app_info"));
    ASSERT_NE(info.as_object(), nullptr);
    EXPECT_EQ(text_of(at(info, "version")), "0.3.2");
    EXPECT_EQ(text_of(at(info, "os")), "linux");
    EXPECT_EQ(text_of(at(info, "locale")), "en");
    // Compared as parsed values, so this doesn't depend on how the text is laid out; the raw
    // checks below pin the first key separately.
    EXPECT_EQ(at(info, "settings"), *json::parse_value(storage::settings_to_json(storage::get_current_settings())));
    const CommandAnswer raw = answer("app_info");
    EXPECT_EQ(raw.json.find(R"({"version":)"), 0u);
    // Only the key is looked for, since its value may differ between machines.
    EXPECT_NE(raw.json.find(R"(,"hotkeyError":)"), std::string::npos);

    const CommandAnswer check = answer("startup_check");
    // A match at 0 makes this a prefix check. It fixes the order of the first keys and stops
    // before the microphone's value, which depends on the machine running the test.
    EXPECT_EQ(check.json.find(R"({"localReady":false,"asrInstalled":false,"vadInstalled":false,"llmInstalled":false,)"
                              R"("microphone":)"),
              0u)
        << check.json;
    const json::Value facts = parse(check);
    EXPECT_EQ(at(facts, "onlineAvailable"), json::Value(false));
    EXPECT_EQ(at(facts, "interrupted"), *json::parse_value("[]"));
}

TEST_F(dictation_commands, interrupted_recordings_are_listed_newest_first_and_discarded) {
    const fs::path folder = data_ / dictation::kRecordingsFolder;
    // Builds a recording folder directly on disk. The chunks are filled with 'x' and hold no real
    // audio, so the listed length cannot come from decoding them.
    const auto make = [&](std::uint64_t started_ms, std::vector<std::size_t> chunk_sizes, bool meta = true) {
        const std::string id = new_uuid_v4_text();
        fs::create_directories(folder / id);
        if (meta) {
            EXPECT_TRUE(dictation::write_recording_meta(folder / id, {id, started_ms, "dictation"}));
        }
        for (std::size_t i = 0; i < chunk_sizes.size(); ++i) {
            std::ofstream(folder / id / ("chunk-" + std::to_string(i) + ".bin")) << std::string(chunk_sizes[i], 'x');
        }
        return id;
    };
    // Created in ascending start time, while the list is expected the other way round. The four
    // folders differ in one point each: two chunks, no chunks, no meta file, still in progress.
    const std::string older = make(1000, {32'028, 16'028});
    const std::string newer = make(2000, {});
    const std::string no_meta = make(3000, {32'028}, false);
    const std::string running = make(4000, {32'028});
    // Although it has the latest start time, this folder must stay out of the list and survive the
    // discarding as long as it is registered as in progress.
    dictation::add_recording_in_progress(running);

    // The recording without chunks is still listed, with 0.0 seconds; the older one gets 1.5
    // seconds from its two chunks together.
    const std::string list = R"([{"id":")" + newer + R"(","startedMs":2000,"seconds":0.0},{"id":")" + older +
                             R"(","startedMs":1000,"seconds":1.5}])";
    EXPECT_EQ(answer("recordings_interrupted"), resolved(list));
    // The startup check must report the same list as the separate command.
    EXPECT_EQ(at(parse(answer("startup_check")), "interrupted"), *json::parse_value(list));

    // A malformed id is an error, while a well-formed id without a folder resolves: discarding
    // something twice does no harm.
    EXPECT_EQ(code_of(answer("recording_discard", id_args("not-a-uuid"))), "E-DATA-01");
    EXPECT_EQ(answer("recording_discard", id_args(new_uuid_v4_text())), resolved("null")) << "already gone";
    // The answer is the number of discarded folders: older and newer, without the one lacking meta
    // and the running one.
    EXPECT_EQ(answer("recording_discard_all"), resolved("2"));
    EXPECT_FALSE(fs::exists(folder / older));
    EXPECT_FALSE(fs::exists(folder / newer));
    EXPECT_TRUE(fs::exists(folder / no_meta)) << "without its meta file a folder is left alone";
    EXPECT_TRUE(fs::exists(folder / running));
    // Once it is no longer in progress the same folder counts as interrupted. The folder without a
    // meta file is still there and still not counted, hence 1.
    dictation::forget_active_recording(running);
    EXPECT_EQ(answer("recording_discard_all"), resolved("1"));
}

TEST_F(dictation_commands, a_closed_folder_hides_and_refuses_its_recordings) {
    const std::string closed = locked_folder();
    const Vorgang inside = saved("geheim", closed);
    const Vorgang outside = saved("offen");

    // Both records are listed. The one in the closed folder keeps its id, but its title is
    // emptied, its target app is null and it is flagged as sealed.
    json::Value list = parse(answer("vorgaenge_list"));
    ASSERT_NE(list.as_array(), nullptr);
    ASSERT_EQ(list.as_array()->size(), 2u);
    for (const json::Value& row : *list.as_array()) {
        const bool masked = text_of(at(row, "id")) == inside.id;
        SCOPED_TRACE(masked ? "inside" : "outside");
        EXPECT_EQ(text_of(at(row, "title")), masked ? "" : "Titel");
        EXPECT_EQ(at(row, "targetApp").is_null(), masked);
        EXPECT_EQ(at(row, "sealed") == json::Value(true), masked);
    }
    // All four get the same arguments, though title matters only to the update. The refusal must
    // be identical everywhere, detail included.
    for (const char* name : {"vorgang_get", "vorgang_update", "vorgang_audio", "vorgang_audio_info"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(answer(name, R"({"id":")" + inside.id + R"(","title":"neu"})"),
                  testing::rejected(serialize_app_error(app_error_with_detail(ErrorCode::E_LOCK_01, "folder"))));
    }
    EXPECT_EQ(load_vorgang(inside.id)->title, "Titel") << "the update never reached the record";
    EXPECT_EQ(code_of(answer("vorgang_get", id_args(outside.id))), "");

    // The index row alone decides: the record file is not needed to refuse.
    fs::remove(*vorgang_path(inside.id));
    EXPECT_EQ(code_of(answer("vorgang_get", id_args(inside.id))), "E-LOCK-01");

    // Unlocking brings the titles back in the list even though one record file is gone, so the
    // list doesn't need that file; opening the record does and fails.
    mark_folder_unlocked(closed);
    list = parse(answer("vorgaenge_list"));
    for (const json::Value& row : *list.as_array()) EXPECT_EQ(text_of(at(row, "title")), "Titel");
    EXPECT_EQ(code_of(answer("vorgang_get", id_args(inside.id))), "E-DATA-01") << "open now; the file is gone";
}

TEST_F(dictation_commands, vorgang_update_cleans_and_limits_the_title_and_keeps_the_rest) {
    struct Case {
        std::string args;  // after the id
        std::string title;
        std::string text;
    };
    // Both strings have 200 characters, but the second takes two bytes for each. Together they
    // show whether a limit counts characters or bytes.
    std::string two_hundred_a;
    std::string two_hundred_ae;
    for (int i = 0; i < 200; ++i) {
        two_hundred_a += 'a';
        two_hundred_ae += "\xC3\xA4";
    }
    // The title is cut at 120 characters: 120 bytes of 'a', but 240 bytes of the two-byte letter,
    // so no character is split. Markup is taken out of the title and kept in the text. An empty
    // title is stored as empty, whereas null or a missing key leaves the old value.
    const std::vector<Case> cases = {
        {R"(,"title":")" + two_hundred_a + "\"", two_hundred_a.substr(0, 120), "eins zwei drei"},
        {R"(,"title":")" + two_hundred_ae + "\"", two_hundred_ae.substr(0, 240), "eins zwei drei"},
        {R"(,"title":"Ein **wichtiger** Termin")", "Ein wichtiger Termin", "eins zwei drei"},
        {R"(,"title":"","text":"**neu**")", "", "**neu**"},
        {R"(,"title":null,"text":null)", "Titel", "eins zwei drei"},
        {"", "Titel", "eins zwei drei"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.args.substr(0, 40));
        // A fresh record per row, so a title set by one row cannot hide a missing change in the
        // next.
        const Vorgang v = saved();
        // The args fragment begins with a comma or is empty, so it is spliced in right after the
        // closing quote of the id.
        const CommandAnswer a = answer("vorgang_update", R"({"id":")" + v.id + "\"" + c.args + "}");
        ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
        const Vorgang stored = *load_vorgang(v.id);
        EXPECT_EQ(stored.title, c.title);
        EXPECT_EQ(stored.text, c.text);
        EXPECT_EQ(stored.rawText, "eins zwei drei");
        // The title in the answer must already be the cleaned and shortened one, so the caller
        // needn't load the record again.
        EXPECT_EQ(text_of(at(parse(a), "title")), c.title);
    }
    EXPECT_EQ(code_of(answer("vorgang_update", id_args(new_uuid_v4_text()))), "E-DATA-01");
}

TEST_F(dictation_commands, pill_copy_copies_only_the_recording_the_pill_shows) {
    const Vorgang v = saved("**Fett** und <u>mehr</u>\n- eins\n- zwei");
    EXPECT_EQ(code_of(answer("pill_copy", id_args(v.id))), "E-DATA-01") << "the pill shows nothing yet";
    // Ties the pill to this record: pill_copy compares the requested id with the one in the last
    // emitted state, so an existing record alone is not enough.
    dictation::PillState done = dictation::make_pill_state("done");
    done.vorgangId = v.id;
    (void)dictation::emit_pill_state(done);
    EXPECT_EQ(code_of(answer("pill_copy", id_args(new_uuid_v4_text()))), "E-DATA-01");
    // Neither of the two refusals may have touched the clipboard.
    EXPECT_EQ(clipboard_->writes(), 0);

    EXPECT_EQ(answer("pill_copy", id_args(v.id), "pill"), resolved("null"));
    // Checks that the command uses the shared renderer. The literal below pins the result itself:
    // bold and underline marks disappear, line breaks and list dashes stay.
    EXPECT_EQ(clipboard_->text(), text::render_markup_blocks(v.text));
    EXPECT_EQ(clipboard_->text(), "Fett und mehr\n- eins\n- zwei");
    EXPECT_TRUE(clipboard_->has_target("text/html"));
    // Besides plain text and HTML the entry carries the concealed marker, which has to be offered
    // together with the text.
    EXPECT_TRUE(clipboard_->has_target(platform::kConcealedType));

    clipboard_->fail_writes(true);
    // A failed clipboard write has to reach the caller as an error and must not resolve as if the
    // text had been copied.
    EXPECT_EQ(code_of(answer("pill_copy", id_args(v.id))), "E-INSERT-02");
}

TEST_F(dictation_commands, pill_state_hold_and_dismiss) {
    dictation::PillState hint = dictation::make_pill_state("hint");
    hint.message = "Tippen";
    (void)dictation::emit_pill_state(hint);
    EXPECT_EQ(answer("pill_state", "{}", "pill"), resolved(dictation::pill_state_json(hint)));
    // DictationUi takes only the address of the flag, so it has static storage and stays valid
    // however long the installed object is kept.
    static std::atomic<bool> held{false};
    dictation::DictationUi ui;
    ui.pill_hold = &held;
    dictation::install_dictation_ui(std::move(ui));
    EXPECT_EQ(answer("pill_hold", R"({"hold":true})", "pill"), resolved("null"));
    EXPECT_TRUE(held.load());
    // A number is not accepted as a boolean. The flag was true before and must still be true after
    // the refused call.
    EXPECT_EQ(answer("pill_hold", R"({"hold":1})").kind, CommandAnswer::Kind::Rejected);
    EXPECT_TRUE(held.load());
    EXPECT_EQ(answer("pill_hold", R"({"hold":false})"), resolved("null"));
    EXPECT_FALSE(held.load());
    // Starts the dismissal part from a known state, with the hint as the last one emitted.
    dictation::testing::reset_pill_state();
    (void)dictation::emit_pill_state(hint);

    // While recording, dismissing still resolves with null but must not change the pill, so the
    // caller sees no error and only the state tells the two cases apart.
    platform::recording_active.store(true);
    EXPECT_EQ(answer("pill_dismiss"), resolved("null"));
    platform::recording_active.store(false);
    EXPECT_EQ(dictation::last_pill_state(), hint) << "left as it is while a dictation records";
    EXPECT_EQ(answer("pill_dismiss"), resolved("null"));
    EXPECT_EQ(dictation::last_pill_state(), dictation::make_pill_state("idle", "dictation"));
}

TEST_F(dictation_commands, audio_info_takes_the_original_and_the_recordings_peaks) {
    // Saved without any audio, so both audio commands have to refuse it although the record
    // exists.
    const Vorgang v = saved();
    EXPECT_EQ(code_of(answer("vorgang_audio_info", id_args(v.id))), "E-DATA-01");
    EXPECT_EQ(code_of(answer("vorgang_audio", id_args(v.id))), "E-DATA-01");

    // One sample of 0.5 in otherwise silent audio gives the recording something to show in its
    // peaks.
    std::vector<float> samples(1600, 0.0F);
    samples[800] = 0.5F;
    ASSERT_TRUE(store_recording_audio(v.id, samples));
    const auto audio = storage::open_stored_blob(storage::BlobKind::Audio, v.id);
    ASSERT_TRUE(audio);
    // The expected peaks are read from the stored manifest and not worked out again, so this test
    // doesn't depend on how they are formed.
    const std::vector<float> peaks = audio->manifest().peaks;
    ASSERT_FALSE(peaks.empty());
    // Uses the same number writer as the JSON code, because the answers below are compared as raw
    // text and a differently formatted float would fail.
    const auto peaks_json = [&] {
        std::string out = "[";
        for (std::size_t i = 0; i < peaks.size(); ++i) {
            json::Writer w(out);
            if (i > 0) out += ',';
            w.f32(peaks[i]);
        }
        return out + "]";
    }();
    EXPECT_EQ(answer("vorgang_audio_info", id_args(v.id)),
              resolved(R"({"extension":"wav","mime":"audio/wav","bytes":)" + std::to_string(audio->manifest().length) +
                       R"(,"original":false,"peaks":)" + peaks_json + "}"));
    const CommandAnswer bytes = answer("vorgang_audio", id_args(v.id));
    EXPECT_EQ(bytes.kind, CommandAnswer::Kind::Bytes);
    EXPECT_EQ(bytes.bytes.size(), audio->manifest().length);

    // Adds an original next to the recording's audio. Extension, type, length and the original
    // flag must now come from it, with 1234 being the plain length written, while the peaks remain
    // those of the recording.
    auto writer = storage::blob_writer_create(*storage::stored_blob_dir(storage::BlobKind::Original, v.id),
                                              storage::BlobKind::Original, v.id, "audio/mpeg", "mp3");
    ASSERT_TRUE(writer);
    const std::string mp3(1234, 'm');
    ASSERT_TRUE(storage::blob_writer_write(*writer, as_bytes(mp3)));
    // The writer is moved into the finishing call and must not be used afterwards.
    ASSERT_TRUE(storage::blob_writer_finish(std::move(*writer), {}));
    EXPECT_EQ(answer("vorgang_audio_info", id_args(v.id)),
              resolved(R"({"extension":"mp3","mime":"audio/mpeg","bytes":1234,"original":true,"peaks":)" +
                       peaks_json + "}"));
}

TEST_F(dictation_commands, deletions_log_their_events_also_when_they_fail) {
    const Vorgang v = saved();
    EXPECT_EQ(answer("vorgang_delete_confirmed", id_args(v.id)), resolved("null"));
    EXPECT_FALSE(load_vorgang(v.id).has_value());
    EXPECT_EQ(code_of(answer("vorgang_delete_confirmed", id_args("nope"))), "E-DATA-01");
    EXPECT_EQ(code_of(answer("vorgang_delete", id_args("nope"))), "E-DATA-01");
    // Three calls, three events in call order, although two of them were refused: the action is
    // written before the body looks at the id.
    EXPECT_EQ(ui_actions(), (Strings{"entry.delete_confirmed", "entry.delete_confirmed", "entry.delete"}));
}

TEST_F(dictation_commands, profile_save_keeps_the_users_own_person_in_step) {
    text::Profile stored;
    // Two terms, both learned, each with a replacement. The saves below send "Beta" alone, so
    // everything that belongs to "Alpha" has to go.
    stored.terms = {"Alpha", "Beta"};
    stored.learned = {"Alpha", "Beta"};
    stored.replacements = {{"alfa", "ALPHA", 2, 10}, {"betta", "Beta", 1, 20}};
    ASSERT_TRUE(text::save_profile(stored));

    // Sends no learned list and an empty replacement list on purpose, so what is left of either
    // after a save comes from the stored profile.
    const auto save = [&](std::string first, std::string last) {
        return answer("profile_save", R"({"profile":{"firstName":)" + json_string(first) + R"(,"lastName":)" +
                                          json_string(last) + R"(,"terms":["Beta"],"replacements":[]}})");
    };
    const CommandAnswer unnamed = save("", "");
    EXPECT_EQ(unnamed, resolved(text::write_profile_json(text::load_profile_with_avatar())));
    EXPECT_TRUE(load_people()->empty()) << "no first name: nobody is made or marked";
    const text::Profile merged = text::load_profile();
    // "Alpha" is gone from the learned terms as well. Its replacement "ALPHA" goes with it despite
    // the different case, while the one for "Beta" survives the empty list that was sent.
    EXPECT_EQ(merged.learned, Strings{"Beta"});
    ASSERT_EQ(merged.replacements.size(), 1u) << "the removed term takes its replacement along";
    EXPECT_EQ(merged.replacements[0].heard, "betta");

    const json::Value view = parse(save("Ada", "Lovelace"));
    EXPECT_EQ(text_of(at(view, "firstName")), "Ada");
    EXPECT_TRUE(at(view, "avatar").is_null());
    auto people = load_people();
    ASSERT_TRUE(people && people->size() == 1u);
    EXPECT_TRUE((*people)[0].isMe);
    // Remembered so that the later rename can be told from a new person that merely takes over the
    // mark.
    const std::string me = (*people)[0].id;

    // With a second, unmarked person present, the next save has to find the right one by the mark;
    // changing just any entry would be noticed.
    ASSERT_TRUE(find_or_create_person("Grace", "Hopper"));
    (void)save("Augusta", "King");
    people = load_people();
    ASSERT_EQ(people->size(), 2u) << "the marked person is renamed, nobody is added";
    for (const Person& p : *people) {
        EXPECT_EQ(p.isMe, p.id == me);
        if (p.isMe) {
            EXPECT_EQ(p.firstName, "Augusta");
        }
    }
    // Only the profile saves log; creating a person directly adds no event.
    EXPECT_EQ(ui_actions(), (Strings{"settings.profile", "settings.profile", "settings.profile"}));

    EXPECT_EQ(answer("profile_save", "{}").kind, CommandAnswer::Kind::Rejected);
    EXPECT_EQ(ui_actions().size(), 3u) << "a rejected argument logs nothing";
}

TEST_F(dictation_commands, preferences_bar_and_avatar) {
    // Turns two preferences away from their defaults, one in each direction, so that saving an
    // empty object must visibly put both back. Keys left out take the default and not the stored
    // value.
    storage::Settings odd = storage::get_current_settings();
    odd.preferences.duCapital = false;
    odd.preferences.pauseMusic = true;
    ASSERT_TRUE(storage::save_settings(odd));
    const json::Value saved = parse(answer("preferences_save", R"({"preferences":{}})"));
    EXPECT_EQ(at(saved, "preferences"), *json::parse_value(R"({"duCapital":true,"formalAddress":false,)"
                                                              R"("din5008":true,"numbersAsWords":false,)"
                                                              R"("swissSs":false,"guillemets":false,)"
                                                              R"("genderInclusive":false,"britishEnglish":false,)"
                                                              R"("pauseMusic":false})"));
    EXPECT_EQ(storage::get_current_settings().preferences, storage::Preferences{});

    // Without its argument the call is refused and the setting must keep its default, true.
    EXPECT_EQ(answer("bar_always_visible_set", "{}").kind, CommandAnswer::Kind::Rejected);
    EXPECT_TRUE(storage::get_current_settings().barAlwaysVisible);
    EXPECT_EQ(at(parse(answer("bar_always_visible_set", R"({"visible":false})")), "barAlwaysVisible"),
              json::Value(false));
    EXPECT_FALSE(storage::get_current_settings().barAlwaysVisible);

    EXPECT_EQ(answer("profile_avatar_remove"), resolved("null")) << "no avatar is no error";
    // The content is no real image. Removal has to work on any file at that path, without decoding
    // it.
    std::ofstream(text::avatar_path()) << "webp";
    EXPECT_EQ(answer("profile_avatar_remove"), resolved("null"));
    EXPECT_FALSE(fs::exists(text::avatar_path()));
    // Of all the calls here only the saving of preferences logs; the bar setting and the avatar
    // removal write no event.
    EXPECT_EQ(ui_actions(), Strings{"settings.preferences"});
}

TEST_F(dictation_commands, stats_reset_on_a_fresh_installation_leaves_a_sealed_empty_map) {
    // Makes sure that the file read below was created by the reset and was not there before.
    ASSERT_FALSE(fs::exists(statistics_path()));
    EXPECT_EQ(answer("stats_reset"), resolved("null"));
    // Reading succeeds only with the label the file was sealed under, so this checks the
    // protection as well as the content.
    const auto plain = storage::read_sealed_file(statistics_path(), storage::labels::kStatistics);
    ASSERT_TRUE(plain);
    EXPECT_EQ(std::string(as_text(*plain)), "{}");
    EXPECT_EQ(ui_actions(), Strings{"stats.reset"});

    (void)saved();
    // The default text "eins zwei drei" of the record saved after the reset gives 3.
    EXPECT_EQ(at(parse(answer("stats_overview")), "totalWords"), *json::parse_value("3"));
    EXPECT_EQ(answer("stats_reset"), resolved("null"));
    // The count must fall back to 0 without the record being deleted by the test, so the overview
    // cannot simply be adding up the stored records.
    EXPECT_EQ(at(parse(answer("stats_overview")), "totalWords"), *json::parse_value("0"));
}

}  // namespace
}  // namespace dovar::commands
