// The built-in catalog document and its reader.

#include <gtest/gtest.h>

#include <barrier>
#include <string>
#include <thread>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/models/benchmark.hpp"
#include "dovar/models/catalog.hpp"

namespace dovar::models_test {
namespace {

// A string_view, so each use wraps it in std::string before joining it with a literal.
constexpr std::string_view kGh = "https://github.com/k2-fsa/sherpa-onnx/releases/download/";

// The published files: the first download of each model, in catalog order.
const std::vector<std::pair<std::string, std::string>>& expected_downloads() {
    // Built once, on the first call, and kept for the whole run, so the returned reference stays
    // valid. The rows must stand in the same order as the ids in the first test, which pairs them
    // by index.
    static const std::vector<std::pair<std::string, std::string>> rows = {
        {std::string(kGh) + "asr-models/sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8.tar.bz2",
         "1495e91b59d7fc53ddca91f3431758ec99f8fa253fdb0e1e851be0f72b14b0f9"},
        {std::string(kGh) + "asr-models/sherpa-onnx-whisper-turbo.tar.bz2",
         "b11acbbcd660b44a8e0df33724feb5aaa709cf65668f2823d59f656312544f22"},
        {std::string(kGh) + "asr-models/sherpa-onnx-sense-voice-zh-en-ja-ko-yue-int8-2025-09-09.tar.bz2",
         "7305f7905bfcf77fa0b39388a313f3da35c68d971661a65475b56fb2162c8e63"},
        {std::string(kGh) + "asr-models/silero_vad.onnx",
         "9e2449e1087496d8d4caba907f23e0bd3f78d91fa552479bb9c23ac09cbb1fd6"},
        {std::string(kGh) + "speaker-segmentation-models/sherpa-onnx-pyannote-segmentation-3-0.tar.bz2",
         "24615ee884c897d9d2ba09bb4d30da6bb1b15e685065962db5b02e76e4996488"},
        {std::string(kGh) + "asr-models/sherpa-onnx-whisper-tiny.tar.bz2",
         "c46116994e539aa165266d96b325252728429c12535eb9d8b6a2b10f129e66b1"},
        {"https://huggingface.co/mistralai/Ministral-3-3B-Instruct-2512-GGUF/resolve/main/"
         "Ministral-3-3B-Instruct-2512-Q4_K_M.gguf",
         "9ed150d4367e68df0ac8e1540f6ddc65b42d0ee26378329d1ecbca60f93fc5f8"},
        {"https://huggingface.co/mistralai/Ministral-3-8B-Instruct-2512-GGUF/resolve/"
         "0102285ad796bd99af90f58de616092e5630e970/Ministral-3-8B-Instruct-2512-Q4_K_M.gguf",
         "33e7a72cf5e6e2cfc2f2847075acc013d68bba023e35310cef86b5cf8fdca761"},
        {"https://huggingface.co/mistralai/Ministral-3-14B-Instruct-2512-GGUF/resolve/"
         "74fac473c43357d7fb2671713608183cc72496d0/Ministral-3-14B-Instruct-2512-Q4_K_M.gguf",
         "824e0f3373e69b84f2cae46fdcb9bd1ebc6ab3bfc7acc125d818b7b8178cc613"},
        {"https://huggingface.co/gpustack/bge-m3-GGUF/resolve/2d48f1737679ad900d5c26c5aad5410e9c70fdca/"
         "bge-m3-Q8_0.gguf",
         "950f4a8e5e19477a6d3c26d2f162233c20002c601f75e4b002e3239997821167"},
        {"https://huggingface.co/unsloth/embeddinggemma-2-GGUF/resolve/031f0d4b35536f69ab3509d4893c923264fcf253/"
         "embeddinggemma-2-Q8_0.gguf",
         "6f1bd4ac6c5df7444f9cca7ca36cafe6cfa34cd6f49fefb1e0b4be8143aed8bc"},
        {"https://huggingface.co/gpustack/bge-reranker-v2-m3-GGUF/resolve/3093af03b1a635e67b084b1d8c03c5f5e020fd05/"
         "bge-reranker-v2-m3-Q8_0.gguf",
         "a43c7c9b11a4c1517e5bf95151960e1621d1b72f7a493364b01e386cf1aaa1d3"},
    };
    return rows;
}

// Every download of a model: archive or file, then its extra files.
std::vector<std::pair<std::string, std::string>> downloads_of(const models::CatalogModel& m) {
    std::vector<std::pair<std::string, std::string>> out;
    // The order matters: the first test compares the front element with the published table, so
    // the main download has to come before the extra files.
    if (m.archive) out.emplace_back(m.archive->url, m.archive->sha256);
    if (m.file) out.emplace_back(m.file->url, m.file->sha256);
    for (const auto& f : m.extraFiles) out.emplace_back(f.url, f.sha256);
    return out;
}

bool is_lower_hex_digest(std::string_view s) {
    // SHA-256 has 256 bits, which are 64 hex digits. Capital letters are refused, so a digest has
    // just one accepted spelling.
    if (s.size() != 64) return false;
    for (const char c : s) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

class BuiltinCatalog : public ::testing::Test {
protected:
    // The catalog is shared by the whole process. Restoring it before each test removes a list
    // published by an earlier one, and restoring it afterwards keeps this suite's own lists from
    // reaching others.
    void SetUp() override { models::restore_builtin_model_catalog(); }
    void TearDown() override { models::restore_builtin_model_catalog(); }
};

TEST_F(BuiltinCatalog, HoldsTheTwelveModelsInOrderWithThePublishedFiles) {
    const auto catalog = models::model_catalog();
    const std::vector<std::string> ids = {
        "parakeet-tdt-0.6b-v3", "whisper-large-v3-turbo-int8", "sensevoice-small-int8", "silero-vad-v5",
        "speaker-diarization-pyannote3-eres2net", "whisper-tiny-lid", "ministral-3-3b-instruct-2512-q4km",
        "ministral-3-8b-instruct-2512-q4km", "ministral-3-14b-instruct-2512-q4km", "bge-m3-q8",
        "embeddinggemma-2-q8", "bge-reranker-v2-m3-q8"};
    // ASSERT, because the loop indexes the catalog by position and would run past the end of a
    // shorter one.
    ASSERT_EQ(catalog->size(), ids.size());
    for (std::size_t i = 0; i < ids.size(); ++i) {
        const auto& m = (*catalog)[i];
        SCOPED_TRACE(m.id);
        EXPECT_EQ(m.id, ids[i]);
        const auto files = downloads_of(m);
        // Must stop the test here, since front() on an empty vector is undefined.
        ASSERT_FALSE(files.empty());
        EXPECT_EQ(files.front(), expected_downloads()[i]);
        // The two flags must differ, so a model with both an archive and a file fails just like
        // one with neither.
        EXPECT_NE(m.archive.has_value(), m.file.has_value()) << "one archive or one file";
        // Goes through the extra files too, which the table of first downloads does not cover.
        for (const auto& [url, digest] : files) {
            EXPECT_TRUE(url.starts_with("https://github.com/") || url.starts_with("https://huggingface.co/")) << url;
            EXPECT_TRUE(is_lower_hex_digest(digest)) << digest;
        }
        EXPECT_FALSE(m.license.empty());
        EXPECT_FALSE(m.attribution.empty());
    }
    // Position 4 is the diarization model in the id list above. It is the one entry here whose
    // second download is checked exactly.
    const auto& diarization = (*catalog)[4];
    ASSERT_EQ(diarization.extraFiles.size(), 1U);
    EXPECT_EQ(diarization.extraFiles[0].name, "embedding.onnx");
    // Compared byte for byte, spelling of the path included, because the address must be the one
    // the file is served under.
    EXPECT_EQ(diarization.extraFiles[0].url,
              std::string(kGh) + "speaker-recongition-models/3dspeaker_speech_eres2net_sv_en_voxceleb_16k.onnx");
    EXPECT_EQ(diarization.extraFiles[0].sha256, "c4947caf150b8502fdd75bbe4089b971ab1ec42e90ee3ba547faca2cde44d9ee");
    // sizeBytes is the total of all downloads of a model, so taking away the extra file leaves the
    // archive. Changing the size of either file means changing the total as well.
    EXPECT_EQ(diarization.sizeBytes - diarization.extraFiles[0].sizeBytes, 6'958'444U) << "the archive's size";
}

TEST_F(BuiltinCatalog, KeepsTheFactsTheRestOfTheProgramReads) {
    const auto catalog = models::model_catalog();
    // Gives the first model of a task in catalog order, so the order of the entries carries
    // meaning: another "llm" entry placed before the 3B one would change the answer. An unknown
    // task gives an empty string, which fails the comparison.
    const auto by_task = [&](std::string_view task) {
        for (const auto& m : *catalog) {
            if (m.task == task) return m.id;
        }
        return std::string();
    };
    EXPECT_EQ(by_task("llm"), "ministral-3-3b-instruct-2512-q4km");
    EXPECT_EQ(by_task("embed"), "bge-m3-q8");

    const auto parakeet = models::find_catalog_model("parakeet-tdt-0.6b-v3");
    ASSERT_TRUE(parakeet);
    EXPECT_EQ(parakeet->engine, models::ModelEngine::SherpaTransducer);
    EXPECT_EQ(parakeet->archive->stripPrefix, "sherpa-onnx-nemo-parakeet-tdt-0.6b-v3-int8/");
    // The names are relative to stripPrefix, and their order is compared too.
    EXPECT_EQ(parakeet->archive->keep,
              (std::vector<std::string>{"encoder.int8.onnx", "decoder.int8.onnx", "joiner.int8.onnx", "tokens.txt"}));
    EXPECT_EQ(models::reference_value(*parakeet, "rtf", "x86-cpu"), 0.2);
    // No other platform stands in: the entry has a value for "x86-cpu", yet "x86-npu" gives none.
    // A metric that the model lacks also gives nullopt, not 0.
    EXPECT_EQ(models::reference_value(*parakeet, "rtf", "x86-npu"), std::nullopt);
    EXPECT_EQ(models::reference_value(*parakeet, "prefillTps", "apple"), std::nullopt);
    EXPECT_EQ(parakeet->languages.size(), 25U);
    EXPECT_EQ(parakeet->languageQuality.at("de"), 3);
    EXPECT_EQ(parakeet->languageQuality.at("mt"), 2);

    const auto gemma = models::find_catalog_model("embeddinggemma-2-q8");
    // Checks the optional inside the optional as well, because the lines below read through both.
    ASSERT_TRUE(gemma && gemma->embedding);
    EXPECT_EQ(gemma->runtimePending, "gemma-embedding2");
    // The space at the end belongs to the prefix.
    EXPECT_EQ(gemma->embedding->queryPrefix, "task: search result | query: ");
    // The placeholders are still in the text: the catalog stores the pattern, not a filled-in
    // prefix.
    EXPECT_EQ(gemma->embedding->documentPrefix, "title: {title} | text: ");

    const auto small = models::find_catalog_model("ministral-3-3b-instruct-2512-q4km");
    ASSERT_TRUE(small);
    EXPECT_EQ(small->languageQuality.size(), 40U);
    // Compares the whole list, so a second role for this model would fail here.
    EXPECT_EQ(small->roles, std::vector<std::string>{"llm-fast"});
    // The name on disk differs from the last part of the download's URL, so code that looks for
    // the file must use this field.
    EXPECT_EQ(small->file->name, "model.gguf");
    EXPECT_EQ(models::find_catalog_model("silero-vad-v5")->file->name, "silero_vad.onnx");

    // Ids are compared byte for byte.
    EXPECT_FALSE(models::find_catalog_model("Parakeet-tdt-0.6b-v3"));
    EXPECT_FALSE(models::find_catalog_model(" parakeet-tdt-0.6b-v3"));
}

TEST_F(BuiltinCatalog, ConcurrentFirstCallersGetOneList) {
    constexpr int kThreads = 8;
    // Holds every thread until all eight have arrived, so that the calls to model_catalog() come
    // as close together as possible. Without it the first thread could be done before the last one
    // starts.
    std::barrier start(kThreads);
    // Sized before the threads start: each one writes only its own element, so no lock is needed
    // and nothing is moved in memory.
    std::vector<std::shared_ptr<const models::Catalog>> seen(kThreads);
    std::vector<std::thread> threads;
    for (int i = 0; i < kThreads; ++i) {
        // The index is captured by value because the loop goes on changing it. The rest is
        // captured by reference and outlives the threads, which are joined below.
        threads.emplace_back([&, i] {
            start.arrive_and_wait();
            seen[i] = models::model_catalog();
        });
    }
    // Every thread must be joined before its element is read.
    for (auto& t : threads) t.join();
    for (const auto& list : seen) {
        // Compares addresses, not contents: eight equal copies would fail.
        EXPECT_EQ(list.get(), seen.front().get());
        EXPECT_EQ(list->size(), 12U);
    }
}

TEST_F(BuiltinCatalog, PublishedListStandsInUntilTheBuiltinOneIsRestored) {
    // An empty list is a valid one to publish and does not bring back the built-in catalog by
    // itself.
    models::publish_model_catalog({});
    EXPECT_TRUE(models::model_catalog()->empty());
    models::restore_builtin_model_catalog();
    EXPECT_EQ(models::model_catalog()->size(), 12U);
}

TEST_F(BuiltinCatalog, WrittenEntryHasEveryKeyInDeclarationOrder) {
    const auto silero = models::find_catalog_model("silero-vad-v5");
    ASSERT_TRUE(silero);
    const std::string text = models::catalog_model_json(*silero);
    const auto value = json::parse_value(text);
    ASSERT_TRUE(value) << text;
    const std::vector<std::string_view> keys = {
        "id", "task", "engine", "name", "version", "languages", "license", "attribution", "sizeBytes", "minRamGb",
        "recommendedRamGb", "archive", "file", "reference", "roles", "default", "quality", "languageQuality",
        "extraFiles", "embedding", "runtimePending"};
    // Each search starts behind the key found before it, so a key written too early is not found
    // from there and the test stops. For example, "task" ahead of "id" would be missed.
    std::size_t at = 0;
    for (const auto key : keys) {
        // Quotes and colon are part of the search text, so "file" matches neither a longer key nor
        // a plain value.
        const std::string quoted = "\"" + std::string(key) + "\":";
        const std::size_t found = text.find(quoted, at);
        ASSERT_NE(found, std::string::npos) << key;
        at = found + quoted.size();
    }
    // Absent parts are written as null, and empty lists and maps as [] and {}, so no key is ever
    // left out for this entry.
    EXPECT_NE(text.find(R"("archive":null,"file":{"url":")"), std::string::npos) << text;
    EXPECT_NE(text.find(R"("reference":{},"roles":[],"default":true,"quality":3,"languageQuality":{},)"
                        R"("extraFiles":[],"embedding":null,"runtimePending":null})"),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(R"("engine":"sherpa-vad")"), std::string::npos);
    // A whole number in a floating-point field keeps its decimal part.
    EXPECT_NE(text.find(R"("minRamGb":1.0)"), std::string::npos);
    // And it reads back as the same entry.
    EXPECT_EQ(models::parse_model_catalog(R"({"models":[)" + text + "]}"), models::Catalog{*silero});
}

}  // namespace
}  // namespace dovar::models_test
