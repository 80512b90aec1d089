#pragma once
// The language-model runtime: one process-wide llama backend, a small cache
// of loaded GGUF models keyed by file path, each model's special-token texts,
// and the one re-entrant model lock that serialises every model use in the
// process. Every feature that asks a model for text goes through
// `generate_text`, or through the installed `Generator` so its logic can be
// tested with scripted replies.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"

struct llama_model;

namespace dovar::llm {

struct GenerationRequest {
    std::filesystem::path model_path;
    std::string system_prompt;
    std::string user_text;  // untrusted: fenced and tokenised as plain text
    // Untrusted as well: cleaned like the user text and placed after the
    // fence, separated by a blank line; nothing is added when empty.
    std::string after_fence_text;
    std::uint32_t max_new_tokens = 0;
    float temperature = 0.0f;               // ≤ 0: greedy
    std::optional<std::string> grammar;     // GBNF, start rule "root"
    // Generation stops at the deadline (`timed_out`).
    std::optional<std::chrono::steady_clock::time_point> deadline;
    // With a deadline, nothing is waited for past it either: not the model
    // lock, not a model that is not loaded yet (its load starts in the
    // background), not a prompt whose prefill would not fit in the time left
    // at the model's prompt speed, and the prefill stops at the deadline.
    // A generation that cannot start in time is skipped: `timed_out` and
    // `skipped` are set, nothing was generated.
    bool bounded_wait = false;
    // Prompt tokens per second (the model benchmark's figure), for the prefill
    // estimate until this process has measured the model itself.
    std::optional<double> prompt_tokens_per_second;
    std::function<void(std::string_view piece)> on_piece;  // whole UTF-8 characters only
    // Read before every prompt batch and every token: set during the prompt,
    // the text is empty; set later, the text so far. Neither is an error.
    std::shared_ptr<const std::atomic<bool>> cancel;

    bool cancelled() const noexcept { return cancel && cancel->load(); }
};

struct GenerationOutput {
    std::string text;  // fence markers removed, trimmed
    std::uint32_t generated_tokens = 0;
    std::uint32_t prompt_tokens = 0;
    bool timed_out = false;
    std::string_view skipped;  // one of the kSkipped… reasons, empty when it ran
    double prefill_ms = 0;
    double generation_ms = 0;
};

// Why a generation with a deadline did not run.
inline constexpr std::string_view kSkippedModelBusy = "model_busy";
inline constexpr std::string_view kSkippedModelNotLoaded = "model_not_loaded";
inline constexpr std::string_view kSkippedPrefill = "prefill_too_slow";

// The output of a generation skipped for that reason.
GenerationOutput skipped_generation(std::string_view reason);

// Whether a prompt of that many tokens is read before the deadline at that
// speed (tokens per second); an unknown or unusable speed does not hold it back.
bool prefill_fits(std::size_t prompt_tokens, std::optional<double> tokens_per_second,
                  std::chrono::steady_clock::time_point now, std::chrono::steady_clock::time_point deadline) noexcept;

// The prompt speed this process measured for the model file, blended over its
// prefills; none before the first one.
std::optional<double> measured_prompt_speed(const std::filesystem::path& path);

// E-MODEL-01 "llm" (no such regular file), E-MODEL-04 "llm" (library cannot
// load it), E-LLM-01 (backend, prompt too long for the context, decoding).
Result<GenerationOutput> generate_text(const GenerationRequest& request);

// ---- Generator: what features call, so tests can script the replies -------------

class Generator {
public:
    virtual ~Generator() = default;
    virtual Result<GenerationOutput> generate(const GenerationRequest& request) = 0;
};

// The installed generator, else the one that runs `generate_text`.
Generator& generator();
// Installs a generator for the process (tests); nullptr restores the real one.
void set_generator(std::shared_ptr<Generator> replacement);

// Replies in order (the last one repeats when the list runs out; none at all
// gives E-LLM-01); keeps every request it was given. A reply made of pieces
// hands them to `on_piece` one by one and ends early, with the text so far,
// once the request's cancel flag is set; any reply to a request cancelled
// before it starts is the empty text.
class ScriptedGenerator final : public Generator {
public:
    explicit ScriptedGenerator(std::vector<Result<GenerationOutput>> replies = {});
    // A reply that is just this text.
    static GenerationOutput reply(std::string text);
    void push(Result<GenerationOutput> reply);
    void push_pieces(std::vector<std::string> pieces);
    Result<GenerationOutput> generate(const GenerationRequest& request) override;
    std::vector<GenerationRequest> requests() const;

private:
    struct Scripted {
        Result<GenerationOutput> reply;
        std::vector<std::string> pieces;
        bool streamed = false;
    };
    mutable std::mutex mutex_;
    std::deque<Scripted> replies_;
    std::optional<Scripted> last_;
    std::vector<GenerationRequest> requests_;
};

// ---- Backend and models ----------------------------------------------------------

// Initialises the llama backend once per process (silenced log); E-LLM-01
// when that failed, now or earlier.
Status get_llm_backend();

using LlamaModelPtr = std::shared_ptr<llama_model>;  // freed with the last holder

// Loads a GGUF file outside the cache (the embedding worker keeps its own):
// E-MODEL-01 <task> when the path is not an existing regular file, E-LLM-01
// when the backend is unusable, E-MODEL-04 <task> when the path is not valid
// UTF-8, holds a NUL or the library cannot load it.
Result<LlamaModelPtr> load_llama_model_file(const std::filesystem::path& path, std::string_view task = "llm");

// Cached by path: two entries with 24 GB of RAM or more, else one; the oldest
// goes first. A failed load adds nothing. Concurrent loads of one file load it once.
Result<LlamaModelPtr> get_or_load_llm_model(const std::filesystem::path& path);
bool llm_model_cached(const std::filesystem::path& path);
// Starts loading the file into the cache on a thread of its own unless a
// background load is already running; the cache release waits for it.
void preload_llm_model(const std::filesystem::path& path);
// Each cached model keeps the context of its last request for the next one
// that fits it, emptied first; evicting the model frees it.
// Empties the model cache, their contexts, the special-token texts and the
// measured prompt speeds, after a background load has ended; running
// generations keep their model until they end. Called at exit and when models change.
void release_llm_model_cache();

// The model's control and user-defined token texts that look like markup
// (longer than 2 characters, one of "<>[]|", no white space); cached by path.
std::shared_ptr<const std::vector<std::string>> get_special_token_texts(const std::filesystem::path& path,
                                                                        const llama_model& model);

// ---- Model lock and activity ---------------------------------------------------------

// Re-entrant and process-wide; also taken by the search index builder and the
// knowledge worker.
std::recursive_timed_mutex& llm_model_lock();
void take_llm_lock();
// Releases one level.
void release_llm_lock();

// One use of the language model: raises the user count, takes the model lock
// and sets the activity label; undone in reverse order when it goes.
class ModelUseScope {
public:
    explicit ModelUseScope(std::string label);
    // Waits for the lock for at most `patience`; `held` says whether it came.
    ModelUseScope(std::string label, std::chrono::steady_clock::duration patience);
    ~ModelUseScope();
    bool held() const noexcept { return held_; }
    ModelUseScope(const ModelUseScope&) = delete;
    ModelUseScope& operator=(const ModelUseScope&) = delete;

private:
    std::string previous_;
    bool held_ = true;
};

// Generations in progress (acquire load).
std::size_t active_generations() noexcept;
// What the model is doing ("llm" during a generation, else what was there).
std::string llm_activity();
// Sets the label and returns the previous one.
std::string exchange_llm_activity(std::string label);

// Generation runs one thread per physical core of the processors this process
// may use (more threads on the same cores only wait on each other), 1..8.
int generation_thread_count();
// Prompt processing uses every usable processor.
int batch_thread_count();
// Distinct (package, core) pairs of these processors, read from
// <cpu_root>/cpuN/topology; half the processors when a file cannot be read;
// clamped to 1..8.
int physical_core_count(const std::filesystem::path& cpu_root, const std::vector<unsigned>& cpus);

// The "llm-fast" warm-up: loads that model into the cache when it resolves.
void warm_up_language_model();

namespace testing {
// Replaces the RAM figure the cache capacity is read from; none restores the probe.
void set_ram_gb(std::optional<double> ram_gb);
// Greedy generations with a grammar take its verdict on the whole vocabulary
// for every token, the way the sampler chain alone would.
void set_plain_grammar_pass(bool plain);
// The size of the context kept for this cached model, 0 when none is kept.
std::uint32_t kept_context_size(const std::filesystem::path& path);
}  // namespace testing

}  // namespace dovar::llm
