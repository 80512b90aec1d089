#pragma once
// Measured model speeds ("benchmarks.json" in "modelle", plain JSON) and the
// processing-time estimates built from them, from the catalog's reference
// speeds for the machine's hardware class, or from fixed defaults.

#include <array>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/models/catalog.hpp"

namespace dovar::models {

inline constexpr std::string_view kBenchmarksFileName = "benchmarks.json";
inline constexpr std::string_view kBenchmarksTempFileName = "benchmarks.json.tmp";

// One measurement: rtf for a recogniser, the token speeds for a language model.
struct Benchmark {
    std::optional<double> rtf;
    std::optional<double> prefillTps;
    std::optional<double> decodeTps;
    std::uint64_t measuredMs = 0;

    bool operator==(const Benchmark&) const = default;
};

constexpr auto json_record(std::type_identity<Benchmark>) {
    using namespace json;
    using B = Benchmark;
    return record("Benchmark", field("rtf", &B::rtf, optional_none), field("prefillTps", &B::prefillTps, optional_none),
                  field("decodeTps", &B::decodeTps, optional_none), field("measuredMs", &B::measuredMs, defaulted));
}

// Model id → measurement, ascending by the id's bytes.
using BenchmarkMap = std::map<std::string, Benchmark>;

// The file's entries; empty when it is missing, unreadable or not in this form.
BenchmarkMap load_benchmarks();
// The file's text: two spaces per level, every float with a decimal point,
// a float that is absent or not finite as null, no final line break.
std::string benchmarks_json(const BenchmarkMap& entries);
// Replaces or adds the entry and rewrites the whole file durably; saves are
// serialised. E-APP-02 when the file cannot be written (the old one stays).
Status save_benchmark(std::string_view model_id, const Benchmark& entry);

// "rtf", "prefillTps", "decodeTps", "embedSeconds".
std::optional<double> reference_value(const CatalogModel& model, std::string_view metric,
                                      std::string_view hardware_class);

// One row of the estimates: how long a recording of that length takes.
struct EstimateRow {
    std::uint32_t minutes = 0;
    double recognitionSeconds = 0;
    double summarySeconds = 0;
    double cleanupSeconds = 0;
    std::string basis;  // "measured" or "estimated"

    bool operator==(const EstimateRow&) const = default;
};

constexpr auto json_record(std::type_identity<EstimateRow>) {
    using namespace json;
    using E = EstimateRow;
    return record("EstimateRow", field("minutes", &E::minutes), field("recognitionSeconds", &E::recognitionSeconds),
                  field("summarySeconds", &E::summarySeconds), field("cleanupSeconds", &E::cleanupSeconds),
                  field("basis", &E::basis));
}

inline constexpr std::array<std::uint32_t, 4> kEstimateMinutes = {1, 10, 20, 60};

// Rows for 1, 10, 20 and 60 minutes from the recogniser and, when given, the
// language model, with the speeds measured, else the reference for the class,
// else rtf 0.2, prefill 100 and decode 10 tokens per second.
std::vector<EstimateRow> estimate_model_speed(const CatalogModel& recognizer, const CatalogModel* language_model,
                                              std::string_view hardware_class);
// The same from entries already read.
std::vector<EstimateRow> estimate_model_speed(const CatalogModel& recognizer, const CatalogModel* language_model,
                                              std::string_view hardware_class, const BenchmarkMap& measured);

}  // namespace dovar::models
