// The template commands through the dispatcher, with JSON arguments, on a
// store of five built-ins, two own templates and one deleted one.

#include "dovar/commands/template_commands.hpp"

#include <gtest/gtest.h>

#include <functional>
#include <optional>
#include <string>
#include <vector>

#include "../llm/templates_fixture.h"
#include "../support/diagnostics_events.h"
#include "commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "dovar/text/prompt_pieces.hpp"
#include "../support/damaged_copies.h"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using llm::Template;
using platform::CommandAnswer;
using Strings = std::vector<std::string>;
using F = text::RefineFormat;

// The seed stamps its templates with kBefore and the fake clock starts at kNow, so updatedMs alone
// tells whether a command touched a template.
constexpr std::uint64_t kBefore = 100;
constexpr std::uint64_t kNow = 1'800'000'000'000;

// Copies the built-in prompt text into a string, so that the cases can splice it into JSON
// arguments and compare it with stored or shown instructions.
std::string base_prompt(F format, RecordingLanguage language) {
    return std::string(text::base_format_prompt(format, language));
}

// The UI action events of the diagnostics log, in order.
Strings ui_actions() { return test_support::ui_actions(data_path("diagnose")); }

// Fixture for one command per store state: seed() writes the store, call() runs a command through
// the dispatcher, and stored(), raw_file() and log() from the base then show what it left behind.
class template_commands : public llm_test::TemplateStoreTest {
protected:
    // The base runs first because root() is used right after it. Language and diagnostics writer
    // live outside the fixture, so they are put into a known state before the commands are
    // registered.
    void SetUp() override {
        TemplateStoreTest::SetUp();
        fs::create_directories(root() / "diagnose");
        storage::testing::reset_diagnostics_writer();
        set_ui_language("en");
        ASSERT_TRUE(register_template_commands(dispatcher_, clock_));
    }
    // Some cases switch the interface to German; setting it back here keeps that from reaching the
    // next test. The base is torn down last, after the writer has been reset.
    void TearDown() override {
        set_ui_language("en");
        storage::testing::reset_diagnostics_writer();
        TemplateStoreTest::TearDown();
    }

    // The store every case starts from; the log emptied.
    void seed() {
        std::vector<Template> list;
        for (const F f : llm::kBuiltinTemplateFormats) {
            // list.size() is read before the push, so the built-ins get the orders 0 to 4: email,
            // work-instruction, letter, memo, bullets.
            list.push_back(llm::builtin_template(f, static_cast<std::uint32_t>(list.size())));
        }
        list.push_back(own("own-a", 5, "Protokoll"));
        list.push_back(own("own-b", 6, "Notiz"));
        list.push_back(own("own-gone", 7, "Weg"));
        // The deleted template stays in the file with order 7. Commands must treat its id as
        // unknown, while saving and ordering must still carry it along.
        list.back().deleted = true;
        // Index 2 is the letter because the built-ins were pushed first. Changing three fields
        // gives the reset case something to restore, and gives the list case an instruction that
        // is not the base prompt.
        list[2].instruction = "Kurz.";  // letter: customised and hidden
        list[2].markdown = true;
        list[2].visible = false;
        // Stamped last, after the edits above, so that all eight templates start with the same
        // time.
        for (Template& t : list) t.updatedMs = kBefore;
        ASSERT_TRUE(llm::save_templates(list));
        // Cleared after the save, so that the log holds nothing but the calls of the command under
        // test.
        log().clear();
    }

    // The arguments are raw JSON text, so a case also covers the parsing and the argument errors
    // in front of the command itself.
    CommandAnswer call(std::string name, std::string args) {
        return testing::answer_of(dispatcher_, std::move(name), std::move(args));
    }

    // An unknown id is reported as a failure but still yields an empty Template, so the caller's
    // comparisons go on and fail instead of reading past the list.
    static Template by_id(const std::vector<Template>& list, std::string_view id) {
        for (const Template& t : list) {
            if (t.id == id) return t;
        }
        ADD_FAILURE() << "no template " << id;
        return {};
    }

    Dispatcher dispatcher_;
    // Handed to the commands at registration; a template stamped during a case can therefore be
    // compared with kNow exactly.
    FakeClock clock_{kNow};
};

// Reads a command's answer as a template. Text that does not parse fails the test with the answer
// printed, and the caller goes on with an empty Template.
Template shown(const std::string& answer) {
    auto t = json::from_text<Template>(answer);
    EXPECT_TRUE(t.has_value()) << answer;
    return t.value_or(Template{});
}

// Looks the flag up in the raw JSON. A missing or non-boolean value returns false but also fails
// the test, so a caller's EXPECT_FALSE cannot pass on a malformed answer.
bool customized(const std::string& answer) {
    auto v = json::parse_value(answer);
    const json::Value* c = v ? v->find("customized") : nullptr;
    EXPECT_TRUE(c != nullptr && c->as_bool() != nullptr) << answer;
    return c != nullptr && c->as_bool() != nullptr && *c->as_bool();
}

std::vector<Template> shown_list(const std::string& answer) {
    auto list = json::from_text<std::vector<Template>>(answer);
    EXPECT_TRUE(list.has_value()) << answer;
    return list.value_or(std::vector<Template>{});
}

// Keeps the list's order, so one comparison checks both which templates are there and how they are
// sorted.
Strings ids_of(const std::vector<Template>& list) {
    Strings ids;
    for (const auto& t : list) ids.push_back(t.id);
    return ids;
}

// The four commands that write carry a UI action; the two that read, templates_list and
// template_preview, are registered with an empty one.
TEST_F(template_commands, registered_synchronously_with_their_actions) {
    const std::vector<std::pair<std::string, std::string>> expected = {
        {"templates_list", ""},
        {"template_save", "templates.save"},
        {"template_delete", "templates.delete"},
        {"template_reset", "templates.reset"},
        {"templates_order", "templates.order"},
        {"template_preview", ""}};
    for (const auto& [name, action] : expected) {
        EXPECT_EQ(dispatcher_.registered_kind(name), CommandKind::Sync) << name;
        EXPECT_EQ(dispatcher_.registered_ui_action(name), action) << name;
    }
}

// Table test: each row runs one command on a freshly seeded store. The loop at the end checks what
// all rows share (answer kind, file bytes, logged calls), and a row's check looks at its own
// result.
TEST_F(template_commands, cases) {
    struct Row {
        std::string what;
        std::string command;
        std::string args;
        std::optional<AppError> error;  // none: success (or an argument error below)
        // Runs for successful rows only and gets the answer together with the list read back after
        // the command.
        std::function<void(const std::string& answer, const std::vector<Template>& stored)> check = {};
        std::string ui = "en";
        // Tested before error in the loop; such a row needs just a rejection that mentions invalid
        // args, not an exact message.
        bool argument_error = false;
    };
    // Both prompts are captured by reference in the rows below, so they must be declared before
    // the rows and outlive the loop.
    const std::string en_email = base_prompt(F::Email, RecordingLanguage::En);
    const std::string de_email = base_prompt(F::Email, RecordingLanguage::De);
    const auto error = [](ErrorCode code) { return std::optional<AppError>(app_error(code)); };

    const std::vector<Row> rows = {
        {"new template without a name fails before the instruction is checked", "template_save",
         R"({"input":{"name":" / \\ ","instruction":""}})", app_error_with_detail(ErrorCode::E_APP_03, "name_empty")},
        {"an instruction that cleans to nothing", "template_save",
         R"({"input":{"name":"Neu","instruction":"<>` \u200b\n\n\t"}})", error(ErrorCode::E_TEMPLATE_02)},
        {"the id of a deleted template", "template_save", R"({"input":{"id":"own-gone","name":"X","instruction":"Y"}})",
         error(ErrorCode::E_DATA_01)},
        {"an unknown id", "template_save", R"({"input":{"id":"nope","name":"X","instruction":"Y"}})",
         error(ErrorCode::E_DATA_01)},
        {"a built-in cannot be deleted", "template_delete", R"({"id":"letter"})", error(ErrorCode::E_TEMPLATE_01)},
        {"a deleted template is gone", "template_delete", R"({"id":"own-gone"})", error(ErrorCode::E_DATA_01)},
        {"an own template cannot be reset", "template_reset", R"({"id":"own-a"})", error(ErrorCode::E_TEMPLATE_03)},
        {"reset of an unknown id", "template_reset", R"({"id":"nope"})", error(ErrorCode::E_DATA_01)},
        {"preview of an unknown id without a draft", "template_preview", R"({"id":"nope"})",
         error(ErrorCode::E_DATA_01)},
        {"preview of a deleted template", "template_preview", R"({"id":"own-gone","draft":null})",
         error(ErrorCode::E_DATA_01)},
        {"a malformed input", "template_save", R"({"input":{"markdown":"yes"}})", std::nullopt, {}, "en", true},
        {"a key given twice in the input", "template_save", R"({"input":{"name":"A","name":"B","instruction":"Y"}})",
         std::nullopt, {}, "en", true},
        {"no input", "template_save", R"({})", std::nullopt, {}, "en", true},
        {"a malformed draft", "template_preview", R"({"id":"x","draft":7})", std::nullopt, {}, "en", true},

        {"a built-in saved with the English base prompt under a German interface", "template_save",
         R"({"input":{"id":"email","name":"Ignoriert","instruction":)" + testing::json_string(en_email) +
             R"(,"markdown":false,"sign":true,"visible":false}})",
         std::nullopt,
         [&](const std::string& answer, const std::vector<Template>& stored) {
             // The instruction equals the English base prompt although the interface is German. It
             // is still recognised as a default and stored empty, so the answer shows the German
             // prompt instead. The name sent for a built-in is dropped.
             const Template email = by_id(stored, "email");
             EXPECT_EQ(email.instruction, "");
             EXPECT_EQ(email.name, "");
             EXPECT_FALSE(email.visible);
             EXPECT_EQ(email.updatedMs, kNow);
             EXPECT_EQ(email.order, 0u);
             EXPECT_EQ(shown(answer).instruction, de_email);
             // Hiding a built-in does not count as customising it; compare the next row, where the
             // markdown flag does.
             EXPECT_FALSE(customized(answer));
         },
         "de"},
        {"email with markdown on is customised although its instruction is the base prompt", "template_save",
         R"({"input":{"id":"email","instruction":)" + testing::json_string(en_email) +
             R"(,"markdown":true,"sign":true,"visible":true}})",
         std::nullopt,
         [&](const std::string& answer, const std::vector<Template>& stored) {
             EXPECT_EQ(by_id(stored, "email").instruction, "");
             EXPECT_EQ(shown(answer).instruction, en_email);
             EXPECT_TRUE(customized(answer));
         }},
        {"a built-in keeps an instruction of its own, cleaned", "template_save",
         R"({"input":{"id":"letter","instruction":"  Sehr   förmlich.  ","markdown":false,"sign":true}})",
         std::nullopt,
         [&](const std::string& answer, const std::vector<Template>& stored) {
             // Outer spaces are trimmed and inner runs shrink to one space before the text is
             // stored.
             EXPECT_EQ(by_id(stored, "letter").instruction, "Sehr förmlich.");
             EXPECT_TRUE(customized(answer));
         }},
        {"a new own template", "template_save",
         R"({"input":{"id":"","name":"  Neue   Vorlage ","instruction":"Fasse\tzusammen.\r\n\r\n\r\nKurz.","markdown":true}})",
         std::nullopt,
         [&](const std::string& answer, const std::vector<Template>& stored) {
             const Template t = shown(answer);
             // Parsing and printing again must give the same text, so the new id is a version 7
             // UUID in the canonical hyphenated spelling.
             const auto uuid = parse_uuid(t.id, UuidForm::Hyphenated);
             ASSERT_TRUE(uuid.has_value()) << t.id;
             EXPECT_EQ(uuid->version(), 7u);
             EXPECT_EQ(uuid->to_string(), t.id);
             EXPECT_EQ(t.name, "Neue Vorlage");
             // The tab becomes a space, and three CRLF pairs shrink to two line feeds, that is one
             // blank line.
             EXPECT_EQ(t.instruction, "Fasse zusammen.\n\nKurz.");
             // The highest live order is 6, so the new one gets 6 + 1 = 7, the number own-gone
             // holds as well. Orders are thus not unique across live and deleted templates.
             EXPECT_EQ(t.order, 7u);  // after own-b; the deleted template does not count
             EXPECT_EQ(t.builtin, std::nullopt);
             EXPECT_TRUE(t.markdown);
             EXPECT_FALSE(t.sign);
             EXPECT_FALSE(t.visible);  // missing booleans are false here
             EXPECT_EQ(t.updatedMs, kNow);
             EXPECT_FALSE(customized(answer));
             // The new template is appended behind own-gone: eight seeded plus one makes nine, and
             // the answer equals what was stored.
             EXPECT_EQ(stored.back(), t);
             EXPECT_EQ(stored.size(), 9u);
         }},
        {"an own template replaced in place", "template_save",
         R"({"input":{"id":"own-a","name":"Anders","instruction":"Neu.","sign":true,"visible":true}})", std::nullopt,
         [&](const std::string&, const std::vector<Template>& stored) {
             // The five built-ins fill 0 to 4, so own-a was at index 5. Replacing it must change
             // neither its place in the file nor its order.
             EXPECT_EQ(stored.at(5).id, "own-a");
             EXPECT_EQ(stored.at(5).name, "Anders");
             EXPECT_EQ(stored.at(5).order, 5u);
             EXPECT_TRUE(stored.at(5).sign);
             EXPECT_FALSE(stored.at(5).markdown);
         }},
        {"delete keeps a marker", "template_delete", R"({"id":"own-a"})", std::nullopt,
         [&](const std::string& answer, const std::vector<Template>& stored) {
             EXPECT_EQ(answer, "null");
             const Template gone = by_id(stored, "own-a");
             EXPECT_TRUE(gone.deleted);
             EXPECT_EQ(gone.updatedMs, kNow);
             // The marker is still in the file but ordered_templates() leaves it out, as it does
             // own-gone.
             EXPECT_EQ(ids_of(*llm::ordered_templates()),
                       (Strings{"email", "work-instruction", "letter", "memo", "bullets", "own-b"}));
         }},
        {"reset brings back the defaults, order kept", "template_reset", R"({"id":"letter"})", std::nullopt,
         [&](const std::string& answer, const std::vector<Template>& stored) {
             // Comparing whole templates covers the instruction, markdown and visible that the
             // seed had changed. Order 2 is the letter's old place, and the reset counts as a
             // change, hence kNow.
             Template expected = llm::builtin_template(F::Letter, 2);
             expected.updatedMs = kNow;
             EXPECT_EQ(by_id(stored, "letter"), expected);
             EXPECT_EQ(shown(answer).instruction, base_prompt(F::Letter, RecordingLanguage::En));
             EXPECT_FALSE(customized(answer));
         }},
        {"order by two ids, one given twice", "templates_order", R"({"ids":["own-b","memo","own-b"]})", std::nullopt,
         [&](const std::string& answer, const std::vector<Template>& stored) {
             // Named ids come first and the second own-b is ignored; the rest follow in their
             // former order. So own-b goes 6 to 0, memo 3 to 1, email 0 to 2 and own-a 5 to 6:
             // every live template gets a new number and a new time.
             const Strings all = {"own-b", "memo",   "email", "work-instruction", "letter",
                                  "bullets", "own-a", "own-gone"};
             EXPECT_EQ(ids_of(stored), all);
             for (std::size_t i = 0; i < stored.size(); ++i) {
                 EXPECT_EQ(stored[i].order, i) << stored[i].id;
                 // own-gone stays at 7 and keeps its time.
                 EXPECT_EQ(stored[i].updatedMs, stored[i].id == "own-gone" ? kBefore : kNow) << stored[i].id;
             }
             // The answer lists live templates only; dropping the last id takes out own-gone.
             EXPECT_EQ(ids_of(shown_list(answer)), Strings(all.begin(), all.end() - 1));
         }},
        {"list: not deleted, by order", "templates_list", "{}", std::nullopt,
         [&](const std::string& answer, const std::vector<Template>&) {
             const auto list = shown_list(answer);
             EXPECT_EQ(ids_of(list),
                       (Strings{"email", "work-instruction", "letter", "memo", "bullets", "own-a", "own-b"}));
             // Cuts the answer after its first closing brace, which is the end of the first object
             // as long as the prompt itself holds no brace. The exact text pins key order and
             // spelling.
             EXPECT_EQ(answer.substr(0, answer.find('}') + 1),
                       R"([{"id":"email","name":"","instruction":)" + testing::json_string(en_email) +
                           R"(,"markdown":false,"sign":true,"visible":true,"order":0,"builtin":"email",)"
                           R"("updatedMs":100,"deleted":false,"customized":false})");
             EXPECT_EQ(list.at(2).instruction, "Kurz.");
             EXPECT_EQ(list.at(5).instruction, "Mach etwas.");
         }},
        {"preview of a draft under an unknown id", "template_preview",
         R"({"id":"nope","draft":{"name":"Entwurf","instruction":"Schreib es am {Aufnahmedatum} <neu>."}})",
         std::nullopt,
         [&](const std::string& answer, const std::vector<Template>&) {
             // The answer is a JSON string, so it is decoded first; the raw form would have
             // escaped line breaks and quotes.
             auto v = json::parse_value(answer);
             ASSERT_TRUE(v && v->is_string()) << answer;
             const std::string& prompt = *v->as_string();
             EXPECT_TRUE(prompt.starts_with("Ground rules")) << prompt;
             // No recording: the recording date stays open, and the draft is cleaned.
             EXPECT_NE(prompt.find("Task: Schreib es am [open: Aufnahmedatum] neu."), std::string::npos) << prompt;
         }},
        {"preview of a draft takes the stored built-in's format", "template_preview",
         R"({"id":"letter","draft":{"instruction":""}})", std::nullopt,
         [&](const std::string& answer, const std::vector<Template>&) {
             auto v = json::parse_value(answer);
             ASSERT_TRUE(v && v->is_string()) << answer;
             // The stored letter says "Kurz.", yet an empty draft does not fall back to it: the
             // prompt uses the letter's base text, in the language of the interface.
             EXPECT_NE(v->as_string()->find(base_prompt(F::Letter, RecordingLanguage::De)), std::string::npos);
         },
         "de"},
    };

    // Seeding anew per row makes the rows independent of their order. The file's bytes are taken
    // after the seed and right before the call, so a difference can come from the command alone.
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        seed();
        set_ui_language(row.ui);
        const std::string before = raw_file();
        const auto answer = call(row.command, row.args);
        // The two reading commands must leave file and log alone even when they succeed.
        const bool changes = row.command != "templates_list" && row.command != "template_preview";
        if (row.argument_error) {
            EXPECT_EQ(answer.kind, CommandAnswer::Kind::Rejected);
            EXPECT_NE(answer.json.find("invalid args"), std::string::npos) << answer.json;
        } else if (row.error) {
            EXPECT_EQ(answer, testing::rejected(serialize_app_error(*row.error)));
        } else {
            ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
            if (row.check) row.check(answer.json, stored());
        }
        if (row.error || row.argument_error || !changes) {
            EXPECT_EQ(raw_file(), before);
            EXPECT_TRUE(log().calls().empty());
        } else {
            // A successful change is reported exactly once, first to the sync and then as an
            // event, with no further calls.
            EXPECT_EQ(log().calls(), (Strings{"sync:template:*", "event:templates-changed:null"}));
            EXPECT_TRUE(log().lock_was_always_free());
        }
    }
}

// The damaged file's copies beside it, "<name>.defekt-<ms>".
std::vector<std::string> kept_copies() {
    // Returns contents rather than names, since the time in the name is not known to the test.
    std::vector<std::string> out;
    for (const auto& copy : test_support::damaged_copies(llm::templates_path())) out.push_back(test_support::file_content(copy));
    return out;
}

// The text is valid JSON, but its template lacks an id and so does not load as a list. Reading
// commands report that and leave the file; writing commands set it aside and carry on.
TEST_F(template_commands, a_damaged_store_is_refused_by_reads_and_kept_aside_by_the_first_write) {
    const std::string damaged = R"({"templates":[{"name":"ohne id"}]})";
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"templates_list", "{}"},
             {"template_preview", R"({"id":"letter","draft":{"instruction":"x"}})"},
         }) {
        write_plain(damaged);
        const std::string before = raw_file();
        EXPECT_EQ(call(name, args), testing::rejected(serialize_app_error(app_error(ErrorCode::E_APP_03)))) << name;
        EXPECT_EQ(raw_file(), before) << name;
        EXPECT_TRUE(kept_copies().empty()) << name;
        EXPECT_TRUE(log().calls().empty()) << name;
    }
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"template_save", R"({"input":{"name":"A","instruction":"B"}})"},
             {"template_reset", R"({"id":"letter"})"},
             {"templates_order", R"({"ids":[]})"},
         }) {
        // Empties the folder, the store included, so that a copy kept for the previous command is
        // not counted for this one.
        for (const auto& e : fs::directory_iterator(llm::templates_path().parent_path())) fs::remove(e.path());
        write_plain(damaged);
        const std::string before = raw_file();
        EXPECT_EQ(call(name, args).kind, CommandAnswer::Kind::Json) << name;
        // Exactly one copy with the damaged bytes; the list call after it shows that the store
        // itself is readable again.
        EXPECT_EQ(kept_copies(), std::vector<std::string>{before}) << name;
        EXPECT_EQ(call("templates_list", "{}").kind, CommandAnswer::Kind::Json) << name;
    }
}

TEST_F(template_commands, a_failed_save_sends_no_event) {
    seed();
    // A folder holding an entry stands where the save puts its temporary file, so the write fails
    // before the store is replaced.
    fs::create_directories(storage::sealed_temp_path(llm::templates_path()) / "x");
    const auto answer = call("template_delete", R"({"id":"own-a"})");
    EXPECT_EQ(answer.kind, CommandAnswer::Kind::Rejected);
    EXPECT_NE(answer.json.find("E-APP-02"), std::string::npos) << answer.json;
    EXPECT_TRUE(log().calls().empty());
    // Read back from the file, the template is still live: a failed save leaves no half-done
    // deletion.
    EXPECT_FALSE(by_id(*llm::load_templates(), "own-a").deleted);
}

}  // namespace
}  // namespace dovar::commands

namespace dovar::commands {
namespace {

// An empty order list keeps the order and closes its gaps; only templates
// whose number changes get a new time.
TEST_F(template_commands, order_without_ids_closes_the_gaps) {
    // The store is built here without seed(), since the orders themselves are the input. Each row
    // needs one order per built-in; at() throws on a shorter row.
    struct Row {
        std::vector<std::uint32_t> orders;  // of the five built-ins in their listing order
        Strings stamped;
    };
    // In the first row memo moves from 5 to 3 and bullets from 7 to 4, while 0, 1 and 2 already
    // fit and keep their time. The second row has no gaps, so nothing is stamped and the command
    // still succeeds.
    const std::vector<Row> rows = {
        {{0, 1, 2, 5, 7}, {"memo", "bullets"}},
        {{0, 1, 2, 3, 4}, {}},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(::testing::PrintToString(row.orders));
        std::vector<Template> list;
        for (const F f : llm::kBuiltinTemplateFormats) {
            list.push_back(llm::builtin_template(f, row.orders.at(list.size())));
            list.back().updatedMs = kBefore;
        }
        ASSERT_TRUE(llm::save_templates(list));
        log().clear();
        const auto answer = call("templates_order", R"({"ids":[]})");
        ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
        const auto stored_list = stored();
        EXPECT_EQ(ids_of(stored_list), (Strings{"email", "work-instruction", "letter", "memo", "bullets"}));
        Strings stamped;
        for (std::size_t i = 0; i < stored_list.size(); ++i) {
            EXPECT_EQ(stored_list[i].order, i);
            // The templates were saved with kBefore, so kNow marks the ones the command
            // renumbered.
            if (stored_list[i].updatedMs == kNow) stamped.push_back(stored_list[i].id);
        }
        EXPECT_EQ(stamped, row.stamped);
    }
}

}  // namespace
}  // namespace dovar::commands
