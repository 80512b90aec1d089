// Chunking a long meeting: the pieces of the recording, sentences, groups,
// headers, embedding texts and hashes of a 20,000-word transcript in 2,000
// segments with three speakers and a summary, against a reference pass that
// only splits the same text at white space and hashes it once with BLAKE3.
// The chunking should stay within 4× of the reference.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "dovar/common/blake3.hpp"
#include "dovar/search/chunk.hpp"
#include "dovar/text/unicode.hpp"

namespace {

using namespace dovar;

// Built on the first call and shared by both benchmarks. Each of them calls it ahead of its timed
// loop, so the building is not measured.
const Vorgang& meeting() {
    static const Vorgang v = [] {
        static const char* words[] = {"heute", "sprechen", "wir", "über", "den", "Plan", "für", "Haus",
                                      "Boot", "Garten", "Kosten", "Termin", "Angebot", "Firma", "Ziel"};
        Vorgang m;
        m.id = "00000000-0000-4000-8000-000000000000";
        m.title = "Besprechung zum Plan";
        m.recordedMs = 1'704'153'600'000ULL;
        std::size_t w = 0;
        // The word counter runs on across segments: with ten words each from a list of fifteen,
        // segments start at index 0, 10, 5 and then 0 again. That cycle is as long as the speaker
        // cycle, so a speaker repeats the same ten words throughout.
        for (std::size_t i = 0; i < 2000; ++i) {
            Segment s;
            s.start = static_cast<double>(i) * 3.0;
            s.end = s.start + 3.0;
            s.speaker = static_cast<std::uint32_t>(i % 3);
            for (std::size_t j = 0; j < 10; ++j) {
                if (j > 0) s.text += ' ';
                std::string word = words[w++ % std::size(words)];
                // Changes a single byte, which is enough for the ASCII initials at indexes 0, 10
                // and 5. "über" starts with a multi-byte character and would stay lower case if
                // another list or segment length put it first.
                if (j == 0) word[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(word[0])));
                s.text += word;
                if (j == 4 || j == 9) s.text += '.';
            }
            // Has to run before the move below empties the segment. The space keeps the last word
            // of one segment apart from the first of the next.
            m.text += (m.text.empty() ? "" : " ") + s.text;
            m.segments.push_back(std::move(s));
        }
        Summary summary;
        summary.summary = "Wir haben den Plan besprochen und die Kosten geprüft.";
        summary.decisions = {"Das Angebot wird angenommen."};
        summary.tasks = {"Termin mit der Firma vereinbaren.", "Kosten aufstellen."};
        summary.openPoints = {"Wer baut den Garten?"};
        m.summary = summary;
        return m;
    }();
    return v;
}

void BM_ChunkRecording(benchmark::State& state) {
    const Vorgang& v = meeting();
    IndexEntry row;
    row.id = v.id;
    row.category = RecordingCategory::Meeting;
    const std::vector<Person> people;
    for (auto _ : state) {
        const search::SourceText text = search::recording_source_text(v, row, people);
        const search::SourceMeta meta = search::recording_source_meta(v, row);
        const search::SourceHeader header = search::build_source_header(meta);
        std::size_t bytes = 0;
        for (const search::SourceChunk& chunk : search::chunk_source_text(text)) {
            // Adding up the hash sizes gives every chunk's result a use, so the compiler cannot
            // drop the work.
            bytes += search::chunk_hash(search::chunk_embedding_text(header, chunk)).size();
        }
        benchmark::DoNotOptimize(bytes);
    }
    // Items are words, 2000 segments of 10. The reference counts the same number, so the two rates
    // compare directly; change both along with the transcript.
    state.SetItemsProcessed(state.iterations() * 20'000);
}
BENCHMARK(BM_ChunkRecording)->Unit(benchmark::kMillisecond);

void BM_SplitAndHashReference(benchmark::State& state) {
    const Vorgang& v = meeting();
    for (auto _ : state) {
        // The views point into the static transcript, which outlives them.
        const std::vector<std::string_view> words = text::split_words(v.text);
        std::string hash = blake3_hex(v.text);
        benchmark::DoNotOptimize(words.data());
        benchmark::DoNotOptimize(hash);
    }
    state.SetItemsProcessed(state.iterations() * 20'000);
}
BENCHMARK(BM_SplitAndHashReference)->Unit(benchmark::kMillisecond);

}  // namespace
