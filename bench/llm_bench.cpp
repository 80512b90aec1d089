// Prefill and generation speed and time to first token of generate_text on
// fixed random-weight models (fixed sizes and seed): the small vocabulary of
// the test models and one of 131,072 tokens, the size of the catalog's
// language models', each without a grammar, with a grammar that never lets
// the answer end early, and with the summary grammar. When llama.cpp's own
// llama-bench was built beside it, the same files go through it afterwards
// and the ratios are printed: prefill and generation against llama-bench,
// and the grammars against no grammar.

#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <algorithm>
#include <optional>
#include <string>
#include <vector>

#include "dovar/llm/prompt.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/llm/summary.hpp"
#include "tiny_gguf.hpp"

namespace {

namespace fs = std::filesystem;

constexpr std::uint32_t kLargeVocabulary = 131072;

fs::path write_model(std::uint32_t vocab_size) {
    const fs::path p = fs::temp_directory_path() / ("dovar-llm-bench-" + std::to_string(::getpid()) + "-" +
                                                    std::to_string(vocab_size) + ".gguf");
    dovar::llm::testing::TinyLlamaOptions options;
    options.seed = 1234;
    options.n_embd = 256;
    options.n_head = 8;
    options.n_layer = 4;
    options.n_ff = 768;
    options.vocab_size = vocab_size;
    dovar::llm::testing::write_tiny_llama(p, options);
    static const bool cleanup = [] {
        std::atexit([] {
            std::error_code ec;
            for (const std::uint32_t v : {0u, kLargeVocabulary}) {
                fs::remove(fs::temp_directory_path() / ("dovar-llm-bench-" + std::to_string(::getpid()) + "-" +
                                                        std::to_string(v) + ".gguf"),
                           ec);
            }
        });
        return true;
    }();
    (void)cleanup;
    return p;
}

const fs::path& bench_model(bool large) {
    static const fs::path small_model = write_model(0);
    if (!large) return small_model;
    static const fs::path large_model = write_model(kLargeVocabulary);
    return large_model;
}

enum Grammar : int { kNone = 0, kLetters = 1, kSummary = 2 };

dovar::llm::GenerationRequest bench_request(bool large, std::size_t user_chars, std::uint32_t budget, int grammar) {
    dovar::llm::GenerationRequest r;
    r.model_path = bench_model(large);
    r.system_prompt = "Correct the text.";
    r.user_text = std::string(user_chars, 'x');
    r.max_new_tokens = budget;
    if (grammar == kLetters) r.grammar = "root ::= [a-z]{" + std::to_string(budget) + "}";  // no early end
    if (grammar == kSummary) r.grammar = std::string(dovar::llm::kSummaryGrammar);
    return r;
}

// Args: prompt characters, grammar, large vocabulary.
void BM_Generate(benchmark::State& state) {
    dovar::llm::testing::set_fixed_fence_id("0123456789abcdef");
    const auto request = bench_request(state.range(2) != 0, static_cast<std::size_t>(state.range(0)), 32,
                                       static_cast<int>(state.range(1)));
    if (!dovar::llm::generate_text(request)) {  // loads the model outside the timing
        state.SkipWithError("generation failed");
        return;
    }
    double prompt_tokens = 0, prefill_tokens = 0, prefill_ms = 0, generated = 0, generation_ms = 0, first_ms = 0;
    for (auto _ : state) {
        auto r = request;
        const auto start = std::chrono::steady_clock::now();
        bool first = true;
        r.on_piece = [&](std::string_view) {
            if (!first) return;
            first = false;
            first_ms += std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
        };
        const auto out = dovar::llm::generate_text(r);
        if (!out) {
            state.SkipWithError("generation failed");
            break;
        }
        prompt_tokens = out->prompt_tokens;
        prefill_tokens += out->prompt_tokens;
        prefill_ms += out->prefill_ms;
        generated += out->generated_tokens;
        generation_ms += out->generation_ms;
    }
    const double runs = static_cast<double>(state.iterations());
    state.counters["prefill_tok_s"] = prefill_ms > 0 ? prefill_tokens / (prefill_ms / 1000.0) : 0;
    state.counters["gen_tok_s"] = generation_ms > 0 ? generated / (generation_ms / 1000.0) : 0;
    state.counters["gen_tokens"] = runs > 0 ? generated / runs : 0;
    state.counters["prompt_tokens"] = prompt_tokens;
    state.counters["first_token_ms"] = runs > 0 ? first_ms / runs : 0;
    dovar::llm::testing::set_fixed_fence_id(std::nullopt);
}
BENCHMARK(BM_Generate)
    ->ArgNames({"chars", "grammar", "large_vocab"})
    ->ArgsProduct({{500, 2000}, {kNone, kLetters, kSummary}, {0, 1}})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

// ---- Reference run -------------------------------------------------------------
//
// Rounds that take turns: one request of ours, then llama-bench on the same
// file for the prefill and for the generation at the same depth, so that a
// busy machine slows both alike; the medians of the rounds are compared.

// Standard output of a program run without a shell; nothing when it fails.
std::optional<std::string> run_program(std::vector<std::string> args) {
    int out[2];
    if (::pipe(out) != 0) return std::nullopt;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, out[1], STDOUT_FILENO);
    posix_spawn_file_actions_addclose(&actions, out[0]);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
    std::vector<char*> argv;
    for (std::string& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = 0;
    const int spawned = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    std::string text;
    if (spawned == 0) {
        char buffer[4096];
        for (ssize_t n; (n = ::read(out[0], buffer, sizeof buffer)) > 0;) text.append(buffer, static_cast<std::size_t>(n));
    }
    ::close(out[0]);
    if (spawned != 0) return std::nullopt;
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid || !WIFEXITED(status) || WEXITSTATUS(status) != 0) return std::nullopt;
    return text;
}

// Tokens per second of one llama-bench test (its JSON-lines output), with
// the batch sizes and thread counts generate_text uses.
std::optional<double> reference_rate(const fs::path& program, const fs::path& model, int prompt, int generate,
                                     int depth, int threads) {
    auto out = run_program({program.string(), "-m", model.string(), "-p", std::to_string(prompt), "-n",
                            std::to_string(generate), "-d", std::to_string(depth), "-t", std::to_string(threads),
                            "-b", "512", "-ub", "512", "-r", "3", "-o", "jsonl"});
    if (!out) return std::nullopt;
    const std::size_t at = out->find("\"avg_ts\":");
    if (at == std::string::npos) return std::nullopt;
    return std::strtod(out->c_str() + at + 9, nullptr);
}

struct Samples {
    std::vector<double> values;
    void add(std::optional<double> v) {
        if (v && *v > 0) values.push_back(*v);
    }
    std::optional<double> median() const {
        if (values.empty()) return std::nullopt;
        std::vector<double> v = values;
        std::ranges::sort(v);
        const std::size_t n = v.size();
        return n % 2 == 1 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    }
};

struct OurRates {
    std::optional<double> prefill, generation;
    std::uint32_t prompt_tokens = 0;
};

OurRates our_rates(const dovar::llm::GenerationRequest& request) {
    const auto out = dovar::llm::generate_text(request);
    if (!out) return {};
    OurRates r;
    r.prompt_tokens = out->prompt_tokens;
    if (out->prefill_ms > 0) r.prefill = out->prompt_tokens / (out->prefill_ms / 1000.0);
    if (out->generation_ms > 0 && out->generated_tokens > 0) {
        r.generation = out->generated_tokens / (out->generation_ms / 1000.0);
    }
    return r;
}

// Processor time of the whole process, all threads.
double process_cpu_ms() {
    timespec t{};
    ::clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return static_cast<double>(t.tv_sec) * 1e3 + static_cast<double>(t.tv_nsec) / 1e6;
}

// Generated tokens per second of processor time: a request of 32 new tokens
// less the same request of one, so that the prompt's share drops out. Other
// programs on a busy machine slow the wall clock, not this.
std::optional<double> cpu_generation_rate(const dovar::llm::GenerationRequest& request) {
    auto one = request;
    one.max_new_tokens = 1;
    const double a = process_cpu_ms();
    const auto short_out = dovar::llm::generate_text(one);
    const double b = process_cpu_ms();
    const auto long_out = dovar::llm::generate_text(request);
    const double c = process_cpu_ms();
    if (!short_out || !long_out || long_out->generated_tokens <= short_out->generated_tokens) return std::nullopt;
    const double ms = (c - b) - (b - a);
    if (ms <= 0) return std::nullopt;
    return (long_out->generated_tokens - short_out->generated_tokens) / (ms / 1000.0);
}

void print_ratio(const std::string& what, const Samples& ours, const Samples& reference) {
    const auto a = ours.median();
    const auto b = reference.median();
    if (!a || !b) {
        std::printf("  %-52s %12s\n", what.c_str(), "not measured");
        return;
    }
    std::printf("  %-52s %10.0f %10.0f %6.1f %%\n", what.c_str(), *a, *b, 100.0 * *a / *b);
}

void print_load(const char* when) {
    double load[3] = {0, 0, 0};
    const int n = ::getloadavg(load, 3);
    std::printf("  load %s: %.2f %.2f %.2f (%ld processors online)\n", when, n > 0 ? load[0] : 0.0,
                n > 1 ? load[1] : 0.0, n > 2 ? load[2] : 0.0, ::sysconf(_SC_NPROCESSORS_ONLN));
}

void run_reference(int rounds) {
#ifdef DOVAR_LLAMA_BENCH
    const fs::path program = DOVAR_LLAMA_BENCH;
#else
    const fs::path program;
#endif
    const bool have_reference = !program.empty() && fs::exists(program);
    const int generation_threads = dovar::llm::generation_thread_count();
    const int batch_threads = dovar::llm::batch_thread_count();
    std::printf("\nRatios, medians of %d alternating rounds, 2000-character prompt, 32 new tokens "
                "(generation %d threads, prefill %d)\n",
                rounds, generation_threads, batch_threads);
    print_load("before");
    std::printf("  %-52s %10s %10s %8s\n", "tokens/s", "ours", "reference", "ratio");
    dovar::llm::testing::set_fixed_fence_id("0123456789abcdef");
    for (const bool large : {false, true}) {
        const auto plain = bench_request(large, 2000, 32, kNone);
        const auto summary = bench_request(large, 2000, 32, kSummary);
        (void)dovar::llm::generate_text(plain);  // loads the model outside the rounds
        Samples prefill, generation, summary_generation, prefill_ref, generation_ref, cpu_plain, cpu_summary;
        for (int round = 0; round < rounds; ++round) {
            const OurRates ours = our_rates(plain);
            prefill.add(ours.prefill);
            generation.add(ours.generation);
            summary_generation.add(our_rates(summary).generation);
            cpu_plain.add(cpu_generation_rate(plain));
            cpu_summary.add(cpu_generation_rate(summary));
            if (have_reference && ours.prompt_tokens > 0) {
                const int n = static_cast<int>(ours.prompt_tokens);
                prefill_ref.add(reference_rate(program, bench_model(large), n, 0, 0, batch_threads));
                generation_ref.add(reference_rate(program, bench_model(large), 0, 32, n, generation_threads));
            }
        }
        const std::string label = large ? "131,072-token vocabulary" : "small vocabulary";
        print_ratio(label + ": prefill vs llama-bench", prefill, prefill_ref);
        print_ratio(label + ": generation vs llama-bench", generation, generation_ref);
        print_ratio(label + ": summary grammar vs no grammar", summary_generation, generation);
        print_ratio(label + ": the same per processor second", cpu_summary, cpu_plain);
    }
    dovar::llm::testing::set_fixed_fence_id(std::nullopt);
    print_load("after");
    if (!have_reference) std::printf("  (llama-bench was not built beside this program)\n");
}

}  // namespace

// --reference_rounds=N (default 5; 0 leaves the reference out) is ours;
// every other flag is Google Benchmark's.
int main(int argc, char** argv) {
    int rounds = 5;
    int kept = 1;
    for (int i = 1; i < argc; ++i) {
        const std::string_view arg = argv[i];
        if (arg.starts_with("--reference_rounds=")) {
            rounds = std::max(0, std::atoi(argv[i] + std::string_view("--reference_rounds=").size()));
        } else {
            argv[kept++] = argv[i];
        }
    }
    argv[kept] = nullptr;
    argc = kept;
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    if (rounds > 0) run_reference(rounds);
    benchmark::Shutdown();
    return 0;
}
