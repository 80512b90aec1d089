// The ask area: storing a question in a large conversation store against a
// bare sealed write of the same bytes, and the work of one answer outside
// the generator and the search.
//
// Counters: "vs_sealed_write" is ask_send's time divided by write_sealed_file's
// time for the store's bytes, the median over the rounds (at most 1.5 is the goal); "overhead_ms" is the
// time of one answer of 700 streamed pieces over 24 hits of 1.5 KB spent
// outside the generator and the search (at most 25 ms); "us_per_event" is
// that time per interim event.

#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "bench_data_folder.h"
#include "dovar/ask/commands.hpp"
#include "dovar/ask/pipeline.hpp"
#include "dovar/ask/store.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/models/catalog.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/search/hybrid.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace {

using namespace dovar;
using Clock = std::chrono::steady_clock;

// Runs two benchmarks of the ask code with a scripted generator and a replaced search function.
// The first alternates send_question with a bare sealed write of the resulting store text and
// keeps one ratio per round. The second runs complete answers and subtracts the time clocked
// inside the generator and the search. Generator, search function, app handle and model catalogue
// are process-wide settings, so each benchmark resets the ones it replaced before it ends.
double seconds_since(Clock::time_point begin) { return std::chrono::duration<double>(Clock::now() - begin).count(); }

// Accepts events without a window behind it. Building the payloads therefore stays in the measured
// time, while delivering them costs next to nothing.
class CountingHandle final : public platform::AppHandle {
public:
    void emit_all(std::string_view, std::string_view payload) override { bytes += payload.size(); }
    void emit_to(std::string_view, std::string_view, std::string_view) override {}
    void show_main_window() override {}
    void request_exit(int) override {}
    std::size_t bytes = 0;
};

// Makes one default chat model look installed: the catalogue is replaced by this single entry, and
// a folder named after its id receives an installed.json. The caller has to restore the built-in
// catalogue afterwards.
void install_chat_model(const std::filesystem::path& root) {
    models::CatalogModel m;
    m.id = "chat-bench";
    m.task = "llm";
    m.engine = models::ModelEngine::LlamaGguf;
    m.name = "Chat";
    m.roles = {"llm-chat"};
    m.isDefault = true;
    models::publish_model_catalog({m});
    std::filesystem::create_directories(root / "modelle" / "chat-bench");
    std::ofstream(root / "modelle" / "chat-bench" / "installed.json") << "{}";
}

// About 1 MiB of conversations.
ask::ChatStore large_store() {
    ask::ChatStore s;
    std::size_t bytes = 0;
    // Ends with the first conversation that brings the sum to 1,048,576 bytes. Each conversation
    // is measured inside a store of its own, so the sum counts the outer JSON once per
    // conversation and lies a little above the size of the finished store.
    for (int c = 0; bytes < (1u << 20); ++c) {
        ask::Conversation conv;
        conv.id = "c" + std::to_string(c);
        conv.title = "Wer plant die Messe im Mai?";
        conv.createdMs = conv.updatedMs = 1'750'000'000'000ULL;
        // Even numbers are questions and odd ones answers. The texts are 300 times "a" up to 300
        // times "f", and each answer carries one source.
        for (int m = 0; m < 6; ++m) {
            ask::Message msg = ask::new_message(m % 2 ? ask::MessageRole::Assistant : ask::MessageRole::User,
                                                std::string(300, 'a' + m));
            if (m % 2) msg.sources.push_back({1, "r1", SourceKind::Recording, "Messe", 12.5, "Plan", "Jona plant"});
            conv.messages.push_back(std::move(msg));
        }
        bytes += ask::write_chat_store_json(ask::ChatStore{{conv}, {}}).size();
        s.conversations.push_back(std::move(conv));
    }
    return s;
}

// Polls until no answer is running. Without this wait, the background work of an answer could
// overlap the bare write and distort its time.
void wait_idle() {
    while (!ask::running_answer_ids().empty()) std::this_thread::sleep_for(std::chrono::microseconds(200));
}

void BM_AskSendInto1MiBStore(benchmark::State& state) {
    bench_support::BenchDataFolder folder("dovar-ask-bench", {"wissen"});
    install_chat_model(folder.root());
    llm::set_generator(std::make_shared<llm::ScriptedGenerator>(
        std::vector<Result<llm::GenerationOutput>>{llm::ScriptedGenerator::reply("-")}));
    search::set_search_function([](std::string_view, std::size_t, const search::SearchFilters&) {
        return std::vector<search::SearchHit>{};
    });
    const ask::ChatStore seed = large_store();
    (void)ask::write_chat_store(ask::chats_path(), seed);
    // The seed went straight to the file, so a cached store from before must not be used in its
    // place.
    ask::clear_chats_cache();
    const std::filesystem::path bare = folder.root() / "wissen" / "bare.bin";
    // Both times of one round side by side; the median ratio keeps a slow
    // fsync of a busy disk in one round from deciding the figure.
    std::vector<double> ratios;
    for (auto _ : state) {
        auto begin = Clock::now();
        auto sent = ask::send_question({std::nullopt, "Wer plant die Messe im Mai?", {}});
        const double send_s = seconds_since(begin);
        if (!sent) state.SkipWithError("ask_send failed");
        // Waiting for the answer and copying the text stay out of the reported time. The ratio is
        // unaffected either way, as it rests on the two separate clock readings.
        state.PauseTiming();
        wait_idle();
        std::string bytes;
        {
            // The text is copied while the store is held, and the hold ends with this block,
            // before the bare write starts. It is fetched anew in each round because every
            // question sent changes the store.
            auto hold = ask::hold_chat_store();
            bytes = std::string(ask::chat_store_json_text(hold->store()));
        }
        state.ResumeTiming();
        begin = Clock::now();
        (void)storage::write_sealed_file(
            bare, ByteSpan(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()), "dovar-chats-v1");
        const double write_s = seconds_since(begin);
        // A write too short for the clock would give a division by zero, so such a round adds no
        // ratio.
        if (write_s > 0) ratios.push_back(send_s / write_s);
    }
    std::sort(ratios.begin(), ratios.end());
    // With an even count this takes the upper of the two middle values: for 40 ratios, index 20,
    // the 21st smallest.
    state.counters["vs_sealed_write"] = ratios.empty() ? 0 : ratios[ratios.size() / 2];
    search::set_search_function({});
    llm::set_generator(nullptr);
    ask::clear_chats_cache();
    models::restore_builtin_model_catalog();
}
BENCHMARK(BM_AskSendInto1MiBStore)->Unit(benchmark::kMillisecond)->Iterations(40);

// Times the wrapped generator without the sink calls it makes.
class TimedGenerator final : public llm::Generator {
public:
    explicit TimedGenerator(std::shared_ptr<llm::ScriptedGenerator> inner) : inner_(std::move(inner)) {}
    // Passes a copy of the request on, with the sink wrapped so that its time can be taken out
    // again. If the whole call lasts 10 ms and 7 ms of that pass in the sink, seconds grows by 3
    // ms. The wrapper refers to locals of this call and must not be used after it returns.
    Result<llm::GenerationOutput> generate(const llm::GenerationRequest& request) override {
        llm::GenerationRequest r = request;
        double sink_s = 0;
        // A request without a sink stays without one, since the wrapper would otherwise call an
        // empty function.
        if (request.on_piece) {
            r.on_piece = [&](std::string_view piece) {
                const auto b = Clock::now();
                request.on_piece(piece);
                sink_s += seconds_since(b);
            };
        }
        const auto begin = Clock::now();
        auto out = inner_->generate(r);
        seconds += seconds_since(begin) - sink_s;
        return out;
    }
    double seconds = 0;

private:
    std::shared_ptr<llm::ScriptedGenerator> inner_;
};

void BM_OneAnswerOutsideGeneratorAndSearch(benchmark::State& state) {
    bench_support::BenchDataFolder folder("dovar-ask-bench", {"wissen", "diagnose", "vorgaenge"});
    auto handle = std::make_shared<CountingHandle>();
    platform::install_app_handle(handle);
    std::vector<std::string> pieces;
    // Every fiftieth piece is a citation: 14 of the 700, the other 686 are plain words.
    for (int i = 0; i < 700; ++i) pieces.push_back(i % 50 == 0 ? " [1]" : " Wort");
    auto scripted = std::make_shared<llm::ScriptedGenerator>();
    auto timed = std::make_shared<TimedGenerator>(scripted);
    llm::set_generator(timed);
    std::vector<search::SearchHit> hits;
    for (int i = 0; i < 24; ++i) {
        search::SearchHit h;
        h.sourceId = "s" + std::to_string(i);
        h.sourceKind = SourceKind::Document;
        h.title = "Titel " + std::to_string(i);
        h.text = std::string(1500, 'x');
        // Puts a blank at 7, 15, 23 and so on, which turns the run of letters into words of seven.
        for (std::size_t k = 7; k < h.text.size(); k += 8) h.text[k] = ' ';
        h.snippet = h.text.substr(0, 160);
        h.start = 61.0 * i;
        hits.push_back(std::move(h));
    }
    double search_s = 0;
    // Copying the hits is the whole search here, and its time is summed so that it can be
    // subtracted below.
    search::set_search_function([&](std::string_view, std::size_t, const search::SearchFilters&) {
        const auto b = Clock::now();
        auto out = hits;
        search_s += seconds_since(b);
        return out;
    });
    double total_s = 0;
    for (auto _ : state) {
        // The script is refilled for each answer, before the clock reading that counts towards
        // total_s.
        scripted->push_pieces(pieces);
        ask::AskJob job{"c", "m", "model.gguf", {}, "Wer plant die Messe?", {}, std::make_shared<std::atomic<bool>>()};
        const auto begin = Clock::now();
        // Called directly rather than on a new thread, so the elapsed time covers the call from
        // start to end.
        ask::run_answer_thread(std::move(job));
        total_s += seconds_since(begin);
    }
    const double n = static_cast<double>(state.iterations());
    // For example, 0.9 s in total, 0.5 s in the generator and 0.1 s in the search over 20 answers
    // leave 0.3 s, or 15 ms per answer. Divided by 700 pieces, that is about 21 µs per event. The
    // 700 below has to match the number of pieces built above.
    const double overhead_ms = 1000.0 * (total_s - timed->seconds - search_s) / n;
    state.counters["overhead_ms"] = overhead_ms;
    state.counters["us_per_event"] = 1000.0 * overhead_ms / 700.0;
    // The search function refers to hits and search_s on this stack frame, so it has to be removed
    // before the function returns.
    search::set_search_function({});
    llm::set_generator(nullptr);
    platform::install_app_handle(nullptr);
    ask::clear_chats_cache();
}
BENCHMARK(BM_OneAnswerOutsideGeneratorAndSearch)->Unit(benchmark::kMillisecond)->Iterations(20);

}  // namespace
