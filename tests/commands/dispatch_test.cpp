/*
 * Runs calls through the lock gate into a dispatcher filled with stub bodies, and checks who
 * answers and with what. The gate first decides from the command name, the window label and a fake
 * lock whether the call may pass; a refused call is answered with the lock error, and an allowed
 * one goes on to the dispatcher. There the name is looked up, the arguments are read in order, and
 * the body's result is encoded. A name without a body is left unanswered for the caller. The
 * fixture's bodies are synchronous, so answers can be read right after the call.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <string>
#include <vector>

#include "commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/storage/activity_export.hpp"

namespace dovar::commands {
namespace {

using testing::Answers;
using testing::error_json;
using testing::json_string;
using testing::make_call;
using testing::rejected;
using testing::resolved;

// Global because fake_is_locked is a plain function without captures; SetUp resets both values,
// which would otherwise carry over between tests.
std::atomic<bool> g_locked{false};
std::atomic<int> g_lock_checks{0};
// Stands in for the real lock query and counts how often it is asked, which lets a test prove that
// a name passed without consulting the lock.
bool fake_is_locked() {
    ++g_lock_checks;
    return g_locked.load();
}

// Stub bodies under real names with their real argument specs; each answers
// its own name so the test sees which body ran.
class dispatch_calls : public ::testing::Test {
protected:
    void SetUp() override {
        g_locked = false;
        g_lock_checks = 0;
        auto named = [](std::string_view name) {
            // The view is captured by value and points into a string literal, so it stays valid
            // for as long as the registered body exists.
            return [name]() -> Outcome { return Reply::json_text(json_string(name)); };
        };
        for (std::string_view name : {"lock_status", "log_ui", "pill_copy", "bar_start_hands_free",
                                      "dictation_toggle", "app_info", "lock_now"}) {
            ASSERT_TRUE(d_.register_sync(name, no_args, named(name)));
        }
        ASSERT_TRUE(d_.register_sync("settings_save", args(Arg<json::Value>{"next"}),
                                     [](const json::Value&) -> Outcome { return Reply::json_text("\"saved\""); }));
        ASSERT_TRUE(d_.register_sync("hotkey_capture_start", args(Arg<std::string>{"action"}),
                                     [this](std::string action) -> Status {
                                         seen_.push_back(action);
                                         return {};
                                     }));
        ASSERT_TRUE(d_.register_sync("activity_list", args(Arg<storage::Filter>{"filter"}),
                                     [this](const storage::Filter& f) -> Outcome {
                                         seen_.push_back("kinds=" + std::to_string(f.kinds.size()));
                                         return Reply::json_text("[]");
                                     }));
        // Two arguments, the second optional, to see reading order and none.
        ASSERT_TRUE(d_.register_sync("pill_bounds", args(Arg<double>{"x"}, OptArg<std::string>{"note"}),
                                     [this](double x, std::optional<std::string> note) -> Outcome {
                                         seen_.push_back(std::to_string(static_cast<int>(x)) + ":" +
                                                         note.value_or("<none>"));
                                         return Reply::null();
                                     }));
        ASSERT_TRUE(d_.register_sync("vorgang_get", args(Arg<std::string>{"id"}),
                                     [](std::string) -> Outcome { return std::unexpected(app_error(ErrorCode::E_DATA_01)); }));
        ASSERT_TRUE(d_.register_sync("vorgang_audio", no_args, []() -> Outcome {
            return Reply::bytes({0x52, 0x49, 0x46, 0x46});
        }));
        // The body takes the call context though it declares no arguments, so the label it returns
        // can come only from the call.
        ASSERT_TRUE(d_.register_sync("show_main", no_args,
                                     [](const CallContext& c) -> Outcome { return Reply::json_text(json_string(c.window_label)); }));
    }

    // One call through the gate, as the shell makes it.
    testing::Seen call(std::string name, std::string label, std::string args = "{}") {
        Answers answers;
        auto c = make_call(std::move(name), std::move(label), std::move(args), answers.resolver_for(0));
        testing::Seen seen;
        // The gate either answers by itself or hands the call to this lambda. The taken flag is
        // true when the call was answered, a lock refusal included, and false when the dispatcher
        // has no body for the name.
        seen.taken = lock_gate(c, [this](CommandCall& call) { return d_.dispatch(call); }, &fake_is_locked);
        seen.answer = answers.peek(0);
        return seen;
    }

    testing::Seen call_bytes(std::string name) {
        Answers answers;
        auto c = make_call(std::move(name), "main", "", answers.resolver_for(0));
        // Sets a raw payload in place of JSON arguments, so a body that needs a key has nothing to
        // read it from.
        c.raw_args = std::vector<std::uint8_t>{1, 2, 3};
        testing::Seen seen;
        seen.taken = lock_gate(c, [this](CommandCall& call) { return d_.dispatch(call); }, &fake_is_locked);
        seen.answer = answers.peek(0);
        return seen;
    }

    Dispatcher d_;
    std::vector<std::string> seen_;
};

// Runs means taken with a JSON value, Locked means taken with E_LOCK_01, and NotFound means not
// taken and no answer.
enum class Expect { Runs, Locked, NotFound };

struct GateCase {
    const char* name;
    const char* label;
    bool locked;
    Expect expect;
};

// While locked, the gate judges names before the table is consulted. Unknown xyz is therefore
// Locked from main, but pill_xyz from the pill window passes on its prefix and ends as NotFound in
// the dispatcher. The label is compared exactly, so Pill gets no exemption, and the lock_ prefix
// earns none either: lock_now is refused while lock_status runs.
TEST_F(dispatch_calls, gate_from_both_windows_locked_and_unlocked) {
    const GateCase cases[] = {
        {"lock_status", "main", true, Expect::Runs},
        {"log_ui", "main", true, Expect::Runs},
        {"app_info", "pill", true, Expect::Runs},
        {"pill_copy", "main", true, Expect::Locked},
        {"pill_copy", "pill", true, Expect::Runs},
        {"bar_start_hands_free", "pill", true, Expect::Runs},
        {"dictation_toggle", "pill", true, Expect::Runs},
        {"dictation_toggle", "main", true, Expect::Locked},
        {"settings_save", "pill", true, Expect::Locked},
        {"lock_now", "main", true, Expect::Locked},
        {"xyz", "main", true, Expect::Locked},
        {"xyz", "pill", true, Expect::Locked},
        {"pill_xyz", "pill", true, Expect::NotFound},
        {"pill_xyz", "main", true, Expect::Locked},
        {"pill_copy", "Pill", true, Expect::Locked},
        {"pill_copy", "main", false, Expect::Runs},
        {"settings_save", "pill", false, Expect::Runs},
        {"lock_now", "main", false, Expect::Runs},
        {"xyz", "main", false, Expect::NotFound},
        {"pill_xyz", "pill", false, Expect::NotFound},
        // A table name that nobody registered yet.
        {"vorgang_update", "main", false, Expect::NotFound},
        {"vorgang_update", "main", true, Expect::Locked},
    };
    for (const GateCase& c : cases) {
        SCOPED_TRACE(std::string(c.name) + " from " + c.label + (c.locked ? " locked" : " unlocked"));
        g_locked = c.locked;
        // settings_save is the one name in the table that needs an argument; with an empty object
        // its unlocked case would fail on the missing key instead of running.
        const std::string args = std::string(c.name) == "settings_save" ? R"({"next":{}})" : "{}";
        const auto seen = call(c.name, c.label, args);
        switch (c.expect) {
        case Expect::Runs:
            EXPECT_TRUE(seen.taken);
            ASSERT_TRUE(seen.answer);
            EXPECT_EQ(seen.answer->kind, platform::CommandAnswer::Kind::Json);
            break;
        case Expect::Locked:
            EXPECT_TRUE(seen.taken);
            EXPECT_EQ(seen.answer, rejected(error_json(ErrorCode::E_LOCK_01)));
            break;
        case Expect::NotFound:
            EXPECT_FALSE(seen.taken);
            EXPECT_FALSE(seen.answer);
            break;
        }
    }
}

// gate_allows is called directly, so names without a registered body can be tested as well.
TEST_F(dispatch_calls, exempt_names_and_the_pill_rule_never_ask_the_lock) {
    g_locked = true;
    for (const char* name : {"log_ui", "app_info", "quit_now", "show_main", "lock_touch", "lock_status", "lock_unlock",
                             "startup_check"}) {
        EXPECT_TRUE(gate_allows(name, "main", &fake_is_locked)) << name;
    }
    EXPECT_TRUE(gate_allows("pill_anything", "pill", &fake_is_locked));
    EXPECT_TRUE(gate_allows("bar_x", "pill", &fake_is_locked));
    // Checked before the two refusals below, which do reach the lock. A shortened name and one
    // with a capital letter are not exempt, so each adds one check and the count ends at 2.
    EXPECT_EQ(g_lock_checks, 0);
    EXPECT_FALSE(gate_allows("lock_statu", "main", &fake_is_locked));
    EXPECT_FALSE(gate_allows("Lock_status", "main", &fake_is_locked));
    EXPECT_EQ(g_lock_checks, 2);
}

TEST_F(dispatch_calls, lock_error_carries_the_looked_up_text) {
    g_locked = true;
    const auto seen = call("settings_save", "main", R"({"next":{}})");
    ASSERT_TRUE(seen.answer);
    auto value = json::parse_value(seen.answer->json);
    ASSERT_TRUE(value);
    EXPECT_EQ(*value->find("code")->as_string(), "E-LOCK-01");
    EXPECT_EQ(*value->find("message")->as_string(), tr("native.errors.E-LOCK-01"));
    EXPECT_TRUE(seen_.empty());
}

// SetUp leaves the lock open, so the gate lets these through and the refusal to take them comes
// from the dispatcher's lookup.
TEST_F(dispatch_calls, unknown_spellings_get_not_found_when_unlocked) {
    for (std::string name : {"Log_ui", "log_ui ", "abcde", "abcdefghijklmnopqrstuvwxyzab"}) {
        const auto seen = call(name, "main");
        EXPECT_FALSE(seen.taken) << name;
        EXPECT_FALSE(seen.answer) << name;
    }
}

// The whole message is compared, not just the fact of a rejection. It names the argument, the
// command and the reason; a bad value nested inside filter, such as fromMs, is still reported
// under filter.
TEST_F(dispatch_calls, argument_errors_have_the_exact_messages_and_stop_the_body) {
    struct Case {
        const char* name;
        const char* args;
        const char* message;
    };
    const Case cases[] = {
        {"settings_save", "{}",
         "invalid args `next` for command `settings_save`: command settings_save missing required key next"},
        {"hotkey_capture_start", R"({"action":5})",
         "invalid args `action` for command `hotkey_capture_start`: invalid type: integer `5`, expected a string"},
        {"hotkey_capture_start", R"({"action":null})",
         "invalid args `action` for command `hotkey_capture_start`: invalid type: null, expected a string"},
        {"activity_list", R"({"filter":{"fromMs":-1}})",
         "invalid args `filter` for command `activity_list`: invalid value: integer `-1`, expected u64"},
        // The first failing argument ends the reading; the second is never looked at.
        {"pill_bounds", R"({"x":"1","note":5})",
         "invalid args `x` for command `pill_bounds`: invalid type: string \"1\", expected f64"},
        {"pill_bounds", R"({"x":1,"note":5})",
         "invalid args `note` for command `pill_bounds`: invalid type: integer `5`, expected a string"},
        // Arguments that are not an object have no keys.
        {"hotkey_capture_start", "[1]",
         "invalid args `action` for command `hotkey_capture_start`: command hotkey_capture_start missing required key "
         "action"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + std::string(" ") + c.args);
        const auto seen = call(c.name, "main", c.args);
        EXPECT_TRUE(seen.taken);
        // The call counts as taken even though no body ran: the dispatcher recognised the name and
        // answered with the message as a plain JSON string.
        EXPECT_EQ(seen.answer, rejected(json_string(c.message)));
    }
    EXPECT_TRUE(seen_.empty()) << "no body ran";
}

// Absent and null both reach an optional argument as no value. Unknown keys such as extra are
// ignored, the integer 3 is accepted as a double, and of a repeated key the last one wins, so
// action arrives as command.
TEST_F(dispatch_calls, optional_arguments_and_unknown_keys) {
    EXPECT_EQ(call("pill_bounds", "main", R"({"x":3})").answer, resolved("null"));
    EXPECT_EQ(call("pill_bounds", "main", R"({"x":4,"note":null})").answer, resolved("null"));
    EXPECT_EQ(call("pill_bounds", "main", R"({"x":5.0,"note":"n","extra":[1,2]})").answer, resolved("null"));
    EXPECT_EQ(call("hotkey_capture_start", "main", R"({"action":"talk","action":"command"})").answer,
              resolved("null"));
    EXPECT_EQ(call("activity_list", "main", R"({"filter":{"kinds":null}})").answer, resolved("[]"));
    // One entry per call, in call order; the null kinds list arrives as an empty one, hence
    // kinds=0.
    EXPECT_EQ(seen_, (std::vector<std::string>{"3:<none>", "4:<none>", "5:n", "command", "kinds=0"}));
}

TEST_F(dispatch_calls, bytes_payload_fails_readers_and_runs_commands_without_arguments) {
    const auto fails = call_bytes("hotkey_capture_start");
    EXPECT_EQ(fails.answer, rejected(json_string(
                                "invalid args `action` for command `hotkey_capture_start`: command hotkey_capture_start "
                                "expected a value for key action but the IPC call used a bytes payload")));
    const auto runs = call_bytes("lock_status");
    EXPECT_EQ(runs.answer, resolved("\"lock_status\""));
    // hotkey_capture_start would have recorded its argument, so an empty list shows that its body
    // was skipped.
    EXPECT_TRUE(seen_.empty());
}

TEST_F(dispatch_calls, answer_encodings) {
    EXPECT_EQ(call("hotkey_capture_start", "main", R"({"action":"talk"})").answer, resolved("null"))
        << "a body without a value answers null, never {}";
    EXPECT_EQ(call("vorgang_get", "main", R"({"id":"x"})").answer, rejected(error_json(ErrorCode::E_DATA_01)));
    const auto bytes = call("vorgang_audio", "main");
    ASSERT_TRUE(bytes.answer);
    EXPECT_EQ(bytes.answer->kind, platform::CommandAnswer::Kind::Bytes);
    EXPECT_EQ(bytes.answer->bytes, (std::vector<std::uint8_t>{0x52, 0x49, 0x46, 0x46}));
    // The window label comes from the call, which the shell fills.
    EXPECT_EQ(call("show_main", "pill").answer, resolved("\"pill\""));
}

TEST(dispatch_errors, serialize_app_error_is_code_then_message) {
    AppError e{"E-APP-02", "Say \"no\"\n"};
    // In the raw literal the backslashes are real characters: the quotes and the newline of the
    // message must come out escaped, with code ahead of message.
    EXPECT_EQ(serialize_app_error(e), R"({"code":"E-APP-02","message":"Say \"no\"\n"})");
}

}  // namespace
}  // namespace dovar::commands
