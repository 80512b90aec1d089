/*
 * Runs prompts on local models through llama.cpp. A request takes the model lock, finds or loads
 * the model, wraps the user text in a fence, turns the prompt into tokens, decodes it in batches
 * and then samples token by token until the answer, the budget or the deadline ends. Models, their
 * contexts and token groups are cached by file path, and measured prompt speeds let requests with
 * a deadline be skipped early. A replacement generator can be installed in place of the real one.
 */
#include "dovar/llm/runtime.hpp"


#include <algorithm>
#include <atomic>
#include <cmath>
#include <fstream>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include <sched.h>

#if defined(__SSE2__)
#include <immintrin.h>
#endif

#include <llama.h>

#include "dovar/common/cpus.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/llm/grammar_filter.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/llm/prompt_tokens.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/platform/hardware.hpp"
#include "dovar/text/text_shapes.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::llm {
namespace {

// ---- Backend -------------------------------------------------------------------

void discard_log(ggml_log_level, const char*, void*) {}

// ---- Model cache -----------------------------------------------------------------

struct ContextFree {
    void operator()(llama_context* ctx) const noexcept { llama_free(ctx); }
};
struct SamplerFree {
    void operator()(llama_sampler* sampler) const noexcept { llama_sampler_free(sampler); }
};
using SamplerPtr = std::unique_ptr<llama_sampler, SamplerFree>;
// Holds its model: a context outlives neither the model nor the last request using it.
using SharedContext = std::shared_ptr<llama_context>;

// The entry holds shares of model and context. Evicting it gives up only those shares, so a
// running request keeps what it uses.
struct CacheEntry {
    std::filesystem::path path;
    LlamaModelPtr model;
    // Kept between requests (allocating the KV cache and reserving the graph
    // costs more than a short answer); freed with the entry.
    SharedContext context;
    // The size asked for at creation, in tokens; zero while no context is kept.
    std::uint32_t context_size = 0;
    // Built for the first request with a grammar.
    std::shared_ptr<const TokenGroups> token_groups;
};

// Entries stand in the order in which they were loaded. The mutex also covers changes inside an
// entry, such as replacing its context.
struct ModelCache {
    std::mutex mutex;
    std::vector<CacheEntry> entries;
};
ModelCache& model_cache() {
    static ModelCache cache;
    return cache;
}

// Independent of the model cache: texts stay here when their model is evicted and go when
// everything is released.
struct SpecialTextCache {
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, std::shared_ptr<const std::vector<std::string>>>> entries;
};
SpecialTextCache& special_text_cache() {
    static SpecialTextCache cache;
    return cache;
}

struct RamOverride {
    std::mutex mutex;
    std::optional<double> ram_gb;
};
RamOverride& ram_override() {
    static RamOverride value;
    return value;
}

double machine_ram_gb() {
    {
        // The lock ends with this block, so the hardware is probed without holding it.
        std::lock_guard lock(ram_override().mutex);
        if (ram_override().ram_gb) return *ram_override().ram_gb;
    }
    return platform::probe_hardware().ram_gb;
}

// ---- Lock and activity -----------------------------------------------------------

std::recursive_timed_mutex g_model_lock;
// Counts waiting requests as well as the one that holds the lock, because scopes raise it before
// they try to lock.
std::atomic<std::size_t> g_active_generations{0};
struct Activity {
    std::mutex mutex;
    std::string label;
};
Activity& activity() {
    static Activity value;
    return value;
}

// ---- Prompt speed and background loads ------------------------------------------------

struct PromptSpeeds {
    std::mutex mutex;
    std::vector<std::pair<std::filesystem::path, double>> entries;  // tokens per second
};
PromptSpeeds& prompt_speeds() {
    static PromptSpeeds value;
    return value;
}

// Shorter prompts are mostly fixed cost and would overstate the speed's spread.
constexpr std::size_t kMinMeasuredPrompt = 32;

void record_prompt_speed(const std::filesystem::path& path, std::size_t tokens, double ms) {
    // Written as a negation so that a NaN duration is refused along with zero and negative ones.
    if (tokens < kMinMeasuredPrompt || !(ms > 0)) return;
    // 128 tokens in 200 ms give 640 tokens per second.
    const double measured = static_cast<double>(tokens) * 1000.0 / ms;
    std::lock_guard lock(prompt_speeds().mutex);
    for (auto& [key, speed] : prompt_speeds().entries) {
        if (key == path) {
            // Old and new value weigh the same: a stored 400 and a measured 600 give 500, and
            // another 600 gives 550. Older measurements fade quickly when the load on the machine
            // changes.
            speed = 0.5 * speed + 0.5 * measured;
            return;
        }
    }
    prompt_speeds().entries.emplace_back(path, measured);
}

struct Preload {
    std::mutex mutex;
    std::thread thread;
    // Atomic because the worker clears it without taking the mutex.
    std::atomic<bool> running{false};
};
// Never destroyed: a load still running at exit ends with the process.
Preload& preload() {
    static Preload* value = new Preload;
    return *value;
}

void join_preload() {
    // Holding the mutex while joining cannot deadlock: the worker never takes it. New preloads
    // wait here until the join is done.
    std::lock_guard lock(preload().mutex);
    if (preload().thread.joinable()) preload().thread.join();
}

// ---- Generator -------------------------------------------------------------------

class LlamaGenerator final : public Generator {
public:
    Result<GenerationOutput> generate(const GenerationRequest& request) override { return generate_text(request); }
};

struct InstalledGenerator {
    std::mutex mutex;
    std::shared_ptr<Generator> generator;
};
InstalledGenerator& installed_generator() {
    static InstalledGenerator value;
    return value;
}

// ---- Generation pieces -------------------------------------------------------------

struct Batch {
    // Room for 512 tokens with one sequence id each, the same as n_batch and the largest prompt
    // step. add() does not check the bound, so callers clear the batch before each step.
    llama_batch batch = llama_batch_init(512, 0, 1);
    Batch() = default;
    // The arrays are owned C memory; a copy would free them a second time.
    Batch(const Batch&) = delete;
    Batch& operator=(const Batch&) = delete;
    ~Batch() { llama_batch_free(batch); }

    void clear() noexcept { batch.n_tokens = 0; }
    // All tokens belong to sequence 0. The logits flag asks for output at this token, which
    // sampling needs at the last one.
    void add(llama_token token, llama_pos pos, bool logits) noexcept {
        const int i = batch.n_tokens++;
        batch.token[i] = token;
        batch.pos[i] = pos;
        batch.n_seq_id[i] = 1;
        batch.seq_id[i][0] = 0;
        batch.logits[i] = logits ? 1 : 0;
    }
};

// None for a grammar without "root", with a NUL, or one the library rejects.
llama_sampler* grammar_sampler(const llama_model& model, const std::optional<std::string>& grammar) {
    // The grammar is handed over as a C string, so a NUL would silently cut off everything behind
    // it.
    if (!grammar || grammar->find("root") == std::string::npos || grammar->find('\0') != std::string::npos) {
        return nullptr;
    }
    // The caller owns the returned sampler; it may be null here too, when the grammar does not
    // parse.
    return llama_sampler_init_grammar(llama_model_get_vocab(&model), grammar->c_str(), "root");
}

// The chain takes ownership of the samplers added to it, so freeing the chain is enough.
SamplerPtr make_sampler_chain(float temperature) {
    SamplerPtr chain(llama_sampler_chain_init(llama_sampler_chain_default_params()));
    if (temperature <= 0.0f) {
        llama_sampler_chain_add(chain.get(), llama_sampler_init_greedy());
    } else {
        // The order matters: temperature reshapes the distribution, top-p cuts it, and the last
        // sampler draws. The fixed seed makes equal candidates lead to equal draws.
        llama_sampler_chain_add(chain.get(), llama_sampler_init_temp(temperature));
        llama_sampler_chain_add(chain.get(), llama_sampler_init_top_p(0.95f, 1));
        llama_sampler_chain_add(chain.get(), llama_sampler_init_dist(42));
    }
    return chain;
}

// Read once when a sampler is constructed, so a change takes effect with the next request.
std::atomic<bool> g_plain_grammar_pass{false};

// The first of the highest logits, as the greedy sampler picks it, and
// whether any logit is NaN. Four lanes at a time; a NaN never wins.
struct Highest {
    llama_token token = 0;
    bool saw_nan = false;
};
// Works in two passes: the first finds the highest value, the second its lowest id. Returns token
// 0 for an empty array.
Highest highest_logit(const float* logits, std::int32_t n) noexcept {
    Highest out;
    if (n <= 0) return out;
    // Every comparison with NaN is false, so starting from one would hide all later values. The
    // flag sends a grammar pick to the full pass.
    if (std::isnan(logits[0])) {  // nothing compares above it
        out.saw_nan = true;
        return out;
    }
    float best = logits[0];
    std::int32_t i = 0;
#if defined(__SSE2__)
    if (n >= 16) {
        __m128 m0 = _mm_set1_ps(best), m1 = m0, m2 = m0, m3 = m0;
        __m128 nan = _mm_setzero_ps();
        // Takes 16 values per round; of 40 values this loop handles 32 and the scalar loop below
        // the other 8.
        for (; i + 16 <= n; i += 16) {
            const __m128 x0 = _mm_loadu_ps(logits + i), x1 = _mm_loadu_ps(logits + i + 4);
            const __m128 x2 = _mm_loadu_ps(logits + i + 8), x3 = _mm_loadu_ps(logits + i + 12);
            // max(x, m) keeps m where x is NaN
            m0 = _mm_max_ps(x0, m0);
            m1 = _mm_max_ps(x1, m1);
            m2 = _mm_max_ps(x2, m2);
            m3 = _mm_max_ps(x3, m3);
            // A value is unordered with itself only when it is NaN; the mask gathers such lanes
            // over all rounds.
            nan = _mm_or_ps(nan, _mm_or_ps(_mm_or_ps(_mm_cmpunord_ps(x0, x0), _mm_cmpunord_ps(x1, x1)),
                                           _mm_or_ps(_mm_cmpunord_ps(x2, x2), _mm_cmpunord_ps(x3, x3))));
        }
        alignas(16) float lanes[4];
        // Folds the four registers into one, whose four lanes are then compared one by one.
        _mm_store_ps(lanes, _mm_max_ps(_mm_max_ps(m0, m1), _mm_max_ps(m2, m3)));
        for (const float lane : lanes) best = lane > best ? lane : best;
        out.saw_nan = _mm_movemask_ps(nan) != 0;
    }
#endif
    // Handles the remainder, or the whole array where SSE2 is not available.
    for (; i < n; ++i) {
        if (logits[i] > best) best = logits[i];
        out.saw_nan = out.saw_nan || std::isnan(logits[i]);
    }
    // Ties go to the lowest id: logits 1, 3, 3 give token 1. best is an element of the array and
    // not NaN, so the search finds it.
    for (std::int32_t id = 0; id < n; ++id) {
        if (logits[id] == best) {
            out.token = id;
            break;
        }
    }
    return out;
}

// The grammar, when there is one, filters the candidates before the chain picks.
// Greedy picks first without it: the highest token the grammar accepts is the
// highest of all when the grammar accepts that one. When it does not, the
// grammar's groups rule out most of the vocabulary at once, and the rest goes
// to the grammar highest first: the first one accepted is the token the full
// pass would pick. Sampled picks keep the full pass, so seeded outputs stay
// as they were.
class TokenSampler {
public:
    // A grammar that cannot be used leaves grammar_ null, and sampling then runs without one;
    // grammar_usable() lets callers find that out beforehand.
    TokenSampler(const llama_model& model, const std::optional<std::string>& grammar, float temperature,
                 std::shared_ptr<const TokenGroups> groups)
        : chain_(make_sampler_chain(temperature)),
          grammar_(grammar_sampler(model, grammar)),
          greedy_(temperature <= 0.0f),
          plain_(g_plain_grammar_pass.load()),
          vocab_(llama_model_get_vocab(&model)),
          n_vocab_(llama_vocab_n_tokens(vocab_)) {
        // A non-null grammar_ implies that the optional has a value, so the dereference of grammar
        // holds.
        if (grammar_) filter_.emplace(*grammar_, *vocab_, std::move(groups), *grammar);
    }

    llama_token sample(llama_context* ctx) {
        // Index -1 means the last token for which output was requested, so the preceding decode
        // must have flagged one.
        const float* logits = llama_get_logits_ith(ctx, -1);
        llama_token token = 0;
        if (!greedy_ || (grammar_ && plain_)) {
            token = pick(logits, grammar_ != nullptr);
        } else {
            const Highest top = highest_logit(logits, n_vocab_);
            token = top.token;
            // The grammar is asked about the single best token first; the wider search runs only
            // if that one is refused.
            if (grammar_ && !filter_->accepts(token)) token = highest_accepted(logits, top.saw_nan);
        }
        // The grammar has to move on with every chosen token, or the next one would be judged
        // against an outdated state.
        if (grammar_) filter_->accept(token);
        llama_sampler_accept(chain_.get(), token);
        return token;
    }

private:
    // The full pass: all tokens of the vocabulary become candidates, the grammar rejects some of
    // them, and the chain selects from what is left.
    llama_token pick(const float* logits, bool with_grammar) {
        candidates_.resize(static_cast<std::size_t>(n_vocab_));
        for (llama_token id = 0; id < n_vocab_; ++id) {
            candidates_[static_cast<std::size_t>(id)] = {id, logits[id], 0.0f};
        }
        llama_token_data_array array{candidates_.data(), candidates_.size(), -1, false};
        // The plain mode hands the whole array to the library's own grammar sampler, as the
        // reference result for the filter.
        if (with_grammar && plain_) {
            llama_sampler_apply(grammar_.get(), &array);
        } else if (with_grammar) {
            filter_->apply(array);
        }
        llama_sampler_apply(chain_.get(), &array);
        // selected is an index into the candidate array, not a token id, and samplers may have
        // reordered the array.
        return array.data[array.selected].id;
    }

    // The full pass's greedy pick under the grammar: the first accepted token
    // in the order (logit falling, id rising) that the greedy sampler's ties
    // follow. The highest few go first, in order; when none of them passes,
    // the best of the rest. Where that order cannot tell (NaN logits, only
    // rejected tokens above -inf), the full pass decides.
    llama_token highest_accepted(const float* logits, bool saw_nan) {
        if (saw_nan) return pick(logits, true);
        // Fills open_ with the tokens that the grammar's groups do not rule out; the grammar
        // itself still has to confirm them.
        filter_->open_tokens(open_);
        const auto before = [logits](llama_token a, llama_token b) {
            return logits[a] > logits[b] || (logits[a] == logits[b] && a < b);
        };
        constexpr std::size_t kFirst = 64;
        const std::size_t first = std::min(kFirst, open_.size());
        // Sorts just the best 64 to the front, which is far cheaper than ordering all open tokens.
        std::partial_sort(open_.begin(), open_.begin() + static_cast<std::ptrdiff_t>(first), open_.end(), before);
        slice_.clear();
        for (std::size_t i = 0; i < first; ++i) {
            const llama_token id = open_[i];
            // A logit that is already -inf looks the same as a rejection by the grammar, so the
            // answer could not be read from it.
            if (logits[id] == kRejected) return pick(logits, true);
            slice_.push_back({id, logits[id], 0.0f});
        }
        llama_token_data_array head{slice_.data(), slice_.size(), -1, false};
        // The verdict comes back in the array itself: rejected tokens have their logit set to
        // -inf, the others keep it.
        filter_->ask(head);
        for (const llama_token_data& c : slice_) {
            // slice_ is in rank order here, so the first survivor is the best one.
            if (c.logit != kRejected) return c.id;
        }
        slice_.clear();
        // These all rank below the first group and are unsorted, so the loop below compares them
        // by logit and then by id, the same order as before.
        for (std::size_t i = first; i < open_.size(); ++i) slice_.push_back({open_[i], logits[open_[i]], 0.0f});
        llama_token_data_array rest{slice_.data(), slice_.size(), -1, false};
        filter_->ask(rest);
        const llama_token_data* best = nullptr;
        for (const llama_token_data& c : slice_) {
            if (c.logit == kRejected) continue;
            if (best == nullptr || c.logit > best->logit || (c.logit == best->logit && c.id < best->id)) best = &c;
        }
        return best != nullptr ? best->id : pick(logits, true);
    }

    // The value the grammar writes into the logit of a candidate it refuses.
    static constexpr float kRejected = -std::numeric_limits<float>::infinity();

    SamplerPtr chain_;
    SamplerPtr grammar_;
    // Declared after grammar_, from which it is built, so that it is destroyed first.
    std::optional<GrammarFilter> filter_;
    bool greedy_;
    bool plain_;  // every grammar verdict from one full pass (tests compare against it)
    // Declared before n_vocab_, whose initialiser reads it.
    const llama_vocab* vocab_;
    std::int32_t n_vocab_;
    // Reused for every token.
    std::vector<llama_token_data> candidates_;
    std::vector<llama_token> open_;
    std::vector<llama_token_data> slice_;
};

// Appends the token's text; short pieces go through the stack.
void append_token_piece(std::string& out, const llama_vocab* vocab, llama_token token) {
    // Uses text rendering without special tokens, so control tokens add no visible text.
    char buffer[64];
    std::int32_t n = llama_token_to_piece(vocab, token, buffer, static_cast<std::int32_t>(sizeof buffer), 0, false);
    if (n >= 0) {
        out.append(buffer, static_cast<std::size_t>(n));
        return;
    }
    const std::size_t at = out.size();
    // A negative result is the size needed: -80 grows the string by 80 bytes for the second call.
    out.resize(at + static_cast<std::size_t>(-n));
    n = llama_token_to_piece(vocab, token, out.data() + at, -n, 0, false);
    // Cuts back to what was written; if the second call fails too, the string has its old length
    // again.
    out.resize(at + (n > 0 ? static_cast<std::size_t>(n) : 0));
}

SharedContext new_context(const LlamaModelPtr& model, std::uint32_t n_ctx) {
    llama_context_params params = llama_context_default_params();
    params.n_ctx = n_ctx;
    // Must not be smaller than the largest batch passed to llama_decode(), which is 512 here.
    params.n_batch = 512;
    params.n_threads = generation_thread_count();
    params.n_threads_batch = batch_thread_count();
    llama_context* ctx = llama_init_from_model(model.get(), params);
    if (ctx == nullptr) return nullptr;
    // The copy of model captured by the deleter keeps the model loaded until llama_free() has
    // returned.
    return SharedContext(ctx, [model](llama_context* c) { ContextFree{}(c); });
}

// The model's kept context, emptied, when it has room for n_ctx; else a new
// one, kept in its place while the model stays cached.
SharedContext context_for(const std::filesystem::path& path, const LlamaModelPtr& model, std::uint32_t n_ctx) {
    ModelCache& cache = model_cache();
    std::lock_guard lock(cache.mutex);
    // The path alone is not enough: the file may have been evicted and loaded again, and a context
    // belongs to the one model it was made from.
    const auto entry =
        std::ranges::find_if(cache.entries, [&](const CacheEntry& e) { return e.path == path && e.model == model; });
    const bool cached = entry != cache.entries.end();
    // A larger context also serves smaller requests, so the kept one only grows: 4096 is reused
    // for 2048 and replaced for 8192.
    if (cached && entry->context && entry->context_size >= n_ctx) {
        // Positions start at zero for each request, so the tokens of the previous one have to go
        // first.
        llama_memory_clear(llama_get_memory(entry->context.get()), true);
        return entry->context;
    }
    if (cached) {  // freed before the larger one is allocated
        entry->context.reset();
        entry->context_size = 0;
    }
    // If the model is no longer cached, the context is still returned but not kept, and it is
    // freed when the request ends.
    SharedContext ctx = new_context(model, n_ctx);
    if (ctx && cached) {
        entry->context = ctx;
        entry->context_size = n_ctx;
    }
    return ctx;
}

// After a failed decode the context is not trusted again.
void drop_context(const SharedContext& ctx) {
    // Removes the cache's share only; the failing request still holds its own until it returns.
    // The next request then gets a new context.
    ModelCache& cache = model_cache();
    std::lock_guard lock(cache.mutex);
    for (CacheEntry& entry : cache.entries) {
        if (entry.context == ctx) {
            entry.context.reset();
            entry.context_size = 0;
        }
    }
}

// The model's token groups, kept with it while it stays cached.
std::shared_ptr<const TokenGroups> token_groups_for(const std::filesystem::path& path, const LlamaModelPtr& model) {
    ModelCache& cache = model_cache();
    std::lock_guard lock(cache.mutex);
    const auto entry =
        std::ranges::find_if(cache.entries, [&](const CacheEntry& e) { return e.path == path && e.model == model; });
    if (entry != cache.entries.end() && entry->token_groups) return entry->token_groups;
    // Built while the cache is locked, so two requests do not do the same work twice.
    auto groups = std::make_shared<const TokenGroups>(*llama_model_get_vocab(model.get()));
    if (entry != cache.entries.end()) entry->token_groups = groups;
    return groups;
}

// With parse_special the text of control tokens turns into those tokens; without it the same
// characters are ordinary text. Start tokens are not added here, since the prompt consists of
// several pieces.
Result<std::vector<llama_token>> tokenize_piece(const llama_vocab* vocab, std::string_view text, bool parse_special) {
    std::vector<llama_token> tokens;
    if (text.empty()) return tokens;
    // The library counts in 32-bit integers; half the range leaves room for the additional slots
    // below.
    if (text.size() > static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max() / 2)) return fail(ErrorCode::E_LLM_01);
    const auto length = static_cast<std::int32_t>(text.size());
    tokens.resize(text.size() + 8);
    std::int32_t n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()),
                                    false, parse_special);
    // This value signals an overflow and must be caught before the negation below, which could not
    // represent it.
    if (n == std::numeric_limits<std::int32_t>::min()) return fail(ErrorCode::E_LLM_01);
    // Any other negative value is the required number of tokens, so a second call with that size
    // follows.
    if (n < 0) {
        tokens.resize(static_cast<std::size_t>(-n));
        n = llama_tokenize(vocab, text.data(), length, tokens.data(), static_cast<std::int32_t>(tokens.size()), false,
                           parse_special);
        if (n < 0) return fail(ErrorCode::E_LLM_01);
    }
    tokens.resize(static_cast<std::size_t>(n));
    return tokens;
}

// First bytes of multi-byte characters in UTF-8. Continuation bytes and the invalid values C0, C1
// and F5 upwards are excluded.
bool is_lead_byte(unsigned char byte) noexcept { return byte >= 0xC2 && byte <= 0xF4; }

}  // namespace

// Restores the activity label, then the lock, then the counter.
ModelUseScope::ModelUseScope(std::string label) {
    // Raised before waiting, so that active_generations() also reports requests still in the
    // queue.
    g_active_generations.fetch_add(1, std::memory_order_acq_rel);
    g_model_lock.lock();
    // Exchanged under the model lock. The old label is kept, so that a nested scope on the same
    // thread hands it back to the outer one.
    previous_ = exchange_llm_activity(std::move(label));
}

ModelUseScope::ModelUseScope(std::string label, std::chrono::steady_clock::duration patience) {
    g_active_generations.fetch_add(1, std::memory_order_acq_rel);
    // Waits no longer than patience. On failure the counter is taken back and the destructor has
    // nothing to undo; callers must ask held() before using a model.
    held_ = g_model_lock.try_lock_for(patience);
    if (!held_) {
        g_active_generations.fetch_sub(1, std::memory_order_acq_rel);
        return;
    }
    previous_ = exchange_llm_activity(std::move(label));
}

ModelUseScope::~ModelUseScope() {
    if (!held_) return;
    // The label goes back while the lock is still held; after unlocking, it could overwrite the
    // label of the next holder.
    exchange_llm_activity(std::move(previous_));
    g_model_lock.unlock();
    g_active_generations.fetch_sub(1, std::memory_order_acq_rel);
}

namespace {

double elapsed_ms(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - since).count();
}

}  // namespace

// ---- Backend and models ------------------------------------------------------------

Status get_llm_backend() {
    // The backend is initialised once per process; threads that arrive during the first call wait
    // in call_once.
    static std::once_flag once;
    static bool ready = false;
    std::call_once(once, [] {
        llama_backend_init();
        llama_log_set(discard_log, nullptr);
        ready = true;
    });
    if (!ready) return fail(ErrorCode::E_LLM_01);
    return {};
}

Result<LlamaModelPtr> load_llama_model_file(const std::filesystem::path& path, std::string_view task) {
    std::error_code ec;
    // The overload with an error code reports a missing file through ec instead of throwing.
    const auto status = std::filesystem::status(path, ec);
    if (ec || !std::filesystem::is_regular_file(status)) return fail(ErrorCode::E_MODEL_01, task);
    const std::string& name = path.native();
    // The path is passed as a C string, so a name with a NUL would be cut off and might point to
    // another file.
    if (!utf8_valid(name) || name.find('\0') != std::string::npos) return fail(ErrorCode::E_MODEL_04, task);
    if (auto backend = get_llm_backend(); !backend) return std::unexpected(backend.error());
    llama_model_params params = llama_model_default_params();
    // Asks for up to 999 layers on the GPU; llama.cpp places no more than the model has.
    params.n_gpu_layers = 999;
    llama_model* model = llama_model_load_from_file(name.c_str(), params);
    if (model == nullptr) return fail(ErrorCode::E_MODEL_04, task);
    return LlamaModelPtr(model, [](llama_model* m) { llama_model_free(m); });
}

Result<LlamaModelPtr> get_or_load_llm_model(const std::filesystem::path& path) {
    ModelCache& cache = model_cache();
    // Held through the load: a second thread asking for the same file waits and hits.
    std::lock_guard lock(cache.mutex);
    for (const CacheEntry& entry : cache.entries) {
        // A hit does not move the entry, so eviction follows the order of loading, not of use.
        if (entry.path == path) return entry.model;
    }
    auto loaded = load_llama_model_file(path, "llm");
    if (!loaded) return std::unexpected(loaded.error());
    // Two models stay loaded from 24 GB of memory, otherwise one. Making room after the load means
    // that a failed load leaves the cache untouched, but also that old and new model are in memory
    // together for a moment.
    const std::size_t capacity = machine_ram_gb() >= 24.0 ? 2 : 1;
    while (cache.entries.size() >= capacity) cache.entries.erase(cache.entries.begin());
    // The empty context, its size and the token groups are filled in by the first request that
    // needs them.
    cache.entries.push_back({path, *loaded, nullptr, 0, nullptr});
    return std::move(*loaded);
}

bool llm_model_cached(const std::filesystem::path& path) {
    ModelCache& cache = model_cache();
    std::lock_guard lock(cache.mutex);
    return std::ranges::any_of(cache.entries, [&](const CacheEntry& e) { return e.path == path; });
}

namespace {
// Without waiting: a load in progress holds the cache, and its model is not
// there yet either.
bool cached_now(const std::filesystem::path& path) {
    ModelCache& cache = model_cache();
    std::unique_lock lock(cache.mutex, std::try_to_lock);
    if (!lock.owns_lock()) return false;
    return std::ranges::any_of(cache.entries, [&](const CacheEntry& e) { return e.path == path; });
}
}  // namespace

void preload_llm_model(const std::filesystem::path& path) {
    Preload& p = preload();
    std::lock_guard lock(p.mutex);
    // exchange() returns the previous state: if a load is already running, for whichever path,
    // this call is dropped.
    if (p.running.exchange(true)) return;
    if (p.thread.joinable()) p.thread.join();  // the previous one has ended
    try {
        // The path is captured by value because the thread outlives this call and its argument.
        p.thread = std::thread([path] {
            (void)get_or_load_llm_model(path);
            preload().running.store(false);
        });
    } catch (const std::system_error&) {
        // Without a thread nobody else would clear the flag, and later preloads would all be
        // dropped.
        p.running.store(false);
    }
}

void release_llm_model_cache() {
    // Comes first, because a load still running could otherwise put its model into the cache after
    // it was emptied.
    join_preload();
    std::vector<CacheEntry> models;
    {
        std::lock_guard lock(model_cache().mutex);
        // Swapped into a local list, so the models are freed at the end of the function and not
        // while the cache is locked.
        models.swap(model_cache().entries);
    }
    {
        std::lock_guard lock(prompt_speeds().mutex);
        prompt_speeds().entries.clear();
    }
    std::lock_guard lock(special_text_cache().mutex);
    special_text_cache().entries.clear();
}

// Lists the spellings of control tokens, which generate_text() removes from user text before it
// enters the prompt.
std::shared_ptr<const std::vector<std::string>> get_special_token_texts(const std::filesystem::path& path,
                                                                        const llama_model& model) {
    SpecialTextCache& cache = special_text_cache();
    std::lock_guard lock(cache.mutex);
    for (const auto& [key, texts] : cache.entries) {
        if (key == path) return texts;
    }
    auto texts = std::make_shared<std::vector<std::string>>();
    const llama_vocab* vocab = llama_model_get_vocab(&model);
    const std::int32_t n_vocab = llama_vocab_n_tokens(vocab);
    for (llama_token id = 0; id < n_vocab; ++id) {
        const auto attr = static_cast<unsigned>(llama_vocab_get_attr(vocab, id));
        if ((attr & (LLAMA_TOKEN_ATTR_CONTROL | LLAMA_TOKEN_ATTR_USER_DEFINED)) == 0) continue;
        const char* raw = llama_vocab_get_text(vocab, id);
        if (raw == nullptr) continue;
        std::string text = utf8_lossy(std::string_view(raw));
        // Spellings of one or two characters are left out, since removing those would damage
        // ordinary text.
        if (utf8_count_scalars(text) <= 2) continue;
        // Requires at least one typical delimiter: "<|im_end|>" is listed, a plain word is not.
        if (text.find_first_of("<>[]|") == std::string::npos) continue;
        bool has_space = false;
        // Decodes character by character, so that white space outside ASCII is found as well.
        for (std::size_t pos = 0; pos < text.size() && !has_space;) {
            const Utf8Step step = utf8_decode_step(text, pos);
            has_space = text::is_white_space(step.scalar);
            pos += step.length;
        }
        if (!has_space) texts->push_back(std::move(text));
    }
    cache.entries.emplace_back(path, texts);
    return texts;
}

// ---- Lock and activity ---------------------------------------------------------------

std::recursive_timed_mutex& llm_model_lock() { return g_model_lock; }
// Every call needs a matching release_llm_lock() on the same thread; the lock is recursive, so
// nested pairs are allowed.
void take_llm_lock() { g_model_lock.lock(); }
void release_llm_lock() { g_model_lock.unlock(); }

std::size_t active_generations() noexcept { return g_active_generations.load(std::memory_order_acquire); }

std::string llm_activity() {
    std::lock_guard lock(activity().mutex);
    return activity().label;
}

std::string exchange_llm_activity(std::string label) {
    std::lock_guard lock(activity().mutex);
    // After the swap the parameter holds the old label, which goes back to the caller for
    // restoring.
    std::swap(activity().label, label);
    return label;
}

// Counts distinct (package, core) pairs, because core numbers repeat across packages. Eight
// processors that share four pairs give 4.
int physical_core_count(const std::filesystem::path& cpu_root, const std::vector<unsigned>& cpus) {
    std::vector<std::pair<long, long>> cores;  // (package, core) of each processor
    bool readable = !cpus.empty();
    for (const unsigned cpu : cpus) {
        const std::filesystem::path topology = cpu_root / ("cpu" + std::to_string(cpu)) / "topology";
        long package = -1, core = -1;
        std::ifstream package_file(topology / "physical_package_id");
        std::ifstream core_file(topology / "core_id");
        // One unreadable processor discards the whole count, since a partial one would be too low.
        if (!(package_file >> package) || !(core_file >> core)) {
            readable = false;
            break;
        }
        cores.emplace_back(package, core);
    }
    int count = 0;
    if (readable) {
        // unique() drops neighbouring duplicates only, hence the sort. The range it returns starts
        // where the distinct pairs end.
        std::ranges::sort(cores);
        count = static_cast<int>(std::ranges::distance(cores.begin(), std::ranges::unique(cores).begin()));
    } else {
        count = static_cast<int>(cpus.size() / 2);  // two threads per core is the common case
    }
    // An empty list gives 0 and becomes 1; twelve cores are limited to 8.
    return std::clamp(count, 1, 8);
}

namespace {
std::vector<unsigned> usable_cpus() {
    std::vector<unsigned> cpus;
    cpu_set_t set;
    CPU_ZERO(&set);
    // Covers the processors the calling thread may run on, which can be fewer than the machine
    // has. If the call fails the list stays empty and the caller falls back to a count.
    if (sched_getaffinity(0, sizeof set, &set) == 0) {
        for (unsigned cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
            if (CPU_ISSET(cpu, &set)) cpus.push_back(cpu);
        }
    }
    return cpus;
}
}  // namespace

int generation_thread_count() {
    // Worked out on the first call and kept, so later changes of the affinity have no effect.
    static const int count = [] {
        const std::vector<unsigned> cpus = usable_cpus();
        if (cpus.empty()) return std::clamp(static_cast<int>(usable_cpu_count() / 2), 1, 8);
        return physical_core_count("/sys/devices/system/cpu", cpus);
    }();
    return count;
}

// Prompt batches use all usable processors, whereas token generation is limited to one thread per
// physical core.
int batch_thread_count() { return static_cast<int>(usable_cpu_count()); }

// ---- Generator -------------------------------------------------------------------------

Generator& generator() {
    static LlamaGenerator real;
    std::lock_guard lock(installed_generator().mutex);
    // The reference carries no ownership and the lock ends on return, so a replacement has to stay
    // installed while it is in use.
    if (installed_generator().generator) return *installed_generator().generator;
    return real;
}

void set_generator(std::shared_ptr<Generator> replacement) {
    std::lock_guard lock(installed_generator().mutex);
    // A null pointer brings the real generator back.
    installed_generator().generator = std::move(replacement);
}

ScriptedGenerator::ScriptedGenerator(std::vector<Result<GenerationOutput>> replies) {
    for (auto& r : replies) replies_.push_back(Scripted{std::move(r), {}, false});
}

GenerationOutput ScriptedGenerator::reply(std::string text) {
    GenerationOutput out;
    out.text = std::move(text);
    return out;
}

void ScriptedGenerator::push(Result<GenerationOutput> reply) {
    std::lock_guard lock(mutex_);
    replies_.push_back(Scripted{std::move(reply), {}, false});
}

void ScriptedGenerator::push_pieces(std::vector<std::string> pieces) {
    std::lock_guard lock(mutex_);
    replies_.push_back(Scripted{GenerationOutput{}, std::move(pieces), true});
}

Result<GenerationOutput> ScriptedGenerator::generate(const GenerationRequest& request) {
    Scripted script{fail(ErrorCode::E_LLM_01), {}, false};
    {
        std::lock_guard lock(mutex_);
        // Requests are recorded before anything can fail, so a test sees those that got an error
        // too.
        requests_.push_back(request);
        if (!replies_.empty()) {
            // last_ keeps its value when the queue is empty, so the final script repeats: after A
            // and B a third request gets B again.
            last_ = std::move(replies_.front());
            replies_.pop_front();
        }
        if (!last_) return fail(ErrorCode::E_LLM_01);
        // Copied under the lock, so that the rest can work without it while other threads add
        // scripts.
        script = *last_;
    }
    // The pieces go out without the lock: a sink may stop the answer or look
    // at the requests.
    if (!script.reply) return script.reply;
    if (request.cancelled()) return GenerationOutput{};
    if (!script.streamed) return script.reply;
    GenerationOutput out;
    for (const std::string& piece : script.pieces) {
        if (request.cancelled()) break;
        out.text += piece;
        // Each piece counts as one token.
        ++out.generated_tokens;
        if (request.on_piece) request.on_piece(piece);
    }
    return out;
}

std::vector<GenerationRequest> ScriptedGenerator::requests() const {
    std::lock_guard lock(mutex_);
    return requests_;
}

// ---- Tokens and sizes -----------------------------------------------------------------

Result<std::vector<std::int32_t>> tokenize_guarded_prompt(const llama_model& model, std::string_view system_text,
                                                          std::string_view fenced_user_text) {
    // The chat template is rendered with two placeholders and cut at them. Only the template's own
    // parts are read for control tokens; system and user text enter as plain characters, so a
    // control token spelled out in them has no effect.
    if (system_text.find('\0') != std::string_view::npos || fenced_user_text.find('\0') != std::string_view::npos) {
        return fail(ErrorCode::E_LLM_01);
    }
    auto rendered = render_chat_prompt(model, kSystemPlaceholder);
    if (!rendered) return std::unexpected(rendered.error());
    const std::string& r = *rendered;
    const std::size_t sys_at = r.find(kSystemPlaceholder);
    const std::size_t user_at = r.find(kUserPlaceholder);
    // Each placeholder must occur exactly once, with the system text first. A template that drops,
    // repeats or swaps them is refused, because the cuts below would be wrong.
    if (sys_at == std::string::npos || user_at == std::string::npos || user_at < sys_at + kSystemPlaceholder.size() ||
        r.find(kSystemPlaceholder, sys_at + 1) != std::string::npos ||
        r.find(kUserPlaceholder, user_at + 1) != std::string::npos) {
        return fail(ErrorCode::E_LLM_01);
    }
    const std::string_view whole(r);
    const std::string_view head = whole.substr(0, sys_at);
    const std::string_view middle =
        whole.substr(sys_at + kSystemPlaceholder.size(), user_at - sys_at - kSystemPlaceholder.size());
    const std::string_view tail = whole.substr(user_at + kUserPlaceholder.size());

    const llama_vocab* vocab = llama_model_get_vocab(&model);
    std::vector<std::int32_t> tokens;
    // The order rebuilds the prompt. Each piece is tokenised by itself, so no token spans the
    // border between template and inserted text.
    for (auto [piece, special] : {std::pair{head, true}, std::pair{system_text, false}, std::pair{middle, true},
                                  std::pair{fenced_user_text, false}, std::pair{tail, true}}) {
        auto part = tokenize_piece(vocab, piece, special);
        if (!part) return std::unexpected(part.error());
        tokens.insert(tokens.end(), part->begin(), part->end());
    }
    if (llama_vocab_get_add_bos(vocab)) {
        const llama_token bos = llama_vocab_bos(vocab);
        // Some templates write the start token themselves; the test prevents a second one.
        if (tokens.empty() || tokens.front() != bos) tokens.insert(tokens.begin(), bos);
    }
    return tokens;
}

// Adds a reserve of 64 tokens and stays between 2048 and 16384: 1000 prompt and 500 new tokens
// give 2048, while 3000 and 1000 give 4064.
std::uint32_t context_size_for(std::size_t prompt_tokens, std::uint32_t max_new_tokens) noexcept {
    // 32-bit arithmetic saturates instead of wrapping for absurd inputs.
    const std::uint64_t wanted = static_cast<std::uint64_t>(prompt_tokens) + max_new_tokens + 64;
    return static_cast<std::uint32_t>(std::clamp<std::uint64_t>(wanted, 2048, 16384));
}

std::uint32_t effective_budget(std::size_t prompt_tokens, std::uint32_t max_new_tokens) noexcept {
    const std::uint32_t n_ctx = context_size_for(prompt_tokens, max_new_tokens);
    // Also keeps the subtraction below from wrapping. With 16200 prompt tokens and 1000 wanted,
    // 184 remain; with 16370 the result is 0.
    if (prompt_tokens + 16 >= n_ctx) return 0;
    return std::min<std::uint32_t>(max_new_tokens, n_ctx - static_cast<std::uint32_t>(prompt_tokens));
}

bool grammar_usable(const llama_model& model, const std::optional<std::string>& grammar) {
    // Builds the sampler and frees it again straight away, so the check follows exactly the rule
    // that generation applies.
    SamplerPtr sampler(grammar_sampler(model, grammar));
    return sampler != nullptr;
}

std::string take_complete_utf8(std::string& pending) {
    // Tokens can end in the middle of a character. If the two bytes of "ü" arrive separately, the
    // first call returns nothing and keeps C3, and the second returns the letter.
    std::string out;
    std::size_t pos = 0;
    while (pos < pending.size()) {
        const Utf8Step step = utf8_decode_step(pending, pos);
        if (step.valid) {
            out.append(pending, pos, step.length);
        } else if (pos + step.length == pending.size() && is_lead_byte(static_cast<unsigned char>(pending[pos]))) {
            break;  // the rest of this character comes with the next token
        } else {
            // A broken sequence with more text behind it cannot be completed any more, so it is
            // replaced instead of held back.
            utf8_append(out, kReplacementChar);
        }
        pos += step.length;
    }
    pending.erase(0, pos);
    return out;
}

// ---- Deadlines ------------------------------------------------------------------------

GenerationOutput skipped_generation(std::string_view reason) {
    GenerationOutput out;
    // A skipped request is a success with empty text, not an error; callers tell it apart by these
    // two fields.
    out.timed_out = true;
    out.skipped = reason;
    return out;
}

bool prefill_fits(std::size_t prompt_tokens, std::optional<double> tokens_per_second,
                  std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline) noexcept {
    if (now >= deadline) return false;
    // Without a usable speed there is nothing to estimate from, so the prompt is tried.
    if (!tokens_per_second || !std::isfinite(*tokens_per_second) || *tokens_per_second <= 0) return true;
    // 2000 tokens at 500 per second need 4000 ms; with 3000 ms left the answer is no.
    const double needed_ms = static_cast<double>(prompt_tokens) * 1000.0 / *tokens_per_second;
    const double left_ms = std::chrono::duration<double, std::milli>(deadline - now).count();
    return needed_ms < left_ms;
}

std::optional<double> measured_prompt_speed(const std::filesystem::path& path) {
    std::lock_guard lock(prompt_speeds().mutex);
    for (const auto& [key, speed] : prompt_speeds().entries) {
        if (key == path) return speed;
    }
    return std::nullopt;
}

// ---- Generation ----------------------------------------------------------------------

Result<GenerationOutput> generate_text(const GenerationRequest& request) {
    // A deadline without bounded_wait limits only the sampling loop below; waiting for the lock,
    // loading and reading the prompt then take as long as they need.
    const bool bounded = request.deadline && request.bounded_wait;
    std::optional<ModelUseScope> scope;
    if (bounded) {
        // The remaining time is the patience for the lock. A deadline already past gives zero,
        // which still succeeds if the lock is free.
        scope.emplace("llm", std::max(*request.deadline - std::chrono::steady_clock::now(),
                                      std::chrono::steady_clock::duration::zero()));
        if (!scope->held()) return skipped_generation(kSkippedModelBusy);
        if (!cached_now(request.model_path)) {
            // Loading could outlast the deadline, so it goes on in the background for later
            // requests while this one is skipped.
            preload_llm_model(request.model_path);
            return skipped_generation(kSkippedModelNotLoaded);
        }
    } else {
        scope.emplace("llm");
    }

    // The shared pointer keeps the model alive for the whole request, even if the cache evicts it
    // in the meantime.
    auto model = get_or_load_llm_model(request.model_path);
    if (!model) return std::unexpected(model.error());
    if (auto backend = get_llm_backend(); !backend) return std::unexpected(backend.error());
    const llama_model& m = **model;
    const llama_vocab* vocab = llama_model_get_vocab(&m);

    // A new id for every request. The instruction, the wrapping and the final removal of markers
    // must all use this same one.
    const std::string fence = new_fence_id();
    const std::string system_text =
        request.system_prompt + "\n\n" + format_fence_instruction(fence, wants_german_guard(request.system_prompt));
    const auto specials = get_special_token_texts(request.model_path, m);
    // Control tokens are removed before wrapping, so the clean-up does not touch the fence itself.
    std::string fenced =
        wrap_in_fence(fence, strip_control_tokens(text::normalize_line_breaks(request.user_text), *specials));
    // This part stands outside the fence but gets the same clean-up as the user text.
    if (!request.after_fence_text.empty()) {
        fenced += "\n\n";
        fenced += strip_control_tokens(text::normalize_line_breaks(request.after_fence_text), *specials);
    }
    auto tokens = tokenize_guarded_prompt(m, system_text, fenced);
    if (!tokens) return std::unexpected(tokens.error());

    const std::size_t n = tokens->size();
    const std::uint32_t n_ctx = context_size_for(n, request.max_new_tokens);
    // Refused as an error when the largest context leaves 16 positions or fewer: 16368 prompt
    // tokens are already too many.
    if (n + 16 >= n_ctx) return fail(ErrorCode::E_LLM_01);
    const std::uint32_t budget = effective_budget(n, request.max_new_tokens);
    if (bounded) {
        const std::optional<double> speed = measured_prompt_speed(request.model_path);
        // The speed measured for this file takes precedence over the estimate in the request.
        if (!prefill_fits(n, speed ? speed : request.prompt_tokens_per_second, std::chrono::steady_clock::now(),
                          *request.deadline)) {
            return skipped_generation(kSkippedPrefill);
        }
    }

    const SharedContext ctx = context_for(request.model_path, *model, n_ctx);
    if (!ctx) return fail(ErrorCode::E_LLM_01);
    const auto decode_failed = [&] {
        drop_context(ctx);
        return fail(ErrorCode::E_LLM_01);
    };

    GenerationOutput out;
    out.prompt_tokens = static_cast<std::uint32_t>(n);
    Batch batch;

    // With a deadline the prompt goes in smaller batches, so that a slower
    // prefill than estimated stops close to it.
    const std::size_t step = bounded ? 128 : 512;
    const auto prefill_start = std::chrono::steady_clock::now();
    // With a deadline, 300 tokens are decoded as 128, 128 and 44. Cancelling and the deadline are
    // checked between steps, since a running decode is not interrupted.
    for (std::size_t start = 0; start < n; start += step) {
        if (request.cancelled()) return out;
        if (bounded && std::chrono::steady_clock::now() >= *request.deadline) {
            // The part already decoded still counts as a measurement, so the next estimate knows
            // about the slow prompt.
            record_prompt_speed(request.model_path, start, elapsed_ms(prefill_start));
            out.timed_out = true;
            return out;
        }
        batch.clear();
        const std::size_t end = std::min(n, start + step);
        for (std::size_t i = start; i < end; ++i) {
            // Output is needed at the very last prompt token alone, from which the first new token
            // is sampled.
            batch.add((*tokens)[i], static_cast<llama_pos>(i), i + 1 == n);
        }
        if (llama_decode(ctx.get(), batch.batch) != 0) return decode_failed();
    }
    out.prefill_ms = elapsed_ms(prefill_start);
    record_prompt_speed(request.model_path, n, out.prefill_ms);

    TokenSampler sampler(m, request.grammar, request.temperature,
                         request.grammar ? token_groups_for(request.model_path, *model) : nullptr);
    const auto generation_start = std::chrono::steady_clock::now();
    std::string pending;
    std::string answer;
    for (std::uint32_t i = 0; i < budget; ++i) {
        if (request.cancelled()) break;
        // Applies to every request with a deadline. The text written so far is returned with
        // timed_out set.
        if (request.deadline && std::chrono::steady_clock::now() >= *request.deadline) {
            out.timed_out = true;
            break;
        }
        const llama_token token = sampler.sample(ctx.get());
        // The end token is neither counted nor added to the text.
        if (llama_vocab_is_eog(vocab, token)) break;
        append_token_piece(pending, vocab, token);
        // Listeners receive whole characters; bytes of a character that is never completed stay in
        // pending and do not reach the answer.
        if (std::string whole = take_complete_utf8(pending); !whole.empty()) {
            answer += whole;
            if (request.on_piece) request.on_piece(whole);
        }
        ++out.generated_tokens;
        if (i + 1 == budget) break;  // nothing more will be sampled
        batch.clear();
        // Prompt tokens occupy positions 0 to n - 1, so the first new token continues at n.
        batch.add(token, static_cast<llama_pos>(n + i), true);
        if (llama_decode(ctx.get(), batch.batch) != 0) return decode_failed();
    }
    out.generation_ms = elapsed_ms(generation_start);
    // Removes fence markers that the model copied into its answer. Pieces streamed earlier have
    // not passed through this step.
    out.text = strip_fence_markers(fence, answer);
    return out;
}

// ---- Warm-up --------------------------------------------------------------------------

void warm_up_language_model() {
    // Loads the model ahead of the first request. Failures are ignored here and show up when a
    // request loads the model again.
    const auto file = models::resolve_model_file("llm-fast");
    if (!file) return;
    (void)get_or_load_llm_model(file->path);
}

namespace testing {
std::uint32_t kept_context_size(const std::filesystem::path& path) {
    ModelCache& cache = model_cache();
    std::lock_guard lock(cache.mutex);
    for (const CacheEntry& entry : cache.entries) {
        // Zero stands both for a model that is not cached and for one without a context.
        if (entry.path == path && entry.context) return entry.context_size;
    }
    return 0;
}

void set_plain_grammar_pass(bool plain) { g_plain_grammar_pass.store(plain); }

void set_ram_gb(std::optional<double> ram_gb) {
    std::lock_guard lock(ram_override().mutex);
    // An empty value brings the probed hardware size back. Models already cached stay until the
    // next load makes room.
    ram_override().ram_gb = ram_gb;
}
}  // namespace testing

}  // namespace dovar::llm
