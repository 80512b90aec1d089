// Language advice and recommendations on the built-in catalog.

#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <string>
#include <vector>

#include "dovar/models/advice.hpp"
#include "dovar/models/benchmark.hpp"
#include "models_fixture.h"

namespace dovar::models_test {
namespace {

using models::RatingLevel;
// Checks the advice given for each catalog model: its time per hour of recording, its share of
// memory, three traffic-light ratings, and whether and why it is recommended. A test describes a
// machine and the spoken languages, builds the advice map and compares single rows or the list of
// recommended ids. Most tests use the built-in catalog, so their numbers depend on its entries and
// change with them. Installed models and saved benchmarks in the temporary folder also enter the
// result, which is why some tests build the advice twice.
constexpr RatingLevel G = RatingLevel::Green;
constexpr RatingLevel Y = RatingLevel::Yellow;
constexpr RatingLevel R = RatingLevel::Red;

// The default of 200 GB free keeps the disk rule out of the way, so tests that do not name a disk
// size are about memory and speed.
platform::Hardware machine(std::string hardware_class, double ram_gb, double free_disk_gb = 200) {
    platform::Hardware h;
    h.hardware_class = std::move(hardware_class);
    h.ram_gb = ram_gb;
    h.free_disk_gb = free_disk_gb;
    return h;
}

class Advice : public ModelsTest {
protected:
    void SetUp() override {
        ModelsTest::SetUp();
        // Comes after the base set-up, so the built-in catalog is in force whatever was published
        // before. TearDown does the same for tests that publish their own.
        models::restore_builtin_model_catalog();
    }
    void TearDown() override {
        ModelsTest::TearDown();
        models::restore_builtin_model_catalog();
    }

    // Ids come out in the order of the map, so expected lists have to be written sorted by id and
    // not by importance.
    static std::vector<std::string> recommended(const models::ModelAdviceMap& advice) {
        std::vector<std::string> out;
        for (const auto& [id, row] : advice) {
            if (row.recommended) out.push_back(id);
        }
        return out;
    }
    // A missing reason becomes the text "null", so rows with and without a reason can be compared
    // in the same way. An id without advice makes at() throw and the test fail.
    static std::string reason_json(const models::ModelAdviceMap& advice, const std::string& id) {
        const auto& reason = advice.at(id).reason;
        return reason ? models::advice_reason_json(*reason) : "null";
    }
    // Returns a copy, and value() throws if the id is not in the catalog, so a renamed model fails
    // at once.
    static models::CatalogModel entry(std::string_view id) { return models::find_catalog_model(id).value(); }
};

TEST_F(Advice, SixteenGigabyteMachineForGermanAndEnglish) {
    const std::vector<std::string> spoken = {"de", "en"};
    const auto advice = models::build_model_advice(machine("apple", 16.0), spoken);
    struct Row {
        std::string id;
        double hour;
        double share;
        RatingLevel quality, speed, fit;
        std::string reason;
    };
    // Recognisers take the real-time factor times 3600, so 216 seconds stand for 0.06. Language
    // models take 11700 / prefill + 900 / decode: 39.5 is 11700 / 600 + 900 / 45. The 8b model is
    // the recommended language model here; the 14b one has the same ratings but takes 0.65 of the
    // memory instead of 0.42.
    const Row rows[] = {
        {"parakeet-tdt-0.6b-v3", 216, 0.07, G, Y, G, R"({"key":"models2.reason.asr_primary","languages":["de","en"]})"},
        {"whisper-large-v3-turbo-int8", 1080, 0.07, G, R, G, "null"},
        {"sensevoice-small-int8", 144, 0.04, Y, G, G, "null"},
        {"silero-vad-v5", 0, 0.03, G, G, G, R"({"key":"models2.reason.vad"})"},
        {"speaker-diarization-pyannote3-eres2net", 0, 0.03, G, G, G, R"({"key":"models2.reason.diarization"})"},
        {"whisper-tiny-lid", 0, 0.04, Y, G, G, "null"},
        {"ministral-3-3b-instruct-2512-q4km", 39.5, 0.19, Y, G, G, "null"},
        {"ministral-3-8b-instruct-2512-q4km", 82.7, 0.42, G, G, Y, R"({"key":"models2.reason.llm_ram","ramGb":16.0})"},
        {"ministral-3-14b-instruct-2512-q4km", 138.1, 0.65, G, G, Y, "null"},
        {"bge-m3-q8", 10, 0.08, G, G, G, R"({"key":"models2.reason.embed","ramGb":16.0})"},
        {"embeddinggemma-2-q8", 10, 0.05, Y, G, G, "null"},
        {"bge-reranker-v2-m3-q8", 10, 0.08, G, G, G, R"({"key":"models2.reason.rerank"})"},
    };
    // Together with the lookup of each row this rules out advice for a model that the table does
    // not list.
    ASSERT_EQ(advice.size(), std::size(rows));
    for (const Row& r : rows) {
        SCOPED_TRACE(r.id);
        ASSERT_TRUE(advice.contains(r.id));
        const models::ModelAdvice& a = advice.at(r.id);
        EXPECT_EQ(a.id, r.id);
        // Compared exactly and without tolerance, so a change in how the results are rounded
        // breaks these rows.
        EXPECT_EQ(a.hourSeconds, r.hour);
        EXPECT_EQ(a.memoryShare, r.share);
        EXPECT_EQ(a.quality, r.quality);
        EXPECT_EQ(a.speed, r.speed);
        EXPECT_EQ(a.fit, r.fit);
        // A reason is present exactly when the model is recommended, so the table needs no column
        // of its own for it.
        EXPECT_EQ(a.recommended, r.reason != "null");
        EXPECT_EQ(reason_json(advice, r.id), r.reason);
    }
}

TEST_F(Advice, EightGigabytesFallBackToTheSmallModels) {
    const std::vector<std::string> spoken = {"de", "en"};
    const auto advice = models::build_model_advice(machine("apple", 8.0), spoken);
    // Half the memory doubles the share before it is rounded: 0.42 at 16 GB becomes 0.85 and 0.65
    // becomes 1.31. Both were yellow there and are red here, which leaves the 3b model as the
    // recommended one.
    EXPECT_EQ(advice.at("ministral-3-8b-instruct-2512-q4km").fit, R);
    EXPECT_EQ(advice.at("ministral-3-8b-instruct-2512-q4km").memoryShare, 0.85);
    EXPECT_EQ(advice.at("ministral-3-14b-instruct-2512-q4km").fit, R);
    EXPECT_EQ(advice.at("ministral-3-14b-instruct-2512-q4km").memoryShare, 1.31);
    EXPECT_EQ(reason_json(advice, "ministral-3-3b-instruct-2512-q4km"),
              R"({"key":"models2.reason.llm_ram","ramGb":8.0})");
    // The reranker is dropped on the small machine while the embedding model stays recommended.
    EXPECT_FALSE(advice.at("bge-reranker-v2-m3-q8").recommended);
    EXPECT_EQ(reason_json(advice, "bge-m3-q8"), R"({"key":"models2.reason.embed","ramGb":8.0})");
    EXPECT_EQ(recommended(advice),
              (std::vector<std::string>{"bge-m3-q8", "ministral-3-3b-instruct-2512-q4km", "parakeet-tdt-0.6b-v3",
                                        "silero-vad-v5", "speaker-diarization-pyannote3-eres2net"}));
}

TEST_F(Advice, AWeakLanguageBringsTheSmallerExtraRecogniserAndLanguageIdentification) {
    const std::vector<std::string> spoken = {"de", "ja"};
    const auto advice = models::build_model_advice(machine("apple-pro", 32.0), spoken);
    // The reason names only the languages this recogniser is chosen for, so ja is missing here and
    // appears with the extra one.
    EXPECT_EQ(reason_json(advice, "parakeet-tdt-0.6b-v3"),
              R"({"key":"models2.reason.asr_primary","languages":["de"]})");
    EXPECT_EQ(reason_json(advice, "sensevoice-small-int8"), R"({"key":"models2.reason.asr_extra","languages":["ja"]})");
    EXPECT_FALSE(advice.at("whisper-large-v3-turbo-int8").recommended);
    // Not recommended for de and en in the first test; it comes in here along with the second
    // recogniser.
    EXPECT_EQ(reason_json(advice, "whisper-tiny-lid"), R"({"key":"models2.reason.lid"})");
    EXPECT_EQ(reason_json(advice, "ministral-3-14b-instruct-2512-q4km"),
              R"({"key":"ask.models.reason_chat","ramGb":32.0})");
}

TEST_F(Advice, LanguageLevels) {
    const std::vector<std::string> swahili = {"sw"};
    // No entry for the language: nothing for a recogniser, 1 for a language model.
    EXPECT_EQ(models::model_language_quality(entry("parakeet-tdt-0.6b-v3"), swahili), 0);
    EXPECT_EQ(models::model_language_quality(entry("ministral-3-8b-instruct-2512-q4km"), swahili), 1);
    const auto advice = models::build_model_advice(machine("apple", 16.0), swahili);
    // Level 0 of the recogniser and level 1 of the language model both end up red.
    EXPECT_EQ(advice.at("parakeet-tdt-0.6b-v3").quality, R);
    EXPECT_EQ(advice.at("ministral-3-8b-instruct-2512-q4km").quality, R);
    // A missing language does not lower a recogniser's level; the lowest non-zero one counts.
    const std::vector<std::string> mixed = {"sw", "de", "mt"};
    // sw counts as 0 and is passed over, so the lower level of de and mt gives 2. For the covered
    // languages sw is left out as well, and the others keep their order.
    EXPECT_EQ(models::model_language_quality(entry("parakeet-tdt-0.6b-v3"), mixed), 2);
    EXPECT_EQ(models::languages_covered(entry("parakeet-tdt-0.6b-v3"), mixed), (std::vector<std::string>{"de", "mt"}));
    // No languages, or no per-language map: the catalog quality.
    EXPECT_EQ(models::model_language_quality(entry("sensevoice-small-int8"), {}), 3);
    EXPECT_EQ(models::model_language_quality(entry("whisper-tiny-lid"), mixed), 2);

    const struct {
        std::string_view id, language;
        std::uint8_t quality;
    } entries[] = {{"whisper-large-v3-turbo-int8", "de", 3},
                   {"silero-vad-v5", "de", 3},
                   {"ministral-3-3b-instruct-2512-q4km", "sw", 1},
                   {"sensevoice-small-int8", "de", 0}};
    // The only model installed, so the last field must be true for this entry and false for the
    // other three.
    install("silero-vad-v5");
    for (const auto& e : entries) {
        SCOPED_TRACE(e.id);
        EXPECT_EQ(models::make_model_language_entry(entry(e.id), e.language),
                  (models::ModelLanguageEntry{std::string(e.id), e.quality, e.id == "silero-vad-v5"}));
    }
}

TEST_F(Advice, EmptyLanguageListRatesByCatalogQuality) {
    // The same machine as in the first test, so the language list alone explains the difference:
    // whisper-large falls from green to yellow, and sensevoice, which was held back by its
    // languages, rises from yellow to green.
    const auto advice = models::build_model_advice(machine("apple", 16.0), {});
    EXPECT_EQ(advice.at("whisper-large-v3-turbo-int8").quality, Y);
    EXPECT_EQ(advice.at("ministral-3-3b-instruct-2512-q4km").quality, Y);
    EXPECT_EQ(advice.at("sensevoice-small-int8").quality, G);
    // With no languages given, the key is left out of the reason instead of being written as an
    // empty list.
    EXPECT_EQ(reason_json(advice, "parakeet-tdt-0.6b-v3"), R"({"key":"models2.reason.asr_primary"})");
}

TEST_F(Advice, DiskRuleOnlyForModelsNotInstalled) {
    const std::vector<std::string> spoken = {"de"};
    // With 0.3 GB free, parakeet does not fit on the disk but the small silero does. Once parakeet
    // is installed its space is already taken, so the same machine rates it green again.
    auto advice = models::build_model_advice(machine("apple", 16.0, 0.3), spoken);
    EXPECT_EQ(advice.at("parakeet-tdt-0.6b-v3").fit, R);
    EXPECT_FALSE(advice.at("parakeet-tdt-0.6b-v3").recommended);
    EXPECT_EQ(advice.at("silero-vad-v5").fit, G);
    install("parakeet-tdt-0.6b-v3");
    advice = models::build_model_advice(machine("apple", 16.0, 0.3), spoken);
    EXPECT_EQ(advice.at("parakeet-tdt-0.6b-v3").fit, G);
    EXPECT_TRUE(advice.at("parakeet-tdt-0.6b-v3").recommended);
}

TEST_F(Advice, MeasuredSpeedsWinAndADamagedFileMeansReferenceSpeeds) {
    const std::vector<std::string> spoken = {"de", "en"};
    models::Benchmark asr;
    asr.rtf = 0.5;
    ASSERT_TRUE(models::save_benchmark("parakeet-tdt-0.6b-v3", asr));
    models::Benchmark llm;
    llm.prefillTps = 117;
    ASSERT_TRUE(models::save_benchmark("ministral-3-3b-instruct-2512-q4km", llm));
    auto advice = models::build_model_advice(machine("apple", 16.0), spoken);
    // The measured factor 0.5 gives 0.5 * 3600 = 1800 seconds instead of the 216 from the catalog.
    // The red speed alone costs the model its recommendation.
    EXPECT_EQ(advice.at("parakeet-tdt-0.6b-v3").hourSeconds, 1800);
    EXPECT_EQ(advice.at("parakeet-tdt-0.6b-v3").speed, R);
    EXPECT_FALSE(advice.at("parakeet-tdt-0.6b-v3").recommended) << "speed red";
    // Measured prefill, reference decode: 11700 / 117 + 900 / 45.
    EXPECT_EQ(advice.at("ministral-3-3b-instruct-2512-q4km").hourSeconds, 120);

    // Replaces the saved benchmarks by JSON that breaks off in the middle. The advice must still
    // be built, with the catalog speeds and the recommendation back.
    std::ofstream(modelle() / "benchmarks.json") << "{\"parakeet-tdt-0.6b-v3\": {\"rtf\": ";
    advice = models::build_model_advice(machine("apple", 16.0), spoken);
    EXPECT_EQ(advice.at("parakeet-tdt-0.6b-v3").hourSeconds, 216);
    EXPECT_TRUE(advice.at("parakeet-tdt-0.6b-v3").recommended);
}

TEST_F(Advice, HourSecondsDefaultsAndTiesGoToTheLaterModel) {
    models::CatalogModel asr = catalog_model("asr-a", "asr", models::ModelEngine::SherpaWhisper, true);
    asr.languages = {"de"};
    asr.reference["rtf"]["apple"] = 0.1;
    // A copy that differs only in its id, so nothing but the position in the catalog can decide
    // between the two. vad_b is made the same way.
    models::CatalogModel asr_b = asr;
    asr_b.id = "asr-b";
    models::CatalogModel llm = catalog_model("llm-a", "llm", models::ModelEngine::LlamaGguf, true, {"llm-fast"});
    models::CatalogModel other = catalog_model("other", "ocr", models::ModelEngine::LlamaGguf);
    models::CatalogModel vad_a = catalog_model("vad-a", "vad", models::ModelEngine::SherpaVad, true);
    models::CatalogModel vad_b = vad_a;
    vad_b.id = "vad-b";
    // A reference that is not a number makes the speed red.
    models::CatalogModel nan_asr = asr;
    nan_asr.id = "asr-nan";
    nan_asr.reference["rtf"]["apple"] = std::numeric_limits<double>::quiet_NaN();
    EXPECT_EQ(models::estimate_hour_seconds(asr, "apple"), 360);
    // There is no reference for this hardware, so a default factor of 0.2 applies: 0.2 * 3600 =
    // 720.
    EXPECT_EQ(models::estimate_hour_seconds(asr, "x86-cpu"), 720);
    // Without any reference speeds the defaults are 100 and 10 tokens per second: 11700 / 100 +
    // 900 / 10 = 207.
    EXPECT_EQ(models::estimate_hour_seconds(llm, "apple"), 117 + 90);
    // A task without a rule for its time gives 0, and an embedding model gets a fixed 10.
    EXPECT_EQ(models::estimate_hour_seconds(other, "apple"), 0);
    EXPECT_EQ(models::estimate_hour_seconds(catalog_model("e", "embed", models::ModelEngine::LlamaGguf), "apple"), 10);

    models::publish_model_catalog({asr, asr_b, nan_asr, llm, other, vad_a, vad_b});
    const std::vector<std::string> spoken = {"de"};
    const auto advice = models::build_model_advice(machine("apple", 16.0), spoken);
    // NaN is not equal to itself, so this cannot be an ordinary comparison.
    EXPECT_TRUE(std::isnan(advice.at("asr-nan").hourSeconds));
    EXPECT_EQ(advice.at("asr-nan").speed, R);
    EXPECT_EQ(advice.at("asr-a").speed, Y);
    EXPECT_EQ(advice.at("other").hourSeconds, 0);
    // asr-nan stands last of the three recognisers and still loses, because its red speed rules it
    // out before the later model wins the tie.
    EXPECT_EQ(recommended(advice), (std::vector<std::string>{"asr-b", "llm-a", "vad-b"}));
}

TEST_F(Advice, SearchAndChatModels) {
    EXPECT_TRUE(models::is_search_or_chat_model(entry("bge-m3-q8")));
    EXPECT_TRUE(models::is_search_or_chat_model(entry("bge-reranker-v2-m3-q8")));
    EXPECT_TRUE(models::is_search_or_chat_model(entry("ministral-3-14b-instruct-2512-q4km")));
    EXPECT_FALSE(models::is_search_or_chat_model(entry("ministral-3-8b-instruct-2512-q4km")));
    // A language model without roles does not count, and neither does one that has llm-chat next
    // to another role. Embedding models and rerankers count by their task, recognisers do not.
    EXPECT_FALSE(models::is_search_or_chat_model(catalog_model("bare", "llm", models::ModelEngine::LlamaGguf)));
    EXPECT_FALSE(models::is_search_or_chat_model(
        catalog_model("mixed", "llm", models::ModelEngine::LlamaGguf, false, {"llm-chat", "llm-fast"})));
    EXPECT_FALSE(models::is_search_or_chat_model(entry("parakeet-tdt-0.6b-v3")));
}

}  // namespace
}  // namespace dovar::models_test
