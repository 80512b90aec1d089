// The people, voice, speaker-count and category commands through the
// dispatcher, with JSON arguments.

#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "../library/library_fixture.h"
#include "commands_support.h"
#include "dovar/asr/diarization.hpp"
#include "dovar/asr/voice_prints.hpp"
#include "dovar/audio/recording_audio.hpp"
#include "dovar/commands/dispatch.hpp"
#include "dovar/commands/people_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/diagnostics_testing.hpp"
#include "../support/catalog_model.h"
#include "../support/diagnostics_events.h"
#include "../support/segments.h"
#include "../support/speaker_engines.h"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using Strings = std::vector<std::string>;
using test_support::said;

// Sends JSON arguments through one dispatcher and compares whole answers, then looks at what was
// left behind: stored files, the action log, events and re-index calls. PeopleCommandTest resets
// the process-wide settings, unlock and diagnostics state around each test, and its helpers filter
// the shared call log by prefix. The derived fixtures add data: two people spread over recordings
// and voice prints, or a recording with audio and scripted speaker engines. They clear the log
// after seeding, so that only the command's own traces count. Refused commands are checked by
// comparing file bytes before and after.
Person person(std::string id, std::string first, std::string last, std::uint32_t recordings, std::uint64_t seen,
              bool me = false) {
    Person p;
    p.id = std::move(id);
    p.firstName = std::move(first);
    p.lastName = std::move(last);
    p.recordings = recordings;
    p.lastSeenMs = seen;
    p.isMe = me;
    return p;
}

// Reads in binary mode so that a comparison covers every byte. A file that cannot be opened gives
// an empty string.
std::string file_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

class PeopleCommandTest : public library_test::LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        // ui_actions reads the action log back from this folder.
        fs::create_directories(root() / storage::kDiagnosticsFolder);
        storage::testing::reset_diagnostics_writer();
        // The settings cell outlives a single test, so it is emptied and then filled with
        // defaults; otherwise a switch changed by one test would reach the next.
        storage::testing::reset_settings_cell();
        storage::publish_settings(storage::default_settings());
        set_ui_language("en");
        folder_unlock_state().reset_for_testing();
        install_app_handle();
        ASSERT_TRUE(register_people_commands(dispatcher_));
    }
    void TearDown() override {
        folder_unlock_state().reset_for_testing();
        storage::testing::reset_diagnostics_writer();
        storage::testing::reset_settings_cell();
        LibraryTest::TearDown();
    }

    CommandAnswer call(std::string name, std::string args = "{}") {
        return testing::answer_of(dispatcher_, std::move(name), std::move(args));
    }
    // Builds the complete rejected answer, so a comparison covers the kind as well as the
    // serialised error.
    static CommandAnswer error(ErrorCode code) { return testing::rejected(serialize_app_error(app_error(code))); }
    static CommandAnswer error(ErrorCode code, std::string_view detail) {
        return testing::rejected(serialize_app_error(app_error_with_detail(code, detail)));
    }
    static std::string person_json(const Person& p) {
        std::string out;
        write_person_json(p, out);
        return out;
    }
    // Reports unreadable JSON and goes on with an empty value, since an ASSERT cannot be used in a
    // function that returns something.
    static json::Value parse(const CommandAnswer& a) {
        auto v = json::parse_value(a.json);
        EXPECT_TRUE(v.has_value()) << a.json;
        return v ? std::move(*v) : json::Value();
    }
    // Gives a missing key, a null and a value of another type their own texts, so a failed
    // comparison shows which it was. A JSON null and the string "null" look the same here.
    static std::string text_of(const json::Value& v, std::string_view key) {
        const auto* f = v.find(key);
        if (f == nullptr) return "<absent>";
        if (f->is_null()) return "null";
        const auto* s = f->as_string();
        return s != nullptr ? *s : "<other>";
    }
    Strings ui_actions() const { return test_support::ui_actions(root() / storage::kDiagnosticsFolder); }
    // The calls of the people re-index hook.
    Strings reindexed() {
        Strings out;
        for (const auto& c : log().calls()) {
            // The prefix "people:" has 7 characters. One call stays one entry even with several
            // ids: "people:A,B" gives "A,B".
            if (c.starts_with("people:")) out.push_back(c.substr(7));
        }
        return out;
    }
    Strings events() {
        Strings out;
        for (const auto& c : log().calls()) {
            // Drops the 6 characters of "event:" and keeps the name together with its payload.
            if (c.starts_with("event:")) out.push_back(c.substr(6));
        }
        return out;
    }
    // Loads from storage on every call. A failed load is reported and gives an empty list, so
    // callers check the size before relying on an index.
    static std::vector<Person> people() {
        auto p = load_people();
        EXPECT_TRUE(p.has_value());
        return p ? *p : std::vector<Person>{};
    }
    static asr::Store voices() {
        auto s = asr::load_dediv_store();
        EXPECT_TRUE(s.has_value());
        return s ? *s : asr::Store{};
    }

    Dispatcher dispatcher_;
};

// ---- people ------------------------------------------------------------------------

class people_commands : public PeopleCommandTest {};

TEST_F(people_commands, list_create_rename_and_set_me) {
    // The values make each sort rule decide once: d is "me" with 0 recordings, b leads the rest
    // with 3, and a, c and e share 2, where last seen 9 puts c and e before a with 5.
    const std::vector<Person> stored = {person("a", "Anna", "Berg", 2, 5),     person("b", "Bert", "", 3, 1),
                                        person("c", "Carl", "", 2, 9),         person("d", "Dora", "", 0, 0, true),
                                        person("e", "Emil", "", 2, 9)};
    ASSERT_TRUE(save_people(stored));
    const std::string people_before = file_bytes(people_path());
    log().clear();

    // "me" first, then recordings, then last seen; c and e tie and keep their order.
    const std::vector<Person> order = {stored[3], stored[1], stored[2], stored[4], stored[0]};
    EXPECT_EQ(call("people_list"), testing::resolved(people_json(order)));

    struct Case {
        const char* name;
        const char* command;
        std::string args;
        CommandAnswer answer;
    };
    // None of these rows may change the stored people, not even the first, which succeeds by
    // returning the existing Anna Berg.
    const Case cases[] = {
        {"create finds her in other letter case", "person_create", R"({"firstName":"ANNA","lastName":"Berg"})",
         testing::resolved(person_json(stored[0]))},
        {"create without a first name", "person_create", R"({"firstName":"  ","lastName":"Berg"})",
         error(ErrorCode::E_PEOPLE_01)},
        {"rename without a first name", "person_rename", R"({"id":"a","firstName":"","lastName":"X"})",
         error(ErrorCode::E_PEOPLE_01)},
        {"rename of an unknown id", "person_rename", R"({"id":"zz","firstName":"Z","lastName":""})",
         error(ErrorCode::E_DATA_01)},
        {"set me of an unknown id", "person_set_me", R"({"id":"zz"})", error(ErrorCode::E_DATA_01)},
        {"create without lastName", "person_create", R"({"firstName":"X"})",
         testing::rejected(testing::json_string(
             invalid_args_message("person_create", "lastName", missing_key_reason("person_create", "lastName"))))},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(call(c.command, c.args), c.answer);
    }
    EXPECT_EQ(file_bytes(people_path()), people_before) << "nothing was written";
    EXPECT_TRUE(reindexed().empty()) << "a failed rename queues nothing";
    // Six rows give five actions: the call without lastName fails while its arguments are read,
    // before an action is written.
    EXPECT_EQ(ui_actions(), (Strings{"people.create", "people.create", "people.rename", "people.rename", "people.me"}));

    // The spaces around the first name are trimmed, and the initials come from Berta and Kurz.
    const auto renamed = call("person_rename", R"({"id":"b","firstName":" Berta ","lastName":"Kurz"})");
    ASSERT_EQ(renamed.kind, CommandAnswer::Kind::Json) << renamed.json;
    const auto r = parse(renamed);
    EXPECT_EQ(text_of(r, "firstName"), "Berta");
    EXPECT_EQ(text_of(r, "initials"), "BK");
    EXPECT_EQ(reindexed(), Strings{"b"});

    EXPECT_EQ(call("person_set_me", R"({"id":"c"})"), testing::resolved("null"));
    // Checks everyone, because setting c must also take the mark away from d, who had it before.
    for (const auto& p : people()) EXPECT_EQ(p.isMe, p.id == "c") << p.id;

    const auto made = call("person_create", R"({"firstName":"Neu","lastName":""})");
    ASSERT_EQ(made.kind, CommandAnswer::Kind::Json) << made.json;
    // Five people were stored and this adds the sixth; the earlier create in other letter case
    // added nobody.
    EXPECT_EQ(people().size(), 6u);
}

// ---- voices ------------------------------------------------------------------------

class voice_commands : public PeopleCommandTest {};

TEST_F(voice_commands, list_in_id_order_with_summed_weights) {
    EXPECT_EQ(call("voices_list"), testing::resolved("[]")) << "no stimmen.bin";
    asr::Store s;
    // The two prints carry weights 2 and 3, which the listing adds up to 5 confirmations.
    s.prints["b"] = {asr::Print{{1.0f, 0.0f}, 2}, asr::Print{{0.0f, 1.0f}, 3}};
    s.prints["a"] = {asr::Print{{1.0f, 0.0f}, 1}};
    // A person with an empty list is still listed, with zeros. The ids are ordered by character
    // code, so "B" (66) comes before "a" (97).
    s.prints["B"] = {};
    ASSERT_TRUE(asr::save_dediv_store(s));
    EXPECT_EQ(call("voices_list"),
              testing::resolved(R"([{"personId":"B","prints":0,"confirmations":0},)"
                                R"({"personId":"a","prints":1,"confirmations":1},)"
                                R"({"personId":"b","prints":2,"confirmations":5}])"));

    EXPECT_EQ(call("dediv_delete", R"({"personId":"b"})"), testing::resolved("null"));
    EXPECT_FALSE(voices().prints.contains("b"));
    EXPECT_TRUE(voices().prints.contains("a"));
    // A single entry shows that listing voices writes no action, while deleting them does.
    EXPECT_EQ(ui_actions(), Strings{"dediv.delete"});
}

TEST_F(voice_commands, recognition_switch_saves_and_may_throw_the_prints_away) {
    struct Case {
        const char* name;
        bool with_file;
        std::string args;
        bool enabled_after;
        bool file_after;
    };
    // Only switching off together with delete removes the store; delete is ignored when switching
    // on. The second row shows that a store that is already missing is no error.
    const Case cases[] = {
        {"off with delete removes the store", true, R"({"enabled":false,"delete":true})", false, false},
        {"off with delete and no store", false, R"({"enabled":false,"delete":true})", false, false},
        {"on with delete keeps the store", true, R"({"enabled":true,"delete":true})", true, true},
        {"off without delete keeps the store", true, R"({"enabled":false,"delete":false})", false, true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::error_code ec;
        // Each row starts without the file, since the row before may have kept it. The error_code
        // form does not throw.
        fs::remove(asr::dediv_store_path(), ec);
        if (c.with_file) {
            asr::Store s;
            s.prints["a"] = {asr::Print{{1.0f}, 1}};
            ASSERT_TRUE(asr::save_dediv_store(s));
        }
        const auto a = call("dediv_recognition_set", c.args);
        ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
        const auto answer = parse(a);
        ASSERT_NE(answer.find("dedivRecognition"), nullptr);
        const bool* enabled = answer.find("dedivRecognition")->as_bool();
        // as_bool gives a null pointer for a value that is not a boolean, so this check must come
        // before the dereference.
        ASSERT_NE(enabled, nullptr);
        EXPECT_EQ(*enabled, c.enabled_after);
        // The answer alone is not enough: the published settings have to carry the new value too.
        EXPECT_EQ(storage::get_current_settings().dedivRecognition, c.enabled_after);
        EXPECT_EQ(fs::exists(asr::dediv_store_path()), c.file_after);
    }
    EXPECT_EQ(ui_actions().size(), 4u);
}

// ---- delete and merge ----------------------------------------------------------------

class people_commands_merge : public PeopleCommandTest {
protected:
    void SetUp() override {
        PeopleCommandTest::SetUp();
        // The merge tests calculate with these numbers: 2 and 3 recordings, last seen 100 and 900.
        ASSERT_TRUE(save_people(std::vector<Person>{person("A", "Anna", "", 2, 100), person("B", "Bert", "", 3, 900)}));
        // Speaker 1 is suggested as B; speaker 0 rejected B; segments name B and A.
        Vorgang v = dictation();
        // Two segments name B and the middle one names A, so a test can tell whether only B's
        // mentions were touched.
        v.segments = {said("eins", 1, "B"), said("zwei", 0, "A"), said("drei", 1, "B")};
        v.speakers = {SpeakerInfo{0, std::nullopt, std::nullopt, std::nullopt, {"B"}},
                      SpeakerInfo{1, std::string("B"), 0.8f, SpeakerLevel::Likely, {}}};
        ASSERT_TRUE(save_vorgang(v));
        named_ = v.id;
        // Names only A, so deleting B must leave this file exactly as it was.
        Vorgang plain = dictation("andere");
        plain.segments = {said("x", 0, "A")};
        ASSERT_TRUE(save_vorgang(plain));
        plain_ = plain.id;
        Vorgang broken = dictation("kaputt");
        // Saved as a valid recording first, so that it has an id and a file, and then overwritten
        // with text that cannot be read. The commands have to get past it.
        ASSERT_TRUE(save_vorgang(broken));
        write_record_text(broken.id, "not a record");
        asr::Store s;
        // The three vectors are at right angles to each other, so their similarity is 0 and a
        // merge has no reason to combine them.
        s.prints["B"] = {asr::Print{{1.0f, 0.0f, 0.0f}, 1}, asr::Print{{0.0f, 1.0f, 0.0f}, 2},
                         asr::Print{{0.0f, 0.0f, 1.0f}, 1}};
        ASSERT_TRUE(asr::save_dediv_store(s));
        log().clear();
    }
    // Reads the recording from storage again, so the tests see what a command really saved.
    Vorgang named() {
        auto v = load_vorgang(named_);
        EXPECT_TRUE(v.has_value());
        return v ? *v : Vorgang{};
    }
    std::string named_, plain_;
};

TEST_F(people_commands_merge, delete_clears_every_trace_and_skips_the_unreadable_recording) {
    const std::string plain_before = file_bytes(*vorgang_path(plain_));
    EXPECT_EQ(call("person_delete", R"({"id":"B"})"), testing::resolved("null"));
    const Vorgang v = named();
    EXPECT_EQ(v.segments[0].personId, std::nullopt);
    EXPECT_EQ(v.segments[1].personId, "A");
    EXPECT_EQ(v.speakers[1].suggestion, std::nullopt);
    // The probability goes back to 0 instead of becoming empty, unlike the suggestion and the
    // level beside it.
    EXPECT_EQ(v.speakers[1].probability, 0.0f);
    EXPECT_EQ(v.speakers[1].level, std::nullopt);
    EXPECT_TRUE(v.speakers[0].rejected.empty());
    // Identical bytes show that a recording without B was left unchanged.
    EXPECT_EQ(file_bytes(*vorgang_path(plain_)), plain_before);
    EXPECT_FALSE(voices().prints.contains("B"));
    ASSERT_EQ(people().size(), 1u);
    EXPECT_EQ(reindexed(), Strings{"B"});

    // Nobody has the id: still a success, and the search is told.
    EXPECT_EQ(call("person_delete", R"({"id":"nobody"})"), testing::resolved("null"));
    // The log is not cleared in between, so the list holds the calls of both deletions in order.
    EXPECT_EQ(reindexed(), (Strings{"B", "nobody"}));
    EXPECT_EQ(ui_actions(), (Strings{"people.delete", "people.delete"}));
}

TEST_F(people_commands_merge, merge_moves_counts_mentions_and_prints) {
    const auto a = call("person_merge", R"({"keep":"A","remove":"B"})");
    // The name comes from the person who is kept; the recordings add up to 2 + 3 = 5, and the
    // later of 100 and 900 is taken as last seen.
    EXPECT_EQ(a, testing::resolved(person_json(person("A", "Anna", "", 5, 900))));
    const Vorgang v = named();
    EXPECT_EQ(v.segments[0].personId, "A");
    EXPECT_EQ(v.speakers[1].suggestion, "A");
    // Only the suggested person changes; the probability belongs to the voice match and stays as
    // it was.
    EXPECT_EQ(v.speakers[1].probability, 0.8f);
    EXPECT_EQ(v.speakers[0].rejected, Strings{"A"}) << "the rejection moves to A, once";
    const auto store = voices();
    EXPECT_FALSE(store.prints.contains("B"));
    ASSERT_TRUE(store.prints.contains("A"));
    EXPECT_EQ(store.prints.at("A").size(), 3u) << "three dissimilar prints stay three";
    ASSERT_EQ(people().size(), 1u);
    // One call carries both ids, the kept one first, so that the search can refresh both people
    // together.
    EXPECT_EQ(reindexed(), Strings{"A,B"});
    EXPECT_EQ(ui_actions(), Strings{"people.merge"});
}

TEST_F(people_commands_merge, merge_into_oneself_and_unknown_ids) {
    const std::string before = file_bytes(*vorgang_path(named_));
    // Keeping and removing the same person must neither double the 3 recordings nor delete B, so
    // the answer is B unchanged.
    EXPECT_EQ(call("person_merge", R"({"keep":"B","remove":"B"})"),
              testing::resolved(person_json(person("B", "Bert", "", 3, 900))));
    EXPECT_EQ(file_bytes(*vorgang_path(named_)), before);
    EXPECT_EQ(people().size(), 2u);
    // Separates the merge above from the refused ones below, which must not queue any re-index.
    log().clear();
    EXPECT_EQ(call("person_merge", R"({"keep":"A","remove":"zz"})"), error(ErrorCode::E_DATA_01));
    EXPECT_EQ(call("person_merge", R"({"keep":"zz","remove":"B"})"), error(ErrorCode::E_DATA_01));
    // Here the key "remove" is missing, so the call fails on its arguments; only the kind of
    // answer is compared.
    EXPECT_EQ(call("person_merge", R"({"keep":"zz"})").kind, CommandAnswer::Kind::Rejected);
    EXPECT_TRUE(reindexed().empty());
    EXPECT_EQ(file_bytes(*vorgang_path(named_)), before);
}

TEST_F(people_commands_merge, a_merge_stopped_at_the_voice_store_completes_when_repeated) {
    // Replaces the voice store with text that cannot be loaded, so the merge fails when it gets to
    // the prints.
    std::ofstream(asr::dediv_store_path(), std::ios::trunc) << "not sealed";
    const auto failed = call("person_merge", R"({"keep":"A","remove":"B"})");
    ASSERT_EQ(failed.kind, CommandAnswer::Kind::Rejected);
    EXPECT_TRUE(reindexed().empty());
    // The counts and the recordings are done, B is still there.
    EXPECT_EQ(people()[0].recordings, 5u);
    EXPECT_EQ(named().segments[0].personId, "A");
    ASSERT_EQ(people().size(), 2u);

    // Without the unreadable file the voice step can pass, and the second call finishes the merge.
    fs::remove(asr::dediv_store_path());
    const auto again = call("person_merge", R"({"keep":"A","remove":"B"})");
    EXPECT_EQ(again, testing::resolved(person_json(person("A", "Anna", "", 8, 900))));
    ASSERT_EQ(people().size(), 1u);
    EXPECT_EQ(reindexed(), Strings{"A,B"});
}

// ---- speaker count ---------------------------------------------------------------------

// A diariser that answers two turns, counts its runs and may act during one.
struct DiariserScript {
    // Guards the fields that the engine changes while it runs.
    std::mutex mutex;
    int runs = 0;
    std::vector<asr::DiarizationConfig> configs;
    // Called in the middle of a run with the run's number, starting at 1, so a test can change the
    // recording while the command is working.
    std::function<void(int run)> during;
};

// Keeps no results itself. Counts and settings go to the shared script, so they survive when the
// command drops its diariser.
class ScriptedDiarizer final : public asr::Diarizer {
public:
    explicit ScriptedDiarizer(std::shared_ptr<DiariserScript> script) : script_(std::move(script)) {}
    void set_config(const asr::DiarizationConfig& config) override {
        std::lock_guard lock(script_->mutex);
        script_->configs.push_back(config);
    }
    // Matches the stored test audio, where 16000 * 4 samples make 4 seconds.
    int sample_rate() override { return 16000; }
    std::optional<std::vector<asr::EngineTurn>> process(std::span<const float>) override {
        int run = 0;
        std::function<void(int)> during;
        {
            std::lock_guard lock(script_->mutex);
            run = ++script_->runs;
            // The callback is copied under the lock and called after it is released, because it
            // does storage work and may itself need the script.
            during = script_->during;
        }
        if (during) during(run);
        // Speaker 0 has seconds 0 to 2 and speaker 1 has seconds 2 to 4, whatever the audio or the
        // configured count.
        return std::vector<asr::EngineTurn>{{0, 2, 0, 0}, {2, 4, 1, 0}};
    }

private:
    std::shared_ptr<DiariserScript> script_;
};

// Gives the same vector for any audio, with two values to match dimension(). Voices therefore
// cannot be told apart here, and the speakers follow from the turns alone.
class ScriptedExtractor final : public asr::SpeakerExtractor {
public:
    int dimension() const override { return 2; }
    std::optional<std::vector<float>> compute(std::span<const float>) override { return std::vector<float>{1, 0}; }
};

class ScriptedSpeakers final : public asr::SpeakerEngineFactory {
public:
    std::shared_ptr<DiariserScript> script = std::make_shared<DiariserScript>();
    // The settings passed at creation are not recorded; the script's list holds only what arrives
    // through set_config.
    std::unique_ptr<asr::Diarizer> create_diarizer(const asr::DiarizationConfig&) override {
        return std::make_unique<ScriptedDiarizer>(script);
    }
    std::unique_ptr<asr::SpeakerExtractor> create_extractor(const std::string&, int) override {
        return std::make_unique<ScriptedExtractor>();
    }
};

class speaker_count : public PeopleCommandTest {
protected:
    void SetUp() override {
        PeopleCommandTest::SetUp();
        // The catalog holds just this model, so the command has only one diarisation model to
        // choose.
        models::publish_model_catalog(
            {test_support::catalog_model("diar", "diarization", models::ModelEngine::SherpaDiarization)});
        const fs::path folder = root() / "modelle" / "diar";
        fs::create_directories(folder);
        // The files need only exist, since the scripted engines never read them.
        for (const char* file : {"installed.json", "model.onnx", "embedding.onnx"}) std::ofstream(folder / file) << "{}";
        speakers_ = std::make_shared<ScriptedSpeakers>();
        test_support::install_speaker_engines(speakers_);

        Vorgang v = dictation("eins zwei");
        v.kind = VorgangKind::Recording;
        v.durationSeconds = 4;
        // Each segment lies inside one scripted turn: 0 to 1.5 falls in the first and 2.5 to 3.5
        // in the second.
        v.segments = {test_support::timed_segment(0, 1.5, "eins"), test_support::timed_segment(2.5, 3.5, "zwei")};
        ASSERT_TRUE(save_vorgang(v));
        ASSERT_TRUE(store_recording_audio(v.id, std::vector<float>(16000 * 4, 0.01f)));
        id_ = v.id;
        log().clear();
    }
    // Engines and catalog are process-wide, so they are taken back before the base fixture removes
    // its folder.
    void TearDown() override {
        test_support::remove_speaker_engines();
        models::publish_model_catalog({});
        PeopleCommandTest::TearDown();
    }
    // Puts the count into the JSON unquoted, so a test can pass null, a fraction or a quoted
    // string as well as a number.
    std::string args(std::string_view count) const { return R"({"id":")" + id_ + R"(","count":)" + std::string(count) + "}"; }
    Vorgang stored() const {
        auto v = load_vorgang(id_);
        EXPECT_TRUE(v.has_value());
        return v ? *v : Vorgang{};
    }
    // The event names in order, progress events by their phase.
    Strings event_names() {
        Strings out;
        for (const auto& e : events()) {
            if (e.starts_with("vorgang-progress:")) {
                const auto at = e.find("\"phase\":\"");
                // The searched key text is 9 characters long, so the phase starts at at + 9 and
                // runs to the next quote; a payload with the phase "speakers" becomes
                // "progress:speakers".
                out.push_back("progress:" + e.substr(at + 9, e.find('"', at + 9) - at - 9));
            } else {
                out.push_back(e.substr(0, e.find(':')));
            }
        }
        return out;
    }

    std::shared_ptr<ScriptedSpeakers> speakers_;
    std::string id_;
};

TEST_F(speaker_count, a_count_rediarises_and_marks_the_summary_stale) {
    // The summary has to exist and be fresh beforehand, otherwise the stale mark set by the
    // command could not be seen.
    ASSERT_TRUE(update_vorgang(id_, [](Vorgang& v) -> Status {
        v.summary = Summary{};
        v.summaryStale = false;
        return {};
    }));
    // Removes whatever the preparing update logged, so the event list below belongs to the command
    // alone.
    log().clear();
    const auto a = call("entry_speakers_count", args("2"));
    ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
    const Vorgang v = stored();
    EXPECT_EQ(v.speakerCount, std::optional<std::uint32_t>(2));
    EXPECT_TRUE(v.summaryStale);
    EXPECT_EQ(v.segments[0].speaker, std::optional<std::uint32_t>(0));
    EXPECT_EQ(v.segments[1].speaker, std::optional<std::uint32_t>(1));
    // The count reaches the engine as a fixed number of clusters.
    EXPECT_EQ(speakers_->script->configs.back().num_clusters, 2);
    EXPECT_EQ(event_names(), (Strings{"progress:speakers", "vorgang-updated"}));
    EXPECT_EQ(text_of(parse(a), "id"), id_);
    EXPECT_EQ(ui_actions(), Strings{"entry.speakers_count"});

    // Null goes back to automatic clustering; without a summary nothing is stale.
    ASSERT_TRUE(update_vorgang(id_, [](Vorgang& v) -> Status {
        v.summary.reset();
        return {};
    }));
    // A null count and a missing one must behave alike: the stored count is cleared and the engine
    // gets -1 clusters.
    for (const char* automatic : {"null", "absent"}) {
        SCOPED_TRACE(automatic);
        const std::string call_args =
            std::string_view(automatic) == "null" ? args("null") : R"({"id":")" + id_ + "\"}";
        ASSERT_EQ(call("entry_speakers_count", call_args).kind, CommandAnswer::Kind::Json);
        EXPECT_EQ(stored().speakerCount, std::nullopt);
        EXPECT_FALSE(stored().summaryStale);
        EXPECT_EQ(speakers_->script->configs.back().num_clusters, -1);
    }
}

TEST_F(speaker_count, counts_outside_the_range_and_bad_arguments_change_nothing) {
    const std::string before = file_bytes(*vorgang_path(id_));
    // Both are valid numbers, so they pass the argument check, write an action and are refused
    // only afterwards by the range check.
    for (const char* count : {"0", "13"}) {
        SCOPED_TRACE(count);
        EXPECT_EQ(call("entry_speakers_count", args(count)), error(ErrorCode::E_APP_03));
    }
    EXPECT_EQ(ui_actions(), (Strings{"entry.speakers_count", "entry.speakers_count"}));
    // These fail while the arguments are read: a negative, a fraction, a string, and 4294967296,
    // which is one more than 32 unsigned bits can hold.
    for (const char* count : {"-1", "1.5", "\"2\"", "4294967296"}) {
        SCOPED_TRACE(count);
        const auto a = call("entry_speakers_count", args(count));
        EXPECT_EQ(a.kind, CommandAnswer::Kind::Rejected);
        EXPECT_NE(a.json.find("invalid args `count`"), std::string::npos) << a.json;
    }
    EXPECT_EQ(ui_actions().size(), 2u) << "an argument error writes no action";
    // No run at all shows that the refusal comes before the costly diarisation.
    EXPECT_EQ(speakers_->script->runs, 0);
    EXPECT_EQ(file_bytes(*vorgang_path(id_)), before);
    EXPECT_TRUE(events().empty());
}

TEST_F(speaker_count, a_recording_without_audio_answers_the_audio_error) {
    Vorgang silent = dictation("ohne ton");
    ASSERT_TRUE(save_vorgang(silent));
    const std::string before = file_bytes(*vorgang_path(silent.id));
    log().clear();
    // Makes the same read as the command and takes its error as the expected one, so the test does
    // not repeat the library's choice of code.
    const auto expected = read_recording_audio(silent.id);
    ASSERT_FALSE(expected.has_value());
    EXPECT_EQ(call("entry_speakers_count", R"({"id":")" + silent.id + R"(","count":2})"),
              testing::rejected(serialize_app_error(expected.error())));
    EXPECT_EQ(file_bytes(*vorgang_path(silent.id)), before);
    // The missing audio is noticed before the engine starts.
    EXPECT_EQ(speakers_->script->runs, 0);
    EXPECT_TRUE(events().empty());
}

TEST_F(speaker_count, an_edit_during_the_diarisation_is_kept) {
    // Only the first run is disturbed. The recording then differs from the one the command began
    // with, so it has to diarise again.
    speakers_->script->during = [this](int run) {
        if (run != 1) return;
        ASSERT_TRUE(update_vorgang(id_, [](Vorgang& v) -> Status {
            v.segments[1].edited = "zwo";
            return {};
        }));
    };
    const auto a = call("entry_speakers_count", args("2"));
    ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
    // The first result was dropped because of the edit, and the second was saved on top of it.
    EXPECT_EQ(speakers_->script->runs, 2);
    const Vorgang v = stored();
    EXPECT_EQ(v.segments[1].edited, std::optional<std::string>("zwo"));
    EXPECT_EQ(v.segments[1].speaker, std::optional<std::uint32_t>(1));
    EXPECT_EQ(v.speakerCount, std::optional<std::uint32_t>(2));
    Strings updated;
    for (const auto& e : event_names()) {
        if (e == "vorgang-updated") updated.push_back(e);
    }
    // Two runs still give a single update event, because only the run that is saved announces one.
    EXPECT_EQ(updated.size(), 1u);

    // Edited on every run: nothing is saved.
    speakers_->script->during = [this](int) {
        ASSERT_TRUE(update_vorgang(id_, [](Vorgang& v) -> Status {
            // Adds one mark per run, so the edited text also counts how often the command tried.
            v.segments[0].edited = v.segments[0].edited.value_or("") + "!";
            return {};
        }));
    };
    log().clear();
    EXPECT_EQ(call("entry_speakers_count", args("1")), error(ErrorCode::E_APP_01));
    // The refused request asked for 1; the 2 from the call before must remain.
    EXPECT_EQ(stored().speakerCount, std::optional<std::uint32_t>(2));
    // Two marks mean two runs, after which the command gives up instead of trying for ever. The
    // user's edits themselves are kept.
    EXPECT_EQ(stored().segments[0].edited, std::optional<std::string>("!!"));
    for (const auto& e : event_names()) EXPECT_NE(e, "vorgang-updated");
}

// ---- locked folders and the category -------------------------------------------------------

class speaker_count_category : public PeopleCommandTest {
protected:
    // A folder with a lock, and a recording in it.
    std::string recording_in_closed_folder() {
        // Uses EXPECT because the function returns an id, which an ASSERT would not allow.
        EXPECT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            StoredFolder f;
            f.id = "closed";
            f.name = "Zu";
            // Its presence is what locks the folder; these tests open it with mark_folder_unlocked
            // and never check a password.
            f.lockHash = "$argon2id$v=19$m=8,t=1,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYQ";
            folders.push_back(std::move(f));
            return ListChange::Save;
        }));
        Vorgang v = dictation("geheim");
        v.folderId = "closed";
        EXPECT_TRUE(save_vorgang(v));
        return v.id;
    }
};

TEST_F(speaker_count_category, meeting_on_a_dictation_takes_the_type_with_label_and_folder) {
    ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        StoredFolder f;
        f.id = "meetings";
        f.name = "Meetings";
        folders.push_back(std::move(f));
        return ListChange::Save;
    }));
    ASSERT_TRUE(modify_labels([](std::vector<Label>& labels) -> Result<ListChange> {
        labels.push_back(Label{"talk", "Talk", "blue"});
        return ListChange::Save;
    }));
    // Types may still be cached from earlier use, so the caches are emptied before the change and
    // again at the end, where the next test would otherwise see this meeting type.
    clear_recording_type_caches();
    ASSERT_TRUE(modify_recording_types([](std::vector<RecordingType>& types) -> Result<bool> {
        RecordingType meeting = builtin_recording_type("meeting");
        meeting.labelId = "talk";
        meeting.folderId = "meetings";
        // Any existing "meeting" entry is removed before the changed one is added, so the list
        // holds the id once.
        std::erase_if(types, [](const RecordingType& t) { return t.id == "meeting"; });
        types.push_back(meeting);
        return true;
    }));
    Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    log().clear();

    const auto a = call("entry_category_set", R"({"id":")" + v.id + R"(","category":"meeting"})");
    ASSERT_EQ(a.kind, CommandAnswer::Kind::Json) << a.json;
    const auto answer = parse(a);
    EXPECT_EQ(text_of(answer, "category"), "meeting");
    EXPECT_EQ(text_of(answer, "typeState"), "manual");
    // Read back from storage, because the label and the folder must be saved and not only appear
    // in the answer.
    const Vorgang after = *load_vorgang(v.id);
    EXPECT_EQ(after.folderId, std::optional<std::string>("meetings"));
    EXPECT_EQ(after.labels, Strings{"talk"});
    EXPECT_EQ(ui_actions(), Strings{"entry.category"});

    // An unknown category is a data error. It comes after the action check, so it does not affect
    // the expected list above.
    EXPECT_EQ(call("entry_category_set", R"({"id":")" + v.id + R"(","category":"xyz"})"), error(ErrorCode::E_DATA_01));
    clear_recording_type_caches();
}

TEST_F(speaker_count_category, recordings_of_a_closed_folder_are_refused_before_any_read) {
    const std::string id = recording_in_closed_folder();
    const std::string before = file_bytes(*vorgang_path(id));
    log().clear();
    // Both commands must answer with the lock error and its "folder" detail, and leave the file
    // and the event log as they were.
    EXPECT_EQ(call("entry_category_set", R"({"id":")" + id + R"(","category":"meeting"})"),
              error(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_EQ(call("entry_speakers_count", R"({"id":")" + id + R"(","count":2})"),
              error(ErrorCode::E_LOCK_01, "folder"));
    EXPECT_EQ(file_bytes(*vorgang_path(id)), before);
    EXPECT_TRUE(events().empty());

    // Open, the category goes through.
    mark_folder_unlocked("closed");
    // Only the kind of answer is checked: with the folder open, the same command is no longer
    // refused.
    EXPECT_EQ(call("entry_category_set", R"({"id":")" + id + R"(","category":"note"})").kind, CommandAnswer::Kind::Json);
}

}  // namespace
}  // namespace dovar::commands
