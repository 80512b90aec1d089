// The rule-based cleanup of a long dictation (about 2,000 words with fillers,
// repetitions, self-corrections, spoken commands and one enumeration), after
// warm-up, and the very first call of the process, which builds every lazy
// pattern and table.

#include <benchmark/benchmark.h>

#include <chrono>
#include <ctime>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/text/cleanup.hpp"
#include "dovar/text/unicode.hpp"

namespace {

using dovar::text::clean_dictated_text;

constexpr std::size_t kWords = 2000;

// Sentences in turn until the text holds kWords words, then the enumeration.
std::string make_fixture(const std::vector<std::string_view>& sentences, std::string_view enumeration) {
    // The enumeration's words are set aside first, so the loop below fills only the other kWords -
    // tail and the enumeration always stands whole at the end.
    const std::size_t tail = dovar::text::count_words(enumeration);
    std::string text;
    std::size_t words = 0;
    // Needs at least one sentence, since i is taken modulo their number, and at least one that
    // yields a word, since only the inner loop moves `words` on.
    for (std::size_t i = 0; words + tail < kWords; ++i) {
        const std::string_view s = sentences[i % sentences.size()];
        for (const std::string_view w : dovar::text::split_words(s)) {
            // Cuts the last sentence short once the target is met; the outer condition then ends
            // the loop too.
            if (words + tail == kWords) break;
            if (!text.empty()) text += ' ';
            text.append(w);
            ++words;
        }
    }
    text += ' ';
    text.append(enumeration);
    return text;
}

// Built on the first call and kept for the whole process, so the reference stays valid and later
// calls cost next to nothing. main makes that first call, which keeps the building out of every
// timing.
const std::string& german() {
    static const std::string text = make_fixture(
        {
            "ähm also wir treffen uns am Montag, nein, am Dienstag im Büro Punkt",
            "ich ich wollte noch sagen dass der Bericht fertig ist Komma aber die Zahlen fehlen noch Punkt",
            "neue Zeile bitte schick mir die Unterlagen bis Freitag Ausrufezeichen",
            "das das Projekt läuft gut Komma öhm nur der Termin ist um drei, nein, vier verschoben worden Punkt",
            "hm kannst du Klammer auf wenn es geht Klammer zu den Kunden anrufen Fragezeichen",
            "neuer Absatz der Preis liegt bei zwanzig Euro Doppelpunkt das ist der Punkt über den wir reden müssen",
            "ähm wir haben drei Angebote bekommen Komma die wir prüfen sollten Punkt",
        },
        "Für morgen brauchen wir erstens die Präsentation, zweitens die Zahlen, drittens den Vertrag, "
        "viertens eine Agenda");
    return text;
}

const std::string& english() {
    static const std::string text = make_fixture(
        {
            "um so we meet on Monday, no, on Tuesday at the office full stop",
            "I I wanted to say that the report is done comma but the numbers are still missing period",
            "new line please send me the documents by Friday exclamation mark",
            "the the project is going well comma uh only the meeting at three, no, four has moved period",
            "er could you open bracket if possible close bracket call the customer question mark",
            "new paragraph the price is twenty dollars colon that is the period we have to talk about",
            "uhm we got three offers comma which we should check period",
        },
        "For tomorrow we need firstly the slides, secondly the numbers, thirdly the contract, fourthly an agenda");
    return text;
}

// Throughput counts the bytes of the text once per iteration. The "words" counter is the size of
// one text, not multiplied by the iterations, and is counted after the timed loop.
void run(benchmark::State& state, const std::string& text, std::string_view hint) {
    for (auto _ : state) benchmark::DoNotOptimize(clean_dictated_text(text, hint));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["words"] = static_cast<double>(dovar::text::count_words(text));
}

void BM_CleanDictatedText_German(benchmark::State& state) { run(state, german(), "de"); }
void BM_CleanDictatedText_English(benchmark::State& state) { run(state, english(), "en"); }
// The language found from the words instead of the hint.
void BM_CleanDictatedText_GermanGuessed(benchmark::State& state) { run(state, german(), ""); }

BENCHMARK(BM_CleanDictatedText_German)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanDictatedText_English)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_CleanDictatedText_GermanGuessed)->Unit(benchmark::kMillisecond);

// Measured in main before anything else touches the text area: wall time,
// and the thread's CPU time, which a busy machine does not inflate.
struct FirstCall {
    double wall_s = 0;
    double cpu_s = 0;
};
// Filled by main before the benchmarks run; the first-call benchmarks only read them, because a
// first call cannot be repeated inside a benchmark loop.
FirstCall g_first_german;
FirstCall g_first_english;

double thread_cpu_s() {
    timespec ts{};
    ::clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    // Seconds and nanoseconds joined: tv_sec 2 and tv_nsec 500,000,000 give 2.5.
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) * 1e-9;
}

// The CPU clock is read outside the wall clock on both ends, so cpu_s also holds the two
// wall-clock reads, while wall_s covers just the cleanup call.
FirstCall time_once(const std::string& text, std::string_view hint) {
    const double cpu = thread_cpu_s();
    const auto start = std::chrono::steady_clock::now();
    benchmark::DoNotOptimize(clean_dictated_text(text, hint));
    const double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    return FirstCall{wall, thread_cpu_s() - cpu};
}

// Replays a stored measurement: the loop does no work and hands over wall_s as the time of the
// iteration, which counts only with UseManualTime. The bytes are not multiplied by iterations, so
// the registration must keep to one. CPU time goes into its own counter, since the framework's
// would measure this empty loop.
void report_first(benchmark::State& state, const FirstCall& first, std::size_t bytes) {
    for (auto _ : state) state.SetIterationTime(first.wall_s);
    state.SetBytesProcessed(static_cast<std::int64_t>(bytes));
    state.counters["cpu_ms"] = first.cpu_s * 1e3;
}

void BM_FirstCallInProcess_German(benchmark::State& state) { report_first(state, g_first_german, german().size()); }
void BM_FirstCallInProcess_English(benchmark::State& state) { report_first(state, g_first_english, english().size()); }

BENCHMARK(BM_FirstCallInProcess_German)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FirstCallInProcess_English)->UseManualTime()->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
    // The fixtures are made first (they use the word splitter, nothing lazy
    // of the cleanup), then each language's first call is timed.
    const std::string& de = german();
    const std::string& en = english();
    // The order matters: German is the first cleanup call of the process, so whatever both
    // languages share is built here, and the English figure holds only what was still left to
    // build.
    g_first_german = time_once(de, "de");
    g_first_english = time_once(en, "en");

    // Takes the benchmark flags out of argv; whatever remains is reported as unknown and ends the
    // program with 1. The first calls above are timed even when a filter then selects other
    // benchmarks.
    benchmark::Initialize(&argc, argv);
    if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
