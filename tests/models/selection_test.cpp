/*
 * Checks how a role becomes a model, and a model becomes a path, from the user's choice, the
 * catalog, the installed folders and the machine. One table drives most of it: a hand-built
 * catalog is published once, then each case rebuilds the model folder, the choices and the machine
 * before its stored question is asked. Answers and errors are both flattened to strings, so one
 * comparison serves all the questions. Two shorter tests cover a catalog that lacks a role and the
 * ranking of embedding models.
 */
#include <gtest/gtest.h>

#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "dovar/common/error.hpp"
#include "models_fixture.h"

namespace dovar::models_test {
namespace {

using models::CatalogModel;
using models::ModelEngine;

constexpr std::uint64_t kMb = 1'000'000;

// The table leans on the order and the flags here. bge stands before gemma, so it is the first
// embedding model in the catalog, and lid is not marked as a default, so its role resolves to
// nothing.
models::Catalog test_catalog() {
    models::Catalog c;
    auto asr = catalog_model("parakeet", "asr", ModelEngine::SherpaTransducer, true);
    asr.quality = 3;
    c.push_back(asr);
    c.push_back(catalog_model("whisper", "asr", ModelEngine::SherpaWhisper));
    c.push_back(catalog_model("silero", "vad", ModelEngine::SherpaVad, true));
    c.push_back(catalog_model("lid", "lid", ModelEngine::SherpaLanguageId));
    auto fast = catalog_model("fast", "llm", ModelEngine::LlamaGguf, true, {"llm-fast"});
    // fast fits the 8 GB machine of the table, while quality with its minimum of 12 does not. That
    // gap is what makes llm-quality fall back to fast there.
    fast.minRamGb = 4;
    fast.recommendedRamGb = 6;
    fast.file = models::SingleFile{"https://example.invalid/fast", "00", "fast.gguf", 0};
    c.push_back(fast);
    auto quality = catalog_model("quality", "llm", ModelEngine::LlamaGguf, true, {"llm-quality"});
    quality.quality = 3;
    quality.minRamGb = 12;
    quality.recommendedRamGb = 16;
    quality.file = models::SingleFile{"https://example.invalid/quality", "00", "quality.gguf", 0};
    c.push_back(quality);
    // No file is set for this entry, which is how the table reaches the default name model.gguf.
    auto chat = catalog_model("chat", "llm", ModelEngine::LlamaGguf, false, {"llm-chat"});
    chat.quality = 3;
    chat.minRamGb = 16;
    chat.recommendedRamGb = 24;
    c.push_back(chat);
    auto bge = catalog_model("bge", "embed", ModelEngine::LlamaGguf, true, {"embed"});
    bge.quality = 3;
    // Twice the size of gemma and of higher quality: bge wins when memory is ample, gemma when it
    // is short.
    bge.sizeBytes = 600 * kMb;
    bge.minRamGb = 2;
    bge.recommendedRamGb = 8;
    c.push_back(bge);
    auto gemma = catalog_model("gemma", "embed", ModelEngine::LlamaGguf, true, {"embed"});
    gemma.sizeBytes = 300 * kMb;
    gemma.minRamGb = 1;
    gemma.recommendedRamGb = 6;
    c.push_back(gemma);
    auto pending = catalog_model("pending", "embed", ModelEngine::LlamaGguf, true, {"embed"});
    pending.quality = 3;
    pending.sizeBytes = 100 * kMb;
    // A non-empty value bars the model from selection, even when the user has chosen it. Its
    // quality of 3 and smallest size would otherwise make it a strong candidate.
    pending.runtimePending = "gemma-embedding2";
    c.push_back(pending);
    auto rerank = catalog_model("reranker", "rerank", ModelEngine::LlamaGguf, true, {"rerank"});
    c.push_back(rerank);
    return c;
}

std::string text_of(const AppError& e) { return std::string(e.code) + " " + e.message; }
// The expected text is built by the same error function as the real one, so a change of wording
// does not break the table. The detail still has to match.
std::string missing(std::string_view detail) {
    return text_of(app_error_with_detail(ErrorCode::E_MODEL_01, detail));
}
// A dash stands for no model, and no entry in these catalogs has that id.
std::string id_of(const std::optional<CatalogModel>& m) { return m ? m->id : "-"; }

// The machine's memory and the process's memory are separate because the selections read different
// ones. With 16 and 8, chat with its minimum of 16 loses to quality. With 8 and 16, llm-quality
// would fall back to fast, yet the chat selection still finds quality.
struct Machine {
    double ram_gb;
    const char* hardware_class;
    double process_ram;
};

// ask is a closure and not a ready answer, because the table is built before any case has its
// folders, choices and machine in place.
struct Case {
    const char* what;
    std::vector<std::string> installed;
    storage::TextMap active;
    Machine machine;
    std::function<std::string()> ask;
    std::string expected;
};

class SelectionTable : public ModelsTest {};

TEST_F(SelectionTable, RolesResolveByChoiceCatalogInstallationAndMachine) {
    const auto select = [](const char* role) { return [role] { return id_of(models::select_model_for_role(role)); }; };
    // Paths are given relative to the data folder, whose name differs from run to run.
    const auto file = [this](const char* role) {
        return [this, role] {
            auto f = models::resolve_model_file(role);
            if (!f) return std::string("-");
            return f->model_id + " " + std::filesystem::relative(f->path, root()).string();
        };
    };
    const auto llm_path = [this](const char* role) {
        return [this, role] {
            auto p = models::resolve_llm_model_path(role);
            return p ? std::filesystem::relative(*p, root()).string() : text_of(p.error());
        };
    };
    const auto embedding = [](const char* role) { return [role] { return id_of(models::select_embedding_model(role)); }; };
    const auto chat = [] { return id_of(models::select_chat_model()); };
    const auto available = [] { return std::string(models::llm_available() ? "yes" : "no"); };
    // On success the answer has three parts: recogniser id, its folder and the detector file. A
    // failure gives only the error text, so the table also shows which of two absent models is
    // reported.
    const auto asr = [this] {
        auto m = models::resolve_asr_models();
        if (!m) return text_of(m.error());
        return m->model_id + " " + std::filesystem::relative(m->model_folder, root()).string() + " " +
               std::filesystem::relative(m->vad_model_path, root()).string();
    };
    const Machine apple16{16, "apple", 16};
    const Machine apple8{8, "apple", 8};
    const Machine cpu16{16, "x86-cpu", 16};

    // Selecting and resolving differ for a stale choice: llm-fast set to the absent quality model
    // still selects it, but gives no file and a failing path. For embeddings at 4 GB both
    // minimums, 2 and 1, are met but neither recommendation, 8 or 6, so the smaller gemma wins. At
    // 0.5 GB nothing fits and bge is taken, first in the catalog although gemma is installed
    // first.
    const std::vector<Case> cases = {
        {"quality model on 16 GB", {"fast", "quality"}, {}, apple16, select("llm-quality"), "quality"},
        {"quality falls back to fast on 8 GB", {"fast", "quality"}, {}, apple8, select("llm-quality"), "fast"},
        {"large GGUF excluded on CPU-only x86", {"fast", "quality"}, {}, cpu16, select("llm-quality"), "fast"},
        {"quality not installed falls back", {"fast"}, {}, apple16, select("llm-quality"), "fast"},
        {"fast needs no installation to be selected", {}, {}, apple8, select("llm-fast"), "fast"},
        {"chat role goes to the chat selection", {"chat"}, {}, {32, "apple", 32}, select("llm-chat"), "chat"},
        {"other roles take the first default", {}, {}, apple16, select("asr"), "parakeet"},
        {"no default model for the role", {}, {}, apple16, select("lid"), "-"},
        {"stale choice is still selected", {"fast"}, {{"llm-fast", "quality"}}, apple16, select("llm-fast"),
         "quality"},
        {"stale choice resolves no file", {"fast"}, {{"llm-fast", "quality"}}, apple16, file("llm-fast"), "-"},
        {"stale choice fails the llm path", {"fast"}, {{"llm-fast", "quality"}}, apple16, llm_path("llm-fast"),
         missing("llm")},
        {"choice unknown to the catalog is ignored", {}, {{"llm-fast", "gone"}}, apple16, select("llm-fast"),
         "fast"},
        {"catalog file name", {"fast"}, {}, apple16, file("llm-fast"), "fast modelle/fast/fast.gguf"},
        {"default language-model file name", {"chat"}, {{"llm-fast", "chat"}}, apple16, file("llm-fast"),
         "chat modelle/chat/model.gguf"},
        {"quality path falls back to fast", {"fast"}, {}, apple8, llm_path("llm-quality"), "modelle/fast/fast.gguf"},
        {"llm available through quality alone", {"quality"}, {}, apple16, available, "yes"},
        {"llm unavailable", {}, {}, apple16, available, "no"},
        {"pending embedding model never selected", {"pending", "bge", "gemma"}, {{"embed", "pending"}}, apple16,
         embedding("embed"), "bge"},
        {"embedding choice honoured", {"bge", "gemma"}, {{"embed", "gemma"}}, apple16, embedding("embed"), "gemma"},
        {"smaller embedding model when RAM is short", {"bge", "gemma"}, {}, {4, "apple", 4}, embedding("embed"),
         "gemma"},
        {"nothing fits: first installed", {"gemma", "bge"}, {}, {0.5, "apple", 0.5}, embedding("embed"), "bge"},
        {"no embedding model installed", {}, {}, apple16, embedding("embed"), "-"},
        {"reranker", {"reranker"}, {}, apple16, embedding("rerank"), "reranker"},
        {"dedicated chat model below its RAM", {"chat", "quality"}, {}, {16, "apple", 8}, chat, "quality"},
        {"chat choice wins", {"chat", "quality"}, {{"llm-chat", "quality"}}, {32, "apple", 32}, chat, "quality"},
        {"chat from quality models when llm-quality falls back", {"quality", "fast"}, {}, {8, "apple", 16}, chat,
         "quality"},
        {"no chat model", {"fast"}, {}, apple16, chat, "-"},
        {"recognition models", {"parakeet", "silero"}, {}, apple16, asr,
         "parakeet modelle/parakeet modelle/silero/silero_vad.onnx"},
        {"chosen recogniser", {"whisper", "silero"}, {{"asr", "whisper"}}, apple16, asr,
         "whisper modelle/whisper modelle/silero/silero_vad.onnx"},
        {"recogniser name wins over a missing detector", {}, {}, apple16, asr, missing("Name of parakeet")},
        {"detector not installed", {"parakeet"}, {}, apple16, asr, missing("Name of silero")},
    };

    models::publish_model_catalog(test_catalog());
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        std::error_code ec;
        // Whole folders are removed, so a model installed for one case cannot leak into the next.
        std::filesystem::remove_all(modelle(), ec);
        std::filesystem::create_directories(modelle());
        for (const auto& id : c.installed) install(id);
        set_active_models(c.active);
        set_machine(c.machine.ram_gb, c.machine.hardware_class, c.machine.process_ram);
        // Asked last, when folders, choices and machine all belong to this case.
        EXPECT_EQ(c.ask(), c.expected);
    }
}

TEST_F(SelectionTable, RolesWithoutCatalogFailAsTheRole) {
    models::publish_model_catalog({});
    EXPECT_EQ(text_of(models::resolve_asr_models().error()), missing("asr"));
    auto only_asr = test_catalog();
    // parakeet stays in the catalog but is not installed, and still the error names vad. Both
    // roles are therefore looked up in the catalog before either folder is checked.
    std::erase_if(only_asr, [](const CatalogModel& m) { return m.task == "vad"; });
    models::publish_model_catalog(only_asr);
    EXPECT_EQ(text_of(models::resolve_asr_models().error()), missing("vad"));
}

TEST(PickEmbeddingModel, TiesAndTasks) {
    auto a = catalog_model("a", "embed", ModelEngine::LlamaGguf);
    auto b = catalog_model("b", "embed", ModelEngine::LlamaGguf);
    auto r = catalog_model("r", "rerank", ModelEngine::LlamaGguf);
    // a and b tie on everything the ranking looks at, so that only their order in the list can
    // decide. With 8 GB both recommendations of 4 are met, with 2 GB neither is.
    a.recommendedRamGb = b.recommendedRamGb = 4;
    a.sizeBytes = b.sizeBytes = 10;
    // The smallest of the three, so it would win the short-memory case if the task were not
    // checked.
    r.sizeBytes = 1;
    const std::vector<CatalogModel> both{a, b, r};
    EXPECT_EQ(id_of(models::pick_embedding_model(both, 8)), "b");  // equal quality: the later one
    EXPECT_EQ(id_of(models::pick_embedding_model(both, 2)), "a");  // smallest, the first on a tie; never a reranker
    // A list with nothing but a reranker gives no model at all.
    EXPECT_EQ(id_of(models::pick_embedding_model(std::vector<CatalogModel>{r}, 8)), "-");
}

}  // namespace
}  // namespace dovar::models_test
