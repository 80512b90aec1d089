// Hardware fit, rows, missing recommended models and the overview document.

#include <gtest/gtest.h>

#include <map>

#include "dovar/common/texts.hpp"

#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/models/overview.hpp"
#include "models_fixture.h"
#include "support/test_paths.h"

namespace dovar::models_test {
namespace {

constexpr std::string_view kParakeet = "parakeet-tdt-0.6b-v3";
constexpr std::string_view kSilero = "silero-vad-v5";
constexpr std::string_view kSmall = "ministral-3-3b-instruct-2512-q4km";
constexpr std::string_view kLarge = "ministral-3-8b-instruct-2512-q4km";
constexpr std::string_view kChat = "ministral-3-14b-instruct-2512-q4km";

// The 200 GB default keeps disk space out of the verdict unless a case passes its own figure, such
// as 0.3 for a disk that is too small.
platform::Hardware machine(std::string hardware_class, double ram_gb, double free_disk_gb = 200) {
    platform::Hardware h;
    h.os = "linux";
    h.arch = "x86_64";
    h.cpu = "Test CPU";
    h.cores = 8;
    h.hardware_class = std::move(hardware_class);
    h.ram_gb = ram_gb;
    h.free_disk_gb = free_disk_gb;
    h.acceleration = "cpu";
    return h;
}

class Overview : public ModelsTest {
protected:
    void SetUp() override {
        // The base goes first: it resets the settings cell and sets its own machine, which would
        // otherwise wipe what the following lines put in place.
        ModelsTest::SetUp();
        models::restore_builtin_model_catalog();
        use_machine(machine("apple", 16.0));
        settings({}, {"de", "en"});
    }
    void TearDown() override {
        ModelsTest::TearDown();
        // The base publishes an empty catalog, so the built-in one has to come back after it, or
        // later tests in the same process would find no models.
        models::restore_builtin_model_catalog();
    }

    static void use_machine(platform::Hardware h) {
        // The same figure serves as machine memory and as process memory, so the two cannot
        // disagree in these tests.
        models::testing::set_machine([h] { return h; }, h.ram_gb);
    }
    static void settings(storage::TextMap active, std::vector<std::string> spoken) {
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::default_settings();
        s.activeModels = std::move(active);
        s.spokenLanguages = std::move(spoken);
        storage::publish_settings(std::move(s));
    }
    // value() throws for an id the catalog does not hold, so a mistyped constant ends the test at
    // once.
    static models::CatalogModel entry(std::string_view id) { return models::find_catalog_model(id).value(); }
    static models::OverviewContext context() {
        models::OverviewContext c;
        c.hardware = models::machine_hardware();
        return c;
    }
};

TEST_F(Overview, HardwareFitFirstRuleWins) {
    install(kSilero);
    // In an expected fit the first number stays the same for a model and the second is the
    // machine's memory: kChat gives 32 and 16 on the 16 GB machine, 32 and 4 on the 4 GB one. That
    // last case is short of both disk and memory, and the disk text has to win.
    const struct {
        std::string_view name;
        std::string_view id;
        platform::Hardware hardware;
        models::ModelFit fit;
    } cases[] = {
        {"below the minimum", kLarge, machine("apple", 8.0), {"unsuitable", "models.fit.ram_low", 16, 8}},
        {"at the minimum, below the recommendation", kChat, machine("apple", 16.0), {"possible", "models.fit.slow", 32, 16}},
        {"large model on a CPU-only x86", kLarge, machine("x86-cpu", 16.0), {"possible", "models.fit.slow", 16, 16}},
        {"small model on a CPU-only x86", kSmall, machine("x86-cpu", 16.0), {"recommended", "models.fit.good", 8, 16}},
        {"too little disk", kParakeet, machine("apple", 16.0, 0.3), {"unsuitable", "models.fit.disk", 8, 16}},
        {"installed, disk does not count", kSilero, machine("apple", 16.0, 0.0), {"recommended", "models.fit.good", 1, 16}},
        {"disk before memory", kChat, machine("apple", 4.0, 1.0), {"unsuitable", "models.fit.disk", 32, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(models::hardware_fit(entry(c.id), c.hardware), c.fit);
    }
    // Installed only after the loop, since the "too little disk" case needs this model to be
    // absent. The same machine with 0.3 GB free now turns from unsuitable to recommended.
    install(kParakeet);
    EXPECT_EQ(models::hardware_fit(entry(kParakeet), machine("apple", 16.0, 0.3)),
              (models::ModelFit{"recommended", "models.fit.good", 8, 16}));
}

TEST_F(Overview, ActiveRolesInRoleOrder) {
    // Only llm-quality is chosen by hand. The llm-fast role in the expected list comes from the
    // catalog default, and embed comes from the id set in the context.
    settings({{"llm-quality", std::string(kSmall)}, {"asr", "no-longer-in-the-catalog"}}, {"de"});
    models::OverviewContext c = context();
    c.embed_id = std::string(kSmall);
    EXPECT_EQ(models::active_roles_of(kSmall, c), (std::vector<std::string>{"llm-fast", "llm-quality", "embed"}));
    // A stale choice falls back to the default recogniser.
    EXPECT_EQ(models::active_roles_of(kParakeet, c), (std::vector<std::string>{"asr"}));
    EXPECT_TRUE(models::active_roles_of(kChat, c).empty());

    // The row takes its downloading flag from this callback and its installed flag from the disk,
    // so a running download shows as the one without the other.
    c.downloads.is_running = [](std::string_view id) { return id == kChat; };
    c.advice = models::build_model_advice(c.hardware, std::vector<std::string>{"de"});
    const auto row = models::build_model_overview_row(entry(kChat), c);
    EXPECT_TRUE(row.downloading);
    EXPECT_FALSE(row.installed);
    EXPECT_EQ(row.model, entry(kChat));
    ASSERT_TRUE(row.rating);
    EXPECT_EQ(*row.rating, c.advice.at(std::string(kChat)));
    // Without advice for the model the row is still built, only its rating stays empty.
    c.advice.clear();
    EXPECT_FALSE(models::build_model_overview_row(entry(kChat), c).rating);
}

TEST_F(Overview, MissingRecommendedModels) {
    const auto hw = machine("apple", 16.0);
    // The whole list is compared, so its order is part of the check as well as its members. Of the
    // language models only kLarge is named for this machine.
    EXPECT_EQ(models::list_missing_recommended_models(hw),
              (std::vector<std::string>{std::string(kLarge), std::string(kParakeet), std::string(kSilero),
                                        "speaker-diarization-pyannote3-eres2net"}));
    install(kParakeet);
    const auto missing = models::list_missing_recommended_models(hw);
    EXPECT_EQ(std::ranges::count(missing, kParakeet), 0);
    // Four entries less the one just installed.
    EXPECT_EQ(missing.size(), 3U);

    // Running downloads do not count as installed.
    models::DownloadViews running;
    // kSilero is still absent on disk while its download runs, so it stays in the missing list and
    // the overview is not ready.
    running.is_running = [](std::string_view id) { return id == kSilero; };
    const auto overview = models::build_models_overview(running);
    EXPECT_EQ(std::ranges::count(overview.missing, kSilero), 1);
    EXPECT_FALSE(overview.ready);
}

TEST_F(Overview, WithoutARecogniserThereAreNoEstimates) {
    models::CatalogModel vad = catalog_model("vad", "vad", models::ModelEngine::SherpaVad, true);
    // A catalog with a voice detector alone: its row is still listed, but no estimate can be made
    // and ready stays false.
    models::publish_model_catalog({vad});
    const auto overview = models::build_models_overview({});
    EXPECT_TRUE(overview.estimates.empty());
    EXPECT_FALSE(overview.ready);
    ASSERT_EQ(overview.models.size(), 1U);

    models::publish_model_catalog({});
    const auto empty = models::build_models_overview({});
    EXPECT_TRUE(empty.models.empty());
    EXPECT_TRUE(empty.missing.empty());
    const std::string text = models::write_models_overview_json(empty);
    // Only the end of the text is compared, because the object in front of it is not fixed by this
    // test. The order of the keys counts.
    EXPECT_TRUE(text.ends_with(R"(},"models":[],"estimates":[],"missing":[],"ready":false,"downloads":[]})")) << text;
}

TEST_F(Overview, DocumentMatchesTheGoldenFile) {
    set_ui_language("en");
    use_machine(machine("apple", 16.0));
    install(kParakeet);
    install(kSilero);
    models::DownloadViews views;
    views.is_running = [](std::string_view id) { return id == kLarge; };
    // The figures are bytes received and bytes in total, and they reach the document through the
    // downloads list, so they must agree with the golden file.
    views.list = [] {
        return std::vector<models::ModelProgress>{{std::string(kLarge), "download", 1'048'576, 5'198'911'904}};
    };
    const auto overview = models::build_models_overview(views);
    ASSERT_EQ(overview.models.size(), 11U);
    for (const auto& row : overview.models) EXPECT_NE(row.model.id, "embeddinggemma-2-q8");
    EXPECT_TRUE(overview.ready);
    EXPECT_EQ(overview.estimates.size(), 4U);

    const std::string text = models::write_models_overview_json(overview);
    // Binary mode keeps line ends as they are. If the file cannot be opened, golden is empty and
    // the comparison fails.
    std::ifstream in(std::filesystem::path(DOVAR_MODELS_GOLDEN_DIR) / "models_overview.json", std::ios::binary);
    const std::string golden{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_EQ(text, golden);
    if (text != golden) {
        // On a mismatch the full text is kept in the temporary folder, where it can be compared
        // with the golden file or copied over it after an intended change.
        std::ofstream(std::filesystem::temp_directory_path() / "models_overview.actual.json", std::ios::binary) << text;
    }
    const auto value = json::parse_value(text);
    ASSERT_TRUE(value);

    // The names follow the interface language; the catalog's own stays the fallback.
    set_ui_language("de");
    // The names are fixed while the overview is built, so the language has to be switched before
    // this call and can be set back right after it.
    const auto german = models::build_models_overview(views);
    set_ui_language("en");
    std::map<std::string, std::string> names;
    // operator[] adds an empty name for an id that has no row, so a missing model shows up below
    // as a wrong name.
    for (const auto& row : german.models) names[row.model.id] = row.model.name;
    EXPECT_EQ(names["speaker-diarization-pyannote3-eres2net"], "Sprecher erkennen (pyannote 3.0 + ERes2Net)");
    EXPECT_EQ(names["whisper-tiny-lid"], "Sprache bestimmen (Whisper tiny)");
    EXPECT_EQ(names["parakeet-tdt-0.6b-v3"], "NVIDIA Parakeet TDT 0.6B v3");
    auto unnamed = *models::find_catalog_model("whisper-tiny-lid");
    // With an id that has no text of its own, the name stored in the catalog entry is what
    // remains.
    unnamed.id = "not-in-the-texts";
    EXPECT_EQ(models::display_model_name(unnamed), unnamed.name);
}

}  // namespace
}  // namespace dovar::models_test
