// JSON codec throughput on a recording index of about 16 MiB: reading rows into
// records straight from text, writing them back, and building a value tree.

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"

#include <benchmark/benchmark.h>

#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace bench {

namespace json = dovar::json;

// Builds one fixed set of synthetic recording rows and times the JSON codec on it in both
// directions, along with two passes that make no rows. The json_enum and json_record overloads
// describe the types to the codec; the std::type_identity argument carries a type without a value
// and lets argument-dependent lookup reach this namespace. make_rows fills the rows, fixture keeps
// them with their serialized text, and the benchmarks share that pair read-only. They fetch it
// before their timing loop, so building it is not measured. The rates come from text bytes per
// iteration, and a failed or incomplete result is reported through SkipWithError.
enum class Kind : std::uint8_t { Dictation, File, Meeting };
enum class Status : std::uint8_t { Recording, Processing, Done, Failed };
enum class Language : std::uint8_t { De, En, Fr, Es, Other };
enum class Category : std::uint8_t { Dictation, Note, Meeting };

// Ties the texts in the JSON to the enumerators. make_rows casts random numbers below 3 to Kind,
// so the enumerators must stay contiguous from 0, and each needs its text here.
constexpr auto json_enum(std::type_identity<Kind>) {
    return json::enumeration<Kind>("Kind", {{"dictation", Kind::Dictation}, {"file", Kind::File}, {"meeting", Kind::Meeting}});
}
constexpr auto json_enum(std::type_identity<Status>) {
    return json::enumeration<Status>("Status", {{"recording", Status::Recording},
                                                {"processing", Status::Processing},
                                                {"done", Status::Done},
                                                {"failed", Status::Failed}});
}
// Five entries, matching the rng() % 5 in make_rows. A language added to the enum needs an entry
// here and a larger modulus there, or the fixture never contains it.
constexpr auto json_enum(std::type_identity<Language>) {
    return json::enumeration<Language>("Language", {{"de", Language::De},
                                                    {"en", Language::En},
                                                    {"fr", Language::Fr},
                                                    {"es", Language::Es},
                                                    {"other", Language::Other}});
}
constexpr auto json_enum(std::type_identity<Category>) {
    return json::enumeration<Category>(
        "Category", {{"dictation", Category::Dictation}, {"note", Category::Note}, {"meeting", Category::Meeting}});
}

// An aggregate that make_rows fills by position, so reordering these members silently changes
// which count gets which random range.
struct Corrections {
    std::uint32_t fillers = 0;
    std::uint32_t repeats = 0;
    std::uint32_t stutters = 0;
    std::uint32_t punctuation = 0;
    std::uint32_t casing = 0;
    std::uint32_t spacing = 0;
};

// Here the keys equal the member names. The nested object in a row is described by this record,
// separately from the one for Row.
constexpr auto json_record(std::type_identity<Corrections>) {
    using namespace json;
    return record("Corrections", field("fillers", &Corrections::fillers), field("repeats", &Corrections::repeats),
                  field("stutters", &Corrections::stutters), field("punctuation", &Corrections::punctuation),
                  field("casing", &Corrections::casing), field("spacing", &Corrections::spacing));
}

// Shaped like a row of the recording index.
struct Row {
    std::string id;
    Kind kind = Kind::Dictation;
    Status status = Status::Done;
    std::uint64_t created_ms = 0;
    std::uint64_t recorded_ms = 0;
    double duration_seconds = 0;
    double speech_seconds = 0;
    std::uint64_t processing_ms = 0;
    std::uint64_t words = 0;
    Corrections corrections;
    std::uint32_t model_corrections = 0;
    std::string title;
    std::string mode;
    Language language = Language::De;
    std::optional<std::string> target_app;
    std::optional<std::string> folder_id;
    std::vector<std::string> labels;
    bool sealed = false;
    bool has_audio = false;
    bool has_summary = false;
    bool inserted = false;
    std::optional<std::string> error_code;
    std::optional<Category> category;
    std::optional<std::uint8_t> type_confidence;
};

// Pairs camelCase keys with snake_case members, so renaming a member leaves the JSON unchanged.
// The std::optional members carry optional_none; defaulted marks modelCorrections, labels, sealed,
// hasSummary and inserted. The other fields have no marker.
constexpr auto json_record(std::type_identity<Row>) {
    using namespace json;
    return record("IndexEntry", field("id", &Row::id), field("kind", &Row::kind), field("status", &Row::status),
                  field("createdMs", &Row::created_ms), field("recordedMs", &Row::recorded_ms),
                  field("durationSeconds", &Row::duration_seconds), field("speechSeconds", &Row::speech_seconds),
                  field("processingMs", &Row::processing_ms), field("words", &Row::words),
                  field("corrections", &Row::corrections), field("modelCorrections", &Row::model_corrections, defaulted),
                  field("title", &Row::title), field("mode", &Row::mode), field("language", &Row::language),
                  field("targetApp", &Row::target_app, optional_none), field("folderId", &Row::folder_id, optional_none),
                  field("labels", &Row::labels, defaulted), field("sealed", &Row::sealed, defaulted),
                  field("hasAudio", &Row::has_audio), field("hasSummary", &Row::has_summary, defaulted),
                  field("inserted", &Row::inserted, defaulted), field("errorCode", &Row::error_code, optional_none),
                  field("category", &Row::category, optional_none),
                  field("typeConfidence", &Row::type_confidence, optional_none));
}

// Starts from 36 hyphens and overwrites all but positions 8, 13, 18 and 23, which leaves the
// 8-4-4-4-12 grouping with 32 hex digits. The digits are purely random: no version or variant
// digit is set, so the result has the shape of a UUID but is not a valid version 4 one.
std::string uuid(std::mt19937_64& rng) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string s(36, '-');
    for (std::size_t i = 0; i < s.size(); ++i) {
        if (i == 8 || i == 13 || i == 18 || i == 23) continue;
        // The low four bits pick the digit: a draw ending in binary 1011 gives index 11, which is
        // 'b'. One draw is used per digit, so an id advances the generator by 32.
        s[i] = kHex[rng() & 15];
    }
    return s;
}

// Adds rows until their serialized size reaches target_bytes, so the total overshoots by less than
// one row; a target of 0 gives no rows. Adding, removing or moving a draw shifts the values that
// follow it, which makes timings from before and after such a change hard to compare.
std::vector<Row> make_rows(std::size_t target_bytes) {
    // The titles mix plain ASCII with quotes, a tab, a newline, a backslash and UTF-8 sequences of
    // two, three and four bytes, so both escaping and multi-byte text are exercised. Some literals
    // are split because a hex escape takes in following hex digits: "\xa4" directly followed by
    // "chenamt" would swallow the c.
    static const char* const kTitles[] = {
        "Besprechung mit dem Gr\xc3\xbcnfl\xc3\xa4" "chenamt \xc3\xbc" "ber die Stra\xc3\x9f" "enplanung",
        "Call notes: \"Q3 roadmap\" and budget",
        "Diktat f\xc3\xbcr Frau M\xc3\xbcller\tEntwurf",
        "Idee \xe2\x80\x93 neue App f\xc3\xbcr Notizen \xf0\x9f\x92\xa1",
        "R\xc3\xa9union d'\xc3\xa9quipe, suivi du projet",
        "Short memo",
        "Line one\nline two with a backslash \\ inside",
    };
    static const char* const kApps[] = {"org.gnome.TextEditor", "firefox", "thunderbird", "code"};
    // The fixed seed gives the same sequence in each run, so results from different runs measure
    // the same text.
    std::mt19937_64 rng(42);
    std::vector<Row> rows;
    std::size_t bytes = 0;
    std::uint64_t t = 1'700'000'000'000;
    while (bytes < target_bytes) {
        Row r;
        r.id = uuid(rng);
        r.kind = static_cast<Kind>(rng() % 3);
        r.status = static_cast<Status>(rng() % 4);
        // Creation times never decrease; each step is below one hour, 3,600,000 ms.
        t += rng() % 3'600'000;
        r.created_ms = t;
        // At most 99,999 ms before creation. The start value of t is far larger, so the unsigned
        // subtraction cannot wrap.
        r.recorded_ms = t - rng() % 100'000;
        // Gives up to three decimals, for example 1,234,567 becomes 1234.567 seconds. Multiplying
        // by 0.8 below can produce longer fractions, so number formatting sees both forms.
        r.duration_seconds = static_cast<double>(rng() % 3'600'000) / 1000.0;
        r.speech_seconds = r.duration_seconds * 0.8;
        r.processing_ms = rng() % 60'000;
        r.words = rng() % 5000;
        // Braces evaluate their elements left to right, so the three draws land on fillers,
        // repeats and punctuation in a fixed order. Stutters, casing and spacing are the constants
        // 0, 1 and 2.
        r.corrections = {static_cast<std::uint32_t>(rng() % 20), static_cast<std::uint32_t>(rng() % 5), 0,
                         static_cast<std::uint32_t>(rng() % 50), 1, 2};
        r.model_corrections = static_cast<std::uint32_t>(rng() % 10);
        r.title = kTitles[rng() % std::size(kTitles)];
        r.mode = rng() % 2 ? "offline" : "online";
        r.language = static_cast<Language>(rng() % 5);
        // Set in about two rows of three. The optional members below have other odds, down to one
        // in ten for the error code, so the text holds many combinations of present and absent
        // values.
        if (rng() % 3) r.target_app = kApps[rng() % std::size(kApps)];
        if (rng() % 2) r.folder_id = uuid(rng);
        // Zero to three labels; the count is drawn once, before the loop, and the ids come after
        // it.
        for (std::uint64_t n = rng() % 4; n > 0; --n) r.labels.push_back(uuid(rng));
        r.has_audio = rng() % 2;
        r.has_summary = rng() % 2;
        r.inserted = rng() % 2;
        if (rng() % 10 == 0) r.error_code = "E-ASR-01";
        if (rng() % 4) r.category = static_cast<Category>(rng() % 3);
        if (rng() % 2) r.type_confidence = static_cast<std::uint8_t>(rng() % 256);
        // The row is serialized only to learn its size; the extra byte stands for the comma
        // between rows. This has to come before the move in the next line, which empties the row's
        // strings.
        bytes += json::to_json(r).size() + 1;
        rows.push_back(std::move(r));
    }
    return rows;
}

struct Fixture {
    std::vector<Row> rows;
    std::string text;
};

// The static local is built on the first call and reused by later ones, including when the
// framework runs a benchmark function several times.
const Fixture& fixture() {
    static const Fixture f = [] {
        Fixture x;
        // 16 shifted left by 20 is 16,777,216 bytes.
        x.rows = make_rows(std::size_t{16} << 20);
        // The text is made from these very rows, which is why the readers can check their row
        // count against it and the writer its whole output.
        x.text = json::to_json(x.rows);
        return x;
    }();
    return f;
}

// Reads into fresh rows each time, so the cost of allocating their strings and vectors is
// included.
void BM_ReadIndexRows(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        auto rows = json::from_text<std::vector<Row>>(f.text);
        if (!rows || rows->size() != f.rows.size()) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(rows);
        state.PauseTiming();  // freeing the rows is not reading
        // Without this the rows would be freed at the end of the loop body, after the timer is
        // running again.
        rows = {};
        state.ResumeTiming();
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_ReadIndexRows)->Unit(benchmark::kMillisecond);

// Reading again into the same rows reuses their memory: the codec's own cost.
void BM_ReadIndexRowsWarm(benchmark::State& state) {
    const Fixture& f = fixture();
    std::vector<Row> rows;
    for (auto _ : state) {
        // A new reader per iteration, since reading uses up the old one's position. The size check
        // also guards the reuse: if rows were appended instead of replaced, the second iteration
        // would hold twice the expected count.
        json::TextReader reader(f.text);
        if (!json::read(reader, rows) || !reader.finish() || rows.size() != f.rows.size()) {
            state.SkipWithError("read failed");
            break;
        }
        benchmark::DoNotOptimize(rows.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_ReadIndexRowsWarm)->Unit(benchmark::kMillisecond);

void BM_WriteIndexRows(benchmark::State& state) {
    const Fixture& f = fixture();
    std::string out;
    // Reserved up front, so growing the string is not part of the measured writing.
    out.reserve(f.text.size());
    for (auto _ : state) {
        out.clear();
        json::write_json(out, f.rows);
        benchmark::DoNotOptimize(out.data());
    }
    // Compared once after the loop, outside the timing, so only the last iteration's output is
    // checked.
    if (out != f.text) state.SkipWithError("written text differs");
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_WriteIndexRows)->Unit(benchmark::kMillisecond);

void BM_WriteIndexRowsPretty(benchmark::State& state) {
    const Fixture& f = fixture();
    std::string out;
    std::size_t size = 0;
    for (auto _ : state) {
        out.clear();
        json::write_json(out, f.rows, json::Layout::Pretty);
        // The pretty text has its own length, so the rate below is based on it and not on the
        // compact text. Its bytes per second include layout whitespace and do not compare directly
        // with the compact writer's.
        size = out.size();
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_WriteIndexRowsPretty)->Unit(benchmark::kMillisecond);

void BM_ParseValueTree(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        // The tree is a local of the loop body, so freeing it is timed too, unlike the rows in
        // BM_ReadIndexRows.
        auto v = json::parse_value(f.text);
        if (!v) {
            state.SkipWithError("parse failed");
            break;
        }
        benchmark::DoNotOptimize(v);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_ParseValueTree)->Unit(benchmark::kMillisecond);

// Goes through the text without building rows or a tree, which gives a figure to set the reading
// and parsing benchmarks against.
void BM_SkipWholeText(benchmark::State& state) {
    const Fixture& f = fixture();
    for (auto _ : state) {
        json::TextReader r(f.text);
        if (!r.skip() || !r.finish()) {
            state.SkipWithError("skip failed");
            break;
        }
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * f.text.size()));
}
BENCHMARK(BM_SkipWholeText)->Unit(benchmark::kMillisecond);

}  // namespace bench
