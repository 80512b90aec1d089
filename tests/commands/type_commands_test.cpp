// The type commands through the dispatcher, with JSON arguments.

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

#include "../library/type_fixture.h"
#include "commands_support.h"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/type_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/library/type_actions.hpp"

namespace dovar::commands {
namespace {

using platform::CommandAnswer;
using Strings = std::vector<std::string>;

// Drives type_confirm, type_reject and type_delete by name with JSON text, the way a front end
// would call them. Each test sends its text through call() and compares the answer with error() or
// reads single values out of it with field(). The side effects are checked apart from the answer:
// events() filters the shared log, and the stored recordings are loaded again. Tests that save a
// recording first clear the log before the call, because events() sees everything logged since the
// last clear.
class types_commands : public library_test::TypeTest {
protected:
    void SetUp() override {
        TypeTest::SetUp();
        install_app_handle();
        // A fatal failure in SetUp makes gtest skip the test body, so no test runs against a
        // dispatcher without its commands.
        ASSERT_TRUE(register_type_commands(dispatcher_));
    }

    CommandAnswer call(std::string name, std::string args) {
        return testing::answer_of(dispatcher_, std::move(name), std::move(args));
    }
    static CommandAnswer error(ErrorCode code) { return testing::rejected(serialize_app_error(app_error(code))); }
    Strings events() {
        Strings out;
        for (const auto& c : log().calls()) {
            if (c.starts_with("event:")) out.push_back(c);
        }
        return out;
    }
    // Folds every outcome into one string so that a single EXPECT_EQ can compare it. A missing key
    // gives "<absent>" while an explicit JSON null gives "null", so the two stay distinguishable.
    static std::string field(const CommandAnswer& a, std::string_view key) {
        auto v = json::parse_value(a.json);
        EXPECT_TRUE(v.has_value()) << a.json;
        if (!v) return "<bad>";
        const auto* f = v->find(key);
        if (f == nullptr) return "<absent>";
        if (f->is_null()) return "null";
        const auto* s = f->as_string();
        return s != nullptr ? *s : "<other>";
    }

    Dispatcher dispatcher_;
};

TEST_F(types_commands, registered_with_their_actions) {
    EXPECT_EQ(dispatcher_.registered_ui_action("type_confirm"), "types.confirm");
    EXPECT_EQ(dispatcher_.registered_ui_action("type_reject"), "types.reject");
    EXPECT_EQ(dispatcher_.registered_ui_action("type_delete"), "types.delete");
    EXPECT_EQ(dispatcher_.registered_kind("type_confirm"), CommandKind::Async);
}

TEST_F(types_commands, argument_errors_change_nothing) {
    // Three ways to fail argument parsing: a required typeId left out, a number where the id must
    // be a string, and no id at all.
    for (const auto& [name, args] : std::vector<std::pair<std::string, std::string>>{
             {"type_confirm", R"({"id":"x"})"}, {"type_reject", R"({"id":5})"}, {"type_delete", "{}"}}) {
        const auto a = call(name, args);
        EXPECT_EQ(a.kind, CommandAnswer::Kind::Rejected) << name;
        EXPECT_NE(a.json.find("invalid args"), std::string::npos) << a.json;
    }
    EXPECT_TRUE(events().empty());
    // No types file exists at this point, so its absence shows that none of the calls wrote one.
    EXPECT_FALSE(std::filesystem::exists(recording_types_path()));
}

TEST_F(types_commands, confirm) {
    Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    log().clear();
    // A known recording with an unknown type and, further down, an unknown recording with a known
    // type both give E_DATA_01.
    EXPECT_EQ(call("type_confirm", R"({"id":")" + v.id + R"(","typeId":"nope"})"), error(ErrorCode::E_DATA_01));
    EXPECT_EQ(load_vorgang(v.id)->typeId, std::nullopt);
    EXPECT_EQ(call("type_confirm", R"({"id":"5f0c5a5e-0000-4000-8000-000000000000","typeId":"note"})"),
              error(ErrorCode::E_DATA_01));
    EXPECT_TRUE(events().empty());

    const auto a = call("type_confirm", R"({"id":")" + v.id + R"(","typeId":"meeting"})");
    ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
    EXPECT_EQ(field(a, "typeId"), "meeting");
    EXPECT_EQ(field(a, "typeState"), "manual");
    EXPECT_EQ(field(a, "category"), "meeting");
    // The payload is JSON text, which is why the id stands in quotes. Exactly one event is
    // expected, so the two failed calls above added none.
    EXPECT_EQ(events(), Strings{"event:vorgang-updated:\"" + v.id + "\""});
    EXPECT_TRUE(log().lock_was_always_free());
}

TEST_F(types_commands, reject_of_an_undecided_recording_still_answers_and_emits) {
    Strings jobs;
    // Only the second hook is set. It collects the ids the command hands over, and the recording's
    // id is expected there even though there was no type to reject.
    set_type_change_jobs({nullptr, [&](std::string id) { jobs.push_back(id); }});
    Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    log().clear();
    const auto a = call("type_reject", R"({"id":")" + v.id + R"("})");
    ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
    EXPECT_EQ(field(a, "typeState"), "null");
    EXPECT_EQ(events(), Strings{"event:vorgang-updated:\"" + v.id + "\""});
    EXPECT_EQ(jobs, Strings{v.id});
}

TEST_F(types_commands, an_exception_in_the_body_is_an_abnormal_end) {
    // The throwing hook makes the command fail midway. The exception has to come back as an
    // E_APP_01 answer, and the empty event list shows that no event goes out before the hook has
    // run.
    set_type_change_jobs({nullptr, [](std::string) { throw std::runtime_error("boom"); }});
    Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    log().clear();
    EXPECT_EQ(call("type_reject", R"({"id":")" + v.id + R"("})"), error(ErrorCode::E_APP_01));
    EXPECT_TRUE(events().empty());
}

TEST_F(types_commands, delete) {
    // Built-in types are refused with their own code, E_TYPE_01, as opposed to E_DATA_01 for an id
    // that does not exist.
    for (const char* id : {"dictation", "note", "meeting"}) {
        EXPECT_EQ(call("type_delete", std::string(R"({"id":")") + id + "\"}"), error(ErrorCode::E_TYPE_01));
    }
    EXPECT_EQ(call("type_delete", R"({"id":"nope"})"), error(ErrorCode::E_DATA_01));
    EXPECT_TRUE(events().empty());
    EXPECT_FALSE(std::filesystem::exists(recording_types_path()));

    add_user_type("u");
    Vorgang v = dictation();
    // The recording points at the type about to be deleted, so the delete must clear both typeId
    // and typeState in the stored recording.
    v.typeId = "u";
    v.typeState = TypeState::Suggested;
    ASSERT_TRUE(save_vorgang(v));
    log().clear();
    EXPECT_EQ(call("type_delete", R"({"id":"u"})"), testing::resolved("null"));
    // Only the type list is announced. The recording that lost its type gets no vorgang-updated
    // event of its own.
    EXPECT_EQ(events(), Strings{"event:types-changed:null"});
    EXPECT_EQ(load_vorgang(v.id)->typeId, std::nullopt);
    EXPECT_EQ(load_vorgang(v.id)->typeState, std::nullopt);
}

}  // namespace
}  // namespace dovar::commands
