// The type editor's commands through the dispatcher, with JSON arguments:
// types_list, types_status, type_save and type_learning_reset.

#include "dovar/library/type_editor.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../library/type_fixture.h"
#include "../support/diagnostics_events.h"
#include "commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/type_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::commands {
namespace {

using platform::CommandAnswer;
using Strings = std::vector<std::string>;

// Runs the editor commands against a types file that holds one user type, own-1, and checks the
// answer, the stored type, the log and the recorded UI actions together. A save answers with the
// type as the editor shows it, which can differ from the stored one, so tests compare shown() with
// type_by_id(). The log is cleared at the end of SetUp, so its entries come from the test itself.
// SetUp and TearDown can be called repeatedly within one test, which the table test uses to give
// each row a fresh state.
class type_editor : public library_test::TypeTest {
protected:
    void SetUp() override {
        TypeTest::SetUp();
        std::filesystem::create_directories(root() / "diagnose");
        storage::testing::reset_diagnostics_writer();
        install_app_handle();
        // Table cases set the fixture up again on the same dispatcher.
        if (!dispatcher_.registered_kind("type_save")) {
            ASSERT_TRUE(register_type_commands(dispatcher_));
        }
        add_user_type("own-1");
        log().clear();
    }
    void TearDown() override {
        // The diagnostics writer is reset at both ends because it lives outside the fixture
        // object, and its state would otherwise carry over into the next SetUp.
        storage::testing::reset_diagnostics_writer();
        TypeTest::TearDown();
    }

    CommandAnswer call(std::string name, std::string args) {
        return testing::answer_of(dispatcher_, std::move(name), std::move(args));
    }
    Strings ui_actions() const { return test_support::ui_actions(root() / "diagnose"); }
    // Falls back to an empty type when the answer does not parse, so the failure is recorded and
    // the caller can go on without touching an empty optional.
    static RecordingType shown(const CommandAnswer& a) {
        auto t = json::from_text<RecordingType>(a.json);
        EXPECT_TRUE(t.has_value()) << a.json;
        return t.value_or(RecordingType{});
    }

    Dispatcher dispatcher_;
};

// The input is pasted in as it is, so it must already be valid JSON.
std::string save_args(const std::string& input) { return R"({"input":)" + input + "}"; }

TEST_F(type_editor, save_cases) {
    // A row with an error expects a rejection and its check is never called. A row without one
    // must supply check, since calling an empty std::function throws.
    struct Row {
        std::string what;
        std::string input;
        std::optional<AppError> error;
        std::function<void(const RecordingType& saved, const RecordingType& view)> check = {};
    };
    // 60 pieces of 11 characters make 660, well above the limit of 500. With tabs and line breaks
    // turned into spaces, 45 pieces fill 495 characters and the next "Zeile" ends exactly at 500,
    // so the cut falls on a letter and trimming cannot shorten the result.
    const std::string long_description = [] {
        std::string s;
        for (int i = 0; i < 60; ++i) s += "Zeile\tneun\n";  // 11 characters each
        return s;
    }();
    // Rows are independent of each other, so their order does not matter. In the trigger row,
    // "a,b;c\nx" splits at comma, semicolon and line break into a, b, c and x; " B " is trimmed
    // and dropped as a repeat of b regardless of case, and the empty entry disappears.
    const std::vector<Row> rows = {
        {"no name for a new type", "{}", app_error_with_detail(ErrorCode::E_APP_03, "name_empty")},
        {"a name of slashes only", R"({"name":" / \\ "})", app_error_with_detail(ErrorCode::E_APP_03, "name_empty")},
        {"an empty id", R"({"id":"","name":"X"})", app_error(ErrorCode::E_DATA_01)},
        {"an unknown id", R"({"id":"nope","name":"X"})", app_error(ErrorCode::E_DATA_01)},
        {"a deleted type", R"({"id":"gone","name":"X"})", app_error(ErrorCode::E_DATA_01)},
        {"a new type starts as a note; RED is no colour", R"({"name":"  Neu  Typ ","color":"RED"})", std::nullopt,
         [](const RecordingType& t, const RecordingType& view) {
             // The caller gave no id, so the command has to generate one: a hyphenated version 4
             // UUID.
             const auto uuid = parse_uuid(t.id, UuidForm::Hyphenated);
             ASSERT_TRUE(uuid.has_value()) << t.id;
             EXPECT_EQ(uuid->version(), 4U);
             EXPECT_EQ(t.name, "Neu Typ");
             EXPECT_EQ(t.color, "amber");
             EXPECT_EQ(t.base, RecordingCategory::Note);
             EXPECT_FALSE(t.builtin);
             EXPECT_TRUE(t.triggers.empty());
             EXPECT_EQ(view.id, t.id);
         }},
        {"the built-in meeting keeps its name and base", R"({"id":"meeting","name":"Runde","base":"note",)"
         R"("color":"green","triggers":["Jour fixe"],"instruction":" Kurz \r\n\r\n\r\n halten. "})",
         std::nullopt,
         [](const RecordingType& t, const RecordingType& view) {
             // A built-in type stores an empty name and the view fills in "Meeting". The sent name
             // "Runde" and the base "note" are both ignored, while colour, triggers and
             // instruction are taken over.
             EXPECT_EQ(t.name, "");
             EXPECT_EQ(view.name, "Meeting");
             EXPECT_EQ(t.base, RecordingCategory::Meeting);
             EXPECT_EQ(t.color, "green");
             EXPECT_EQ(t.triggers, Strings{"Jour fixe"});
             // Spaces around each line go, \r\n becomes \n, and three line breaks in a row shrink
             // to two, leaving one blank line.
             EXPECT_EQ(t.instruction, "Kurz\n\nhalten.");
         }},
        {"an English built-in description is stored empty",
         R"({"id":"note","description":"Thoughts, an idea or a voice memo of a single person."})", std::nullopt,
         [](const RecordingType& t, const RecordingType& view) {
             // Text equal to the built-in description is not stored as a user's own wording; the
             // empty value stands for the default, which the view shows again.
             EXPECT_EQ(t.description, "");
             EXPECT_EQ(view.description, "Thoughts, an idea or a voice memo of a single person.");
         }},
        {"another description is kept", R"({"id":"note","description":"Meine Notizen"})", std::nullopt,
         [](const RecordingType& t, const RecordingType&) { EXPECT_EQ(t.description, "Meine Notizen"); }},
        {"triggers split, cleaned and without repeats", R"({"id":"own-1","name":"Eigen","triggers":["a,b;c\nx"," B ",""]})",
         std::nullopt,
         [](const RecordingType& t, const RecordingType&) { EXPECT_EQ(t.triggers, (Strings{"a", "b", "c", "x"})); }},
        {"25 triggers keep 20, a long one is cut to 40", [] {
             // One trigger of 50 letters plus t1 to t24 makes 25. Keeping the first 20 leaves the
             // long one at index 0 and t1 to t19 behind it, so index 19 holds "t19".
             std::string in = R"({"id":"own-1","name":"Eigen","triggers":[")" + std::string(50, 'w') + "\"";
             for (int i = 1; i < 25; ++i) in += ",\"t" + std::to_string(i) + "\"";
             return in + "]}";
         }(),
         std::nullopt,
         [](const RecordingType& t, const RecordingType&) {
             ASSERT_EQ(t.triggers.size(), 20U);
             EXPECT_EQ(t.triggers[0], std::string(40, 'w'));
             EXPECT_EQ(t.triggers[19], "t19");
         }},
        {"a long description with line breaks: one line of 500", R"({"id":"own-1","name":"Eigen","description":)" +
             testing::json_string(long_description) + "}",
         std::nullopt,
         [](const RecordingType& t, const RecordingType&) {
             EXPECT_EQ(t.description.size(), 500U);
             EXPECT_EQ(t.description.find('\n'), std::string::npos);
             EXPECT_EQ(t.description.find('\t'), std::string::npos);
             EXPECT_TRUE(t.description.starts_with("Zeile neun Zeile neun"));
         }},
        {"empty references mean none; the base of an own type changes",
         R"({"id":"own-1","name":"Eigen","base":"meeting","labelId":"","folderId":"f-1","autoTemplateId":null})",
         std::nullopt,
         [](const RecordingType& t, const RecordingType&) {
             // An empty string and a JSON null both end up as no reference.
             EXPECT_EQ(t.labelId, std::nullopt);
             EXPECT_EQ(t.folderId, "f-1");
             EXPECT_EQ(t.autoTemplateId, std::nullopt);
             EXPECT_EQ(t.base, RecordingCategory::Meeting);
             EXPECT_EQ(t.name, "Eigen");
         }},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // gtest has already called SetUp once and will call TearDown once more at the end, so
        // tearing down first keeps the calls paired.
        TearDown();
        SetUp();
        // Creates and deletes a type so that the row for "gone" names an id that once existed. Log
        // and file contents are taken afterwards, so this preparation does not count as a change.
        add_user_type("gone");
        ASSERT_TRUE(delete_type_for_test("gone"));
        log().clear();
        const std::string before = raw_file(recording_types_path());
        const auto answer = call("type_save", save_args(row.input));
        // The action is recorded for rejected saves too, exactly once per call.
        EXPECT_EQ(ui_actions(), Strings{"types.save"});
        if (row.error) {
            EXPECT_EQ(answer, testing::rejected(serialize_app_error(*row.error)));
            EXPECT_EQ(raw_file(recording_types_path()), before);
            EXPECT_TRUE(log().calls().empty());
            continue;
        }
        ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
        const RecordingType view = shown(answer);
        // Looked up by the id in the answer, because the id of a new type is not known beforehand.
        const RecordingType saved = type_by_id(view.id);
        // The bound rules out a time that was never set and one counted in seconds instead of
        // milliseconds.
        EXPECT_GT(saved.updatedMs, 1'700'000'000'000U);
        row.check(saved, view);
        // The whole log is compared, so the sync entry must come before the event and nothing else
        // may be logged.
        EXPECT_EQ(log().calls(), (Strings{"sync:type:*", "event:types-changed:null"}));
    }
}

TEST_F(type_editor, malformed_input_is_an_argument_error_and_writes_nothing) {
    const std::string before = raw_file(recording_types_path());
    // In turn: a key given twice, a number as id, a null input and no input at all.
    for (const char* args : {R"({"input":{"id":"own-1","name":"A","name":"B"}})", R"({"input":{"id":7}})",
                             R"({"input":null})", R"({})"}) {
        SCOPED_TRACE(args);
        log().clear();
        const auto answer = call("type_save", args);
        EXPECT_EQ(answer.kind, CommandAnswer::Kind::Rejected);
        EXPECT_NE(answer.json.find("invalid args"), std::string::npos) << answer.json;
        EXPECT_EQ(raw_file(recording_types_path()), before);
        EXPECT_TRUE(log().calls().empty());
    }
}

TEST_F(type_editor, reset_forgets_the_examples_only) {
    ASSERT_TRUE(modify_recording_types([](std::vector<RecordingType>& types) -> Result<bool> {
        for (auto& t : types) {
            // Fills the model name and both lists of vectors, so the reset has to clear all three
            // to pass.
            if (t.id == "own-1") t.examples = {"embed-a", {{1, 0}, {0, 1}}, {{1, 1}}};
        }
        return true;
    }));
    log().clear();
    const auto answer = call("type_learning_reset", R"({"id":"own-1"})");
    ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
    EXPECT_NE(answer.json.find("\"learned\":0"), std::string::npos) << answer.json;
    const RecordingType t = type_by_id("own-1");
    EXPECT_TRUE(t.examples.empty());
    EXPECT_EQ(t.examples.model, std::nullopt);
    EXPECT_EQ(t.name, "User own-1");
    EXPECT_EQ(log().calls(), (Strings{"sync:type:*", "event:types-changed:null"}));

    log().clear();
    EXPECT_EQ(call("type_learning_reset", R"({"id":"nope"})"),
              testing::rejected(serialize_app_error(app_error(ErrorCode::E_DATA_01))));
    EXPECT_TRUE(log().calls().empty());
    // Two entries for two calls: the rejected reset of an unknown id is recorded as well.
    EXPECT_EQ(ui_actions(), (Strings{"types.reset_learning", "types.reset_learning"}));
}

TEST_F(type_editor, list_and_status) {
    add_user_type("beta");
    ASSERT_TRUE(modify_recording_types([](std::vector<RecordingType>& types) -> Result<bool> {
        for (auto& t : types) {
            // Comparing names byte by byte would put "Beta" ahead of "alpha", since capital
            // letters sort first. The expected list has alpha's own-1 before beta, after the three
            // built-in types.
            if (t.id == "beta") t.name = "Beta";
            if (t.id == "own-1") t.name = "alpha";
        }
        return true;
    }));
    // A deleted type must not appear in the list.
    add_user_type("gone");
    ASSERT_TRUE(delete_type_for_test("gone"));
    const auto list = call("types_list", "{}");
    auto parsed = json::parse_value(list.json);
    ASSERT_TRUE(parsed && parsed->as_array()) << list.json;
    Strings ids;
    for (const auto& t : *parsed->as_array()) ids.push_back(*t.find("id")->as_string());
    EXPECT_EQ(ids, (Strings{"dictation", "note", "meeting", "own-1", "beta"}));

    // No models: no embedder and no language model.
    models::publish_model_catalog({});
    storage::testing::reset_settings_cell();
    storage::Settings s = storage::default_settings();
    // The switch alone decides "enabled": it is reported as true although neither model is
    // available.
    s.detectTypes = true;
    ASSERT_TRUE(storage::publish_settings(s));
    EXPECT_EQ(call("types_status", "{}"), testing::resolved(R"({"enabled":true,"embedder":false,"llm":false})"));
    // The catalog is shared by the whole process, so leaving it empty would affect tests that run
    // later.
    models::restore_builtin_model_catalog();
    // Listing and asking for the status only read, and neither is recorded as a UI action.
    EXPECT_TRUE(ui_actions().empty());
}

// All types share one file, so a save working from an outdated copy would wipe out another
// thread's change. Each saving thread renames only its own type, and the learning thread touches
// only own-1, which makes any lost write visible at the end.
TEST_F(type_editor, concurrent_saves_and_a_learning_write_lose_nothing) {
    constexpr int kThreads = 8;
    for (int i = 0; i < kThreads; ++i) add_user_type("t" + std::to_string(i));
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        threads.emplace_back([this, i] {
            for (int round = 0; round < 5; ++round) {
                const auto a = call("type_save", save_args(R"({"id":"t)" + std::to_string(i) + R"(","name":"N)" +
                                                           std::to_string(i) + "-" + std::to_string(round) + "\"}"));
                EXPECT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
            }
        });
    }
    threads.emplace_back([] {
        for (int round = 0; round < 20; ++round) {
            EXPECT_TRUE(modify_recording_types([](std::vector<RecordingType>& types) -> Result<bool> {
                for (auto& t : types) {
                    if (t.id == "own-1") t.examples.positive.push_back({1.0F});
                }
                return true;
            }));
        }
    });
    // Results are read only after every thread has finished. Rounds run from 0 to 4, so type t3
    // must end up as "N3-4".
    for (auto& t : threads) t.join();
    for (int i = 0; i < kThreads; ++i) EXPECT_EQ(type_by_id("t" + std::to_string(i)).name, "N" + std::to_string(i) + "-4");
    // One example is appended in each of 20 rounds, so a smaller count means a save overwrote a
    // learning write.
    EXPECT_EQ(type_by_id("own-1").examples.positive.size(), 20U);
}

}  // namespace
}  // namespace dovar::commands
