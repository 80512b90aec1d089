// self_test end to end: the built sample recognised by the tiny recogniser
// (and summarised by the tiny language model when it is installed), a file
// processed by the real chain, and the refusals. A recogniser fault comes
// from the fake engines of the asr tests.

#include <gtest/gtest.h>

#include <atomic>
#include <cmath>
#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>

#include "../../asr/fake_engine.h"
#include "../../support/call_log.h"
#include "../../support/catalog_model.h"
#include "../../support/wav_bytes.h"
#include "../support/command_fixture.hpp"
#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/asr/sherpa_engines.hpp"
#include "dovar/audio/decode.hpp"
#include "dovar/commands/model_commands.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/dictation/processing_chain.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/cleanup.hpp"
#include "tiny_gguf.hpp"
#include "support/test_paths.h"

namespace dovar::commands {
namespace {

namespace fs = std::filesystem;
using platform::CommandAnswer;
using Strings = std::vector<std::string>;

fs::path fixture_dir() { return DOVAR_ASR_FIXTURE_DIR; }
fs::path built_sample() { return DOVAR_SELFTEST_SAMPLE; }

// The file has the same path as in the benchmark tests, so whichever runs first writes it and the
// others reuse it. Within one process the static makes the check happen once.
const fs::path& tiny_llm() {
    static const fs::path path = [] {
        const fs::path p = fixture_dir() / "tiny-chat.gguf";
        if (!fs::exists(p)) {
            // The process id keeps two writers apart, and the rename lets the final name appear
            // only with the full contents behind it.
            const fs::path tmp = fs::path(p).concat(".tmp" + std::to_string(::getpid()));
            EXPECT_TRUE(llm::testing::write_tiny_llama(tmp));
            fs::rename(tmp, p);
        }
        return p;
    }();
    return path;
}

// The real chain behind the hooks, as the program wires it.
ProcessingHooks chain_hooks() {
    ProcessingHooks hooks;
    hooks.resolve_asr_models = []() -> Status {
        // The resolved models are dropped on purpose of the hook's type: it answers only whether
        // recognition could start, and passes the error on when it could not.
        if (auto m = models::resolve_asr_models(); !m) return std::unexpected(std::move(m.error()));
        return {};
    };
    hooks.process_vorgang = [](Vorgang v, std::vector<float> samples, ProcessOptions options) -> Status {
        // The record and the samples are moved into the chain, not copied. Of the outcome only an
        // error is handed back, so the file tests look up the finished record in the store.
        auto outcome = dictation::process_vorgang(std::move(v), std::move(samples), std::nullopt, {}, options);
        if (!outcome.result) return std::unexpected(std::move(outcome.result.error()));
        return {};
    };
    return hooks;
}

// Adds a three-model catalogue, a replaceable sample and a recording application handle to the
// common command set-up. The further sub-folders are there because file mode stores a recording,
// which the built-in mode must not do.
class self_test : public testing::CommandFixture {
protected:
    self_test()
        : CommandFixture("dovar-selftest", {"diagnose", "profil", "modelle", "vorgaenge", "audio", "originale"}) {}

    void SetUp() override {
        CommandFixture::SetUp();
        using models::ModelEngine;
        auto asr = test_support::catalog_model("tiny-sense-voice", "asr", ModelEngine::SherpaSenseVoice, true, {"asr"});
        asr.languageQuality = {{"en", 3}};
        auto vad = test_support::catalog_model("silero-vad", "vad", ModelEngine::SherpaVad, true, {"vad"});
        // The chat model is in the catalogue for both language model roles, but SetUp does not
        // install its file. Tests therefore run without a summary unless they install it
        // themselves.
        auto chat = test_support::catalog_model("tiny-chat", "llm", ModelEngine::LlamaGguf, true,
                                                {"llm-fast", "llm-quality"});
        // Publishing replaces the process-wide catalogue, so TearDown has to restore the built-in
        // one for tests that follow in the same process.
        models::publish_model_catalog({asr, vad, chat});
        models::testing::set_machine(
            [] {
                platform::Hardware h;
                h.hardware_class = "x86-cpu";
                h.ram_gb = 16;
                h.free_disk_gb = 100;
                return h;
            },
            16.0);
        // The order matters: cached recognisers go first, so that none from an earlier factory is
        // used in place of one from the factory set next.
        asr::release_recognizers();
        asr::set_engine_factory(asr::make_sherpa_engine_factory());
        llm::release_llm_model_cache();
        events_ = std::make_shared<test_support::RecordingAppHandle>();
        platform::install_app_handle(events_);
        // Set again here, and not just in the member's initialiser, because the refusals test
        // changes the sample and then calls SetUp for its next row.
        sample_ = built_sample();
        // The resolver reads sample_ when it is called, so a test can swap the sample after SetUp.
        // It also holds a pointer to this fixture, which is why TearDown must remove it.
        set_selftest_sample_resolver([this] { return sample_; });
        ASSERT_TRUE(storage::publish_settings(storage::default_settings()));
        // Table cases set the fixture up again on the same dispatcher.
        if (!d_.registered_kind("self_test")) {
            ASSERT_TRUE(register_self_test_command(d_, chain_hooks()));
        }
        install("tiny-sense-voice", {{fixture_dir() / "modelle" / "tiny-sense-voice" / "model.int8.onnx", "model.int8.onnx"},
                                     {fixture_dir() / "modelle" / "tiny-sense-voice" / "tokens.txt", "tokens.txt"}});
        install("silero-vad", {{fixture_dir() / "modelle" / "silero-vad" / "silero_vad.onnx", "silero_vad.onnx"}});
    }
    void TearDown() override {
        set_selftest_sample_resolver({});
        platform::install_app_handle(nullptr);
        llm::release_llm_model_cache();
        asr::release_recognizers();
        asr::release_language_identifier();
        asr::set_engine_factory(nullptr);
        models::testing::set_machine({}, std::nullopt);
        models::restore_builtin_model_catalog();
        CommandFixture::TearDown();
    }

    void install(std::string_view id, std::vector<std::pair<fs::path, std::string>> files) const {
        const fs::path folder = data_ / "modelle" / std::string(id);
        fs::create_directories(folder);
        // Overwriting allows the same id to be installed again into an existing folder instead of
        // throwing.
        for (const auto& [from, name] : files) fs::copy_file(from, folder / name, fs::copy_options::overwrite_existing);
        std::ofstream(folder / "installed.json") << "{}";
    }

    // Gives nothing when the dispatcher does not take the call. The long wait leaves room for real
    // models to load and run, which the base class's call() does not allow for.
    std::optional<CommandAnswer> run(std::string args = "{}") {
        testing::Answers answers;
        CommandCall c = testing::make_call("self_test", "main", std::move(args), answers.resolver_for(0));
        if (!d_.dispatch(c)) return std::nullopt;
        return answers.wait(0, std::chrono::seconds(100));
    }
    // Failures are recorded with EXPECT, so the caller carries on: a rejected or missing answer
    // still gives a value, on which the lookups below report absent members. The raw text is kept
    // for last_keys().
    json::Value result(std::string args = "{}") {
        const auto a = run(std::move(args));
        EXPECT_TRUE(a && a->kind == CommandAnswer::Kind::Json) << (a ? a->json : "no answer");
        last_text_ = a ? a->json : std::string();
        auto v = json::parse_value(last_text_);
        EXPECT_TRUE(v && v->is_object());
        return v ? std::move(*v) : json::Value();
    }
    // The keys of the last answer in the order written.
    Strings last_keys() const {
        Strings out;
        // Reads the raw answer text again instead of the parsed value, since the order of the
        // members as written is what is being checked.
        json::TextReader reader(last_text_);
        if (!reader.begin_object()) return out;
        std::string_view key;
        for (bool first = true; reader.next_member(first, key) == json::Step::Value; first = false) {
            out.emplace_back(key);
            // Each member's value has to be skipped before the reader can move to the next key. If
            // that fails, the keys found so far are returned and the comparison in the test fails.
            if (!reader.skip()) break;
        }
        return out;
    }
    static double number(const json::Value& v, std::string_view key) {
        const json::Value* f = v.find(key);
        const json::Number* n = f ? f->as_number() : nullptr;
        // NaN stands for a missing or non-numeric member. It equals nothing, is not finite and
        // fails greater-than checks, so an absent figure cannot pass by accident as zero.
        if (n == nullptr) return std::nan("");
        return n->kind == json::NumberKind::Unsigned ? static_cast<double>(n->u) : n->f;
    }
    static std::string text(const json::Value& v, std::string_view key) {
        const json::Value* f = v.find(key);
        // Absent and null get different texts, so a test can insist that a key is present and
        // null. Strings come back without quotes and other values as JSON, so a true member gives
        // "true".
        if (f == nullptr) return "<absent>";
        if (f->is_null()) return "null";
        return f->as_string() ? *f->as_string() : json::to_json(*f);
    }
    std::vector<std::string> vorgang_events() {
        std::vector<std::string> out;
        // Events can be recorded from another thread, so the list is read under the handle's own
        // lock.
        std::lock_guard lock(events_->mutex);
        for (const auto& [name, _] : events_->events) {
            if (name.starts_with("vorgang-")) out.push_back(name);
        }
        return out;
    }
    std::size_t stored_records() const {
        std::size_t n = 0;
        // Adds 1 for a .bin file and 0 for anything else. The iterator throws when the folder is
        // missing, so the constructor has to list "vorgaenge" among the sub-folders.
        for (const auto& e : fs::directory_iterator(data_ / "vorgaenge")) n += e.path().extension() == ".bin";
        return n;
    }
    // "type:name:step" of the step events, with "+rtf" when the metric is there.
    Strings step_events() const {
        Strings out;
        for (const auto& e : test_support::diagnostics_events(data_ / storage::kDiagnosticsFolder)) {
            const std::string type = test_support::event_text(e, "type");
            if (!type.starts_with("step_")) continue;
            std::string line = type + ":" + test_support::event_text(e, "name") + ":" + test_support::event_text(e, "step");
            // Looks for the quoted key in the metrics' JSON text, so its presence is noted and not
            // its value, which differs from run to run.
            if (const auto* m = e.find("metrics"); m && json::to_json(*m).find("\"rtf\"") != std::string::npos) {
                line += "+rtf";
            }
            // The code comes last after a space, as in "step_finished:selftest:asr E-ASR-01"; a
            // step without one adds nothing.
            if (const auto code = test_support::event_text(e, "code"); !code.empty()) line += " " + code;
            out.push_back(line);
        }
        return out;
    }

    std::optional<fs::path> sample_ = built_sample();
    std::string last_text_;
    std::shared_ptr<test_support::RecordingAppHandle> events_;
};

TEST_F(self_test, builtin_reports_the_figures_without_a_language_model) {
    const json::Value r = result();
    // The comparison covers the order as well as the names, so adding, dropping or moving a member
    // of the answer breaks it.
    EXPECT_EQ(last_keys(), (Strings{"source", "audioSeconds", "recognitionSeconds", "rtf", "words", "text", "summarySeconds",
                                "title", "asrModel", "llmModel", "networkEvents", "offlineProof", "vorgangId"}));
    EXPECT_EQ(text(r, "source"), "builtin");
    EXPECT_EQ(text(r, "asrModel"), "tiny-sense-voice");
    const auto samples = decode_audio_file(built_sample());
    ASSERT_TRUE(samples);
    // The decoded audio has 16000 samples per second, so 80000 samples would be 5.0 seconds.
    EXPECT_DOUBLE_EQ(number(r, "audioSeconds"), static_cast<double>(samples->size()) / 16000.0);
    // A small tolerance is needed because the quotient is worked out again from figures that went
    // through JSON.
    EXPECT_NEAR(number(r, "rtf"), number(r, "recognitionSeconds") / number(r, "audioSeconds"), 1e-9);
    EXPECT_TRUE(std::isfinite(number(r, "rtf")));

    // The text is the rule cleanup of what the recogniser heard.
    const auto heard = run_asr_self_test(built_sample(), "again");
    ASSERT_TRUE(heard);
    const auto cleaned = text::clean_dictated_text(heard->transcript.text, heard->transcript.language);
    EXPECT_EQ(text(r, "text"), cleaned.text);
    EXPECT_EQ(number(r, "words"), static_cast<double>(text::count_words(cleaned.text)));
    EXPECT_GT(number(r, "words"), 0);
    // These members must be there and hold null; a left-out key would read as "<absent>" and fail.
    for (const char* key : {"summarySeconds", "title", "llmModel", "vorgangId"}) EXPECT_EQ(text(r, key), "null") << key;
    EXPECT_EQ(number(r, "networkEvents"), 0);
    EXPECT_EQ(text(r, "offlineProof"), "true");

    EXPECT_EQ(ui_actions(), Strings{"test.self"});
    const Strings steps = step_events();
    // The second recognition above logs steps too, so there may be more than two. The first two
    // belong to the command, and the assertion guards the indexing.
    ASSERT_GE(steps.size(), 2U);
    EXPECT_EQ(steps[0], "step_started:selftest:asr");
    EXPECT_EQ(steps[1], "step_finished:selftest:asr+rtf");
    EXPECT_EQ(stored_records(), 0U);
}

TEST_F(self_test, builtin_summarises_with_the_tiny_language_model) {
    install("tiny-chat", {{tiny_llm(), "model.gguf"}});
    const json::Value r = result();
    EXPECT_TRUE(std::isfinite(number(r, "summarySeconds"))) << json::to_json(r);
    EXPECT_GE(number(r, "summarySeconds"), 0);
    EXPECT_EQ(text(r, "llmModel"), "tiny-chat");
    const json::Value* title = r.find("title");
    ASSERT_NE(title, nullptr);
    // The tiny model is not expected to produce a usable title, so only the type is checked.
    EXPECT_TRUE(title->is_null() || title->is_string());
    // Even with a summary, the built-in run must stay out of the library: no recording events for
    // the window and no stored record.
    EXPECT_TRUE(vorgang_events().empty());
    EXPECT_EQ(stored_records(), 0U);
    Strings summary_steps;
    for (const auto& s : step_events()) {
        // Keeps just the part before the first colon, so "step_started:vorgang:summary" becomes
        // "step_started" and any metric or code at the end is ignored.
        if (s.find(":vorgang:summary") != std::string::npos) summary_steps.push_back(s.substr(0, s.find(':')));
    }
    EXPECT_EQ(summary_steps, (Strings{"step_started", "step_finished"}));
}

TEST_F(self_test, a_silent_sample_gives_no_words_and_a_finite_rtf) {
    // 32000 zero samples at 16000 per second make the 2.0 seconds expected below.
    const std::vector<std::int16_t> silence(32000, 0);
    const auto bytes = test_support::pcm_wav(16, 1, 16000, test_support::pcm16_bytes(silence));
    sample_ = root_ / "silence.wav";
    // The stream is a temporary, closed at the end of this statement, so the file is complete
    // before the command opens it.
    std::ofstream(*sample_, std::ios::binary).write(reinterpret_cast<const char*>(bytes.data()),
                                                    static_cast<std::streamsize>(bytes.size()));
    const json::Value r = result();
    EXPECT_EQ(text(r, "text"), "");
    EXPECT_EQ(number(r, "words"), 0);
    EXPECT_DOUBLE_EQ(number(r, "audioSeconds"), 2.0);
    // With nothing recognised the quotient still has to be a number, because JSON cannot carry NaN
    // or infinity.
    EXPECT_TRUE(std::isfinite(number(r, "rtf")));
}

TEST_F(self_test, a_network_event_during_the_run_takes_the_offline_proof) {
    std::atomic<bool> done{false};
    // Logs a network event about every 5 milliseconds until told to stop, so that some fall inside
    // the run without any timing agreed between the threads.
    std::thread other([&done] {
        while (!done.load()) {
            storage::log_diagnostic_event(storage::NetworkEvent{"sync", "/sync/pull", 200, 1});
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    const json::Value r = result();
    // The thread is stopped and joined before the checks, since it refers to the local flag.
    // result() records a failure without leaving the test, so a rejected answer still leads here.
    done = true;
    other.join();
    EXPECT_GT(number(r, "networkEvents"), 0);
    EXPECT_EQ(text(r, "offlineProof"), "false");
}

TEST_F(self_test, refusals) {
    // One refusal: the change made to an otherwise working set-up and the exact error it must
    // give. A sample that is not a readable file is a data error, while one that opens but does
    // not decode is an audio error.
    struct Row {
        std::string what;
        std::function<void()> arrange;
        AppError error;
    };
    const std::vector<Row> rows = {
        {"no application handle", [] { platform::install_app_handle(nullptr); }, app_error(ErrorCode::E_APP_01)},
        {"no sample", [this] { sample_ = root_ / "missing.wav"; }, app_error(ErrorCode::E_DATA_01)},
        {"a folder in the sample's place", [this] { sample_ = root_ / "folder.wav"; fs::create_directories(*sample_); },
         app_error(ErrorCode::E_DATA_01)},
        {"a damaged WAV", [this] {
             sample_ = root_ / "damaged.wav";
             std::ofstream(*sample_, std::ios::binary) << "RIFF\x10\0\0\0WAVEjunkjunkjunk";
         },
         app_error(ErrorCode::E_AUDIO_01)},
        {"no recognition model", [] { models::publish_model_catalog({}); },
         app_error_with_detail(ErrorCode::E_MODEL_01, "asr")},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // Googletest has already run SetUp once, so each row first takes that state down and
        // builds a new one. The diagnostics log then holds one action per row; the last state is
        // cleared by the framework's own TearDown.
        TearDown();
        SetUp();
        row.arrange();
        const auto a = run();
        ASSERT_TRUE(a);
        EXPECT_EQ(a->kind, CommandAnswer::Kind::Rejected);
        // The whole text is compared, so the detail "asr" of the missing model counts as well as
        // the code.
        EXPECT_EQ(a->json, serialize_app_error(row.error));
        // The action is logged for refused runs too, and a refusal leaves no record behind.
        EXPECT_EQ(ui_actions(), Strings{"test.self"});
        EXPECT_EQ(stored_records(), 0U);
    }
}

TEST_F(self_test, a_recogniser_fault_midway_closes_the_step_with_its_code) {
    auto factory = std::make_shared<asr_test::FakeFactory>();
    {
        std::lock_guard lock(factory->detectors->mutex);
        // Two planned stretches of speech make the recogniser run twice, so the fault can strike
        // after a first part has succeeded.
        factory->detectors->plan = {{8000, 8000}, {40000, 8000}};
    }
    asr::release_recognizers();
    asr::set_engine_factory(factory);
    // An engine may report a fault by returning an error or by throwing. Both rounds must end in
    // the same answer and the same closed step.
    for (const bool throws : {false, true}) {
        SCOPED_TRACE(throws ? "throws" : "fails");
        asr::release_recognizers();
        // The log is emptied and the writer reset, in this order, so that the second round starts
        // a new log and step_events() does not see the first round's steps.
        fs::remove_all(data_ / storage::kDiagnosticsFolder);
        fs::create_directories(data_ / storage::kDiagnosticsFolder);
        storage::testing::reset_diagnostics_writer();
        // The counter is shared with the script, which the factory keeps beyond this round of the
        // loop.
        auto calls = std::make_shared<std::atomic<int>>(0);
        *factory->script = [calls, throws](const std::string&, std::span<const float>) -> Result<std::string> {
            // fetch_add gives the value before adding: 0 on the first call, which succeeds, and 1
            // on the second, which fails or throws.
            if (calls->fetch_add(1) == 0) return std::string(R"({"text":"erster teil","tokens":[],"lang":"de"})");
            if (throws) throw std::runtime_error("recogniser broke");
            return fail(ErrorCode::E_ASR_01);
        };
        EXPECT_EQ(run(), testing::rejected(testing::error_json(ErrorCode::E_ASR_01)));
        EXPECT_EQ(calls->load(), 2);
        // The step is closed with the code and without an rtf; the first part's success does not
        // produce a partial figure.
        EXPECT_EQ(step_events(), (Strings{"step_started:selftest:asr", "step_finished:selftest:asr E-ASR-01"}));
    }
}

TEST_F(self_test, file_mode_reports_the_new_recording) {
    // json_string quotes and escapes the path, which may hold characters that JSON does not allow
    // as they are.
    const json::Value r = result(R"({"path":)" + testing::json_string((fixture_dir() / "speech_5s.wav").string()) + "}");
    EXPECT_EQ(text(r, "source"), "file");
    const std::string id = text(r, "vorgangId");
    const auto index = load_index();
    ASSERT_TRUE(index);
    ASSERT_EQ(index->size(), 1U);
    // The folder was empty before the run, so the single index entry must be the recording the
    // answer names. The figures below are then compared with that stored record.
    EXPECT_EQ((*index)[0].id, id);
    const auto v = load_vorgang(id);
    ASSERT_TRUE(v) << debug_string(v.error());
    EXPECT_EQ(v->status, VorgangStatus::Done);
    EXPECT_DOUBLE_EQ(number(r, "audioSeconds"), v->durationSeconds);
    // The record keeps whole milliseconds and the answer gives seconds, so 1234 becomes 1.234.
    EXPECT_DOUBLE_EQ(number(r, "recognitionSeconds"), static_cast<double>(v->timings.asrMs) / 1000.0);
    EXPECT_NEAR(number(r, "rtf"), number(r, "recognitionSeconds") / v->durationSeconds, 1e-9);
    EXPECT_EQ(text(r, "text"), v->text);
    EXPECT_EQ(number(r, "words"), static_cast<double>(text::count_words(v->text)));
    EXPECT_EQ(text(r, "title"), v->title);
    EXPECT_EQ(text(r, "asrModel"), "tiny-sense-voice");
    EXPECT_EQ(text(r, "llmModel"), "null");
    // The rest of the run besides recognition; never absent.
    EXPECT_TRUE(std::isfinite(number(r, "summarySeconds")));
    EXPECT_EQ(text(r, "offlineProof"), "true");
    EXPECT_EQ(ui_actions(), Strings{"test.file"});
}

TEST_F(self_test, file_mode_with_a_missing_file_leaves_a_failed_recording) {
    const auto a = run(R"({"path":)" + testing::json_string((root_ / "nowhere.wav").string()) + "}");
    ASSERT_TRUE(a);
    ASSERT_EQ(a->kind, CommandAnswer::Kind::Rejected) << a->json;
    const auto error = json::parse_value(a->json);
    const auto index = load_index();
    ASSERT_TRUE(index);
    // The recording is stored before the file is opened successfully, so the failure stays visible
    // in the library instead of vanishing with the rejected answer.
    ASSERT_EQ(index->size(), 1U);
    const auto v = load_vorgang((*index)[0].id);
    ASSERT_TRUE(v);
    EXPECT_EQ(v->status, VorgangStatus::Error);
    // The record and the answer must carry the same code, whichever it is; the test does not fix
    // its value.
    EXPECT_EQ(v->errorCode, *error->find("code")->as_string());
    EXPECT_EQ(ui_actions(), Strings{"test.file"});
}

}  // namespace
}  // namespace dovar::commands
