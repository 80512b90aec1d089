// vorgang_reprocess, vorgang_summarize, vorgang_anonymize and anonymize_run
// through the dispatcher: a fake chain, the scripted generator and a
// scripted entity finder.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <future>
#include <thread>

#include "processing_fixture.h"
#include "dovar/processing/recording_actions.hpp"

namespace dovar::processing_test {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;

// Builds the JSON list that the tests pass as the manual argument. The source is written as given,
// so a test can send one that the command is expected to replace. The writer appends to out, which
// is complete only after end_array.
std::string findings_json(const std::vector<text::Finding>& findings) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& f : findings) {
        w.begin_object();
        w.key("text");
        w.string(f.text);
        w.key("category");
        w.string(f.category);
        w.key("source");
        w.string(f.source);
        w.end_object();
    }
    w.end_array();
    return out;
}

// Builds the excluded argument. Entries go in untouched, with their spaces and empty strings,
// because the tests compare the stored list with exactly what was sent.
std::string strings_json(const std::vector<std::string>& list) {
    std::string out;
    json::Writer w(out);
    w.begin_array();
    for (const auto& s : list) w.string(s);
    w.end_array();
    return out;
}

// ---- Reprocessing ----------------------------------------------------------------------------

using reprocess = ProcessingTest;

// Both cases answer E_DATA_01 and also leave the record itself in the Error state. The two
// expected actions show that a run is logged even when it fails before the chain.
TEST_F(reprocess, AudioThatCannotBeUsedFailsTheRecord) {
    struct Case {
        std::string name;
        std::optional<std::vector<float>> audio;  // none: nothing stored
    };
    for (const Case& c : {Case{"no audio", std::nullopt}, Case{"no samples", std::vector<float>{}}}) {
        SCOPED_TRACE(c.name);
        const Vorgang v = saved_recording("alt");
        // Tests whether the optional holds a value, not whether the vector has samples. The second
        // case therefore does store audio, of length zero, while the first stores none.
        if (c.audio) {
            ASSERT_TRUE(store_recording_audio(v.id, *c.audio));
        }

        EXPECT_EQ(call("vorgang_reprocess", id_args(v.id)), rejected(error_json(ErrorCode::E_DATA_01)));

        // Read back from the store because the answer carries only the code and would not show
        // whether the status was saved.
        const Vorgang after = stored(v.id);
        EXPECT_EQ(after.status, VorgangStatus::Error);
        EXPECT_EQ(after.errorCode, "E-DATA-01");
    }
    // Checked after the loop, so it covers both cases: unusable audio is caught before the chain
    // is started.
    EXPECT_TRUE(chain_calls().empty());
    EXPECT_THAT(ui_actions(), ElementsAre("entry.reprocess", "entry.reprocess"));
}

TEST_F(reprocess, TheChainGetsTheRecordWithoutItsOldSummaryAndError) {
    Vorgang v = saved_recording("alt");
    // The old summary and error are saved first, so that their absence in the chain's copy proves
    // they were cleared and not just never set.
    v.summary = Summary{};
    v.summary->title = "Alt";
    v.errorCode = "E-ASR-02";
    ASSERT_TRUE(save_vorgang(v));
    ASSERT_TRUE(store_recording_audio(v.id, std::vector<float>(16000, 0.25F)));

    EXPECT_EQ(call("vorgang_reprocess", id_args(v.id)), resolved("null"));

    const auto calls = chain_calls();
    // Stops the test here if the chain did not run, since the lines below index calls[0].
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].vorgang.id, v.id);
    EXPECT_FALSE(calls[0].vorgang.summary.has_value());
    EXPECT_FALSE(calls[0].vorgang.errorCode.has_value());
    EXPECT_EQ(calls[0].samples.size(), 16000u);
    // The record already exists, so the chain must not be told to insert its text anywhere as a
    // fresh dictation might.
    EXPECT_FALSE(calls[0].options.insert);

    // The audio is still stored, so this second call reaches the chain again. The code the chain
    // fails with becomes the command's answer unchanged.
    chain_ = [](Vorgang&) -> Status { return fail(ErrorCode::E_ASR_02); };
    EXPECT_EQ(call("vorgang_reprocess", id_args(v.id)), rejected(error_json(ErrorCode::E_ASR_02)));
    // A text that is no UUID gets the same code as missing audio.
    EXPECT_EQ(call("vorgang_reprocess", id_args("kein-uuid")), rejected(error_json(ErrorCode::E_DATA_01)));
}

// ---- Summary -------------------------------------------------------------------------------------

class summarize : public ProcessingTest {
protected:
    // The base fixture is set up first, then the scripted generator takes the model's place. Tests
    // push one reply ahead of each call that is to reach it.
    void SetUp() override {
        ProcessingTest::SetUp();
        llm::set_generator(generator_);
    }
    void TearDown() override {
        // The generator is registered outside the fixture, so it is taken out before the base
        // class tears down and a later test cannot reach this one's generator.
        llm::set_generator(nullptr);
        ProcessingTest::TearDown();
    }
    // Lists the phases of one record, in the order the events come back from the fixture. Events
    // of other records are dropped. Every vorgang-progress event is expected to carry an id and a
    // phase as strings, because both are read without a check.
    std::vector<std::string> phases(std::string_view id) const {
        std::vector<std::string> out;
        for (const json::Value& v : events_named("vorgang-progress")) {
            if (*v.find("id")->as_string() == id) out.push_back(*v.find("phase")->as_string());
        }
        return out;
    }
};

// A stored id, an unknown one and a text that is no UUID all get the same E_MODEL_01 answer. That
// is only possible if the model is looked for before the id is examined, and callers can rely on
// that order.
TEST_F(summarize, WithoutAModelNothingIsRead) {
    const Vorgang v = saved_recording("Wir planen das dritte Quartal.");
    const CommandAnswer missing = rejected(error_json_with(ErrorCode::E_MODEL_01, "llm"));
    EXPECT_EQ(call("vorgang_summarize", id_args(v.id)), missing);
    EXPECT_EQ(call("vorgang_summarize", id_args("0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a")), missing);
    EXPECT_EQ(call("vorgang_summarize", id_args("kaputt")), missing);
    EXPECT_THAT(ui_actions(), ElementsAre("entry.summarize", "entry.summarize", "entry.summarize"));
    // The refusal comes before any prompt is sent to the generator.
    EXPECT_TRUE(generator().requests().empty());
}

TEST_F(summarize, TheSummaryIsStoredAndItsEventsEndInDone) {
    install("fast");
    install("quality");
    const Vorgang v = saved_recording("Wir planen das dritte Quartal mit dem ganzen Team.");
    // Scripted before the call, since the command asks the generator while it runs.
    generator().push(llm::ScriptedGenerator::reply(R"({"title": "Planung", "summary": "Das Team plant Q3."})"));

    EXPECT_EQ(call("vorgang_summarize", id_args(v.id)), resolved("null"));

    const Vorgang after = stored(v.id);
    ASSERT_TRUE(after.summary.has_value());
    EXPECT_EQ(after.summary->summary, "Das Team plant Q3.");
    const auto seen = phases(v.id);
    // Guards the end() - 2 below, which needs at least two phases. Only the last two are fixed;
    // phases before them are left open.
    ASSERT_GE(seen.size(), 2u);
    EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), (std::vector<std::string>{"summary", "done"}));

    // A failing model answers the same; the summary stays as it was.
    generator().push(fail(ErrorCode::E_LLM_01));
    // A model failure is not passed on to the caller: the command still resolves, and the phases
    // still end in done so that a waiting view can finish.
    EXPECT_EQ(call("vorgang_summarize", id_args(v.id)), resolved("null"));
    // Compares the whole optional summary, so both losing it and changing a single field would
    // fail.
    EXPECT_EQ(stored(v.id).summary, after.summary);
    EXPECT_EQ(phases(v.id).back(), "done");
    // With a model installed the same unknown id now gets as far as the record lookup, so the
    // answer is E_DATA_01 and not E_MODEL_01.
    EXPECT_EQ(call("vorgang_summarize", id_args("0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a")),
              rejected(error_json(ErrorCode::E_DATA_01)));
}

// ---- Anonymisation ---------------------------------------------------------------------------------

constexpr std::string_view kText =
    "Frau Weber und Herr Maier trafen Müller am Markt. MÜLLER schrieb danach an info@example.org.";

// Fixture whose entity finder is a lambda in place of the model. A test sets finder_answer_ and
// during_finder_ before the call and reads finder_calls_ and finder_saw_ after it. The rest are
// helpers for records, findings and the progress events sent.
class anonymize : public ProcessingTest {
protected:
    void SetUp() override {
        ProcessingTest::SetUp();
        // Counts the call, notes its input, runs the hook and then answers. The answer is read
        // after the hook, so the hook can hold the command inside the model pass.
        text::set_entity_finder([this](std::string_view, std::string_view text, std::string_view language) {
            ++finder_calls_;
            // Copied into strings, because the views need not outlive the call while the test
            // looks at them afterwards.
            finder_saw_ = {std::string(text), std::string(language)};
            if (during_finder_) during_finder_();
            return finder_answer_;
        });
    }

    Vorgang recording() const {
        Vorgang v = saved_recording(std::string(kText));
        return v;
    }

    // The finding the scripted model is made to return: one name that occurs in kText.
    std::vector<text::Finding> model_found() const {
        return {{"Weber", "PERSON", std::string(text::kFindingSourceModel)}};
    }
    // Sent with the source "model" on purpose. The command is expected to overwrite it, so the
    // stored counterpart below reads "manual".
    static std::vector<text::Finding> manual_given() { return {{"Maier", "PERSON", "model"}}; }
    static std::vector<text::Finding> manual_stored() { return {{"Maier", "PERSON", "manual"}}; }

    std::vector<std::string> progress() const {
        std::vector<std::string> out;
        // Events may be added from another thread, so the lock is held for the whole walk over the
        // list. The payloads are copied out and can be used after it is released.
        std::lock_guard lock(events_->mutex);
        for (const auto& [event, payload] : events_->events) {
            if (event == "anonymize-progress") out.push_back(payload);
        }
        return out;
    }
    std::vector<std::string> stages() const {
        std::vector<std::string> out;
        for (const auto& p : progress()) {
            auto v = json::parse_value(p);
            out.push_back(*v->find("stage")->as_string() + (*v->find("withModel")->as_bool() ? "+model" : ""));
        }
        return out;
    }

    // Atomic because the finder need not run on the thread of the test.
    std::atomic<int> finder_calls_{0};
    std::pair<std::string, std::string> finder_saw_;
    // Defaults to success with no findings; a test can assign a failure as well.
    Result<std::vector<text::Finding>> finder_answer_ = std::vector<text::Finding>{};
    // Empty unless a test sets it, and the finder checks for that before calling it.
    std::function<void()> during_finder_;
};

// Runs both commands over one table and compares the saved result with what the text functions
// give for the expected list of findings. It therefore checks how findings are collected and
// ordered, not the rules themselves.
TEST_F(anonymize, FindingsRulesAndExclusionsAsEachCommandJoinsThem) {
    struct Case {
        std::string name;
        std::string command;
        bool model_installed;
        // For anonymize_run this column is not sent. That command uses the model whenever one is
        // installed, as the case "model after manual" shows with false here and the finder still
        // running.
        bool use_model;  // vorgang_anonymize only
        std::vector<text::Finding> manual;
        std::vector<std::string> excluded;  // anonymize_run only
        std::vector<text::Finding> expected_findings;
        bool finder_runs;
    };
    // The two commands join the lists in opposite order: vorgang_anonymize puts the model's
    // findings first, anonymize_run the manual ones. Asking for a model that is not installed is
    // no error and gives the result of the rules alone.
    const std::vector<Case> cases = {
        {"rules only", "vorgang_anonymize", true, false, {}, {}, {}, false},
        {"no model installed", "vorgang_anonymize", false, true, {}, {}, {}, false},
        {"model before manual", "vorgang_anonymize", true, true, manual_given(), {},
         {model_found()[0], manual_stored()[0]}, true},
        {"model after manual", "anonymize_run", true, false, manual_given(), {},
         {manual_stored()[0], model_found()[0]}, true},
        {"run without model", "anonymize_run", false, false, manual_given(), {}, manual_stored(), false},
        {"excluded name", "anonymize_run", false, false, {{"Müller", "PERSON", "manual"}}, {" MÜLLER ", ""},
         {{"Müller", "PERSON", "manual"}}, false},
    };
    finder_answer_ = model_found();
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.model_installed) {
            install("fast");
        } else {
            // An installed model stays in place from one case to the next, so a case without one
            // has to remove it. Removing a folder that is not there does nothing.
            fs::remove_all(root_ / "modelle" / "fast");
        }
        const Vorgang v = recording();
        // The counter runs on through all cases, so each case compares only its own difference.
        const int calls_before = finder_calls_.load();
        // The object is left open here and closed in the call below. For anonymize_run with empty
        // lists the arguments end as "manual":[],"excluded":[]}.
        std::string args = R"({"id":)" + json_string(v.id) + R"(,"manual":)" + findings_json(c.manual);
        args += c.command == "anonymize_run" ? R"(,"excluded":)" + strings_json(c.excluded)
                                            : std::string(R"(,"useModel":)") + (c.use_model ? "true" : "false");
        const CommandAnswer answer = call(c.command, args + "}");

        ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
        const Vorgang after = stored(v.id);
        // The stored record is written out again and compared as text, so an answer that differed
        // from the saved state in any written field would fail.
        std::string expected_json;
        write_vorgang_json(after, expected_json);
        EXPECT_EQ(answer.json, expected_json) << "the answer is the saved record";
        ASSERT_TRUE(after.anonymized.has_value());
        const Anonymized expected = text::apply_anonymization_exclusions(
            text::anonymize_with_rules(kText, c.expected_findings), c.excluded);
        EXPECT_EQ(*after.anonymized, expected);
        // The exclusions are kept as they were sent, including the spaces around the name and the
        // empty entry.
        EXPECT_EQ(after.anonymized->excluded, c.excluded);
        // Anonymising adds a result to the record and leaves its original text alone.
        EXPECT_EQ(after.text, kText);
        EXPECT_EQ(finder_calls_.load() - calls_before, c.finder_runs ? 1 : 0);
        // Without a call finder_saw_ still holds the input of an earlier case, so it is compared
        // only when the finder ran.
        if (c.finder_runs) {
            EXPECT_EQ(finder_saw_, (std::pair<std::string, std::string>{std::string(kText), "de"}));
        }
    }
}

// Sends the same two names through both commands. Weber comes from the model and Maier by hand, so
// the entries read Weber, Maier after the first command and Maier, Weber after the second.
TEST_F(anonymize, TheOrderOfFindingsShowsInTheTokens) {
    install("fast");
    finder_answer_ = model_found();
    const Vorgang v = recording();
    const std::string manual = R"(,"manual":)" + findings_json(manual_given());
    ASSERT_EQ(call("vorgang_anonymize", R"({"id":)" + json_string(v.id) + manual + R"(,"useModel":true})").kind,
              CommandAnswer::Kind::Json);
    // A copy, because the second command replaces the stored result and both are compared at the
    // end.
    const Anonymized once = *stored(v.id).anonymized;
    // Makes sure entries[0] and entries[1] exist before they are read.
    ASSERT_GE(once.entries.size(), 2u);
    EXPECT_EQ(once.entries[0].original, "Weber");
    EXPECT_EQ(once.entries[0].source, "model");
    EXPECT_EQ(once.entries[1].original, "Maier");
    EXPECT_EQ(once.entries[1].source, "manual");

    // A second run replaces the first.
    ASSERT_EQ(call("anonymize_run", R"({"id":)" + json_string(v.id) + manual + R"(,"excluded":[]})").kind,
              CommandAnswer::Kind::Json);
    const Anonymized run = *stored(v.id).anonymized;
    ASSERT_GE(run.entries.size(), 2u);
    EXPECT_EQ(run.entries[0].original, "Maier");
    EXPECT_EQ(run.entries[0].source, "manual");
    EXPECT_EQ(run.entries[1].original, "Weber");
    // Both names are of category PERSON, so changing their order changes which token each one
    // gets, and with it the text.
    EXPECT_NE(run.text, once.text);
}

// The exclusion matches although it differs from the finding in case and has spaces around it. The
// empty entry beside it matches nothing, as the e-mail token that remains shows.
TEST_F(anonymize, ExcludingAShoutedNameBringsBackEveryOccurrence) {
    const Vorgang v = recording();
    const std::string args = R"({"id":)" + json_string(v.id) +
                             R"(,"manual":[{"text":"Müller","category":"PERSON","source":"manual"}],)"
                             R"("excluded":[" MÜLLER ",""]})";
    ASSERT_EQ(call("anonymize_run", args).kind, CommandAnswer::Kind::Json);
    const Anonymized result = *stored(v.id).anonymized;
    // Both spellings shared one token, which gives back its original.
    EXPECT_NE(result.text.find("trafen Müller am Markt. Müller schrieb"), std::string::npos) << result.text;
    // The entry goes together with its token; one left behind would still list the name.
    for (const Entry& e : result.entries) EXPECT_NE(e.original, "Müller");
    EXPECT_NE(result.text.find("[EMAIL_1]"), std::string::npos) << "the rules still ran";
    // Trimming and case folding serve only the comparison. The stored list keeps the text as sent.
    EXPECT_EQ(result.excluded, (std::vector<std::string>{" MÜLLER ", ""}));
}

// Each progress event, with whether the record had its anonymisation saved when it was sent.
class SaveProbe final : public platform::AppHandle {
public:
    explicit SaveProbe(std::string id) : id_(std::move(id)) {}
    // Runs inside the sender's call, so the record is loaded at the very moment the event goes
    // out. That makes the flag in seen show whether the save came before or after the event.
    void emit_all(std::string_view event, std::string_view payload) override {
        if (event == "vorgang-updated") updated = true;
        if (event != "anonymize-progress") return;
        // Loaded before the mutex is taken, so the lock covers only the append. A record that
        // cannot be loaded counts as not saved.
        auto v = load_vorgang(id_);
        std::lock_guard lock(mutex);
        seen.emplace_back(std::string(payload), v && v->anonymized.has_value());
    }
    void emit_to(std::string_view, std::string_view, std::string_view) override {}
    void show_main_window() override {}
    void request_exit(int) override {}

    std::mutex mutex;
    std::vector<std::pair<std::string, bool>> seen;
    // Set without taking the mutex, hence atomic.
    std::atomic<bool> updated{false};

private:
    std::string id_;
};

// A run sends exactly two events: one with the result of the rules before the save, and one with
// the saved result after it.
TEST_F(anonymize, ProgressEventsOfARun) {
    struct Case {
        std::string name;
        bool model;
        Result<std::vector<text::Finding>> finder;
        std::vector<std::string> stages;
    };
    // Without a model the first result is already complete, so its stage is "done" as well. With a
    // model the first stage is "model" while the finder is still to come, and this holds even if
    // the finder then fails.
    const std::vector<Case> cases = {
        {"without a model", false, std::vector<text::Finding>{}, {"done", "done"}},
        {"with a model", true, model_found(), {"model", "done"}},
        {"failing finder", true, fail(ErrorCode::E_LLM_01), {"model", "done"}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.model) {
            install("fast");
        } else {
            fs::remove_all(root_ / "modelle" / "fast");
        }
        finder_answer_ = c.finder;
        const Vorgang v = recording();
        // Installed only after the record was stored, so the probe sees the events of the command
        // and none from the preparation.
        auto probe = std::make_shared<SaveProbe>(v.id);
        platform::install_app_handle(probe);

        const CommandAnswer answer = call("anonymize_run", R"({"id":)" + json_string(v.id) +
                                                               R"(,"manual":[],"excluded":[]})");
        // Put back before the first ASSERT, which would leave the test at once and keep the probe
        // installed.
        platform::install_app_handle(events_);

        ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
        const Anonymized saved = *stored(v.id).anonymized;
        // A failing finder counts as one that found nothing: the run still succeeds and saves what
        // the rules found.
        const std::vector<text::Finding> model = c.finder ? *c.finder : std::vector<text::Finding>{};
        EXPECT_EQ(saved, text::anonymize_with_rules(kText, model));
        std::lock_guard lock(probe->mutex);
        ASSERT_EQ(probe->seen.size(), 2u);
        std::vector<std::string> got;
        for (const auto& [payload, _] : probe->seen) got.push_back(*json::parse_value(payload)->find("stage")->as_string());
        EXPECT_EQ(got, c.stages);
        EXPECT_FALSE(probe->seen[0].second) << "the first event comes before anything is saved";
        EXPECT_TRUE(probe->seen[1].second) << "the last one after the save";
        // The first event carries the result of the rules alone, whatever the finder returns
        // later.
        EXPECT_EQ(probe->seen[0].first,
                  processing::anonymize_progress_json(v.id, c.stages[0], text::anonymize_with_rules(kText, {}), c.model));
        // The withModel flag follows whether a model was installed, so it stays true in the case
        // where the finder fails.
        EXPECT_EQ(probe->seen[1].first, processing::anonymize_progress_json(v.id, "done", saved, c.model));
        EXPECT_FALSE(probe->updated.load()) << "no vorgang-updated";
    }
}

// Fixes the payload as text, so a changed key name or key order fails here. The quotes around
// jetzt check the escaping.
TEST_F(anonymize, TheProgressEventIsWrittenExactly) {
    Anonymized result;
    result.text = "Mail an [EMAIL_1] \"jetzt\"";
    result.entries.push_back({"[EMAIL_1]", "EMAIL", "a@b.de", "rule"});
    result.excluded = {" X "};
    EXPECT_EQ(processing::anonymize_progress_json("r-1", "model", result, true),
              R"({"id":"r-1","stage":"model","result":{"text":"Mail an [EMAIL_1] \"jetzt\"","entries":[{"token":)"
              R"("[EMAIL_1]","category":"EMAIL","original":"a@b.de","source":"rule"}],"excluded":[" X "]},)"
              R"("withModel":true})");

    // Nothing goes out without an application handle.
    platform::install_app_handle(nullptr);
    processing::emit_anonymize_progress("r-1", "done", result, false);
    // The recording handle has to be back before the check, so that the second emit below is seen.
    // The list must still be empty at that point, as the first emit had nowhere to go.
    platform::install_app_handle(events_);
    EXPECT_TRUE(progress().empty());
    processing::emit_anonymize_progress("r-1", "done", result, false);
    EXPECT_THAT(progress(), ElementsAre(processing::anonymize_progress_json("r-1", "done", result, false)));
}

// Changes the title while the command is inside the finder. The save has to put the anonymisation
// into the record as it is then, not write back the copy read before the model pass.
TEST_F(anonymize, AnEditDuringTheModelPassSurvivesTheSave) {
    install("fast");
    Vorgang v = recording();
    v.segments.push_back(Segment{});
    v.segments.back().text = "Frau Weber";
    // recording() stored the record without the segment, so it is saved once more.
    ASSERT_TRUE(save_vorgang(v));
    finder_answer_ = model_found();
    // The two promises fix the order: the finder enters, the editor saves the title, the finder
    // returns. Each can be set only once, so a second finder call in this test would throw.
    std::promise<void> finder_entered;
    std::promise<void> edited;
    std::shared_future<void> edit_done = edited.get_future().share();
    during_finder_ = [&] {
        finder_entered.set_value();
        // Holds the model pass until the edit is stored. A command that kept the record locked
        // during the pass would hang here, because the edit could not finish.
        edit_done.wait();
    };
    std::thread editor([&] {
        finder_entered.get_future().wait();
        // EXPECT and not ASSERT: an early return from this lambda would skip edited.set_value and
        // leave the finder waiting for good.
        EXPECT_TRUE(update_vorgang(v.id, [](Vorgang& r) -> Status {
            r.title = "Neu betitelt";
            return {};
        }));
        edited.set_value();
    });
    const std::size_t updates = events_named("vorgang-updated").size();

    const CommandAnswer answer = call("vorgang_anonymize", R"({"id":)" + json_string(v.id) +
                                                               R"(,"useModel":true,"manual":[]})");
    // Joined before any ASSERT can leave the test, since destroying a thread that is still
    // joinable ends the program.
    editor.join();

    ASSERT_EQ(answer.kind, CommandAnswer::Kind::Json) << answer.json;
    const Vorgang after = stored(v.id);
    EXPECT_EQ(after.title, "Neu betitelt");
    EXPECT_EQ(after.text, kText);
    ASSERT_EQ(after.segments.size(), 1u);
    EXPECT_EQ(after.segments[0].text, "Frau Weber");
    ASSERT_TRUE(after.anonymized.has_value());
    EXPECT_EQ(after.anonymized->text.find("Weber"), std::string::npos);
    // Counted from before the call, so neither the edit nor the save of the result may have sent a
    // vorgang-updated.
    EXPECT_EQ(events_named("vorgang-updated").size(), updates);
}

// The source is required in each finding although its value is then replaced with "manual". The
// message names the argument, the command and the field that is absent.
TEST_F(anonymize, AManualFindingWithoutSourceIsAnArgumentError) {
    const Vorgang v = recording();
    const CommandAnswer answer = call("vorgang_anonymize", R"({"id":)" + json_string(v.id) +
                                                               R"(,"useModel":false,"manual":[{"text":"Maier","category":"PERSON"}]})");
    ASSERT_EQ(answer.kind, CommandAnswer::Kind::Rejected);
    EXPECT_THAT(answer.json, ::testing::HasSubstr("invalid args `manual` for command `vorgang_anonymize`"));
    EXPECT_THAT(answer.json, ::testing::HasSubstr("source"));
    // The array form of three strings is read too.
    EXPECT_EQ(call("anonymize_run", R"({"id":)" + json_string(v.id) +
                                        R"(,"manual":[["Maier","PERSON","x"]],"excluded":[]})")
                  .kind,
              CommandAnswer::Kind::Json);
    // The "x" sent as the source has become "manual". The entry is at the front because manual
    // findings come before those of the rules.
    EXPECT_EQ(stored(v.id).anonymized->entries.front().source, "manual");
    // Only the second call is logged. Arguments that cannot be read are refused before an action
    // is recorded.
    EXPECT_THAT(ui_actions(), ElementsAre("entry.anonymize"));
}

// ---- Closed folders ---------------------------------------------------------------------------------

TEST_F(anonymize, RecordingsInAClosedFolderAreRefused) {
    // With a model present, a refusal cannot come from the model check, which vorgang_summarize
    // makes first.
    install("fast");
    const Vorgang v = saved_recording(std::string(kText), locked_folder());
    // Audio is stored for the same reason: without it vorgang_reprocess would have a second ground
    // to fail.
    ASSERT_TRUE(store_recording_audio(v.id, std::vector<float>(16000, 0.25F)));
    const std::string id = json_string(v.id);
    const CommandAnswer refused = rejected(error_json_with(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_EQ(call("vorgang_reprocess", R"({"id":)" + id + "}"), refused);
    EXPECT_EQ(call("vorgang_summarize", R"({"id":)" + id + "}"), refused);
    EXPECT_EQ(call("vorgang_anonymize", R"({"id":)" + id + R"(,"useModel":true,"manual":[]})"), refused);
    EXPECT_EQ(call("anonymize_run", R"({"id":)" + id + R"(,"manual":[],"excluded":[]})"), refused);

    // The refused commands are logged all the same, and both anonymising commands use one action
    // name.
    EXPECT_THAT(ui_actions(), ElementsAre("entry.reprocess", "entry.summarize", "entry.anonymize", "entry.anonymize"));
    EXPECT_TRUE(chain_calls().empty());
    EXPECT_EQ(finder_calls_.load(), 0);
    EXPECT_TRUE(progress().empty());
    EXPECT_EQ(stored(v.id).anonymized, std::nullopt);
    // The refusal leaves the record as it was, unlike unusable audio, which sets the status to
    // Error.
    EXPECT_EQ(stored(v.id).status, VorgangStatus::Done);
}

}  // namespace
}  // namespace dovar::processing_test
