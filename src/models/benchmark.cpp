/*
 * Keeps one JSON map of measured speeds by model id on disk and turns speeds into expected
 * processing times. Saving reads, changes and rewrites the whole file under a process-wide mutex,
 * whereas loading by itself takes no lock. Estimates look for each speed first in the measured
 * map, then in the catalog's reference table, then in the fixed defaults, and apply the result to
 * the four recording lengths.
 */
#include "dovar/models/benchmark.hpp"

#include <cmath>
#include <fstream>
#include <iterator>
#include <mutex>
#include <span>
#include <system_error>

#include "dovar/common/json_writer.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/durable.hpp"

namespace dovar::models {

namespace {

// Output tokens of a summary of a 1, 10, 20 and 60 minute recording.
constexpr std::array<double, 4> kSummaryTokens = {120, 292.5, 585, 900};
// Tokens of one minute of speech.
constexpr double kTokensPerMinute = 195;

// Seconds of computing per second of audio: 0.2 makes one minute of speech cost 0.2 * 60 = 12
// seconds.
constexpr double kDefaultRtf = 0.2;
constexpr double kDefaultPrefillTps = 100;
constexpr double kDefaultDecodeTps = 10;

std::mutex& save_mutex() {
    static std::mutex m;
    return m;
}

std::filesystem::path benchmarks_path() { return data_path(kModelsFolder) / kBenchmarksFileName; }

// BenchmarkMap has no transparent comparator, so the lookup needs a temporary std::string. The
// pointer refers into the map and must not outlive it; null means no entry.
const Benchmark* entry_of(const BenchmarkMap& measured, std::string_view id) {
    const auto it = measured.find(std::string(id));
    return it == measured.end() ? nullptr : &it->second;
}

}  // namespace

BenchmarkMap load_benchmarks() {
    std::ifstream in(benchmarks_path(), std::ios::binary);
    if (!in) return {};
    const std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (in.bad()) return {};
    auto parsed = json::from_text<BenchmarkMap>(text);
    if (!parsed) return {};
    return std::move(*parsed);
}

std::string benchmarks_json(const BenchmarkMap& entries) { return json::to_json(entries, json::Layout::Pretty); }

Status save_benchmark(std::string_view model_id, const Benchmark& entry) {
    // Held from the read to the write: otherwise two saves could start from the same old map and
    // the later write would drop the other's entry. load_benchmarks must stay lock-free, since
    // this mutex is not recursive.
    std::lock_guard lock(save_mutex());
    BenchmarkMap entries = load_benchmarks();
    entries.insert_or_assign(std::string(model_id), entry);
    const std::string text = benchmarks_json(entries);
    const std::filesystem::path folder = data_path(kModelsFolder);
    std::error_code ec;
    std::filesystem::create_directories(folder, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    return storage::write_file_durably(folder / kBenchmarksFileName, folder / kBenchmarksTempFileName,
                                       std::as_bytes(std::span(text.data(), text.size())));
}

std::optional<double> reference_value(const CatalogModel& model, std::string_view metric,
                                      std::string_view hardware_class) {
    const auto by_metric = model.reference.find(metric);
    if (by_metric == model.reference.end()) return std::nullopt;
    const auto by_class = by_metric->second.find(hardware_class);
    // A metric listed only for other hardware classes counts as absent; no neighbouring class is
    // tried.
    if (by_class == by_metric->second.end()) return std::nullopt;
    return by_class->second;
}

std::vector<EstimateRow> estimate_model_speed(const CatalogModel& recognizer, const CatalogModel* language_model,
                                              std::string_view hardware_class) {
    return estimate_model_speed(recognizer, language_model, hardware_class, load_benchmarks());
}

std::vector<EstimateRow> estimate_model_speed(const CatalogModel& recognizer, const CatalogModel* language_model,
                                              std::string_view hardware_class, const BenchmarkMap& measured) {
    const Benchmark* asr_entry = entry_of(measured, recognizer.id);
    const bool rtf_measured = asr_entry != nullptr && asr_entry->rtf.has_value();
    const double rtf = rtf_measured ? *asr_entry->rtf
                                    : reference_value(recognizer, "rtf", hardware_class).value_or(kDefaultRtf);
    double prefill = kDefaultPrefillTps;
    double decode = kDefaultDecodeTps;
    // Starts true so that without a language model the basis depends on the recogniser alone.
    bool llm_measured = true;
    if (language_model != nullptr) {
        const Benchmark* llm_entry = entry_of(measured, language_model->id);
        llm_measured = llm_entry != nullptr;
        // The two speeds fall back separately: an entry with prefillTps but no decodeTps still
        // supplies the first, while the second comes from the reference or the default.
        if (llm_entry != nullptr && llm_entry->prefillTps) {
            prefill = *llm_entry->prefillTps;
        } else {
            prefill = reference_value(*language_model, "prefillTps", hardware_class).value_or(kDefaultPrefillTps);
        }
        if (llm_entry != nullptr && llm_entry->decodeTps) {
            decode = *llm_entry->decodeTps;
        } else {
            decode = reference_value(*language_model, "decodeTps", hardware_class).value_or(kDefaultDecodeTps);
        }
    }
    const std::string basis = rtf_measured && llm_measured ? "measured" : "estimated";

    std::vector<EstimateRow> rows;
    rows.reserve(kEstimateMinutes.size());
    for (std::size_t i = 0; i < kEstimateMinutes.size(); ++i) {
        const double m = kEstimateMinutes[i];
        EstimateRow row;
        row.minutes = kEstimateMinutes[i];
        row.recognitionSeconds = rtf * 60 * m;
        if (language_model != nullptr) {
            // Time to read the transcript plus time to write the summary. At the default speeds 10
            // minutes give 1950 / 100 + 292.5 / 10 = 48.75 seconds. kSummaryTokens is indexed in
            // step with kEstimateMinutes, so both need the same length and order.
            row.summarySeconds = kTokensPerMinute * m / prefill + kSummaryTokens[i] / decode;
            // Cleanup writes as many tokens as it reads: 10 minutes give 19.5 + 195 = 214.5
            // seconds at the defaults.
            row.cleanupSeconds = kTokensPerMinute * m / prefill + kTokensPerMinute * m / decode;
        }
        row.basis = basis;
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace dovar::models
