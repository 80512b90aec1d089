// The vocabulary step as the processing chain runs it: 300 learned
// replacements selected, built into rules and applied to each of the 100
// segments of a 2,000-word transcript (target: under 10 ms). The transcript
// names 30 of the learned terms, 80 times in all, and holds "das", which a
// twice-learned "das" → "dass" rewrites. Further benches: the same with
// already built rules, and the worst case in which every rule meets its words
// (each of those patterns is compiled, which costs far more than matching).

#include <benchmark/benchmark.h>

#include <string>
#include <string_view>
#include <vector>

#include "dovar/text/profile.hpp"
#include "dovar/text/vocabulary.hpp"

namespace {

using namespace dovar::text;

constexpr std::size_t kReplacements = 300;
constexpr std::size_t kSegments = 100;
constexpr std::size_t kWordsPerSegment = 20;

// Made-up surnames and terms that no word list holds: "Karomi", "Tesaluvi", …
std::string made_up_word(std::size_t i) {
    static constexpr std::string_view kSyllables[] = {"ka", "ro", "mi", "te", "lu", "sa", "no", "vi", "de", "ba"};
    std::string w;
    std::size_t n = i + 11;
    do {
        w += kSyllables[n % 10];
        n /= 10;
    } while (n > 0);
    w += kSyllables[(i * 7) % 10];
    w[0] = static_cast<char>(w[0] - 'a' + 'A');
    return w;
}

std::vector<Replacement> make_replacements() {
    std::vector<Replacement> out;
    for (std::size_t i = 0; i < kReplacements; ++i) {
        std::string heard = made_up_word(i);
        std::string corrected = heard + "h";
        if (i % 5 == 0) {
            heard = "Frau " + heard;
            corrected = "Frau " + corrected;
        }
        // Every tenth an ordinary confusion learned twice, as in real profiles.
        if (i % 10 == 3) {
            heard = "das";
            corrected = "dass";
        }
        out.push_back({heard, corrected, static_cast<std::uint32_t>(1 + i % 3), 1'700'000'000'000 + i});
    }
    return out;
}

// 2,000 words of ordinary German; every `every`-th word is the heard form of
// one of `distinct` learned replacements, in turn.
std::vector<std::string> make_segments(const std::vector<Replacement>& replacements, std::size_t every,
                                       std::size_t distinct) {
    static constexpr std::string_view kFiller[] = {
        "wir", "haben", "heute", "über", "den", "Vertrag", "gesprochen", "und", "das", "Angebot",
        "müssen", "bis", "Freitag", "beim", "Kunden", "sein.", "Danach", "ruft", "jemand", "zurück,"};
    std::vector<std::size_t> picks;  // replacements other than the "das" ones
    for (std::size_t i = 0; i < replacements.size() && picks.size() < distinct; ++i) {
        if (replacements[(i * 7) % replacements.size()].heard != "das") picks.push_back((i * 7) % replacements.size());
    }
    std::vector<std::string> segments;
    std::size_t word = 0;
    std::size_t next_pick = 0;
    for (std::size_t s = 0; s < kSegments; ++s) {
        std::string text;
        for (std::size_t w = 0; w < kWordsPerSegment; ++w, ++word) {
            if (!text.empty()) text += ' ';
            if (word % every == every / 2) {
                text += replacements[picks[next_pick++ % picks.size()]].heard;
            } else {
                text += kFiller[word % std::size(kFiller)];
            }
        }
        segments.push_back(std::move(text));
    }
    return segments;
}

std::size_t total_bytes(const std::vector<std::string>& segments) {
    std::size_t n = 0;
    for (const auto& s : segments) n += s.size();
    return n;
}

void run_step(benchmark::State& state, const std::vector<Replacement>& replacements,
              const std::vector<std::string>& segments) {
    std::size_t spans = 0;
    for (auto _ : state) {
        const auto pairs = uncommon_vocab_pairs(replacements);
        const auto rules = build_vocab_replacements(pairs);
        spans = 0;
        for (const std::string& segment : segments) {
            VocabularyResult r = apply_vocabulary_rules(rules, segment);
            spans += r.spans.size();
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["spans"] = static_cast<double>(spans);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(segments)));
}

void BM_VocabularyStep(benchmark::State& state) {
    const auto replacements = make_replacements();
    run_step(state, replacements, make_segments(replacements, 25, 30));
}
BENCHMARK(BM_VocabularyStep)->Unit(benchmark::kMillisecond);

void BM_VocabularyApplyBuiltRules(benchmark::State& state) {
    const auto replacements = make_replacements();
    const auto segments = make_segments(replacements, 25, 30);
    const auto rules = build_vocab_replacements(uncommon_vocab_pairs(replacements));
    for (auto _ : state) {
        for (const std::string& segment : segments) {
            VocabularyResult r = apply_vocabulary_rules(rules, segment);
            benchmark::DoNotOptimize(r);
        }
    }
    state.counters["rules"] = static_cast<double>(rules.size());
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * total_bytes(segments)));
}
BENCHMARK(BM_VocabularyApplyBuiltRules)->Unit(benchmark::kMillisecond);

void BM_VocabularyStepEveryRuleMeetsItsWords(benchmark::State& state) {
    const auto replacements = make_replacements();
    run_step(state, replacements, make_segments(replacements, 7, replacements.size()));
}
BENCHMARK(BM_VocabularyStepEveryRuleMeetsItsWords)->Unit(benchmark::kMillisecond);

}  // namespace
