/*
 * Runs embedding and reranking on a worker thread that owns the model and its llama context. An
 * Embedder is the handle: deliver() passes a request with its own reply channel to the worker,
 * starting one when none is running, and request_with_retry() waits for the answer. The worker
 * tokenizes, packs sequences into batches, decodes them, and ends after an idle time, which frees
 * the model until a later request starts a new worker. A failed start sets a flag shared with the
 * handle, and the slot then hands out null. Each slot keeps one handle and replaces it when the
 * selected model changes.
 */
#include "dovar/llm/embed.hpp"

#include <pthread.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cmath>
#include <optional>
#include <system_error>
#include <utility>

#include <llama.h>

#include "dovar/llm/runtime.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/shell_state.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::llm {
namespace {

using Tokens = std::vector<llama_token>;

// What moves into the worker thread; the handle itself stays with its holders.
struct WorkerConfig {
    std::filesystem::path model_path;
    std::string pooling;
    std::uint32_t max_tokens = 0;
    // Shared with the Embedder, so the worker can still set it when it has been detached and the
    // handle is gone.
    std::shared_ptr<std::atomic<bool>> failed;
    EmbedderTimings timings;
    // The worker holds the only receiving end. When it ends, the channel closes, which is how
    // deliver() notices that a new worker is needed.
    Receiver<EmbedWorkerRequest> requests;
};

struct ProbeCell {
    std::mutex mutex;
    testing::EmbedWorkerProbes probes;
};

ProbeCell& probe_cell() {
    static ProbeCell cell;
    return cell;
}

// Returns a copy, so a probe runs without the mutex held and may itself replace the probes without
// a deadlock.
testing::EmbedWorkerProbes probes() {
    ProbeCell& cell = probe_cell();
    std::lock_guard lock(cell.mutex);
    return cell.probes;
}

// Works for both request kinds because each has a reply member. The reference points into the
// request, which must outlive it.
Sender<EmbedReply>& reply_of(EmbedWorkerRequest& request) {
    return std::visit([](auto& r) -> Sender<EmbedReply>& { return r.reply; }, request);
}

// Keeps the count between 2 and 8: one core gives 2, 64 cores give 8. If sysconf reports nothing
// usable, 4 is taken.
int online_thread_count() {
    const long online = ::sysconf(_SC_NPROCESSORS_ONLN);
    if (online <= 0) return 4;
    return static_cast<int>(std::clamp<long>(online, 2, 8));
}

// An unknown or empty name yields UNSPECIFIED, which leaves the choice to the pooling type stored
// in the model.
enum llama_pooling_type pooling_of(std::string_view pooling) noexcept {
    if (pooling == "mean") return LLAMA_POOLING_TYPE_MEAN;
    if (pooling == "cls") return LLAMA_POOLING_TYPE_CLS;
    if (pooling == "last") return LLAMA_POOLING_TYPE_LAST;
    if (pooling == "rank") return LLAMA_POOLING_TYPE_RANK;
    return LLAMA_POOLING_TYPE_UNSPECIFIED;
}

// Special-token texts inside a text stay plain text.
Result<Tokens> tokenize(const llama_vocab* vocab, std::string_view text, bool add_special) {
    // Keeps the length and the buffer size below within the int32 range that llama_tokenize takes.
    if (text.size() > static_cast<std::size_t>(INT32_MAX / 2)) return fail(ErrorCode::E_LLM_01);
    const auto length = static_cast<std::int32_t>(text.size());
    // A first guess of one token per byte plus a few special tokens, which usually avoids a second
    // call.
    Tokens tokens(text.size() + 8);
    std::int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                    add_special, false);
    // A negative result is the needed token count: -600 means a second call with room for 600.
    // INT32_MIN reports an overflow instead and cannot be negated, so it goes straight to the
    // failure below.
    if (n < 0 && n != INT32_MIN) {
        tokens.resize(static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                           add_special, false);
    }
    if (n < 0) return fail(ErrorCode::E_LLM_01);
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
}

// Gives one sequence per text, in input order. One text that cannot be tokenized fails the whole
// request. The limit must be at least 1, which embed_token_limit() ensures.
Result<std::vector<Tokens>> embed_sequences(const llama_vocab* vocab, const std::vector<std::string>& texts,
                                            std::size_t limit) {
    std::vector<Tokens> sequences;
    sequences.reserve(texts.size());
    for (const std::string& text : texts) {
        auto tokens = tokenize(vocab, text, true);
        if (!tokens) return std::unexpected(std::move(tokens.error()));
        // With a limit of 16 and 20 tokens, token 19 is copied to index 15 and the rest is cut, so
        // the sequence still ends as the model expects.
        if (tokens->size() > limit) {
            // Keep the closing special token.
            (*tokens)[limit - 1] = tokens->back();
            tokens->resize(limit);
        }
        sequences.push_back(std::move(*tokens));
    }
    return sequences;
}

// Builds one sequence per document: query, separators, then document. Special tokens are set by
// hand here, as the vocabulary asks for them, so both tokenize() calls leave them out.
Result<std::vector<Tokens>> rerank_sequences(const llama_vocab* vocab, const RerankRequest& request,
                                             std::size_t limit) {
    auto query = tokenize(vocab, request.query, false);
    if (!query) return std::unexpected(std::move(query.error()));
    // The query gets at most a quarter of the limit, so that a long one cannot push out the
    // documents.
    if (query->size() > limit / 4) query->resize(limit / 4);
    const bool add_bos = llama_vocab_get_add_bos(vocab);
    const bool add_eos = llama_vocab_get_add_eos(vocab);
    const bool add_sep = llama_vocab_get_add_sep(vocab);

    std::vector<Tokens> sequences;
    sequences.reserve(request.documents.size());
    for (const std::string& document : request.documents) {
        Tokens seq;
        if (add_bos) seq.push_back(llama_vocab_bos(vocab));
        seq.insert(seq.end(), query->begin(), query->end());
        if (add_eos) seq.push_back(llama_vocab_eos(vocab));
        if (add_sep) seq.push_back(llama_vocab_sep(vocab));
        auto doc = tokenize(vocab, document, false);
        if (!doc) return std::unexpected(std::move(doc.error()));
        // One place is kept for the closing token. With a limit of 512, a 128-token query and all
        // special tokens, 131 places are taken, 380 are left for the document, and the closing
        // token makes 512.
        const std::size_t room = seq.size() + 1 < limit ? limit - seq.size() - 1 : 0;
        seq.insert(seq.end(), doc->begin(), doc->begin() + static_cast<std::ptrdiff_t>(std::min(room, doc->size())));
        if (add_eos) seq.push_back(llama_vocab_eos(vocab));
        sequences.push_back(std::move(seq));
    }
    return sequences;
}

// Frees the batch on the early error returns of decode_batch() as well.
struct BatchFree {
    llama_batch batch;
    ~BatchFree() { llama_batch_free(batch); }
};

// Decodes sequences [begin, end) in one batch and appends their vectors.
Status decode_batch(llama_context* ctx, const llama_model* model, const std::vector<Tokens>& sequences,
                    std::size_t begin, std::size_t end, bool normalise, EmbedVectors& out) {
    const std::vector<Tokens> part(sequences.begin() + static_cast<std::ptrdiff_t>(begin),
                                   sequences.begin() + static_cast<std::ptrdiff_t>(end));
    if (const auto probe = probes().decoded) probe(part);

    // The arrays have a fixed size and the loop below does not check it. process_request() must
    // therefore never pass a range with more than kEmbedBatchTokens tokens.
    BatchFree holder{llama_batch_init(static_cast<std::int32_t>(kEmbedBatchTokens), 0,
                                      static_cast<std::int32_t>(part.size()))};
    llama_batch& batch = holder.batch;
    batch.n_tokens = 0;
    for (std::size_t s = 0; s < part.size(); ++s) {
        for (std::size_t pos = 0; pos < part[s].size(); ++pos) {
            // Tokens of all sequences lie one after another in the batch. Positions restart at 0
            // for each sequence, and the sequence id is what keeps the texts apart.
            const auto k = batch.n_tokens++;
            batch.token[k] = part[s][pos];
            batch.pos[k] = static_cast<llama_pos>(pos);
            batch.n_seq_id[k] = 1;
            batch.seq_id[k][0] = static_cast<llama_seq_id>(s);
            // Every token is marked as output, since pooling works on the outputs of the whole
            // sequence.
            batch.logits[k] = 1;
        }
    }
    // Sequence ids are reused by the next batch.
    llama_memory_clear(llama_get_memory(ctx), true);
    if (llama_decode(ctx, batch) != 0) return fail(ErrorCode::E_LLM_01);

    // With rank pooling the model returns classifier scores, not an embedding, so the vector has a
    // different width. Reading with the wrong width would run past the buffer.
    const bool rank = llama_pooling_type(ctx) == LLAMA_POOLING_TYPE_RANK;
    const auto width = rank ? static_cast<std::size_t>(llama_model_n_cls_out(model))
                            : static_cast<std::size_t>(std::max(llama_model_n_embd_out(model), 0));
    for (std::size_t s = 0; s < part.size(); ++s) {
        const float* values = llama_get_embeddings_seq(ctx, static_cast<llama_seq_id>(s));
        if (values == nullptr) return fail(ErrorCode::E_LLM_01);
        // Copied because the buffer belongs to the context and is overwritten by the next decode.
        std::vector<float> vector(values, values + width);
        // Scales to length 1: (3, 4) has norm 5 and becomes (0.6, 0.8). A vector with a norm near
        // zero stays unchanged, as dividing by it would give huge or invalid values.
        if (normalise) {
            double squares = 0;
            for (const float x : vector) squares += static_cast<double>(x) * x;
            const double norm = std::sqrt(squares);
            if (norm > 1.1920929e-7) {
                for (float& x : vector) x = static_cast<float>(x / norm);
            }
        }
        out.push_back(std::move(vector));
    }
    return {};
}

// Answers one request in as few passes as simple in-order packing allows. Results keep the input
// order, and an error in any batch discards the vectors gathered so far. Only embeddings are
// normalised; rerank scores stay raw, as their size carries the meaning.
EmbedReply process_request(llama_context* ctx, const llama_model* model, EmbedWorkerRequest& request,
                           std::size_t limit) {
    const llama_vocab* vocab = llama_model_get_vocab(model);
    const bool embed = std::holds_alternative<EmbedTextsRequest>(request);
    auto sequences = embed ? embed_sequences(vocab, std::get<EmbedTextsRequest>(request).texts, limit)
                           : rerank_sequences(vocab, std::get<RerankRequest>(request), limit);
    if (!sequences) return std::unexpected(std::move(sequences.error()));

    EmbedVectors out;
    out.reserve(sequences->size());
    std::size_t begin = 0;
    std::size_t tokens = 0;
    for (std::size_t i = 0; i < sequences->size(); ++i) {
        const std::size_t length = (*sequences)[i].size();
        const std::size_t count = i - begin;
        // Flushes before adding a sequence that would break either limit. With a budget of 100
        // tokens, lengths 60, 30 and 20 give one batch of two (90) and one of the last. The count
        // check keeps an empty range from being decoded.
        if (count > 0 && (tokens + length > kEmbedBatchTokens || count >= kEmbedBatchSequences)) {
            if (auto s = decode_batch(ctx, model, *sequences, begin, i, embed, out); !s) {
                return std::unexpected(std::move(s.error()));
            }
            begin = i;
            tokens = 0;
        }
        tokens += length;
    }
    // The loop flushes only when a further sequence does not fit, so the last batch is still open
    // here. An empty request has none and returns an empty list.
    if (begin < sequences->size()) {
        if (auto s = decode_batch(ctx, model, *sequences, begin, sequences->size(), embed, out); !s) {
            return std::unexpected(std::move(s.error()));
        }
    }
    return out;
}

// Answers every request with the load error until a window passes without one.
void answer_with_error(Receiver<EmbedWorkerRequest>& requests, const AppError& error,
                       std::chrono::milliseconds window) {
    for (;;) {
        // The window starts anew with each request. Any receive error ends the loop, so a closed
        // channel does not have to wait it out.
        auto request = requests.recv_until(std::chrono::steady_clock::now() + window);
        if (!request) return;
        (void)reply_of(*request).send(std::unexpected(error));
    }
}

Result<LlamaModelPtr> load_worker_model(const std::filesystem::path& path) {
    std::error_code ec;
    // Checked before the backend is set up, so a missing file is reported as a model error. The
    // error_code overload keeps a file system error from throwing in the worker thread.
    if (!std::filesystem::is_regular_file(path, ec)) return fail(ErrorCode::E_MODEL_01, "embed");
    if (auto backend = get_llm_backend(); !backend) return std::unexpected(std::move(backend.error()));
    return load_llama_model_file(path, "embed");
}

void run_embed_worker(WorkerConfig config) {
    ::pthread_setname_np(::pthread_self(), "dovar-embed");

    auto model = load_worker_model(config.model_path);
    if (!model) {
        // Set before the first error reply goes out, so a caller that has received the error
        // already sees failed() as true.
        config.failed->store(true);
        answer_with_error(config.requests, model.error(), config.timings.failure_window);
        return;
    }
    if (!get_llm_backend()) {
        config.failed->store(true);
        return;
    }
    llama_context_params params = llama_context_default_params();
    // All three sizes are equal so that a full batch is decoded in one piece, which pooling over
    // whole sequences needs.
    params.n_ctx = static_cast<std::uint32_t>(kEmbedBatchTokens);
    params.n_batch = static_cast<std::uint32_t>(kEmbedBatchTokens);
    params.n_ubatch = static_cast<std::uint32_t>(kEmbedBatchTokens);
    // Must match the count limit in process_request(), because decode_batch() numbers its
    // sequences from 0 up to that limit.
    params.n_seq_max = static_cast<std::uint32_t>(kEmbedBatchSequences);
    params.n_threads = online_thread_count();
    params.n_threads_batch = params.n_threads;
    params.pooling_type = pooling_of(config.pooling);
    params.embeddings = true;
    llama_context* ctx = llama_init_from_model(model->get(), params);
    if (ctx == nullptr) {
        // Queued requests go with the receiver; their callers see a closed reply.
        config.failed->store(true);
        return;
    }

    const std::size_t limit = embed_token_limit(config.max_tokens);
    for (;;) {
        auto request = config.requests.recv_until(std::chrono::steady_clock::now() + config.timings.idle);
        if (!request) {
            // Empty means that the idle time ran out. Any other error also ends the worker, but
            // does not count as an idle end.
            if (request.error() == RecvError::Empty) {
                if (const auto probe = probes().idle_ended) probe();
            }
            break;
        }
        EmbedReply reply = process_request(ctx, model->get(), *request, limit);
        (void)reply_of(*request).send(std::move(reply));
    }
    // The context must go before the model it was made from, which is freed when this function
    // returns.
    llama_free(ctx);
}

// A thread that joins itself would deadlock, so a call made on the worker's own thread detaches it
// instead.
void finish_thread(std::thread& thread) {
    if (!thread.joinable()) return;
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace

// The lower bound keeps limit - 1 and limit / 4 above zero, and the upper bound makes each
// sequence fit into one batch. A max_tokens of 0 gives 16.
std::size_t embed_token_limit(std::uint32_t max_tokens) noexcept {
    return std::clamp<std::size_t>(max_tokens, 16, kEmbedBatchTokens);
}

// ---- Embedder ---------------------------------------------------------------------

Embedder::Embedder(std::string model_id, std::filesystem::path model_path, models::EmbeddingSpec spec,
                   EmbedderTimings timings)
    : model_id_(std::move(model_id)),
      model_path_(std::move(model_path)),
      spec_(std::move(spec)),
      timings_(timings),
      failed_(std::make_shared<std::atomic<bool>>(false)) {}

Embedder::~Embedder() { drop_embed_worker_handle(); }

std::string Embedder::model_id() const { return model_id_; }

std::size_t Embedder::dimension() const { return spec_.dimensions; }

bool Embedder::failed() const noexcept { return failed_->load(); }

std::string Embedder::format_document(std::string_view title, std::string_view text) const {
    if (spec_.documentPrefix.empty()) return std::string(text);
    std::string_view trimmed = text::trim_white_space(title);
    if (trimmed.empty()) trimmed = "none";
    static constexpr std::string_view kTitle = "{title}";
    std::string out;
    std::string_view prefix = spec_.documentPrefix;
    // Only the prefix is searched, so a "{title}" inside the title or text stays as it is. The
    // prefix "T={title}; " with title "Plan" and text "abc" gives "T=Plan; abc".
    for (std::size_t at = prefix.find(kTitle); at != std::string_view::npos; at = prefix.find(kTitle)) {
        out.append(prefix.substr(0, at));
        out.append(trimmed);
        prefix.remove_prefix(at + kTitle.size());
    }
    out.append(prefix);
    out.append(text);
    return out;
}

Result<EmbedVectors> Embedder::embed_documents(std::span<const std::string> texts) {
    // Returns early, so that an empty list does not load the model.
    if (texts.empty()) return EmbedVectors{};
    return request_with_retry([&](Sender<EmbedReply> reply) -> EmbedWorkerRequest {
        // The texts are copied on each attempt, because a sent request is moved away and the retry
        // needs them again.
        return EmbedTextsRequest{std::vector<std::string>(texts.begin(), texts.end()), std::move(reply)};
    });
}

Result<std::vector<float>> Embedder::embed_query(std::string_view text) {
    std::string query = spec_.queryPrefix;
    query.append(text);
    auto vectors = request_with_retry([&](Sender<EmbedReply> reply) -> EmbedWorkerRequest {
        return EmbedTextsRequest{{query}, std::move(reply)};
    });
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    if (vectors->empty()) return fail(ErrorCode::E_LLM_01);
    return std::move(vectors->front());
}

Result<EmbedVectors> Embedder::rerank(std::string_view query, std::span<const std::string> documents) {
    return request_with_retry([&](Sender<EmbedReply> reply) -> EmbedWorkerRequest {
        return RerankRequest{std::string(query), std::vector<std::string>(documents.begin(), documents.end()),
                             std::move(reply)};
    });
}

// Retries only when the worker has gone: refused delivery or a closed reply channel. An error that
// the worker sends as its answer is returned at once, as is an error from deliver(). After two
// attempts the result is E_LLM_01.
Result<EmbedVectors> Embedder::request_with_retry(
    const std::function<EmbedWorkerRequest(Sender<EmbedReply>)>& make) {
    for (int attempt = 0; attempt < 2; ++attempt) {
        auto [reply_tx, reply_rx] = make_channel<EmbedReply>();
        EmbedWorkerRequest request = make(std::move(reply_tx));
        auto delivered = deliver(request);
        if (!delivered) return std::unexpected(std::move(delivered.error()));
        // The request holds the only reply end: a worker that ends without
        // answering closes the channel.
        if (*delivered == Delivery::Sent) {
            if (auto reply = reply_rx.recv()) return std::move(*reply);
        }
        // The worker ended before answering: a fresh one takes the next attempt.
        reset_sender();
    }
    return fail(ErrorCode::E_LLM_01);
}

// Only queues the request and does not wait for the answer, so there is no retry when the worker
// ends before it.
Status Embedder::start_embed_worker(EmbedWorkerRequest request) {
    auto delivered = deliver(request);
    if (!delivered) return std::unexpected(std::move(delivered.error()));
    if (*delivered == Delivery::Refused) return fail(ErrorCode::E_LLM_01);
    return {};
}

Result<Embedder::Delivery> Embedder::deliver(EmbedWorkerRequest& request) {
    if (platform::shutting_down.load()) return fail(ErrorCode::E_LLM_01);
    // Held to the end, even while an old worker is joined, so two callers cannot start two
    // workers. Where both mutexes are held, sender_mutex_ comes first.
    std::lock_guard lock(sender_mutex_);
    if (sender_ && !sender_.is_closed()) {
        // A worker ending right now drops the request; the caller then sees its
        // reply channel closed.
        if (!sender_.send(std::move(request))) return Delivery::Refused;
        if (const auto probe = probes().delivered) probe(false);
        return Delivery::Sent;
    }
    sender_.reset();

    auto [tx, rx] = make_channel<EmbedWorkerRequest>();
    WorkerConfig config{model_path_, spec_.pooling, spec_.maxTokens, failed_, timings_, std::move(rx)};
    std::thread worker;
    try {
        worker = std::thread(run_embed_worker, std::move(config));
    } catch (const std::system_error&) {
        // No worker exists and sender_ is empty, so the next call simply tries again.
        return fail(ErrorCode::E_APP_01);
    }
    std::thread old;
    {
        std::lock_guard thread_lock(thread_mutex_);
        // Assigning to a std::thread that is still joinable ends the program, so thread_ is
        // emptied before the new worker moves in. The join happens without thread_mutex_.
        old = std::move(thread_);
    }
    finish_thread(old);
    {
        std::lock_guard thread_lock(thread_mutex_);
        thread_ = std::move(worker);
    }
    // The request waits in the channel while the worker loads the model.
    const bool sent = tx.send(std::move(request));
    sender_ = std::move(tx);
    if (!sent) return Delivery::Refused;
    if (const auto probe = probes().delivered) probe(true);
    return Delivery::Sent;
}

void Embedder::reset_sender() {
    std::lock_guard lock(sender_mutex_);
    sender_.reset();
}

void Embedder::drop_embed_worker_handle() {
    // Must come before the join: a worker waiting for requests leaves when its channel closes, and
    // would otherwise hold up the join until its idle time is over.
    reset_sender();
    std::thread worker;
    {
        std::lock_guard lock(thread_mutex_);
        worker = std::move(thread_);
    }
    finish_thread(worker);
}

std::shared_ptr<Embedder> embedder_config(const models::CatalogModel& model, const models::EmbeddingSpec& spec,
                                          EmbedderTimings timings) {
    return std::make_shared<Embedder>(model.id, models::model_file_path(model), spec, timings);
}

// ---- Slots ------------------------------------------------------------------------

std::shared_ptr<Embedder> EmbedderSlot::get() {
    const auto model = models::select_embedding_model(role_);
    if (!model || !model->embedding) return nullptr;
    // Declared before the lock and so destroyed after it is released. The destructor may join a
    // worker, which would block other callers of the slot.
    std::shared_ptr<Embedder> previous;
    std::lock_guard lock(mutex_);
    if (handle_ && handle_->model_id() == model->id) {
        // A failed handle stays in the slot and keeps yielding null, so a broken model is not
        // loaded again on each call. release() or a different model id clears this state.
        if (handle_->failed()) return nullptr;
        return handle_;
    }
    // The previous handle's worker ends with its last holder, outside this lock.
    previous = std::exchange(handle_, embedder_config(*model, *model->embedding));
    return handle_;
}

void EmbedderSlot::release() {
    std::shared_ptr<Embedder> held;
    {
        std::lock_guard lock(mutex_);
        held = std::move(handle_);
    }
    // Others may still hold the handle. It stays usable for them, as their next request starts a
    // new worker.
    if (held) held->drop_embed_worker_handle();
}

EmbedderSlot& embed_slot() {
    static EmbedderSlot slot("embed");
    return slot;
}

EmbedderSlot& rerank_slot() {
    static EmbedderSlot slot("rerank");
    return slot;
}

std::shared_ptr<Embedder> get_embedder() { return embed_slot().get(); }

void release_embedding_slots() {
    embed_slot().release();
    rerank_slot().release();
}

void install_embedder_provider() {
    // Looks the embedder up on each call, so a changed model selection takes effect without
    // installing the provider again.
    set_embedder_provider([]() -> std::shared_ptr<TextEmbedder> { return get_embedder(); });
}

namespace testing {

void set_embed_worker_probes(EmbedWorkerProbes replacement) {
    ProbeCell& cell = probe_cell();
    std::lock_guard lock(cell.mutex);
    cell.probes = std::move(replacement);
}

}  // namespace testing

}  // namespace dovar::llm
