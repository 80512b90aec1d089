#pragma once
// The embedding worker: each embedding or reranking model is driven by one
// shared `Embedder`, which owns a request channel and one worker thread,
// "dovar-embed". The worker loads the model on the first request, keeps it
// while requests keep coming and lets it go after an idle time. Callers never
// touch the library: they send a request and block on its own reply channel.
// The worker shares the llama backend with the runtime but keeps its model
// outside the model cache and never takes the model lock.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <variant>
#include <vector>

#include "dovar/common/channel.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/models/catalog.hpp"

namespace dovar::llm {

using EmbedVectors = std::vector<std::vector<float>>;
// One vector per text or document, in input order, or the worker's error.
using EmbedReply = Result<EmbedVectors>;

struct EmbedTextsRequest {
    std::vector<std::string> texts;
    Sender<EmbedReply> reply;
};

struct RerankRequest {
    std::string query;
    std::vector<std::string> documents;
    Sender<EmbedReply> reply;
};

using EmbedWorkerRequest = std::variant<EmbedTextsRequest, RerankRequest>;

struct EmbedderTimings {
    // The worker ends after this long without a request.
    std::chrono::milliseconds idle{90'000};
    // After a failed load, how long the worker keeps answering with the error.
    std::chrono::milliseconds failure_window{50};
};

// Most tokens of one decode, and most sequences in it.
inline constexpr std::size_t kEmbedBatchTokens = 1024;
inline constexpr std::size_t kEmbedBatchSequences = 32;

// The token limit of a model: its maxTokens clamped to 16..1024.
std::size_t embed_token_limit(std::uint32_t max_tokens) noexcept;

class Embedder final : public TextEmbedder {
public:
    Embedder(std::string model_id, std::filesystem::path model_path, models::EmbeddingSpec spec,
             EmbedderTimings timings = {});
    // Shuts the worker down (waits for it unless called on it).
    ~Embedder() override;
    Embedder(const Embedder&) = delete;
    Embedder& operator=(const Embedder&) = delete;

    std::string model_id() const override;
    // The catalog's figure, not measured.
    std::size_t dimension() const override;
    // Unit-length vectors of the texts as given (no prefix).
    Result<EmbedVectors> embed_documents(std::span<const std::string> texts) override;
    // The query prefix, then the text; E-LLM-01 when no vector comes back.
    Result<std::vector<float>> embed_query(std::string_view text) override;
    // The document prefix with "{title}" filled (the trimmed title, or "none"),
    // then the text; the text alone when the prefix is empty.
    std::string format_document(std::string_view title, std::string_view text) const override;

    // The model's raw scores, one vector per document in order (reranking
    // models). Retried once like embed_documents.
    Result<EmbedVectors> rerank(std::string_view query, std::span<const std::string> documents);

    // Delivers a request to the worker, starting one first when none runs or
    // the last one ended. E-LLM-01 when the process is shutting down or the
    // request could not be delivered, E-APP-01 when no thread can be started.
    Status start_embed_worker(EmbedWorkerRequest request);
    // Closes the request channel and waits for the worker to end (detaches
    // it when called on the worker itself). The next request starts a new one.
    void drop_embed_worker_handle();

    // The worker could not load the model or make its context; never cleared.
    bool failed() const noexcept;
    const std::filesystem::path& model_path() const noexcept { return model_path_; }
    const models::EmbeddingSpec& spec() const noexcept { return spec_; }

private:
    enum class Delivery : std::uint8_t { Sent, Refused };
    Result<Delivery> deliver(EmbedWorkerRequest& request);
    void reset_sender();
    Result<EmbedVectors> request_with_retry(const std::function<EmbedWorkerRequest(Sender<EmbedReply>)>& make);

    const std::string model_id_;
    const std::filesystem::path model_path_;
    const models::EmbeddingSpec spec_;
    const EmbedderTimings timings_;
    const std::shared_ptr<std::atomic<bool>> failed_;

    std::mutex sender_mutex_;
    Sender<EmbedWorkerRequest> sender_;  // empty until the first request and after a reset
    std::mutex thread_mutex_;
    std::thread thread_;
};

// A new handle for the model, no worker yet; the file is
// modelle/<id>/<the catalog file, or "model.gguf">.
std::shared_ptr<Embedder> embedder_config(const models::CatalogModel& model, const models::EmbeddingSpec& spec,
                                          EmbedderTimings timings = {});

// A process-wide slot holding at most one handle for a role ("embed" or
// "rerank"): reused while the selected model stays the same.
class EmbedderSlot {
public:
    explicit EmbedderSlot(std::string role) : role_(std::move(role)) {}

    // The handle of the model selected for the role; none without a usable
    // model, or when the held handle of that model has failed.
    std::shared_ptr<Embedder> get();
    // Empties the slot and shuts down the worker of the handle it held; other
    // holders keep a usable handle.
    void release();

private:
    const std::string role_;
    std::mutex mutex_;
    std::shared_ptr<Embedder> handle_;
};

EmbedderSlot& embed_slot();
// Filled and used by search's reranking.
EmbedderSlot& rerank_slot();

// The "embed" slot's handle.
std::shared_ptr<Embedder> get_embedder();
// Empties both slots (exit, and after a model is activated or removed).
void release_embedding_slots();
// Points the library's embedder hook at get_embedder.
void install_embedder_provider();

namespace testing {
// Seams into the worker, all called on the thread noted.
struct EmbedWorkerProbes {
    // Worker: the token sequences of every decode, before it runs.
    std::function<void(const std::vector<std::vector<std::int32_t>>& sequences)> decoded = {};
    // Worker: its idle wait has run out; its channel closes after this returns.
    std::function<void()> idle_ended = {};
    // Sender: a request was queued, on a worker just started or a running one.
    std::function<void(bool new_worker)> delivered = {};
};
// Empty functions remove the probes.
void set_embed_worker_probes(EmbedWorkerProbes probes);
}  // namespace testing

}  // namespace dovar::llm
