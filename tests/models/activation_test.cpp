// Activation, removal and the release of loaded runtimes, with counting
// releases in place of the real caches.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <string>

#include "../support/temp_data_folder.h"
#include "../support/catalog_model.h"
#include "dovar/models/activation.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/storage/settings.hpp"

namespace dovar::models_test {
namespace {

// Runs activation, removal and unloading of models against a temporary data folder and a small
// catalog with one model per task. The releases that would free loaded runtimes are replaced by
// counters and a text that records their order, so a test can tell what was unloaded and how
// often. Settings, catalog and releases are shared by the whole process: SetUp publishes them anew
// and TearDown puts catalog and releases back. Most tests install a model first, then activate or
// remove it and compare the active models and the counters.
class Activation : public ::testing::Test {
protected:
    void SetUp() override {
        std::filesystem::create_directories(folder_.data() / "modelle");
        storage::publish_settings(storage::default_settings());
        auto model = [](std::string id, std::string task) {
            return test_support::catalog_model(std::move(id), std::move(task), models::ModelEngine::SherpaTransducer);
        };
        // The id tells the models apart while the task decides what is unloaded. The last entry
        // has a task that differs from a known one only in case.
        models::publish_model_catalog({model("speech", "asr"), model("voice", "vad"), model("writer", "llm"),
                                       model("lang", "lid"), model("embedder", "embed"), model("ranker", "rerank"),
                                       model("speakers", "diarization"), model("odd", "ASR")});
        models::ModelRuntimeReleases r;
        r.recognizers = [this] { ++count["asr"]; };
        r.llm_models = [this] { ++count["llm"]; };
        r.language_identifier = [this] { ++count["lid"]; };
        r.embedding_workers = [this] { ++count["embedding"]; };
        // These two append to a text instead of counting, because their order matters to the test
        // and not just their number.
        r.diarizer = [this] { order += "diarizer,"; };
        r.speaker_extractor = [this] { order += "extractor,"; };
        models::set_model_runtime_releases(std::move(r));
    }
    void TearDown() override {
        // The releases hold a pointer to this fixture, so they must be gone before it is
        // destroyed; a later unload would otherwise call into a dead object.
        models::set_model_runtime_releases({});
        models::restore_builtin_model_catalog();
    }

    // An installed.json in the model's folder is enough to count as installed, whatever the
    // catalog says about its files. The stream is a temporary, so the file is written and closed
    // when the function returns.
    void install(std::string_view id) {
        const auto folder = folder_.data() / "modelle" / std::string(id);
        std::filesystem::create_directories(folder);
        std::ofstream(folder / "installed.json") << "{}";
    }
    static storage::TextMap active() { return storage::get_current_settings().activeModels; }

    test_support::TempDataFolder folder_{"dovar-activation"};
    // A release that never ran has no entry, which the checks for an empty map rely on. Reading
    // with count["asr"] adds an entry of 0, so it has to come after such checks.
    std::map<std::string, int> count;
    std::string order;
};

// Nothing is trimmed, folded or corrected: other case, a trailing space or another spelling all
// end up as "other", and so does an empty task.
TEST(CanonicalTask, exact_names_only) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"asr", "asr"},   {"ASR", "other"},       {"diarization", "diarization"}, {"", "other"}, {"vad", "vad"},
        {"llm", "llm"},   {"lid", "lid"},         {"embed", "embed"},             {"rerank", "rerank"},
        {"llm ", "other"}, {"diarisation", "other"},
    };
    for (const auto& [task, name] : cases) EXPECT_EQ(models::canonical_model_task(task), name) << task;
}

TEST_F(Activation, unload_drops_what_each_task_loaded) {
    for (const std::string_view task : {"asr", "llm", "lid", "embed", "rerank", "vad", "other", "diarization"}) {
        models::unload_model_runtime(task);
    }
    // embed and rerank share one release, hence 2 for "embedding". vad and other release nothing,
    // and comparing the whole map makes sure they left no entry.
    EXPECT_EQ(count, (std::map<std::string, int>{{"asr", 1}, {"embedding", 2}, {"lid", 1}, {"llm", 1}}));
    EXPECT_EQ(order, "diarizer,extractor,");
}

TEST_F(Activation, activation_checks_role_then_model_then_installation) {
    install("speech");
    struct Case {
        const char* role;
        const char* id;
        const char* code;  // "" for success
        const char* detail;
    };
    // The first three cases name an installed model, so only the role can be the reason for the
    // error. In the last two the role is valid: an id outside the catalog is reported as it was
    // given, a known but not installed model by its name.
    const Case cases[] = {
        {"llm-chat", "speech", "E-APP-03", ""},
        {"embed", "speech", "E-APP-03", ""},
        {"rerank", "speech", "E-APP-03", ""},
        {"asr", "nothing-like-it", "E-MODEL-01", "nothing-like-it"},
        {"asr", "voice", "E-MODEL-01", "Name of voice"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(std::string(c.role) + " " + c.id);
        const Status s = models::activate_model(c.role, c.id);
        ASSERT_FALSE(s);
        EXPECT_EQ(s.error().code, c.code);
        // An empty detail is found in any message, so the role cases check only the code.
        EXPECT_NE(s.error().message.find(c.detail), std::string::npos) << s.error().message;
    }
    EXPECT_TRUE(active().empty());
    EXPECT_TRUE(count.empty());

    // Any installed model for any of the four roles; twice unloads twice.
    ASSERT_TRUE(models::activate_model("asr", "speech"));
    ASSERT_TRUE(models::activate_model("asr", "speech"));
    ASSERT_TRUE(models::activate_model("llm-fast", "speech"));
    EXPECT_EQ(active(), (storage::TextMap{{"asr", "speech"}, {"llm-fast", "speech"}}));
    // What is unloaded follows the task of the model and not the role: activating speech for
    // llm-fast also releases the recognizers, which makes three.
    EXPECT_EQ(count["asr"], 3);
}

// Both the active models and the counters stay empty, which requires the settings to be saved
// before anything is published or unloaded.
TEST_F(Activation, a_failing_save_changes_neither_settings_nor_runtimes) {
    install("speech");
    std::filesystem::create_directories(folder_.data() / "settings.json");  // the rename cannot replace a folder
    const Status s = models::activate_model("asr", "speech");
    ASSERT_FALSE(s);
    EXPECT_EQ(s.error().code, "E-APP-02");
    EXPECT_TRUE(active().empty());
    EXPECT_TRUE(count.empty());
}

TEST_F(Activation, removal) {
    install("speech");
    install("voice");
    ASSERT_TRUE(models::activate_model("asr", "speech"));
    ASSERT_TRUE(models::activate_model("llm-quality", "speech"));
    ASSERT_TRUE(models::activate_model("vad", "voice"));

    // Active for two roles: both go, with the folder.
    ASSERT_TRUE(models::remove_model("speech"));
    EXPECT_EQ(active(), (storage::TextMap{{"vad", "voice"}}));
    EXPECT_FALSE(std::filesystem::exists(folder_.data() / "modelle" / "speech"));
    // Two activations and the removal make three. Activating voice adds nothing here because its
    // task is vad.
    EXPECT_EQ(count["asr"], 3);

    // Never installed: succeeds and saves.
    std::filesystem::remove(folder_.data() / "settings.json");
    ASSERT_TRUE(models::remove_model("writer"));
    EXPECT_TRUE(std::filesystem::exists(folder_.data() / "settings.json"));

    const Status unknown = models::remove_model("nothing-like-it");
    ASSERT_FALSE(unknown);
    EXPECT_EQ(unknown.error().code, "E-MODEL-01");
}

TEST_F(Activation, a_linked_model_folder_loses_only_the_link) {
    const auto elsewhere = folder_.root() / "elsewhere";
    std::filesystem::create_directories(elsewhere);
    std::ofstream(elsewhere / "installed.json") << "{}";
    std::ofstream(elsewhere / "model.onnx") << "weights";
    std::filesystem::create_directory_symlink(elsewhere, folder_.data() / "modelle" / "lang");
    // Makes sure the model is seen through the link; otherwise the removal below would prove
    // nothing about links.
    ASSERT_TRUE(models::is_model_installed("lang"));

    ASSERT_TRUE(models::remove_model("lang"));
    // symlink_status looks at the link itself. A plain exists would follow it and report on the
    // target instead.
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(folder_.data() / "modelle" / "lang")));
    // Deleting recursively through the link would have taken the weights along.
    EXPECT_TRUE(std::filesystem::exists(elsewhere / "model.onnx"));
    EXPECT_EQ(count["lid"], 1);
}

}  // namespace
}  // namespace dovar::models_test
