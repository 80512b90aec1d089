/*
 * Gives a test a temporary data folder, a fake engine factory and a published model catalog, and
 * takes them away again afterwards. SetUp installs the process-wide pieces, the factory and the
 * catalog, and TearDown replaces them with null and an empty catalog. Models are then "installed"
 * by writing tiny placeholder files below the folder "modelle", and key() builds the matching
 * paths that a test hands to the code it checks.
 */
#pragma once
// A private data folder with installed fake models, a data key in memory,
// the fake engines and a catalog, for each test.

#include <optional>
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "dovar/asr/engine.hpp"
#include "dovar/asr/recognizer_cache.hpp"
#include "dovar/asr/session.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/platform/secret_store.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "fake_engine.h"
#include "../support/catalog_model.h"
#include "../support/temp_data_folder.h"

namespace dovar::asr_test {

inline models::CatalogModel entry(std::string id, std::string task, models::ModelEngine engine,
                                  bool is_default = false) {
    return test_support::catalog_model(std::move(id), std::move(task), engine, is_default);
}

// parakeet (default transducer), sense (SenseVoice, best for "en"), whisper,
// silero (detector), lid.
inline models::Catalog standard_catalog() {
    auto parakeet = entry("parakeet", "asr", models::ModelEngine::SherpaTransducer, true);
    // The two rankings oppose each other: parakeet leads for "de" with 3 against 1, sense leads
    // for "en" with 3 against 1. A choice by language therefore differs visibly from a choice by
    // default flag.
    parakeet.languageQuality = {{"de", 3}, {"en", 1}};
    auto sense = entry("sense", "asr", models::ModelEngine::SherpaSenseVoice);
    sense.languageQuality = {{"de", 1}, {"en", 3}};
    auto whisper = entry("whisper", "asr", models::ModelEngine::SherpaWhisper);
    whisper.quality = 1;
    return {parakeet, sense, whisper, entry("silero", "vad", models::ModelEngine::SherpaVad, true),
            entry("lid", "lid", models::ModelEngine::SherpaLanguageId)};
}

class AsrTest : public ::testing::Test {
public:
    void SetUp() override {
        folder_.emplace("dovar-asr");
        // A fatal failure here ends SetUp, and GoogleTest then skips the test body but still calls
        // TearDown.
        ASSERT_FALSE(folder_->root().empty());
        root_ = folder_->root();
        std::filesystem::create_directories(root_ / "modelle");
        secrets_ = folder_->secrets();
        factory_ = std::make_shared<FakeFactory>();
        asr::set_engine_factory(factory_);
        // Engines kept from an earlier test would still belong to that test's factory, so they are
        // released before this test asks for any.
        asr::release_recognizers();
        asr::release_language_identifier();
        models::publish_model_catalog(standard_catalog());
    }

    void TearDown() override {
        asr::release_recognizers();
        asr::release_language_identifier();
        asr::set_engine_factory(nullptr);
        models::publish_model_catalog({});
        // The folder goes last, after the engines that were built from paths inside it.
        folder_.reset();
    }

    const std::filesystem::path& root() const { return root_; }
    std::filesystem::path modelle() const { return root_ / "modelle"; }
    FakeFactory& factory() { return *factory_; }

    static void touch(const std::filesystem::path& path) {
        // Parent folders are created first because an ofstream does not create them.
        std::filesystem::create_directories(path.parent_path());
        std::ofstream(path) << "x";
    }

    // The model's files without the installation marker.
    void place(std::string_view id, std::initializer_list<std::string_view> files) const {
        std::filesystem::create_directories(modelle() / std::string(id));
        for (const auto f : files) touch(modelle() / std::string(id) / std::string(f));
    }
    void install(std::string_view id, std::initializer_list<std::string_view> files) const {
        place(id, files);
        // The marker is written after the model files, so place() alone yields the state of a
        // model whose files are there but whose installation is not marked.
        touch(modelle() / std::string(id) / "installed.json");
    }
    void install_parakeet() const {
        install("parakeet", {"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"});
    }
    void install_sense() const { install("sense", {"model.int8.onnx", "tokens.txt"}); }
    void install_silero() const { install("silero", {"silero_vad.onnx"}); }
    void install_lid() const { install("lid", {"tiny-encoder.int8.onnx", "tiny-decoder.int8.onnx"}); }

    // Only joins paths and checks nothing on disk, so it also works for models that were not
    // installed.
    asr::AsrModels key(std::string id) const {
        return {id, modelle() / id, modelle() / "silero" / "silero_vad.onnx"};
    }

private:
    std::optional<test_support::TempDataFolder> folder_;
    std::filesystem::path root_;
    std::shared_ptr<platform::MemorySecretStore> secrets_;
    std::shared_ptr<FakeFactory> factory_;
};

}  // namespace dovar::asr_test
