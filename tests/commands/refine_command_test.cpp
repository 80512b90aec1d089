// vorgang_refine through the dispatcher: the stored entry, the streamed
// tokens and the error answers.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../llm/refine_fixture.h"
#include "commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/refine_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/llm/templates.hpp"

namespace dovar::commands {
namespace {

using platform::CommandAnswer;

// Id under which the tests save a template of their own, as opposed to built-in ones such as
// "letter".
constexpr std::string_view kOwnId = "0193a000-0000-7000-8000-0000000000aa";

// Runs vorgang_refine against scripted model replies. Each test saves a recording, queues the
// replies with script, calls the command, then compares the answer, the stored record and the
// recorded events.
class refine_command : public llm_test::RefineFixture {
protected:
    void SetUp() override {
        RefineFixture::SetUp();
        // Generation needs an installed model, so tests start with one; the "no model" case takes
        // its folder away.
        install("quality");
        ASSERT_TRUE(register_refine_commands(dispatcher_));
    }

    // The ids are pasted into the JSON without escaping, so they must not contain quotes or
    // backslashes.
    CommandAnswer refine(std::string_view id, std::string_view template_id) {
        return call(R"({"id":")" + std::string(id) + R"(","templateId":")" + std::string(template_id) + R"("})");
    }
    CommandAnswer call(std::string args) { return testing::answer_of(dispatcher_, "vorgang_refine", std::move(args)); }
    static CommandAnswer error(ErrorCode code) { return testing::rejected(testing::error_json(code)); }
    // The code of an error answer (its message may carry a detail).
    static std::string code_of(const CommandAnswer& a) {
        auto v = json::parse_value(a.json);
        if (!v || v->find("code") == nullptr || v->find("code")->as_string() == nullptr) return "<none>";
        return *v->find("code")->as_string();
    }

    // The texts of the "vorgang-token" events, after checking id and field.
    std::vector<std::string> token_texts(std::string_view id) const {
        // Texts come back in the order of the events, so callers can compare the whole stream at
        // once.
        std::vector<std::string> out;
        for (const json::Value& v : events_named("vorgang-token")) {
            EXPECT_EQ(*v.find("id")->as_string(), id);
            EXPECT_EQ(*v.find("field")->as_string(), "refined");
            out.push_back(*v.find("text")->as_string());
        }
        return out;
    }

    Dispatcher dispatcher_;
};

TEST_F(refine_command, registered_async_with_its_action) {
    EXPECT_EQ(dispatcher_.registered_kind("vorgang_refine"), CommandKind::Async);
    EXPECT_EQ(dispatcher_.registered_ui_action("vorgang_refine"), "entry.refine");
    // templateId is left out, so the call must be rejected while its arguments are read.
    const auto a = call(R"({"id":"x"})");
    EXPECT_EQ(a.kind, CommandAnswer::Kind::Rejected);
    EXPECT_NE(a.json.find("invalid args"), std::string::npos) << a.json;
}

TEST_F(refine_command, one_entry_per_template_and_the_answer_is_the_record) {
    const Vorgang v = saved_recording("Bitte an Tom schreiben.");
    saved_own_template(std::string(kOwnId), "Kurz", "Fasse kurz.");
    // One reply per refine call below, used in this order.
    script({"Erster Brief", "Zweiter Brief", "Kurzfassung"});

    ASSERT_EQ(refine(v.id, "letter").kind, CommandAnswer::Kind::Json);
    const auto second = refine(v.id, "letter");
    ASSERT_EQ(second.kind, CommandAnswer::Kind::Json) << second.json;
    auto stored = load_vorgang(v.id);
    ASSERT_TRUE(stored.has_value());
    // The expected answer is the stored record written out again, so the answer has to match what
    // was saved, character for character.
    std::string expected_json;
    write_vorgang_json(*stored, expected_json);
    EXPECT_EQ(second.json, expected_json);
    // The second letter replaces the first: one entry remains, and it holds the later text.
    ASSERT_EQ(stored->refined.size(), 1u);
    EXPECT_EQ(stored->refined[0].text, "Zweiter Brief");

    ASSERT_EQ(refine(v.id, kOwnId).kind, CommandAnswer::Kind::Json);
    stored = load_vorgang(v.id);
    ASSERT_EQ(stored->refined.size(), 2u);
    EXPECT_EQ(stored->refined[0].format, "letter");
    // Another template adds an entry after the existing one. For an own template the format is its
    // id, and its name is stored beside it.
    EXPECT_EQ(stored->refined[1].format, kOwnId);
    EXPECT_EQ(stored->refined[1].templateName, "Kurz");
    EXPECT_TRUE(stored->refined[1].aiGenerated);
    EXPECT_TRUE(events_named("vorgang-updated").empty()) << "the answer carries the record";
}

TEST_F(refine_command, failures_leave_the_record_unchanged) {
    // The date matters: the last case answers with 4.5. and then 6.5., neither of which is in this
    // text.
    const Vorgang v = saved_recording("Termin am 3.5.");
    saved_own_template(std::string(kOwnId), "Weg", "Schreib.", true);
    struct Case {
        std::string_view name;
        std::string id;
        std::string_view template_id;
        std::vector<Result<std::string>> replies;
        bool model;
        ErrorCode code;
        std::vector<std::string> tokens;
    };
    // Cases expected to stop before generation still have a reply queued, so an empty script
    // cannot be the cause of their error. In the last case the first reply streams as "Am " and
    // "Am 4.5.", the retry streams nothing, and the second invented date ends in E_GUARD_01.
    const Case cases[] = {
        {"unknown recording", "0193a000-0000-7000-8000-0000000000ff", "letter", {"x"}, true, ErrorCode::E_DATA_01, {}},
        {"malformed id", "nope", "letter", {"x"}, true, ErrorCode::E_DATA_01, {}},
        {"deleted template", v.id, kOwnId, {"x"}, true, ErrorCode::E_DATA_01, {}},
        {"no model", v.id, "letter", {"x"}, false, ErrorCode::E_MODEL_01, {}},
        {"generation fails", v.id, "letter", {fail(ErrorCode::E_LLM_01)}, true, ErrorCode::E_LLM_01, {}},
        {"retry still invents", v.id, "email", {"Am 4.5.", "Am 6.5."}, true, ErrorCode::E_GUARD_01, {"Am ", "Am 4.5."}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        {
            // The event list is shared by all cases, so it is emptied for each one. The inner
            // braces release the lock before the command runs.
            std::lock_guard lock(events_->mutex);
            events_->events.clear();
        }
        if (!c.model) std::filesystem::remove_all(root_ / "modelle" / "quality");
        script(c.replies);
        const auto a = refine(c.id, c.template_id);
        EXPECT_EQ(a.kind, CommandAnswer::Kind::Rejected);
        EXPECT_EQ(code_of(a), error_code_text(c.code)) << a.json;
        EXPECT_EQ(token_texts(v.id), c.tokens);
        // Puts the model back, since the cases after this one need it.
        if (!c.model) install("quality");
    }
    auto stored = load_vorgang(v.id);
    ASSERT_TRUE(stored.has_value());
    // One check after the loop covers all cases, including the one whose text had already been
    // streamed.
    EXPECT_TRUE(stored->refined.empty());
}

TEST_F(refine_command, every_piece_sends_the_whole_text_and_the_retry_sends_none) {
    const Vorgang v = saved_recording("Termin am 3.5. mit Tom");
    script({"Termin am 4.5. mit Tom", "Termin am 3.5. mit Tom"});
    const auto a = refine(v.id, "memo");
    ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
    // Each event carries the text so far, not just the new piece, so five words give five growing
    // texts. They belong to the first reply, whose 4.5. is not in the recording; the retry with
    // 3.5. shows up in the stored text alone.
    EXPECT_EQ(token_texts(v.id), (std::vector<std::string>{"Termin ", "Termin am ", "Termin am 4.5. ",
                                                           "Termin am 4.5. mit ", "Termin am 4.5. mit Tom"}));
    auto stored = load_vorgang(v.id);
    ASSERT_EQ(stored->refined.size(), 1u);
    EXPECT_EQ(stored->refined[0].text, "Termin am 3.5. mit Tom");
}

TEST_F(refine_command, an_edit_during_the_generation_survives) {
    const Vorgang v = saved_recording("Text");
    script({"Refined"});
    // The callback changes the title while the model is generating. Saving the result must
    // therefore add to the record as it is then, as writing back a copy read earlier would undo
    // the new title.
    pieces_->set_during([&] {
        ASSERT_TRUE(update_vorgang(v.id, [](Vorgang& r) -> Status {
            r.title = "Edited meanwhile";
            return {};
        }));
    });
    ASSERT_EQ(refine(v.id, "bullets").kind, CommandAnswer::Kind::Json);
    auto stored = load_vorgang(v.id);
    ASSERT_TRUE(stored.has_value());
    EXPECT_EQ(stored->title, "Edited meanwhile");
    ASSERT_EQ(stored->refined.size(), 1u);
    EXPECT_EQ(stored->refined[0].text, "Refined");
}

TEST_F(refine_command, builtin_name_follows_the_interface_language) {
    const Vorgang v = saved_recording("Text");
    script({"Brief"});
    set_ui_language("de");
    ASSERT_EQ(refine(v.id, "letter").kind, CommandAnswer::Kind::Json);
    set_ui_language("en");
    ASSERT_EQ(refine(v.id, "email").kind, CommandAnswer::Kind::Json);
    auto stored = load_vorgang(v.id);
    ASSERT_EQ(stored->refined.size(), 2u);
    // The name is fixed when the entry is made: the first keeps its German name after the switch
    // to English, and the second gets the English one.
    EXPECT_EQ(stored->refined[0].templateName, "Brief");
    EXPECT_EQ(stored->refined[1].templateName, "Email");
}

TEST_F(refine_command, a_job_that_throws_answers_e_app_01) {
    const Vorgang v = saved_recording("Text");
    script({"x"});
    // An exception thrown inside the generation must come back as an ordinary error answer and
    // leave no entry in the record.
    pieces_->set_during([] { throw std::runtime_error("boom"); });
    EXPECT_EQ(refine(v.id, "letter"), error(ErrorCode::E_APP_01));
    EXPECT_TRUE(load_vorgang(v.id)->refined.empty());
}

}  // namespace
}  // namespace dovar::commands
