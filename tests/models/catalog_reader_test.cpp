// The catalog reader's rules on small documents.

#include <gtest/gtest.h>

#include <string>
#include <map>
#include <vector>

#include "dovar/models/catalog.hpp"

namespace dovar::models_test {
namespace {

// A model object with every required key; `extra` goes in before the end.
std::string model_text(std::string_view id, std::string_view extra = "", bool with_license = true) {
    // The id goes in unescaped, so it must not contain quotes or backslashes.
    std::string s = R"({"id":")" + std::string(id) +
                    R"(","task":"asr","engine":"sherpa-whisper","name":"N","version":"1","languages":["de"],)";
    // Leaving out this one required key is what makes the faulty model of the first case.
    if (with_license) s += R"("license":"MIT",)";
    s += R"("attribution":"A","sizeBytes":10,"minRamGb":1.5,"recommendedRamGb":2)";
    // Goes behind all regular keys, so an `extra` that names one of them again yields a repeated
    // key, as the "repeated id" case does.
    if (!extra.empty()) s += "," + std::string(extra);
    return s + "}";
}

std::string replaced(std::string s, std::string_view from, std::string_view to) {
    // Changes only the first match. `from` must occur in the text: otherwise find() gives npos and
    // replace() throws std::out_of_range.
    s.replace(s.find(from), from.size(), to);
    return s;
}

std::string document(std::vector<std::string> models, std::string_view around = "") {
    std::string s = R"({"format":"roduz-urera-vadoroz/1","version":"x",)";
    // Goes in before the models list, so an extra "models" key there is the first of two.
    if (!around.empty()) s += std::string(around) + ",";
    s += R"("models":[)";
    for (std::size_t i = 0; i < models.size(); ++i) s += (i ? "," : "") + models[i];
    return s + "]}";
}

// The reader takes a document whole or not at all: in the first case model "a" is complete, yet
// the missing license of "b" loses both. Numbers are checked for range as well, and 256 is the
// first value too large for the 8-bit quality.
TEST(CatalogReader, AnyFaultGivesAnEmptyCatalog) {
    const struct {
        std::string_view name;
        std::string text;
    } cases[] = {
        {"second model without license", document({model_text("a"), model_text("b", "", false)})},
        {"repeated id", document({model_text("a", R"("id":"b")")})},
        {"quality 256", document({model_text("a", R"("quality":256)")})},
        {"negative quality", document({model_text("a", R"("quality":-1)")})},
        {"a second models key", document({model_text("a")}, R"("models":[])")},
        {"no models key", R"({"format":"roduz-urera-vadoroz/1"})"},
        {"trailing text", document({model_text("a")}) + " x"},
        {"unknown engine", replaced(document({model_text("a")}), "sherpa-whisper", "sherpa-kaldi")},
        {"fractional size", document({model_text("a", R"("extraFiles":[{"url":"u","sha256":"s","name":"n",)"
                                                       R"("sizeBytes":1.5}])")})},
        {"negative size", replaced(document({model_text("a")}), R"("sizeBytes":10)", R"("sizeBytes":-1)")},
        {"fractional model size", replaced(document({model_text("a")}), R"("sizeBytes":10)", R"("sizeBytes":1.5)")},
        {"null roles", document({model_text("a", R"("roles":null)")})},
        {"language quality as text", document({model_text("a", R"("languageQuality":{"de":"3"})")})},
        {"top level array", "[" + model_text("a") + "]"},
        {"malformed", document({model_text("a")}).substr(0, 40)},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_TRUE(models::parse_model_catalog(c.text).empty()) << c.text;
    }
    // The counter-check: the same helpers without a fault give a readable document, so the empty
    // results above come from the faults and not from the way the text is built.
    EXPECT_EQ(models::parse_model_catalog(document({model_text("a"), model_text("b")})).size(), 2U);
}

TEST(CatalogReader, OptionalKeysTakeTheirDefaults) {
    // "notes" is a key the reader does not know and skips, nested value included. Null counts as
    // absent for these three keys, while "roles" rejects it, as the cases above show.
    const auto catalog = models::parse_model_catalog(document(
        {model_text("a", R"("notes":{"any":[1,2]},"archive":null,"runtimePending":null,"embedding":null)")}));
    ASSERT_EQ(catalog.size(), 1U);
    const models::CatalogModel& m = catalog[0];
    // 2 is the value for a missing "quality", not 0.
    EXPECT_EQ(m.quality, 2);
    EXPECT_FALSE(m.isDefault);
    EXPECT_FALSE(m.archive);
    EXPECT_FALSE(m.file);
    EXPECT_FALSE(m.runtimePending);
    EXPECT_FALSE(m.embedding);
    EXPECT_TRUE(m.reference.empty());
    EXPECT_TRUE(m.roles.empty());
    EXPECT_TRUE(m.extraFiles.empty());
    EXPECT_DOUBLE_EQ(m.minRamGb, 1.5);
    // The document says 2 without a decimal point, which is accepted for a floating-point field.
    EXPECT_DOUBLE_EQ(m.recommendedRamGb, 2.0);
    EXPECT_EQ(m.engine, models::ModelEngine::SherpaWhisper);
}

TEST(CatalogReader, MapsKeepTheLastOfRepeatedKeys) {
    const auto catalog = models::parse_model_catalog(document({model_text(
        "a", R"("languageQuality":{"de":1,"en":2,"de":3},"reference":{"rtf":{"apple":0.5,"apple":0.25},)"
             R"("rtf":{"x86-cpu":0.75}},"file":{"url":"u","sha256":"s","name":"f.onnx"},)"
             R"("embedding":{"dimensions":4,"pooling":"mean","maxTokens":8})")}));
    ASSERT_EQ(catalog.size(), 1U);
    const models::CatalogModel& m = catalog[0];
    // The later "de" wins, 3 over 1. This leniency holds for maps only: a repeated key of the
    // model object itself is a fault.
    EXPECT_EQ(m.languageQuality, (std::map<std::string, std::uint8_t, std::less<>>{{"de", 3}, {"en", 2}}));
    ASSERT_EQ(m.reference.size(), 1U);
    // The second "rtf" replaces the first as a whole. The two are not merged, so both "apple"
    // values are gone and only "x86-cpu" remains.
    EXPECT_EQ(m.reference.at("rtf"), (std::map<std::string, double, std::less<>>{{"x86-cpu", 0.75}}));
    ASSERT_TRUE(m.file);
    // A file without "sizeBytes" is accepted and has size 0, so 0 here means that no size was
    // given.
    EXPECT_EQ(m.file->sizeBytes, 0U);
    ASSERT_TRUE(m.embedding);
    // Missing prefixes come out as empty text and do not make the embedding block invalid.
    EXPECT_EQ(m.embedding->queryPrefix, "");
    EXPECT_EQ(m.embedding->dimensions, 4U);
}

}  // namespace
}  // namespace dovar::models_test
