/*
 * Checks when a model counts as installed, how engine names convert to text and back, and how a
 * published catalog is shared. Installation is judged from the disk alone: an id must be a single
 * folder name, and that folder must hold a marker file named installed.json. The catalog tests
 * swap the list of the whole process, while a caller that already holds the old list keeps it
 * unchanged.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "models_fixture.h"

namespace dovar::models_test {
namespace {

class Installed : public ModelsTest {};

TEST_F(Installed, OnlyARegularMarkerFileCounts) {
    install("plain");
    std::filesystem::create_directories(modelle() / "dir-marker" / "installed.json");
    std::filesystem::create_directories(modelle() / "no-marker");
    touch(root() / "elsewhere" / "installed.json");
    std::filesystem::create_directories(modelle() / "linked");
    // A link to a regular file counts, because the check looks at the target. The dangling link
    // below has no target and does not.
    std::filesystem::create_symlink(root() / "elsewhere" / "installed.json", modelle() / "linked" / "installed.json");
    std::filesystem::create_directories(modelle() / "dangling");
    std::filesystem::create_symlink(root() / "nowhere.json", modelle() / "dangling" / "installed.json");

    EXPECT_TRUE(models::is_model_installed("plain"));
    EXPECT_TRUE(models::is_model_installed("linked"));
    EXPECT_FALSE(models::is_model_installed("dir-marker"));
    EXPECT_FALSE(models::is_model_installed("no-marker"));
    EXPECT_FALSE(models::is_model_installed("dangling"));
    EXPECT_FALSE(models::is_model_installed("absent"));
}

TEST_F(Installed, IdsThatAreNotOneFolderNameAreNeverInstalled) {
    install("x");
    touch(root() / "installed.json");
    // The last two would lead to the folder of the installed "x", and ".." leads out of the models
    // folder, so the id itself has to be refused before any path is looked up.
    for (const char* id : {"", ".", "..", "x/.", "../modelle/x"}) {
        EXPECT_FALSE(models::is_model_installed(id)) << id;
    }
}

TEST(ModelEngineText, RoundTripsEveryEngineAndRejectsOthers) {
    // Relies on the enumerators being numbered from 0 without gaps and on LlamaGguf being the
    // last. An engine added behind it is not tested until this bound moves.
    for (int i = 0; i <= static_cast<int>(models::ModelEngine::LlamaGguf); ++i) {
        const auto engine = static_cast<models::ModelEngine>(i);
        EXPECT_EQ(models::parse_model_engine(models::model_engine_text(engine)), engine);
    }
    EXPECT_EQ(models::model_engine_text(models::ModelEngine::SherpaSenseVoice), "sherpa-sense-voice");
    EXPECT_FALSE(models::parse_model_engine("Sherpa-Whisper"));
    EXPECT_FALSE(models::parse_model_engine(""));
}

TEST(Catalog, PublishedListIsSharedAndHoldersKeepTheirCopy) {
    models::Catalog c{catalog_model("a", "asr", models::ModelEngine::SherpaWhisper)};
    models::publish_model_catalog(c);
    // Holds a reference to the list of that moment. Publishing swaps in a new list and leaves this
    // one alone, so it still has one entry afterwards.
    const auto held = models::model_catalog();
    models::publish_model_catalog({});
    EXPECT_EQ(held->size(), 1U);
    EXPECT_TRUE(models::model_catalog()->empty());
    EXPECT_FALSE(models::find_catalog_model("a"));
}

}  // namespace
}  // namespace dovar::models_test
