#pragma once
// The grow-only statistics rows "profil/statistik.bin" with their one
// process-wide cache, and the usage-statistics overview built from them.

#include <cstdint>
#include <expected>
#include <filesystem>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_reader.hpp"
#include "dovar/library/index.hpp"

namespace dovar {

// Recording id → stripped row, in byte order of the ids.
using StatisticsMap = std::map<std::string, IndexEntry, std::less<>>;

// "profil/statistik.bin" in the data folder.
std::filesystem::path statistics_path();

// The row without what names or files the recording: empty title and
// labels; no folder, error, type, type confidence or type state.
void strip_statistics_row(IndexEntry& row);

// Entries with words, stripped, paired with their ids, in list order.
std::vector<std::pair<std::string, IndexEntry>> collect_stats_entries(std::vector<IndexEntry> entries);

// The file's plaintext: {"<id>": row, …}. A repeated id keeps the later row.
std::expected<StatisticsMap, json::ReadError> read_index_map_json(std::string_view text);
std::string write_index_map_json(const StatisticsMap& map);

// A save's update: the stripped row replaces the recording's earlier one and
// the file is rewritten under the statistics lock. Called under the store
// lock for rows with words; `seed_rows`, when given, are the index rows the
// map is seeded from if it has to be. Failures are dropped.
void record_statistics_row(const IndexEntry& row, const std::vector<IndexEntry>* seed_rows = nullptr);
// The same for many rows (those without words are skipped), with at most one write.
void record_statistics_rows(std::span<const IndexEntry> rows, const std::vector<IndexEntry>* seed_rows = nullptr);

// Copies the rows out of the loaded map (loading or seeding it first).
Result<StatisticsMap> statistics_rows();

// Empties the map and writes "{}" (the body of the statistics reset).
Status reset_statistics();

// Back to "not loaded", under the statistics lock (the wipe's drop).
void drop_statistics_cache();

// ---- The overview -----------------------------------------------------------------------

struct StatsMonth {
    std::uint64_t words = 0;
    double audioHours = 0;
    double typingHours = 0;
    double assistantHours = 0;
    double dovarHours = 0;
    double savedVsAssistantHours = 0;
    double savedVsTypingHours = 0;
    double savedEur = 0;

    bool operator==(const StatsMonth&) const = default;
};

struct AppUsage {
    std::string name;
    std::optional<std::string> bundle;
    std::uint64_t words = 0;
    std::uint64_t count = 0;
    double share = 0;

    bool operator==(const AppUsage&) const = default;
};

struct StatsOverview {
    std::uint64_t totalWords = 0;
    std::uint64_t wordsThisMonth = 0;
    std::uint64_t wordsLastMonth = 0;
    std::optional<double> growthPercent;
    std::optional<double> wpm;
    std::optional<double> fasterThanPercent;
    std::uint32_t correctionsTotal = 0;
    std::uint32_t wordsCorrected = 0;
    std::uint32_t fillersRemoved = 0;
    std::uint32_t dictionaryFixes = 0;
    double books = 0;
    // "app", "file", "hotkey", each only when it occurs, in that order.
    std::vector<std::pair<std::string, std::uint64_t>> wordsByOrigin;
    StatsMonth month;
    std::vector<std::pair<std::string, double>> monthHistory;  // oldest first
    std::vector<std::pair<std::string, std::uint64_t>> heatmap;
    std::vector<AppUsage> byApp;
    std::uint32_t streakDays = 0;
    std::uint64_t vorgaenge = 0;

    bool operator==(const StatsOverview&) const = default;
};

// The rows whose "createdMs" falls in the month key, in list order.
std::vector<IndexEntry> rows_of_month(std::span<const IndexEntry> rows, std::string_view month_key);
// One month's figures.
StatsMonth stats_month(std::span<const IndexEntry> rows);

// The overview from the rows (any order; those without words are ignored),
// the index's row count and the time now.
StatsOverview compute_stats_overview(std::span<const IndexEntry> rows, std::uint64_t index_rows, std::uint64_t now_ms);

// Index count, then the statistics rows under the statistics lock, then the
// figures without it.
Result<StatsOverview> build_stats_overview(const Clock& clock = system_clock());

// The command's JSON object; numbers that are absent or not finite are null.
std::string write_stats_overview_json(const StatsOverview& overview);

// The share of typical dictation speeds a speed exceeds, or none below 50.
std::optional<double> faster_than_percent(double wpm);

}  // namespace dovar
