// Anonymisation by rule over a long transcript (about 60,000 characters) with
// 20 manual findings: every finding pattern is built per call, the rule table
// is built once before timing. Target: under 20 ms per call.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dovar/text/anonymize.hpp"
#include "dovar/text/unicode.hpp"

namespace {

using dovar::text::Finding;

// Times anonymize_with_rules on one fixed German text with a fixed list of findings. The text is
// built on first use by repeating eight sample sentences and then kept, and the findings are
// prepared before the loop. The rule table is requested there too, so each timed pass holds the
// call itself and the release of its result. The counters report the size of the input and the
// number of entries in the last result.
constexpr std::size_t kChars = 60'000;

// Ordinary prose with, now and then, the kinds of data the rules look for.
const std::string& transcript() {
    static const std::string text = [] {
        const std::vector<std::string> sentences = {
            "Wir haben heute über den Vertrag gesprochen und die offenen Punkte durchgesehen. ",
            "Frau Schmitt von der Kanzlei Adler hat angerufen, sie erreicht man unter 030 1234567. ",
            "Die Überweisung geht auf DE89 3704 0044 0532 0130 00, Verwendungszweck Az. 12 O 345/21. ",
            "Herr Dr. Meier wohnt in der Hauptstraße 12, 10115 Berlin, und ist geb. 3. Mai 1980. ",
            "Bitte schick die Unterlagen an max.muster@example.org bis Freitag, sagte Jörg Hansen. ",
            "Das Grundstück ist im Grundbuch Blatt 4711 eingetragen, Flurstück 12/3, UR-Nr. 1234/2023. ",
            "Danach ging es um das Budget, die Termine im Herbst und die Aufgaben für das Team. ",
            "Lena Vogt übernimmt die Präsentation, Paul Krüger kümmert sich um die Zahlen der Firma Nordlicht. ",
        };
        std::string out;
        // The length is checked before each append, so the text ends with a whole sentence and may
        // run slightly past kChars. Each check counts the text from its start, which is slow but
        // happens once, outside the timed loop.
        for (std::size_t i = 0; dovar::text::count_chars(out) < kChars; ++i) out += sentences[i % sentences.size()];
        return out;
    }();
    return text;
}

std::vector<Finding> manual_findings() {
    // Some texts lie inside others, such as "Hansen" in "Jörg Hansen" and "Adler" in "Kanzlei
    // Adler". "Musterfrau", "(Akte 7)" and "+49 170 1234567" occur in no sample sentence, so
    // patterns without a match are part of the cost as well.
    const std::vector<std::pair<std::string, std::string>> items = {
        {"Schmitt", "PERSON"},        {"Kanzlei Adler", "FIRMA"},  {"Jörg Hansen", "PERSON"},
        {"Lena Vogt", "PERSON"},      {"Paul Krüger", "PERSON"},   {"Nordlicht", "FIRMA"},
        {"Meier", "PERSON"},          {"Hansen", "PERSON"},        {"Vogt", "PERSON"},
        {"Krüger", "PERSON"},         {"Adler", "FIRMA"},          {"Berlin", "ORT"},
        {"Herbst", "DATUM"},          {"Freitag", "DATUM"},        {"12 O 345/21", "AKTENZEICHEN"},
        {"+49 170 1234567", "TELEFON"}, {"(Akte 7)", "AKTENZEICHEN"}, {"Musterfrau", "PERSON"},
        {"Vertrag", "NUMMER"},        {"Team", "FIRMA"},
    };
    std::vector<Finding> out;
    for (const auto& [text, category] : items) out.push_back({text, category, "manual"});
    return out;
}

void BM_AnonymizeWithRules(benchmark::State& state) {
    const std::string& text = transcript();
    const std::vector<Finding> findings = manual_findings();
    (void)dovar::text::anonymization_rules();
    std::size_t entries = 0;
    for (auto _ : state) {
        const auto result = dovar::text::anonymize_with_rules(text, findings);
        entries = result.entries.size();
        benchmark::DoNotOptimize(result);
    }
    // Throughput counts bytes, while the "chars" counter counts characters. The two differ because
    // an umlaut takes two bytes in UTF-8.
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(text.size()));
    state.counters["chars"] = static_cast<double>(dovar::text::count_chars(text));
    state.counters["findings"] = static_cast<double>(findings.size());
    state.counters["entries"] = static_cast<double>(entries);
}

}  // namespace

BENCHMARK(BM_AnonymizeWithRules)->Unit(benchmark::kMillisecond);
