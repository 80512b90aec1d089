/*
 * Checks the process-wide recogniser cache and the choices around it: which models stay loaded,
 * when files are looked at, how a model folder becomes a recogniser configuration and which
 * catalogue model suits a language. A fake factory counts builds and records configurations, so a
 * hit, a miss and a failed build can be told apart without loading real models. The cache outlives
 * a single request, and cases that count builds therefore release it and reset the counter first.
 */
#include <gtest/gtest.h>

#include <thread>

#include "asr_fixture.h"

namespace dovar::asr_test {
namespace {

namespace fs = std::filesystem;
using asr::ModelFamily;

// Code and message are compared as one string, so that a failed check prints both.
std::string error_text(const AppError& e) { return std::string(e.code) + " " + e.message; }
// The error expected when a model or one of its files is not there; the detail names the model.
std::string missing(std::string_view detail) {
    return error_text(app_error_with_detail(ErrorCode::E_MODEL_01, detail));
}

// Three interchangeable transducer models, one more than the cache holds, plus the detector model
// that a cache miss asks for.
class RecognizerCache : public AsrTest {
protected:
    void SetUp() override {
        AsrTest::SetUp();
        install_silero();
        for (const char* id : {"a", "b", "c"}) {
            place(id, {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"});
        }
    }
};

// The cache holds two recognisers and drops the one used longest ago. Asking for a, b, a, c keeps
// a, because the second ask moved it behind b; it costs three builds. Asking for a, b, c, a costs
// four, since c pushed a out and a has to be built again.
TEST_F(RecognizerCache, KeepsTheTwoMostRecentlyUsed) {
    struct Case {
        std::vector<std::string> asks;
        std::vector<std::string> cached;  // least recently used first
        int builds;
    };
    const std::vector<Case> cases = {
        {{"a", "a"}, {"a"}, 1},
        {{"a", "b", "c"}, {"b", "c"}, 3},
        {{"a", "b", "c", "a"}, {"c", "a"}, 4},
        {{"a", "b", "a", "c"}, {"a", "c"}, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.asks));
        // Without this, models of the previous case would turn misses into hits and lower the
        // build count.
        asr::release_recognizers();
        factory().builds = 0;
        for (const auto& id : c.asks) ASSERT_TRUE(asr::get_recognizer(key(id)));
        EXPECT_EQ(asr::testing::cached_model_ids(), c.cached);
        EXPECT_EQ(factory().builds.load(), c.builds);
    }
}

// Doubled and trailing slashes must not make a second key for the same folder, which would load
// the model twice and use up both places.
TEST_F(RecognizerCache, PathsCompareByComponent) {
    const auto first = asr::get_recognizer(key("a"));
    ASSERT_TRUE(first);
    auto trailing = key("a");
    trailing.model_folder = modelle().string() + "//a/";
    trailing.vad_model_path = modelle().string() + "/silero//silero_vad.onnx";
    const auto second = asr::get_recognizer(trailing);
    ASSERT_TRUE(second);
    EXPECT_EQ(first->get(), second->get());
    EXPECT_EQ(factory().builds.load(), 1);
    // A trailing slash counts as an extra empty component when paths are compared, so key_path
    // removes it. The root is left as it is, because nothing would remain.
    EXPECT_EQ(asr::key_path("/x/y/"), fs::path("/x/y"));
    EXPECT_EQ(asr::key_path("/"), fs::path("/"));
}

// A cached recogniser is handed out without looking at the disk again, so deleting the detector
// file affects only models that still have to be built.
TEST_F(RecognizerCache, DetectorFileIsCheckedOnlyOnAMiss) {
    ASSERT_TRUE(asr::get_recognizer(key("a")));
    fs::remove(modelle() / "silero" / "silero_vad.onnx");
    EXPECT_TRUE(asr::get_recognizer(key("a")));
    const auto miss = asr::get_recognizer(key("b"));
    ASSERT_FALSE(miss);
    EXPECT_EQ(error_text(miss.error()), missing("silero-vad"));
    fs::create_directories(modelle() / "silero" / "silero_vad.onnx");  // a folder is no model file
    EXPECT_EQ(error_text(asr::get_recognizer(key("b")).error()), missing("silero-vad"));
}

TEST_F(RecognizerCache, FamilyFromTheCatalogAndItsFiles) {
    place("whisper", {"turbo-encoder.int8.onnx", "large-encoder.int8.onnx", "turbo-decoder.int8.onnx", "tokens.txt"});
    // The name ends in the right suffix and sorts before both real encoders, so a search that
    // ignored the file type would choose this folder.
    fs::create_directories(modelle() / "whisper" / "aaa-encoder.int8.onnx");  // not a file: never handed on
    place("sense", {"model.int8.onnx", "tokens.txt"});
    place("custom", {"encoder.int8.onnx", "decoder.int8.onnx", "tokens.txt"});
    // Has all parts of a transducer except tokens.txt, which is enough to refuse it.
    place("parakeet", {"encoder.int8.onnx", "x-encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx"});

    struct Case {
        std::string id;
        std::string outcome;  // family and file names, or the error
    };
    // Writes a configuration as family, encoder, decoder, joiner, model, tokens, with "-" for an
    // empty path, so one string comparison also proves that the unneeded fields stayed empty.
    const auto describe = [](const asr::RecognizerConfig& c) {
        const auto name = [](const std::string& p) { return p.empty() ? std::string("-") : fs::path(p).filename().string(); };
        const char* family = c.family == ModelFamily::Whisper      ? "whisper"
                             : c.family == ModelFamily::SenseVoice ? "sense"
                                                                   : "transducer";
        return std::string(family) + " " + name(c.encoder) + " " + name(c.decoder) + " " + name(c.joiner) + " " +
               name(c.model) + " " + name(c.tokens);
    };
    const std::vector<Case> cases = {
        {"whisper", "whisper large-encoder.int8.onnx turbo-decoder.int8.onnx - - tokens.txt"},
        {"sense", "sense - - - model.int8.onnx tokens.txt"},
        {"a", "transducer encoder.int8.onnx decoder.int8.onnx joiner.int8.onnx - tokens.txt"},
        {"custom", missing("custom")},      // not in the catalog: a transducer, so a joiner is needed
        {"parakeet", missing("parakeet")},  // no tokens
        {"absent", missing("absent")},      // no folder
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.id);
        // The ids differ from case to case, so each successful one is a miss and must record
        // exactly one configuration.
        factory().configs.clear();
        const auto got = asr::get_recognizer(key(c.id));
        if (got) {
            ASSERT_EQ(factory().configs.size(), 1U);
            EXPECT_EQ(describe(factory().configs.back()), c.outcome);
            // The sense family has no encoder and keeps its network in the model field, so the
            // folder is taken from whichever path is set.
            EXPECT_EQ(factory().configs.back().encoder.empty() ? fs::path(factory().configs.back().model).parent_path()
                                                              : fs::path(factory().configs.back().encoder).parent_path(),
                      modelle() / c.id);
        } else {
            EXPECT_EQ(error_text(got.error()), c.outcome);
            // Incomplete folders are refused before the factory is called.
            EXPECT_TRUE(factory().configs.empty());
        }
    }
}

// The cache is full with a and b. The failed build of c must not evict a, so room is made only
// after a build has succeeded.
TEST_F(RecognizerCache, FailedBuildLeavesTheCacheAlone) {
    ASSERT_TRUE(asr::get_recognizer(key("a")));
    ASSERT_TRUE(asr::get_recognizer(key("b")));
    factory().fail_recognizer = true;
    const auto failed = asr::get_recognizer(key("c"));
    ASSERT_FALSE(failed);
    EXPECT_EQ(error_text(failed.error()), error_text(app_error_with_detail(ErrorCode::E_MODEL_04, "c")));
    EXPECT_EQ(asr::testing::cached_model_ids(), (std::vector<std::string>{"a", "b"}));
}

TEST_F(RecognizerCache, ConcurrentMissesBuildOnce) {
    // The delay keeps the first build running long enough for the second thread to ask for the
    // same key meanwhile.
    factory().build_delay = std::chrono::milliseconds(50);
    // Both start as errors, so a thread that stored nothing would be noticed by the check after
    // the joins.
    Result<std::shared_ptr<asr::RecognizerHandle>> one = fail(ErrorCode::E_APP_01);
    Result<std::shared_ptr<asr::RecognizerHandle>> two = fail(ErrorCode::E_APP_01);
    std::thread t1([&] { one = asr::get_recognizer(key("a")); });
    std::thread t2([&] { two = asr::get_recognizer(key("a")); });
    t1.join();
    t2.join();
    ASSERT_TRUE(one && two);
    EXPECT_EQ(one->get(), two->get());
    EXPECT_EQ(factory().builds.load(), 1);
}

// Eviction and release drop the cache's share of the ownership. A holder keeps its recogniser
// alive and usable until it lets go of its own pointer.
TEST_F(RecognizerCache, HoldersOutliveEvictionAndRelease) {
    auto held = asr::get_recognizer(key("a"));
    ASSERT_TRUE(held);
    ASSERT_TRUE(asr::get_recognizer(key("b")));
    ASSERT_TRUE(asr::get_recognizer(key("c")));  // evicts a
    EXPECT_TRUE((*held)->recognizer->decode(std::vector<float>(10, 0.0F)));
    asr::release_recognizers();
    EXPECT_TRUE(asr::testing::cached_model_ids().empty());
    EXPECT_TRUE((*held)->recognizer->decode(std::vector<float>(10, 0.0F)));
}

TEST_F(RecognizerCache, WarmUpFillsTheCacheAndTheExitReleaseEmptiesIt) {
    asr::warm_up_recognizer();  // nothing installed: silently nothing
    EXPECT_TRUE(asr::testing::cached_model_ids().empty());
    install_parakeet();
    asr::warm_up_recognizer();
    EXPECT_EQ(asr::testing::cached_model_ids(), (std::vector<std::string>{"parakeet"}));
    asr::release_recognizers();
    EXPECT_TRUE(asr::testing::cached_model_ids().empty());
}

// Half the cores rounded down, then limited to 2..8: 5 cores give 2, 6 give 3, and 64 are held at
// 8. A count of 0 still yields 2 threads.
TEST(RecognizerThreads, HalfTheCoresBetweenTwoAndEight) {
    const std::vector<std::pair<std::uint64_t, int>> cases = {{0, 2}, {1, 2}, {5, 2}, {6, 3}, {16, 8}, {64, 8}};
    for (const auto& [cores, threads] : cases) EXPECT_EQ(asr::recognizer_thread_count(cores), threads) << cores;
}

// The result is a full path that can be opened as it is. No matching file and no such folder both
// give an empty result, not an error.
TEST_F(RecognizerCache, FileBySuffixTakesTheWholePathAndNeverFails) {
    place("lid", {"tiny-encoder.int8.onnx"});
    EXPECT_EQ(asr::find_file_by_suffix(modelle() / "lid", "encoder.int8.onnx"),
              (modelle() / "lid" / "tiny-encoder.int8.onnx").string());
    EXPECT_FALSE(asr::find_file_by_suffix(modelle() / "lid", "decoder.int8.onnx"));
    EXPECT_FALSE(asr::find_file_by_suffix(modelle() / "none", "encoder.int8.onnx"));
}

// The cases fit a score per model for "de": the entry in its language map, or its general quality
// if the map is empty. A filled map without "de" scores 0, or 1 for an llm. A current model
// scoring 2 or more is kept. Otherwise the highest score wins, then the smaller size, then the
// later position.
TEST(CatalogModelForLanguage, ChoosesByLanguageQualityThenSize) {
    const auto model = [](std::string id, std::uint8_t quality, std::map<std::string, std::uint8_t, std::less<>> per,
                          std::uint64_t size, std::string task = "asr") {
        auto m = entry(std::move(id), std::move(task), models::ModelEngine::SherpaTransducer);
        m.quality = quality;
        m.languageQuality = std::move(per);
        m.sizeBytes = size;
        return m;
    };
    constexpr std::uint64_t kGb = 1'000'000'000;
    struct Case {
        const char* what;
        models::Catalog candidates;
        std::string current;
        std::string expected;  // "-" for none
    };
    const std::vector<Case> cases = {
        {"smaller of two equal", {model("big", 2, {{"de", 3}}, kGb), model("small", 2, {{"de", 3}}, kGb / 2)}, "",
         "small"},
        {"current good enough is kept", {model("cur", 2, {{"de", 2}}, kGb), model("best", 2, {{"de", 3}}, 1)}, "cur",
         "cur"},
        {"current with empty map and quality 2", {model("cur", 2, {}, kGb), model("best", 2, {{"de", 3}}, 1)}, "cur",
         "cur"},
        {"current too weak", {model("cur", 1, {}, kGb), model("best", 2, {{"de", 3}}, 1)}, "cur", "best"},
        {"current without the language competes", {model("cur", 3, {{"en", 3}}, 1), model("de", 2, {{"de", 1}}, kGb)},
         "cur", "de"},
        {"empty map counts its quality", {model("map", 2, {{"de", 2}}, 1), model("plain", 3, {}, kGb)}, "", "plain"},
        {"equal size: the later one", {model("first", 2, {{"de", 3}}, 5), model("second", 2, {{"de", 3}}, 5)}, "",
         "second"},
        {"llm without the code counts 1", {model("asr", 2, {{"en", 3}}, 1), model("llm", 2, {{"en", 3}}, 1, "llm")}, "",
         "llm"},
        {"nothing above 0: the current one", {model("cur", 0, {}, 1), model("other", 2, {{"en", 3}}, 1)}, "cur", "cur"},
        {"nothing above 0 and no current", {model("other", 2, {{"en", 3}}, 1)}, "gone", "-"},
        {"current not a candidate", {model("x", 2, {{"de", 2}}, 1)}, "gone", "x"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto got = asr::catalog_model_for_language("de", c.candidates, c.current);
        // "-" stands for no model at all, which happens when no score is above 0 and the current
        // id is not among the candidates.
        EXPECT_EQ(got ? got->id : "-", c.expected);
    }
}

}  // namespace
}  // namespace dovar::asr_test
