// The processing chain over the recogniser fakes, the scripted generator, a
// recording insertion and a recorded follow-up start.

#include "dovar/dictation/processing_chain.hpp"

#include <gmock/gmock.h>

#include <future>
#include <thread>
#include <gtest/gtest.h>

#include <cmath>
#include <stdexcept>

#include "../asr/asr_fixture.h"
#include "../llm/polish_fixture.h"
#include "dovar/common/error.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/llm/polish.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/cleanup.hpp"
#include "dovar/text/profile.hpp"
#include "dovar/text/writing_preferences.hpp"
#include "../support/segments.h"
#include "../support/store_traffic.h"
#include "dovar/audio/recording_audio.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/type_actions.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/storage/blob.hpp"

namespace dovar::dictation {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::ElementsAreArray;

// The tests that run the chain share this one id, so stored() and the event checks need no
// argument. It also means a loop can meet the record of its own previous case. Loops where that
// would matter call delete_recording_data(kId) at the end of a pass.
constexpr std::string_view kId = "0f8e7d6c-5b4a-4392-8170-6f5e4d3c2b1a";

// The last argument holds one start time per word of the text, in seconds from the start of the
// recording, as in "alpha bravo charlie" with 1.0, 1.5 and 2.0. Left empty, the segment has no
// word times to shift or realign.
Segment segment(double start, double end, std::string text, std::vector<float> words = {}) {
    return test_support::timed_segment(start, end, std::move(text), std::move(words));
}

// The sample rate is 16000 per second, so 2 s gives 32000 samples. The product is rounded rather
// than cut off, so a value that lands a hair below a whole number does not lose a sample.
std::vector<float> seconds_of_audio(double seconds) {
    return std::vector<float>(static_cast<std::size_t>(std::llround(seconds * 16000)), 0.1F);
}

// n different words (the cleanup drops repeated ones).
std::string words(std::size_t n, std::string_view stem = "thema") {
    // words(3) gives "thema1 thema2 thema3" and words(0) an empty string. The number at the end
    // keeps the words distinct, so a count asked for here is still the count after the cleanup,
    // which the tests on word limits rely on.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        out += std::string(stem) + std::to_string(i + 1);
    }
    return out;
}

// Runs the real chain with its outer edges replaced: recognition goes to factory_, polishing to
// the scripted generator, and insertion and follow-up start to lambdas that write down what they
// were given. A test sets up the answers, calls run(), then compares the fake's notes with the
// stored record, the progress events and the logged steps.
class ChainTest : public llm_test::LlmFeatureTest {
protected:
    // The base set-up comes first because the folders below are made under its root_. Publishing
    // default settings undoes what an earlier test in the same process may have changed.
    void SetUp() override {
        LlmFeatureTest::SetUp();
        for (const char* folder : {"vorgaenge", "audio", "profil", "aufnahmen"}) fs::create_directories(root_ / folder);
        storage::publish_settings(storage::default_settings());
        replace_catalog([](models::Catalog& c) {
            for (auto& m : asr_test::standard_catalog()) c.push_back(std::move(m));
        });
        // The factory is put in place before the recognisers are released, so a recogniser loaded
        // after this point is built by this test's fake and not carried over from the test before.
        factory_ = std::make_shared<asr_test::FakeFactory>();
        asr::set_engine_factory(factory_);
        asr::release_recognizers();
        services_.generator = &generator();
        // The text is copied and the target noted before during_insert_ runs, so a hook already
        // sees its own insertion in inserted_. The answer is read last, which lets a hook or the
        // test choose it up to that moment. An insertion that answers with an error is recorded
        // too.
        services_.insert = [this](std::string_view text, std::optional<std::int32_t> target) {
            inserted_.emplace_back(text);
            targets_.push_back(target);
            if (during_insert_) during_insert_();
            return insert_answer_;
        };
        // The job is kept even when the answer is an error, so jobs_ counts attempts to start and
        // not successes.
        services_.start_followup = [this](llm::FollowupJob job) -> Status {
            jobs_.push_back(std::move(job));
            return followup_answer_;
        };
    }
    // Recognisers and the language identifier go before the factory is cleared, and the base
    // tear-down comes last because the steps before it still belong to this test's set-up.
    void TearDown() override {
        asr::release_recognizers();
        asr::release_language_identifier();
        asr::set_engine_factory(nullptr);
        LlmFeatureTest::TearDown();
    }

    void install_recogniser() const {
        // An output stream does not create missing folders, so the parent is made first. The files
        // hold one byte: they have to be present for the model to count as installed, while the
        // fake factory supplies the recognition itself.
        auto touch = [this](const fs::path& rel) {
            fs::create_directories((root_ / "modelle" / rel).parent_path());
            std::ofstream(root_ / "modelle" / rel) << "x";
        };
        for (const char* f : {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt", "installed.json"}) {
            touch(fs::path("parakeet") / f);
        }
        touch("silero/silero_vad.onnx");
        touch("silero/installed.json");
    }
    // The recogniser hears `text` in every speech segment of the plan (sample offsets).
    void recognise(std::vector<asr_test::Planned> plan, std::string text) {
        // The models are put in place first, because without them the chain ends with E-MODEL-01
        // before the script is asked. A plan entry is a start and a length in samples: {16000,
        // 16000} is speech from 1.0 to 2.0 s.
        install_recogniser();
        {
            // The plan is shared with the fake detectors, so it is replaced under their mutex. The
            // inner block ends the lock before the script is set.
            std::lock_guard lock(factory_->detectors->mutex);
            factory_->detectors->plan = std::move(plan);
        }
        *factory_->script = [text](const std::string&, std::span<const float>) -> Result<std::string> {
            // The text is pasted into the JSON as it is, so it must not contain quotes or
            // backslashes. Each decoded speech segment returns the whole text, so a plan with two
            // segments would give it twice.
            return R"({"text":")" + text + R"(","tokens":[],"lang":""})";
        };
    }

    // The times are fixed so that results do not depend on the day the test runs. The defaults
    // describe a hotkey dictation; tests on categories, follow-ups and types pass another kind and
    // origin.
    static Vorgang fresh(VorgangKind kind = VorgangKind::Dictation, VorgangOrigin origin = VorgangOrigin::Hotkey) {
        Vorgang v;
        v.id = std::string(kId);
        v.kind = kind;
        v.origin = origin;
        v.createdMs = 1'700'000'000'000;
        v.recordedMs = v.createdMs;
        return v;
    }

    // Without live segments the record is stored first, as every such caller does.
    ProcessOutcome run(Vorgang v, std::vector<float> samples, std::optional<std::vector<Segment>> live,
                       ProcessOptions options, std::string hint = "") {
        if (!live) {
            // EXPECT is used because ASSERT returns without a value and cannot stand in a function
            // that returns an outcome. With live segments nothing is stored here, which lets tests
            // check that the chain itself waits with the first save.
            EXPECT_TRUE(save_vorgang(v));
        }
        return process_vorgang(std::move(v), std::move(samples), std::move(live), std::move(hint), options, services_);
    }
    // The target comes first, then the three switches, all on. A default ProcessOptions{} differs
    // in that it has no target and does not insert, while polish and follow-ups stay on.
    static ProcessOptions inserting() { return ProcessOptions{std::int32_t{4242}, true, true, true}; }

    // The phases of "vorgang-progress" for the id, repeats of one phase folded.
    std::vector<std::string> phases() const {
        // Only neighbouring repeats are folded: asr, asr, rules becomes asr, rules, but a phase
        // that comes back later is listed again. Events pile up over the whole test, so loops with
        // several runs look at back() and not at the full list.
        std::vector<std::string> out;
        for (const json::Value& v : events_named("vorgang-progress")) {
            const std::string phase = *v.find("phase")->as_string();
            if (out.empty() || out.back() != phase) out.push_back(phase);
        }
        return out;
    }
    // The last finished step of that name.
    std::optional<llm_test::FinishedStep> step(std::string_view name) const {
        // The search goes on to the end so that a loop gets the step of its latest run. An earlier
        // run's step is still found when the latest run logged none, so a check for absence after
        // other runs needs forget_diagnostics() first.
        std::optional<llm_test::FinishedStep> found;
        for (const auto& s : finished_steps()) {
            if (s.step == name) found = s;
        }
        return found;
    }
    void forget_diagnostics() const {
        // The writer is reset before its folder is removed and made again, so that it does not
        // carry on with a file that no longer exists.
        storage::testing::reset_diagnostics_writer();
        fs::remove_all(root_ / std::string(storage::kDiagnosticsFolder));
        fs::create_directories(root_ / std::string(storage::kDiagnosticsFolder));
    }
    static std::vector<std::string> metric_names(const llm_test::FinishedStep& s) {
        std::vector<std::string> out;
        // Names are taken in logged order, since tests compare the full list and also read single
        // metrics by position, such as metrics[1] for "timed_out".
        for (const auto& [name, value] : s.metrics) out.push_back(name);
        return out;
    }
    static Vorgang stored() {
        // The message after << is evaluated only when the check fails, so error() is not touched
        // while a value is present. On failure an empty record is returned, so the caller's own
        // checks fail in turn and the test does not crash on a missing value.
        auto v = load_vorgang(kId);
        EXPECT_TRUE(v.has_value()) << debug_string(v.error());
        return v ? *v : Vorgang{};
    }
    static void set_settings(const std::function<void(storage::Settings&)>& change) {
        // A failed ASSERT leaves this helper only. The calling test is marked as failed but runs
        // on.
        ASSERT_TRUE(storage::update_settings(change).has_value());
    }

    std::shared_ptr<asr_test::FakeFactory> factory_;
    ChainServices services_;
    // inserted_ and targets_ grow together, one entry per insertion attempt. They are not cleared
    // between runs, so a loop that compares the full list has to empty inserted_ itself.
    std::vector<std::string> inserted_;
    std::vector<std::optional<std::int32_t>> targets_;
    // Called from inside the insertion, which makes it the place to look at, or disturb, the store
    // and settings at the very moment the text goes out.
    std::function<void()> during_insert_;
    // The two flags show up in the "insert" step as "reactivated" and "verified", in that order:
    // this default is logged as 1.0 and 0.0.
    Result<InsertionReport> insert_answer_ = InsertionReport{true, false};
    std::vector<llm::FollowupJob> jobs_;
    // A default Status is success, so follow-ups start unless a test stores an error here.
    Status followup_answer_;
};

// Suite names carry "chain" for `ctest -R chain`.
using chain = ChainTest;

// ---- Nothing recognised and recognition failures ---------------------------------------

TEST_F(chain, NoSamplesAndNoLiveSegmentsDeleteTheRecordSavedAtTheStart) {
    // The models are installed so that the run cannot end early with E-MODEL-01; the empty
    // recording itself has to be the reason for the result.
    install_recogniser();
    bool decoded = false;
    *factory_->script = [&](const std::string&, std::span<const float>) -> Result<std::string> {
        decoded = true;
        return std::string(R"({"text":"","tokens":[],"lang":""})");
    };
    const ProcessOutcome out = run(fresh(), {}, std::nullopt, ProcessOptions{});
    EXPECT_EQ(out.id, kId);
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().code, "E-ASR-02");
    EXPECT_FALSE(out.inserted);
    EXPECT_FALSE(load_vorgang(kId).has_value()) << "the record of step 1 is deleted again";
    EXPECT_FALSE(decoded) << "no samples, nothing to decode";
    // One event comes from the save in run() and one from the deletion, hence at least two.
    EXPECT_GE(events_named("vorgang-updated").size(), 2u);
    // Hearing nothing gives an error code in the result, yet the progress list stops after "rules"
    // with neither "error" nor "done".
    EXPECT_THAT(phases(), ElementsAre("asr", "rules"));
}

// A space and an empty string both count as no text. Unlike the test above, no record exists
// beforehand because live segments were passed, so the chain has nothing to remove and must not
// write the two seconds of audio either.
TEST_F(chain, BlankLiveSegmentsStoreNothing) {
    const ProcessOutcome out = run(fresh(), seconds_of_audio(2),
                                   std::vector<Segment>{segment(0.2, 0.9, " "), segment(1.0, 1.5, "")}, inserting());
    ASSERT_FALSE(out.result.has_value());
    EXPECT_EQ(out.result.error().code, "E-ASR-02");
    EXPECT_FALSE(load_vorgang(kId).has_value());
    EXPECT_TRUE(inserted_.empty());
    EXPECT_TRUE(events_named("vorgang-updated").empty()) << "nothing was stored, nothing deleted";
    EXPECT_FALSE(fs::exists(root_ / "blobs"));
}

TEST_F(chain, RecognitionFailuresEndOnTheFailurePath) {
    struct Case {
        const char* name;
        bool models;
        bool throws;
        std::string code;
    };
    // The order matters: the first case needs a root without models, and recognise() in the second
    // installs them for the rest of the test.
    const Case cases[] = {
        {"recogniser not installed", false, false, "E-MODEL-01"},
        {"fault inside the recogniser", true, true, "E-ASR-01"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        if (c.models) recognise({{0, 16000}}, "hallo");
        // This has to follow recognise(), which writes the same script and would replace the
        // throwing one.
        if (c.throws) {
            *factory_->script = [](const std::string&, std::span<const float>) -> Result<std::string> {
                throw std::runtime_error("inside the recogniser");
            };
        }
        const ProcessOutcome out = run(fresh(), seconds_of_audio(2), std::nullopt, inserting());
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error().code, c.code);
        if (c.throws) {
            // Comparing the whole error, not just its code, shows that the text of the exception
            // does not travel into the result.
            EXPECT_EQ(out.result.error(), app_error(ErrorCode::E_ASR_01)) << "no detail";
        }
        EXPECT_FALSE(out.inserted);
        EXPECT_TRUE(inserted_.empty());
        // A failed recognition keeps its record, marked with the error, whereas a recording in
        // which nothing was said is deleted.
        const Vorgang v = stored();
        EXPECT_EQ(v.status, VorgangStatus::Error);
        EXPECT_EQ(v.errorCode, c.code);
        EXPECT_EQ(phases().back(), "error");
        const auto asr = step("asr");
        ASSERT_TRUE(asr.has_value());
        EXPECT_FALSE(asr->ok);
        EXPECT_EQ(asr->code, c.code);
        ASSERT_TRUE(delete_recording_data(kId));
    }
}

// ---- The main road ------------------------------------------------------------------

TEST_F(chain, WholeRecordingRunsEveryPhaseAndLogsTheStepMetrics) {
    // Without this language model the chain has nothing to polish with and the "polish" phase
    // asserted below would be missing.
    install("fast");
    // One speech segment from 1.0 to 2.0 s in 3 s of audio.
    recognise({{16000, 16000}}, "hallo welt wie geht es dir heute so");
    const std::string rules = text::clean_dictated_text("hallo welt wie geht es dir heute so", "").text;
    // The model answers with the rules text itself, so the polish is accepted without a change.
    // That is why modelText equals rules at the end.
    generator().push(llm::ScriptedGenerator::reply(rules));

    Vorgang status_at_insertion;
    // Takes a copy of the stored record at the moment of insertion. It exists by then because
    // run() saved it, but it still has no text.
    during_insert_ = [&] { status_at_insertion = stored(); };
    const ProcessOutcome out = run(fresh(), seconds_of_audio(3), std::nullopt, inserting());

    ASSERT_TRUE(out.result.has_value()) << out.result.error().code;
    EXPECT_EQ(*out.result, (InsertionReport{true, false}));
    EXPECT_TRUE(out.inserted);
    EXPECT_THAT(targets_, ElementsAre(std::optional<std::int32_t>{4242}));
    EXPECT_EQ(status_at_insertion.status, VorgangStatus::Processing) << "saved at the start, final save later";
    EXPECT_TRUE(status_at_insertion.text.empty());

    EXPECT_THAT(phases(), ElementsAre("asr", "rules", "polish", "done"));
    const auto asr = step("asr");
    const auto polish = step("polish");
    const auto insert = step("insert");
    ASSERT_TRUE(asr && polish && insert);
    EXPECT_EQ(asr->name, "vorgang");
    EXPECT_THAT(metric_names(*asr), ElementsAre("audio_s", "rtf"));
    // Recognition is measured against the full 3 s recording. The "insert" step below logs 2.0
    // because the audio has been trimmed by then.
    EXPECT_EQ(asr->metrics[0].second, 3.0);
    EXPECT_EQ(polish->name, "dictation");
    EXPECT_THAT(metric_names(*polish), ElementsAre("tokens", "timed_out", "change_ratio", "dropped_words"));
    EXPECT_EQ(insert->name, "dictation");
    EXPECT_TRUE(insert->ok);
    // "chars" counts Unicode scalars and not bytes, so an umlaut counts as one.
    EXPECT_THAT(insert->metrics, ElementsAre(std::pair<std::string, double>{"chars", double(utf8_count_scalars(inserted_[0]))},
                                             std::pair<std::string, double>{"seconds", 2.0},
                                             std::pair<std::string, double>{"reactivated", 1.0},
                                             std::pair<std::string, double>{"verified", 0.0}));

    const Vorgang v = stored();
    EXPECT_EQ(v.status, VorgangStatus::Done);
    EXPECT_EQ(v.rawText, "hallo welt wie geht es dir heute so");
    EXPECT_EQ(v.rulesText, rules);
    EXPECT_EQ(v.asrModel, "parakeet");
    // The planned speech is 16000 samples, or 1.0 s. Trimming keeps 0.5 to 2.5 s of the recording,
    // so the duration is 2.0 s and the segment that began at 1.0 s now begins at 0.5 s.
    EXPECT_DOUBLE_EQ(v.speechSeconds, 1.0);
    EXPECT_DOUBLE_EQ(v.durationSeconds, 2.0) << "0.5 s kept either side of the speech";
    ASSERT_EQ(v.segments.size(), 1u);
    EXPECT_DOUBLE_EQ(v.segments[0].start, 0.5);
    EXPECT_EQ(v.text, inserted_[0]);
    EXPECT_TRUE(v.inserted);
    EXPECT_FALSE(v.notInserted);
    EXPECT_TRUE(v.hasAudio);
    EXPECT_EQ(v.category, RecordingCategory::Dictation);
    EXPECT_EQ(v.title, llm::title_from_first_words(v.text));
    EXPECT_EQ(v.modelText, rules);
    EXPECT_EQ(v.llmModel, "fast");
}

// With live segments the text is known at once, so the insertion goes first and disk writes
// follow. The last language is set to "en" and the hint to "de" so that an early settings write
// would be visible.
TEST_F(chain, LiveSegmentsAreSavedOnlyAfterTheInsertion) {
    set_settings([](storage::Settings& s) { s.lastLanguage = "en"; });
    // Starts as true so that the test also fails if the insertion hook is not called at all.
    bool record_at_insertion = true;
    std::optional<std::string> language_at_insertion;
    during_insert_ = [&] {
        record_at_insertion = load_vorgang(kId).has_value();
        language_at_insertion = storage::get_current_settings().lastLanguage;
    };
    const ProcessOutcome out =
        run(fresh(), seconds_of_audio(4), std::vector<Segment>{segment(0.5, 3.5, "wir treffen uns morgen frueh im buero am see")},
            inserting(), "de");
    ASSERT_TRUE(out.result.has_value());
    EXPECT_FALSE(record_at_insertion) << "neither record nor audio before the text is in";
    EXPECT_EQ(language_at_insertion, "en") << "no settings write before the insertion";
    EXPECT_EQ(storage::get_current_settings().lastLanguage, "de");
    const Vorgang v = stored();
    EXPECT_TRUE(v.inserted);
    EXPECT_TRUE(v.hasAudio);
    EXPECT_EQ(v.timings.asrMs, 0u) << "no whole-recording recognition";
    // There is no "asr" phase because the segments came with the call, and no "polish" phase
    // because no language model is installed in this test.
    EXPECT_THAT(phases(), ElementsAre("rules", "done"));
}

// The counter belongs to the whole process, so the test compares with the value before the run and
// not with zero. It must be back at that value afterwards, or the program would go on believing a
// recording is being processed.
TEST_F(chain, TheChainCountsAsRunningProcessingWhileItRuns) {
    std::uint32_t during = 0;
    during_insert_ = [&] { during = platform::processing_chains_running.load(); };
    const std::uint32_t before = platform::processing_chains_running.load();
    (void)run(fresh(), seconds_of_audio(4), std::vector<Segment>{segment(0.5, 3.5, "wir treffen uns morgen")},
              inserting(), "de");
    EXPECT_EQ(during, before + 1);
    EXPECT_EQ(platform::processing_chains_running.load(), before);
}

TEST_F(chain, AFailedSaveAfterTheInsertionKeepsTheInsertion) {
    during_insert_ = [&] {
        // The record folder turns into a file: every save fails from here on.
        fs::remove_all(recording_folder());
        // A plain file under the folder's name stops the record from being written, and creating
        // the folder again fails as well. This happens inside the insertion, so the text is
        // already out when the first save is tried.
        std::ofstream(recording_folder()) << "x";
    };
    const ProcessOutcome out =
        run(fresh(), seconds_of_audio(2), std::vector<Segment>{segment(0.2, 1.8, "hallo welt")}, inserting(), "de");
    // What the user sees has succeeded, so the outcome stays a success and the phase ends on
    // "done". The single entry in inserted_ shows that the text is not inserted a second time.
    ASSERT_TRUE(out.result.has_value());
    EXPECT_TRUE(out.inserted);
    EXPECT_EQ(inserted_.size(), 1u);
    EXPECT_FALSE(load_vorgang(kId).has_value());
    EXPECT_EQ(phases().back(), "done");
}

// inserted and notInserted are not opposites: after E_INSERT_02 both are false, and the same holds
// when no insertion was asked for. The recording itself is finished in each case, since the text
// can still be taken from the record.
TEST_F(chain, InsertionFailuresMarkNotInsertedOnlyForTheirCodes) {
    const std::pair<ErrorCode, bool> cases[] = {
        {ErrorCode::E_INSERT_01, true}, {ErrorCode::E_INSERT_02, false}, {ErrorCode::E_INSERT_03, true}};
    for (const auto& [code, not_inserted] : cases) {
        SCOPED_TRACE(error_code_text(code));
        insert_answer_ = fail(code);
        const ProcessOutcome out =
            run(fresh(), seconds_of_audio(2), std::vector<Segment>{segment(0.2, 1.8, "hallo welt")}, inserting(), "de");
        ASSERT_FALSE(out.result.has_value());
        EXPECT_EQ(out.result.error().code, error_code_text(code));
        EXPECT_FALSE(out.inserted);
        const Vorgang v = stored();
        EXPECT_FALSE(v.inserted);
        EXPECT_EQ(v.notInserted, not_inserted);
        EXPECT_EQ(v.status, VorgangStatus::Done) << "still saved with its text";
        EXPECT_FALSE(v.text.empty());
        const auto insert = step("insert");
        ASSERT_TRUE(insert.has_value());
        EXPECT_FALSE(insert->ok);
        // "reactivated" and "verified" come from the insertion's report, and a failed insertion
        // has none to log.
        EXPECT_THAT(metric_names(*insert), ElementsAre("chars", "seconds"));
        ASSERT_TRUE(delete_recording_data(kId));
    }
}

TEST_F(chain, WithoutInsertionTheResultHasNoReport) {
    const ProcessOutcome out =
        run(fresh(), seconds_of_audio(2), std::vector<Segment>{segment(0.2, 1.8, "hallo welt")}, ProcessOptions{}, "de");
    ASSERT_TRUE(out.result.has_value());
    // A success with an empty optional means that no insertion was asked for, which differs from a
    // report and from an error.
    EXPECT_EQ(*out.result, std::nullopt);
    EXPECT_TRUE(inserted_.empty());
    EXPECT_FALSE(step("insert").has_value());
    const Vorgang v = stored();
    EXPECT_FALSE(v.inserted);
    EXPECT_FALSE(v.notInserted);
}

// ---- Language, vocabulary, categories ------------------------------------------------------

TEST_F(chain, AShortTextWithoutHintUsesTheLastLanguage) {
    // "das ist gut" has three words and takes the stored "en" although it is German. The second
    // sentence has eight words, the first count at which the text decides, and is recognised as
    // German.
    set_settings([](storage::Settings& s) { s.lastLanguage = "en"; });
    const std::pair<std::string, RecordingLanguage> cases[] = {
        {"das ist gut", RecordingLanguage::En},
        {"das ist heute wirklich ein sehr guter Tag", RecordingLanguage::De},
    };
    for (const auto& [spoken, language] : cases) {
        SCOPED_TRACE(spoken);
        ASSERT_TRUE(run(fresh(), seconds_of_audio(2), std::vector<Segment>{segment(0.2, 1.8, spoken)}, ProcessOptions{})
                        .result.has_value());
        EXPECT_EQ(stored().language, language);
        // A run can write its language to the settings, so the starting value is put back before
        // the next case.
        set_settings([](storage::Settings& s) { s.lastLanguage = "en"; });
    }
}

TEST(chain_steps, LanguageHintTakesTheLastLanguageOnlyForShortHintlessTexts) {
    struct Case {
        std::string hint;
        std::size_t words;
        std::optional<std::string> last;
        std::string expected;
    };
    // The limit lies between 7 and 8 words: with last language "en", 7 words give "en" and 8 give
    // an empty hint, which leaves the language to the text. A hint that was passed wins at any
    // length. A short text without a stored language falls back to that of the user interface.
    const Case cases[] = {
        {"fr", 3, "en", "fr"}, {"", 3, "en", "en"}, {"", 7, "en", "en"},
        {"", 8, "en", ""},     {"", 0, "it", "it"}, {"", 3, std::nullopt, detect_ui_language()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.hint + "/" + std::to_string(c.words));
        EXPECT_EQ(cleanup_language_hint(c.hint, words(c.words), c.last), c.expected);
    }
}

// The replacements change the number of words in both directions, three words becoming four in
// total, so the word times have to be merged and repeated to stay one per word. With learning off
// the saved profile must have no effect at all.
TEST_F(chain, LearnedVocabularyReplacesWordsAndRealignsTheirTimes) {
    text::Profile profile;
    profile.replacements = {{"alpha bravo", "delta", 2, 1}, {"charlie", "echo foxtrot golf", 2, 1}};
    ASSERT_TRUE(text::save_profile(profile).has_value());
    for (const bool learn : {false, true}) {
        SCOPED_TRACE(learn ? "learning on" : "learning off");
        set_settings([&](storage::Settings& s) { s.learnFromEdits = learn; });
        // The speech runs from 1.0 to 2.0 s, so trimming cuts the first 0.5 s and every word time
        // expected below is 0.5 lower than here.
        const std::vector<Segment> live = {segment(1.0, 2.0, "alpha bravo charlie", {1.0F, 1.5F, 2.0F})};
        ASSERT_TRUE(run(fresh(), seconds_of_audio(3), live, ProcessOptions{}, "en").result.has_value());
        const Vorgang v = stored();
        ASSERT_EQ(v.segments.size(), 1u);
        if (learn) {
            EXPECT_EQ(v.corrections.learned, 2u);
            EXPECT_EQ(v.rawText, "delta echo foxtrot golf");
            // Trimmed by 0.5 s: times 1.0 (two words became one) and 2.0 three times.
            EXPECT_THAT(v.segments[0].words, ElementsAre(0.5F, 1.5F, 1.5F, 1.5F));
        } else {
            EXPECT_EQ(v.corrections.learned, 0u);
            EXPECT_EQ(v.rawText, "alpha bravo charlie");
            EXPECT_THAT(v.segments[0].words, ElementsAre(0.5F, 1.0F, 1.5F));
        }
    }
}

TEST(chain_steps, WordTimesFollowTheReplacementsInOrder) {
    struct Case {
        const char* name;
        std::vector<float> words;
        std::vector<text::ReplacedSpan> spans;
        std::vector<float> expected;
    };
    // A span is a start position, the number of words taken out and the number put in. Spans are
    // applied one after the other: with times 1, 2, 3, 4 the span {0, 2, 1} leaves 1, 3, 4, and
    // {1, 1, 2} then repeats the 3, giving 1, 3, 3, 4. Positions in the second span therefore
    // refer to the shortened list.
    const Case cases[] = {
        {"two words become one: the first time stays", {1, 2, 3}, {{0, 2, 1}}, {1, 3}},
        {"one word becomes three: its time repeats", {1, 2, 3}, {{1, 1, 3}}, {1, 2, 2, 2, 3}},
        {"later positions count the text as already changed", {1, 2, 3, 4}, {{0, 2, 1}, {1, 1, 2}}, {1, 3, 3, 4}},
        {"a run cut short by the end keeps what there is", {1, 2}, {{1, 3, 2}}, {1, 2, 2}},
        {"a start past the end is skipped", {1, 2}, {{2, 1, 3}, {5, 1, 1}}, {1, 2}},
        {"equal counts change nothing", {1, 2, 3}, {{0, 3, 3}}, {1, 2, 3}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The function changes the list in place, and the cases are const, so it works on a copy.
        std::vector<float> w = c.words;
        realign_word_times(w, c.spans);
        EXPECT_THAT(w, ElementsAreArray(c.expected));
    }
}

TEST(chain_steps, CategoryFollowsOriginLimitAndInsertion) {
    struct Case {
        VorgangKind kind;
        std::optional<VorgangOrigin> origin;
        double seconds;
        bool inserted;
        std::optional<RecordingCategory> expected;
    };
    const auto D = RecordingCategory::Dictation;
    // An empty result means undecided, to be settled by a follow-up or by length. A hotkey
    // dictation stays one below 60 s, and exactly 60 is already too long. An app recording of 45 s
    // is undecided unless its text was inserted, which makes it a dictation. Without an origin the
    // kind decides: at 45 s a recording counts as a dictation, a file does not.
    const Case cases[] = {
        {VorgangKind::Dictation, VorgangOrigin::Hotkey, 45, false, D},
        {VorgangKind::Dictation, VorgangOrigin::Hotkey, 59.9, false, D},
        {VorgangKind::Dictation, VorgangOrigin::Hotkey, 60, false, std::nullopt},
        {VorgangKind::Recording, VorgangOrigin::App, 29.9, false, D},
        {VorgangKind::Recording, VorgangOrigin::App, 45, false, std::nullopt},
        {VorgangKind::Recording, VorgangOrigin::App, 45, true, D},
        {VorgangKind::File, VorgangOrigin::File, 30, false, std::nullopt},
        {VorgangKind::File, std::nullopt, 45, false, std::nullopt},
        {VorgangKind::Recording, std::nullopt, 45, false, D},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        Vorgang v;
        v.kind = c.kind;
        v.origin = c.origin;
        v.durationSeconds = c.seconds;
        v.inserted = c.inserted;
        EXPECT_EQ(category_before_followups(v), c.expected);
    }
    // The limit of 300 s belongs to the meeting: 299.9 is still a note.
    EXPECT_EQ(category_without_followups(299.9), RecordingCategory::Note);
    EXPECT_EQ(category_without_followups(300), RecordingCategory::Meeting);
}

TEST_F(chain, LongRecordingsWithoutFollowUpsEndAsNoteOrMeeting) {
    struct Case {
        VorgangKind kind;
        VorgangOrigin origin;
        double seconds;
        RecordingCategory expected;
    };
    const Case cases[] = {
        {VorgangKind::Dictation, VorgangOrigin::Hotkey, 45, RecordingCategory::Dictation},
        {VorgangKind::Recording, VorgangOrigin::App, 45, RecordingCategory::Note},
        {VorgangKind::Recording, VorgangOrigin::App, 300, RecordingCategory::Meeting},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.seconds);
        // The segment covers the whole recording so that trimming takes nothing away. A shorter
        // one could bring the 300 s case below the limit and turn the meeting into a note.
        const std::vector<Segment> live = {segment(0, c.seconds, "ein paar worte")};
        ASSERT_TRUE(run(fresh(c.kind, c.origin), seconds_of_audio(c.seconds), live, ProcessOptions{}, "de")
                        .result.has_value());
        const Vorgang v = stored();
        EXPECT_EQ(v.category, c.expected);
        EXPECT_EQ(v.status, VorgangStatus::Done);
        EXPECT_DOUBLE_EQ(v.durationSeconds, c.seconds);
        // Follow-ups are allowed by the default options, but no model is installed, so none is
        // planned and the chain has to settle the category itself.
        EXPECT_TRUE(jobs_.empty());
    }
}

// ---- Trimming ----------------------------------------------------------------------------

TEST(chain_steps, TrimKeepsHalfASecondAroundTheSpeech) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        double seconds;
        std::size_t first, last;  // the kept samples
    };
    // First case: 3.2 - 0.5 = 2.7 s is sample 43200, and 7.0 + 0.5 = 7.5 s is sample 120000. The
    // margins stop at the ends of the recording: 11.9 + 0.5 is held at 12 s, or 192000 samples,
    // and 0.3 - 0.5 at 0. If no segment has text, the whole recording is kept.
    const Case cases[] = {
        {"speech from 3.2 to 7.0 s in 12 s", {segment(3.2, 5.0, "eins"), segment(5.5, 7.0, "zwei")}, 12, 43200, 120000},
        {"speech up to the very end", {segment(4.0, 11.9, "eins")}, 12, 56000, 192000},
        {"blank segments do not count", {segment(0.0, 1.0, " "), segment(2.0, 3.0, "eins"), segment(8.0, 9.0, "")}, 12,
         24000, 56000},
        {"speech over the whole recording", {segment(0.3, 1.8, "eins")}, 2, 0, 32000},
        {"no speech", {segment(1.0, 2.0, "")}, 4, 0, 64000},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        Vorgang v;
        v.durationSeconds = c.seconds;
        v.segments = c.segments;
        // Gives the first segment one word time equal to its start, so the shift of word times can
        // be checked against the same number.
        v.segments.front().words = {static_cast<float>(c.segments.front().start)};
        std::vector<float> samples(static_cast<std::size_t>(c.seconds * 16000));
        // Each sample holds its own index, so the first one kept tells where the cut was made. The
        // largest index, 191999, is well within the whole numbers a float can hold exactly.
        for (std::size_t i = 0; i < samples.size(); ++i) samples[i] = static_cast<float>(i);
        trim_audio_to_speech(v, samples);

        ASSERT_EQ(samples.size(), c.last - c.first);
        EXPECT_EQ(samples.front(), static_cast<float>(c.first)) << "the kept range, not a copy from the start";
        EXPECT_DOUBLE_EQ(v.durationSeconds, static_cast<double>(c.last - c.first) / 16000);
        const double shift = static_cast<double>(c.first) / 16000;
        for (std::size_t i = 0; i < v.segments.size(); ++i) {
            EXPECT_NEAR(v.segments[i].start, std::max(c.segments[i].start - shift, 0.0), 1e-9);
            EXPECT_NEAR(v.segments[i].end, std::max(c.segments[i].end - shift, 0.0), 1e-9);
        }
        // Word times are floats while segment times are doubles, hence the wider tolerance.
        EXPECT_NEAR(v.segments.front().words[0], std::max(c.segments.front().start - shift, 0.0), 1e-5);
    }
}

TEST(chain_steps, TrimMovesEveryTimeByTheCut) {
    Vorgang v;
    v.durationSeconds = 12;
    // The second segment is blank and lies before the first, so it neither widens the kept range
    // nor escapes the shift. The range is 2.7 to 7.5 s, which is 4.8 s or 76800 samples, and the
    // word at 6.0 s moves to 3.3 s.
    v.segments = {segment(3.2, 7.0, "eins zwei", {3.2F, 6.0F}), segment(1.0, 2.0, "")};
    std::vector<float> samples(192000);
    trim_audio_to_speech(v, samples);
    EXPECT_EQ(samples.size(), 76800u);
    EXPECT_DOUBLE_EQ(v.durationSeconds, 4.8);
    EXPECT_NEAR(v.segments[0].start, 0.5, 1e-9);
    EXPECT_NEAR(v.segments[0].end, 4.3, 1e-9);
    EXPECT_THAT(v.segments[0].words, ElementsAre(::testing::FloatNear(0.5F, 1e-5), ::testing::FloatNear(3.3F, 1e-5)));
    EXPECT_EQ(v.segments[1].start, 0.0) << "times before the cut are floored at 0";
    EXPECT_EQ(v.segments[1].end, 0.0);
}

// ---- Polish ------------------------------------------------------------------------------

TEST_F(chain, PolishFailuresKeepTheRulesTextAndNeverFailTheRecording) {
    install("fast");
    const std::string spoken = "heute um 14 uhr treffen wir uns im buero";
    const std::string rules = text::clean_dictated_text(spoken, "de").text;
    std::string changed = rules;
    // The cleaned text begins with a capital, so this lowers one letter. The answer thus differs
    // from the rules text enough to tell which one was inserted, and counts as one correction.
    changed.replace(0, 1, "h");  // one word changed in case only
    auto timed_out = llm::ScriptedGenerator::reply(changed);
    // The text in this answer is the same as in the accepted case, so the time limit alone must be
    // what rejects it.
    timed_out.timed_out = true;
    struct Case {
        const char* name;
        Result<llm::GenerationOutput> reply;
        bool accepted;
    };
    // Each refused answer breaks one rule: it failed, came too late, turned 14 into 15, added
    // markup or was empty. All of them lead to the same ending, with the rules text inserted and
    // the record done.
    const Case cases[] = {
        {"accepted", llm::ScriptedGenerator::reply(changed), true},
        {"generation failed", fail(ErrorCode::E_LLM_01), false},
        {"past the deadline", timed_out, false},
        {"a number changed", llm::ScriptedGenerator::reply(rules.substr(0, rules.find("14")) + "15" +
                                                           rules.substr(rules.find("14") + 2)),
         false},
        {"bold added", llm::ScriptedGenerator::reply("**" + rules + "**"), false},
        {"empty answer", llm::ScriptedGenerator::reply(""), false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // One reply is queued per case and used up by that case's run, so a run that skipped the
        // polish would leave its reply behind for the next case.
        generator().push(c.reply);
        inserted_.clear();
        const ProcessOutcome out =
            run(fresh(), seconds_of_audio(3), std::vector<Segment>{segment(0.2, 2.8, spoken)}, inserting(), "de");
        ASSERT_TRUE(out.result.has_value());
        // The writing preferences are applied after the choice between the two texts, so they
        // shape the rules text as well as an accepted answer.
        const std::string expected = text::apply_writing_preferences(c.accepted ? changed : rules, RecordingLanguage::De);
        EXPECT_THAT(inserted_, ElementsAre(expected));
        const Vorgang v = stored();
        EXPECT_EQ(v.status, VorgangStatus::Done);
        EXPECT_EQ(v.rulesText, rules);
        EXPECT_EQ(v.text, expected);
        // modelText and llmModel are filled only when the answer was accepted, so a record does
        // not name a model that had no part in its text.
        EXPECT_EQ(v.modelText.has_value(), c.accepted);
        EXPECT_EQ(v.llmModel.has_value(), c.accepted);
        EXPECT_EQ(v.modelCorrections, c.accepted ? 1u : 0u);
        const auto requests = generator().requests();
        ASSERT_FALSE(requests.empty());
        EXPECT_TRUE(requests.back().deadline.has_value()) << "an inserting dictation is time-limited";
        ASSERT_TRUE(delete_recording_data(kId));
    }
}

// Generates for 1.6 s of the fake clock and stops at the deadline as the
// real generation does.
class SlowGenerator final : public llm::Generator {
public:
    // The clock is held by reference and must outlive the generator; the test declares it first
    // for that reason.
    SlowGenerator(FakeClock& clock, std::string answer) : clock_(clock), answer_(std::move(answer)) {}
    Result<llm::GenerationOutput> generate(const llm::GenerationRequest& request) override {
        // The clock moves before the deadline is compared, so the limit the chain set before the
        // call is the one being tested. No real time passes.
        clock_.advance_monotonic(std::chrono::milliseconds(1600));
        llm::GenerationOutput out = llm::ScriptedGenerator::reply(answer_);
        out.generated_tokens = 12;
        // A request without a deadline is not timed out, however long it took. The full answer is
        // returned in both cases, so the chain has to act on the flag and not on missing text.
        out.timed_out = request.deadline && clock_.monotonic() >= *request.deadline;
        return out;
    }

private:
    FakeClock& clock_;
    std::string answer_;
};

// The same slow answer is given twice. With insertion the polish has a deadline that 1.6 s
// exceeds, so the rules text is used; without insertion there is no deadline and the answer is
// kept.
TEST_F(chain, APolishPastTheDeadlineOfAnInsertingDictationKeepsTheRulesText) {
    install("fast");
    const std::string spoken = "wir sehen uns morgen im buero";
    const std::string rules = text::clean_dictated_text(spoken, "de").text;
    const std::string answer = "Wir sehen uns morgen im Büro.";
    FakeClock clock{1'700'000'000'000};
    SlowGenerator slow(clock, answer);
    // The chain measures with this clock too, which is why polishMs below is exactly 1600: nothing
    // but the generator moves it.
    services_.clock = &clock;
    services_.generator = &slow;
    for (const bool insert : {true, false}) {
        SCOPED_TRACE(insert ? "inserting" : "not inserting");
        ProcessOptions options = inserting();
        options.insert = insert;
        ASSERT_TRUE(run(fresh(), seconds_of_audio(2), std::vector<Segment>{segment(0.2, 1.8, spoken)}, options, "de")
                        .result.has_value());
        const Vorgang v = stored();
        const auto polish = step("polish");
        ASSERT_TRUE(polish.has_value());
        // Running out of time is a normal end of the polish and not a failed step. It shows in the
        // "timed_out" metric while ok stays true.
        EXPECT_TRUE(polish->ok);
        ASSERT_EQ(polish->metrics.size(), 4u);
        EXPECT_EQ(polish->metrics[1], (std::pair<std::string, double>{"timed_out", insert ? 1.0 : 0.0}));
        EXPECT_EQ(v.timings.polishMs, 1600u);
        if (insert) {
            EXPECT_THAT(inserted_, ElementsAre(text::apply_writing_preferences(rules, RecordingLanguage::De)));
            EXPECT_EQ(v.modelText, std::nullopt);
        } else {
            EXPECT_EQ(v.modelText, answer) << "without the time limit the same answer is kept";
        }
    }
}

// A summary holds the model for minutes: the inserting dictation does not
// wait for it past the polish limit and inserts the rule-cleaned text.
TEST_F(chain, AnInsertingDictationDoesNotWaitForAModelHeldByAnotherGeneration) {
    install("fast");
    const std::string spoken = "wir sehen uns morgen im buero";
    const std::string rules = text::clean_dictated_text(spoken, "de").text;
    // A usable answer is waiting, so if the polish did reach the model the inserted text would
    // change and the test would notice.
    generator().push(llm::ScriptedGenerator::reply("Wir sehen uns morgen im Büro."));
    // Two signals fix the order between the threads: holding tells that the other thread has the
    // model, finish tells it to let go.
    std::promise<void> holding;
    std::promise<void> finish;
    std::thread summary([&] {
        llm::ModelUseScope use("llm");
        holding.set_value();
        finish.get_future().wait();
    });
    // Without this wait the dictation could take the model before the other thread does, and the
    // test would pass or fail by chance.
    holding.get_future().wait();

    const ProcessOutcome out =
        run(fresh(), seconds_of_audio(2), std::vector<Segment>{segment(0.2, 1.8, spoken)}, inserting(), "de");
    ASSERT_TRUE(out.result.has_value());
    EXPECT_THAT(inserted_, ElementsAre(text::apply_writing_preferences(rules, RecordingLanguage::De)));
    EXPECT_TRUE(generator().requests().empty()) << "the polish never reached the model";
    const Vorgang v = stored();
    EXPECT_EQ(v.modelText, std::nullopt);
    EXPECT_EQ(v.status, VorgangStatus::Done);
    const auto polish = step("polish");
    ASSERT_TRUE(polish.has_value());
    EXPECT_TRUE(polish->ok);
    EXPECT_THAT(metric_names(*polish),
                ElementsAre("tokens", "timed_out", "change_ratio", "dropped_words", "skipped_model_busy"));
    // Waiting in vain counts as timed out as well. The additional "skipped_model_busy" metric
    // tells this case from an answer that came too late.
    EXPECT_EQ(polish->metrics[1], (std::pair<std::string, double>{"timed_out", 1.0}));

    // The model is given back only here, after the checks, so everything above happened while the
    // other thread still held it.
    finish.set_value();
    summary.join();
}

// Without insertion nobody is waiting at the cursor, so the request carries no deadline. With
// polish switched off the request count stays at 1 from the first run, although the model is still
// installed.
TEST_F(chain, PolishIsNotTimeLimitedWithoutInsertionAndSkippedWhenNotAllowed) {
    install("fast");
    generator().push(llm::ScriptedGenerator::reply("Hallo Welt."));
    const std::vector<Segment> live = {segment(0.2, 1.8, "hallo welt")};
    ASSERT_TRUE(run(fresh(), seconds_of_audio(2), live, ProcessOptions{}, "de").result.has_value());
    ASSERT_EQ(generator().requests().size(), 1u);
    EXPECT_FALSE(generator().requests()[0].deadline.has_value());

    ProcessOptions no_polish;
    no_polish.polish = false;
    ASSERT_TRUE(run(fresh(), seconds_of_audio(2), live, no_polish, "de").result.has_value());
    EXPECT_EQ(generator().requests().size(), 1u);
    EXPECT_EQ(stored().timings.polishMs, 0u);
}

// ---- Follow-ups and type detection ----------------------------------------------------------

TEST_F(chain, AFollowUpTakesTheTrimmedSamplesAndLeavesTheRecordProcessing) {
    install("fast");  // a language model, so a summary is planned for more than 24 words
    for (const bool starts : {true, false}) {
        SCOPED_TRACE(starts ? "job started" : "job could not start");
        jobs_.clear();
        followup_answer_ = starts ? Status{} : Status(fail(ErrorCode::E_APP_01));
        // Thirty words are enough for a summary to be planned. The speech from 1 to 39 s is kept
        // with half a second either side, 0.5 to 39.5 s, which gives the 39 s of samples expected
        // in the job.
        const std::vector<Segment> live = {segment(1.0, 39.0, words(30))};
        ASSERT_TRUE(run(fresh(VorgangKind::Recording, VorgangOrigin::App), seconds_of_audio(40), live, ProcessOptions{},
                        "de")
                        .result.has_value());
        ASSERT_EQ(jobs_.size(), 1u);
        const llm::FollowupJob& job = jobs_[0];
        EXPECT_TRUE(job.summarize);
        EXPECT_FALSE(job.diarize) << "no diarisation model";
        EXPECT_EQ(job.samples.size(), 39u * 16000u);
        EXPECT_EQ(job.recording.status, VorgangStatus::Processing);
        // The category is left open for the follow-up to settle. If the job does not start, the
        // chain fills it in by length, and 39 s makes a note.
        EXPECT_EQ(job.recording.category, std::nullopt);
        const Vorgang v = stored();
        if (starts) {
            EXPECT_EQ(v.status, VorgangStatus::Processing);
            EXPECT_EQ(v.category, std::nullopt);
        } else {
            EXPECT_EQ(v.status, VorgangStatus::Done) << "a job that cannot start must not leave it processing";
            EXPECT_EQ(v.category, RecordingCategory::Note);
        }
        // "done" may be announced only when nothing follows. The comparison covers both cases: a
        // started job must not end on "done", a refused one must.
        EXPECT_EQ(phases().back() == "done", !starts);
        ASSERT_TRUE(delete_recording_data(kId));
    }

    ProcessOptions no_followups;
    no_followups.followUps = false;
    jobs_.clear();
    const std::vector<Segment> live = {segment(1.0, 39.0, words(30))};
    ASSERT_TRUE(run(fresh(VorgangKind::Recording, VorgangOrigin::App), seconds_of_audio(40), live, no_followups, "de")
                    .result.has_value());
    EXPECT_TRUE(jobs_.empty());
    EXPECT_EQ(stored().status, VorgangStatus::Done);
}

TEST_F(chain, TypeDetectionRunsOnlyForUninsertedUntypedRecordingsWithoutSummary) {
    RecordingType protocol;
    protocol.id = "protokoll";
    protocol.name = "Protokoll";
    protocol.triggers = {"protokoll"};
    protocol.updatedMs = 1;
    // The built-in types are added to the custom one before saving, so the list is complete and
    // "note", used in the case set by hand, is among the types a recording can have.
    ASSERT_TRUE(save_recording_types(ensure_builtin_types({protocol})));
    set_settings([](storage::Settings& s) { s.detectTypes = true; });

    struct Case {
        const char* name;
        bool insert;
        std::optional<TypeState> state;
        bool summary;
        bool detected;
    };
    const Case cases[] = {
        {"nothing inserted, no type", false, std::nullopt, false, true},
        {"inserted", true, std::nullopt, false, false},
        {"type set by hand", false, TypeState::Manual, false, false},
        {"a summary follows", false, std::nullopt, true, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // The model from a previous case is removed first, so a summary can be planned only in the
        // case that asks for it.
        fs::remove_all(root_ / "modelle" / "fast");
        if (c.summary) install("fast");
        Vorgang v = fresh(VorgangKind::Recording, VorgangOrigin::App);
        if (c.state) {
            v.typeState = c.state;
            v.typeId = "note";
        }
        ProcessOptions options;
        options.insert = c.insert;
        // A summary needs both a model and more than 24 words: 4 + 25 = 29 words here, against 4 +
        // 2 = 6 in the other cases. The trigger word is in the text each time, so a missing
        // detection cannot be blamed on the words.
        const std::string spoken = "das protokoll von heute " + words(c.summary ? 25 : 2);
        ASSERT_TRUE(run(v, seconds_of_audio(40), std::vector<Segment>{segment(0.0, 40.0, spoken)}, options, "de")
                        .result.has_value());
        const Vorgang after = stored();
        if (c.detected) {
            EXPECT_EQ(after.typeId, "protokoll");
            EXPECT_EQ(after.typeState, TypeState::Suggested);
            EXPECT_TRUE(step("type_detect").has_value());
        } else {
            EXPECT_EQ(after.typeId, c.state ? std::optional<std::string>("note") : std::nullopt);
            EXPECT_EQ(after.typeState, c.state);
            EXPECT_FALSE(step("type_detect").has_value());
        }
        ASSERT_TRUE(delete_recording_data(kId));
        // step() looks through all logged steps, so the "type_detect" of the first case would
        // otherwise be found in the later cases, which expect none.
        forget_diagnostics();
    }
}

// ---- The user's hand in the record while the chain runs ---------------------------------

TEST_F(chain, WhatTheUserDoesWhileTheRecordingIsRecognisedWins) {
    install("fast");  // a summary is planned for the longer text
    set_settings([](storage::Settings& s) { s.brainEnabled = true; });
    struct Case {
        const char* name;
        std::function<void()> meanwhile;
        bool kept;
    };
    const Case cases[] = {
        {"deleted", [] { ASSERT_TRUE(delete_recording_data(kId)); }, false},
        {"renamed and filed",
         [] {
             ASSERT_TRUE(update_vorgang(kId, [](Vorgang& v) -> Status {
                 v.title = "Mein Titel";
                 v.folderId = "ordner";
                 return {};
             }));
         },
         true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        test_support::StoreTrafficScope traffic;
        jobs_.clear();
        recognise({{16000, 16000 * 38}}, words(30));
        // Copied before the script is replaced. The new script calls this copy; going through the
        // factory again would call itself without end.
        const auto heard = *factory_->script;
        std::size_t acted_at = 0;
        *factory_->script = [&, heard](const std::string& model, std::span<const float> samples) {
            // Zero means the user has not acted yet, so the action happens once even if several
            // pieces are decoded. The mark is taken after the action, which leaves the action's
            // own writes out of the later check.
            if (acted_at == 0) {
                c.meanwhile();
                acted_at = traffic->mark();
            }
            return heard(model, samples);
        };
        const ProcessOutcome out = run(fresh(VorgangKind::File, VorgangOrigin::File), seconds_of_audio(40),
                                       std::nullopt, ProcessOptions{});
        ASSERT_NE(acted_at, 0u);
        EXPECT_TRUE(out.result.has_value());
        const auto rows = load_index();
        ASSERT_TRUE(rows.has_value());
        // Checked beside the record itself because the index is a separate list: a late save could
        // bring a deleted recording back there.
        const bool listed =
            std::any_of(rows->begin(), rows->end(), [](const IndexEntry& r) { return r.id == kId; });
        if (c.kept) {
            // The chain holds its own copy of the record from before the change, so its final save
            // has to keep the title and folder from the store and add only what it worked out
            // itself.
            const Vorgang v = stored();
            EXPECT_EQ(v.title, "Mein Titel");
            EXPECT_EQ(v.folderId, std::optional<std::string>("ordner"));
            EXPECT_EQ(v.rawText, words(30)) << "the chain's own fields still arrive";
            EXPECT_TRUE(v.hasAudio);
            EXPECT_TRUE(listed);
            ASSERT_EQ(jobs_.size(), 1u);
            EXPECT_EQ(jobs_[0].recording.title, "Mein Titel") << "the follow-up starts from the stored record";
            ASSERT_TRUE(delete_recording_data(kId));
        } else {
            EXPECT_FALSE(load_vorgang(kId).has_value());
            EXPECT_FALSE(listed);
            EXPECT_TRUE(jobs_.empty()) << "no follow-up for a deleted recording";
            EXPECT_FALSE(fs::exists(*storage::stored_blob_dir(storage::BlobKind::Audio, kId, false)));
            EXPECT_TRUE(traffic->about(kId, acted_at).empty()) << "nothing queued or journalled after the deletion";
        }
    }
}

// The start-up pass after a quit that cut a summary refresh short.
TEST_F(chain, AQuitDuringASummaryRefreshResumesTheRefreshAlone) {
    install("fast");
    // The refresh does not go through services_, so the scripted generator and the availability
    // hook have to be set for the whole process as well.
    llm::set_generator(generator_);
    set_llm_available_hook([] { return models::llm_available(); });
    Vorgang v = fresh(VorgangKind::Recording, VorgangOrigin::App);
    v.status = VorgangStatus::Done;
    v.text = "Der Text bleibt wie er ist.";
    v.rawText = v.text;
    v.segments = {segment(0.0, 4.0, v.text)};
    v.category = RecordingCategory::Note;
    Summary old;
    old.summary = "Alt.";
    v.summary = old;
    ASSERT_TRUE(save_vorgang(v));

    // The refresh is asked for, and the program ends before it ran.
    llm::install_type_change_jobs([](std::function<void()>) {});
    // The job runner above drops its work, so the request is noted in the record but not carried
    // out. That leaves the state of a program that quit in between: Processing, with the old
    // summary in place.
    ASSERT_TRUE(after_type_change(v, true).has_value());
    ASSERT_EQ(stored().status, VorgangStatus::Processing);

    // The next start.
    llm::install_type_change_jobs([](std::function<void()> work) { work(); });
    // The recogniser would return a different text, so a recognition that ran by mistake would
    // show in the flag and in the stored text.
    recognise({{0, 16000}}, "ganz anderer text");
    bool recognised = false;
    const auto heard = *factory_->script;
    *factory_->script = [&, heard](const std::string& model, std::span<const float> samples) {
        recognised = true;
        return heard(model, samples);
    };
    generator().push(llm::ScriptedGenerator::reply(R"({"title": "T", "summary": "Neu."})"));
    // With audio in the store a new recognition would be possible. The test therefore shows that
    // the chain is not run again by choice, and not for want of samples.
    ASSERT_TRUE(store_recording_audio(kId, seconds_of_audio(4)));
    // Adapts the chain to the form the start-up pass expects, without live segments or a hint. A
    // recording handed to it would thus be recognised from its audio.
    const ProcessVorgangFn process = [this](Vorgang r, std::vector<float> samples, ProcessOptions options) -> Status {
        const ProcessOutcome out = process_vorgang(std::move(r), std::move(samples), std::nullopt, "", options, services_);
        return out.result ? Status{} : Status(std::unexpected(out.result.error()));
    };
    resume_queued_recordings(unfinished_recording_ids(), process);

    // The work ran inside the call, since the second job runner executes it at once, so the result
    // can be read without waiting.
    const Vorgang after = stored();
    EXPECT_FALSE(recognised) << "no recognition runs";
    EXPECT_EQ(after.text, v.text);
    ASSERT_EQ(after.segments.size(), 1u);
    EXPECT_EQ(after.segments[0].text, v.text);
    ASSERT_TRUE(after.summary.has_value());
    EXPECT_EQ(after.summary->summary, "Neu.");
    EXPECT_FALSE(after.summaryStale);
    EXPECT_EQ(after.status, VorgangStatus::Done);

    // These settings belong to the process and not to the fixture, so they are taken back here to
    // keep later tests from using this test's generator.
    llm::install_type_change_jobs(nullptr);
    set_llm_available_hook(nullptr);
    llm::set_generator(nullptr);
}

}  // namespace
}  // namespace dovar::dictation
