/*
 * Keeps a stripped copy of each counted recording in its own sealed file and computes the usage
 * overview from it. Rows live in a cached map behind one mutex; the first use loads the file, or
 * seeds the map from the index when there is none. The record functions strip a row, compare it
 * with the stored one and write the whole map when something changed. The overview copies the rows
 * out under the lock, does its sums without it, and is then written as JSON.
 */
#include "dovar/library/statistics.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>
#include <set>
#include <system_error>

#include "dovar/common/bytes.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "secure_text.h"
#include "store_labels.h"

namespace dovar {
namespace fs = std::filesystem;

namespace {

constexpr std::uint64_t kDayMs = 86'400'000;

// While loaded is false, rows says nothing about the file. file_current turns false when a write
// fails: the change then lives in memory only, and the next record call writes again even if its
// own row is unchanged.
struct StatisticsCache {
    std::mutex mutex;
    bool loaded = false;
    bool file_current = false;  // the file holds exactly the map
    StatisticsMap rows;
};

StatisticsCache& cache() {
    static StatisticsCache c;
    return c;
}

template <class Out>
void write_map(const StatisticsMap& map, Out& out) {
    json::detail::put(out, '{');
    bool first = true;
    for (const auto& [id, row] : map) {
        if (!first) json::detail::put(out, ',');
        first = false;
        library_detail::put_text(out, id);
        json::detail::put(out, ':');
        write_index_entry_json(row, out);
    }
    json::detail::put(out, '}');
}

Status write_statistics_file(const StatisticsMap& map) {
    // Only an estimate: if the text is longer, the buffer grows, at the price of copying and
    // zeroing the old block.
    library_detail::SecureText text(128 + map.size() * 512);  // about one row each
    write_map(map, text);
    return storage::write_sealed_file(statistics_path(), text.bytes(), storage::labels::kStatistics);
}

// With the statistics lock held: the map from the file, or seeded from the
// index when there is no file. A file that is there but cannot be used is
// never replaced.
Status load_statistics_map(StatisticsCache& c, const std::vector<IndexEntry>* seed_rows) {
    // Once loaded, the file is not read again until drop_statistics_cache. On every failure below
    // the cache stays unloaded, so the next call tries again.
    if (c.loaded) return {};
    const fs::path path = statistics_path();
    std::error_code ec;
    const fs::file_status status = fs::status(path, ec);
    // Tested before ec, because a missing file can set ec too and must lead to seeding, not to an
    // error.
    if (status.type() != fs::file_type::not_found) {
        if (ec) return std::unexpected(app_error_from_io(ec));
        // Anything else under this name is an error, so the map is not seeded over it.
        if (!fs::is_regular_file(status)) {
            return std::unexpected(app_error_from_io(std::make_error_code(std::errc::is_a_directory)));
        }
        auto plain = storage::read_sealed_file(path, storage::labels::kStatistics);
        if (!plain) return std::unexpected(std::move(plain.error()));
        auto map = read_index_map_json(as_text(*plain));
        if (!map) return fail(ErrorCode::E_APP_03);
        c.rows = std::move(*map);
        c.loaded = true;
        c.file_current = true;
        return {};
    }
    std::vector<IndexEntry> source;
    // A caller that already has the index rows passes them in and saves loading the index here.
    // They are copied because collecting consumes its input.
    if (seed_rows != nullptr) {
        source = *seed_rows;
    } else {
        auto index = load_index();
        if (!index) return std::unexpected(std::move(index.error()));
        source = std::move(*index);
    }
    auto pairs = collect_stats_entries(std::move(source));
    // The stable sort keeps rows with the same id in index order, so insert_or_assign below lets
    // the last of them win.
    std::stable_sort(pairs.begin(), pairs.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    StatisticsMap map;
    for (auto& [id, row] : pairs) map.insert_or_assign(std::move(id), std::move(row));
    // The seeded map is cached only after it was written; a failed write returns the error and
    // leaves the cache unloaded.
    if (auto written = write_statistics_file(map); !written) return written;
    c.rows = std::move(map);
    c.loaded = true;
    c.file_current = true;
    return {};
}

// The scale sets the decimals: round_to(3.14159, 100) gives 3.14.
double round_to(double x, double scale) { return std::round(x * scale) / scale; }

}  // namespace

fs::path statistics_path() { return data_path("profil/statistik.bin"); }

// Takes out title, labels, folder, error code and type, and leaves the figures, times and target
// application that the overview needs. The record functions must strip before they compare, since
// a full row would differ from its stored copy.
void strip_statistics_row(IndexEntry& row) {
    row.title.clear();
    row.labels.clear();
    row.folderId.reset();
    row.errorCode.reset();
    row.typeId.reset();
    row.typeConfidence.reset();
    row.typeState.reset();
}

std::vector<std::pair<std::string, IndexEntry>> collect_stats_entries(std::vector<IndexEntry> entries) {
    std::vector<std::pair<std::string, IndexEntry>> out;
    for (auto& e : entries) {
        if (e.words == 0) continue;
        strip_statistics_row(e);
        // Copied first, because the entry that owns the id is moved in the next step.
        std::string id = e.id;
        out.emplace_back(std::move(id), std::move(e));
    }
    return out;
}

std::expected<StatisticsMap, json::ReadError> read_index_map_json(std::string_view text) {
    return json::from_text<StatisticsMap, json::LastWins<json::Codec<IndexEntry>>>(text);
}

std::string write_index_map_json(const StatisticsMap& map) {
    std::string out;
    out.reserve(128);
    write_map(map, out);
    return out;
}

namespace {

// The same before a write: a damaged file is kept aside first and the map is
// seeded again from the index.
Status load_statistics_for_write(StatisticsCache& c, const std::vector<IndexEntry>* seed_rows) {
    // Only damage leads to setting the file aside. Any other error is returned as it is, so a
    // passing I/O failure does not cost the collected statistics.
    auto loaded = load_statistics_map(c, seed_rows);
    if (loaded || !storage::is_damage_error(loaded.error())) return loaded;
    if (auto kept = storage::set_aside_damaged_file(statistics_path(), "statistics"); !kept) return kept;
    return load_statistics_map(c, seed_rows);
}

}  // namespace

void record_statistics_row(const IndexEntry& row, const std::vector<IndexEntry>* seed_rows) {
    StatisticsCache& c = cache();
    std::lock_guard lock(c.mutex);
    // Failures end quietly here and in the batch version: the caller is not told that its row was
    // not counted.
    if (!load_statistics_for_write(c, seed_rows)) return;
    IndexEntry stripped = row;
    strip_statistics_row(stripped);
    const auto it = c.rows.find(stripped.id);
    if (it != c.rows.end() && it->second == stripped && c.file_current) return;  // nothing to write
    c.rows.insert_or_assign(stripped.id, std::move(stripped));
    // Written under the lock so that a reset cannot be overtaken by an older map.
    c.file_current = write_statistics_file(c.rows).has_value();
}

// Does for many rows what record_statistics_row does for one, but writes the file at most once,
// after the loop.
void record_statistics_rows(std::span<const IndexEntry> rows, const std::vector<IndexEntry>* seed_rows) {
    StatisticsCache& c = cache();
    std::lock_guard lock(c.mutex);
    if (!load_statistics_for_write(c, seed_rows)) return;
    bool changed = false;
    for (const IndexEntry& row : rows) {
        // Rows without words are left out, as when the map is seeded.
        if (row.words == 0) continue;
        IndexEntry stripped = row;
        strip_statistics_row(stripped);
        const auto it = c.rows.find(stripped.id);
        if (it != c.rows.end() && it->second == stripped) continue;
        c.rows.insert_or_assign(stripped.id, std::move(stripped));
        changed = true;
    }
    if (changed || !c.file_current) c.file_current = write_statistics_file(c.rows).has_value();
}

Result<StatisticsMap> statistics_rows() {
    StatisticsCache& c = cache();
    std::lock_guard lock(c.mutex);
    // Reading does not set a damaged file aside; the caller gets the error. A missing file,
    // however, is seeded and written here too.
    if (auto loaded = load_statistics_map(c, nullptr); !loaded) return std::unexpected(std::move(loaded.error()));
    return c.rows;
}

// Writes an empty map instead of deleting the file, because a missing file would be seeded from
// the index again and bring the old rows back.
Status reset_statistics() {
    StatisticsCache& c = cache();
    std::lock_guard lock(c.mutex);
    if (auto loaded = load_statistics_for_write(c, nullptr); !loaded) return loaded;
    c.rows.clear();
    auto written = write_statistics_file(c.rows);
    // The map in memory is empty even if the write failed; the flag then makes the next record
    // call write it.
    c.file_current = written.has_value();
    return written;
}

void drop_statistics_cache() {
    StatisticsCache& c = cache();
    std::lock_guard lock(c.mutex);
    c.loaded = false;
    c.file_current = false;
    c.rows.clear();
}

// ---- The overview ----------------------------------------------------------------------

std::vector<IndexEntry> rows_of_month(std::span<const IndexEntry> rows, std::string_view month_key) {
    std::vector<IndexEntry> out;
    for (const auto& r : rows) {
        if (format_month_key(r.createdMs) == month_key) out.push_back(r);  // the year 10000 falls in 1970
    }
    return out;
}

namespace {

// Holds raw sums, so that rounding and conversion to hours happen once per month and not per row.
struct MonthSums {
    std::uint64_t words = 0;
    double duration_seconds = 0;
    std::uint64_t processing_ms = 0;

    void add(const IndexEntry& r) {
        words += r.words;
        duration_seconds += r.durationSeconds;
        processing_ms += r.processingMs;
    }
};

// With 6000 words, 1800 s of audio and 360,000 ms of processing: audio 0.5 h, typing 2.5 h,
// assistant 2 h, dovar 0.1 + 0.5 = 0.6 h. That saves 2 - 0.6 = 1.4 h against the assistant, 2.5 -
// 0.6 - 0.5 = 1.4 h against typing, and 49 euros.
StatsMonth month_from(const MonthSums& s) {
    StatsMonth m;
    const double words = static_cast<double>(s.words);
    m.words = s.words;
    m.audioHours = s.duration_seconds / 3600.0;
    m.typingHours = words / 40.0 / 60.0;
    m.assistantHours = m.audioHours * 4.0;
    m.dovarHours = static_cast<double>(s.processing_ms) / 3'600'000.0 + words / 200.0 / 60.0;
    // Savings stop at zero, so a month with slow processing shows none rather than a loss.
    m.savedVsAssistantHours = std::max(m.assistantHours - m.dovarHours, 0.0);
    m.savedVsTypingHours = std::max(m.typingHours - m.dovarHours - m.audioHours, 0.0);
    m.savedEur = round_to(m.savedVsAssistantHours * 35.0, 100.0);
    return m;
}

// Abramowitz and Stegun 26.2.17.
double normal_cdf(double z) {
    const double t = 1.0 / (1.0 + 0.2316419 * std::fabs(z));
    const double density = std::exp(-z * z / 2.0) / std::sqrt(2.0 * M_PI);
    const double poly =
        t * (0.31938153 + t * (-0.356563782 + t * (1.781477937 + t * (-1.821255978 + t * 1.330274429))));
    // density * poly is the upper tail for the absolute value of z; symmetry gives the other side.
    // At z = 0 both branches come to about 0.5.
    return z >= 0 ? 1.0 - density * poly : density * poly;
}

// Days since 1970 of the UTC date; the year 10000 and later count as 1970-01-01.
std::int64_t day_number(std::uint64_t ms) { return ms >= kYear10000Ms ? 0 : static_cast<std::int64_t>(ms / kDayMs); }

// Counts months without gaps across years: January 1970 is 23640, December 1970 is 23651 and
// January 1971 is 23652.
std::int64_t month_number(std::int64_t day) {
    const CalendarDate d = civil_from_days(day);
    return d.year * 12 + static_cast<std::int64_t>(d.month) - 1;
}

// The reverse of month_number, by way of the first day of the month: 23641 / 12 is 1970 and the
// remainder 1 gives February.
std::string month_text(std::int64_t month) {
    return format_month_key(
        static_cast<std::uint64_t>(days_from_civil({month / 12, static_cast<unsigned>(month % 12) + 1, 1})) * kDayMs);
}

std::string day_text(std::int64_t day) { return format_day_key(static_cast<std::uint64_t>(day) * kDayMs); }

std::string_view origin_key(const IndexEntry& r) {
    if (r.origin) {
        switch (*r.origin) {
        case VorgangOrigin::Hotkey: return "hotkey";
        case VorgangOrigin::App: return "app";
        case VorgangOrigin::File: return "file";
        }
    }
    // Reached when the row has no origin; the kind of the recording then decides.
    return r.kind == VorgangKind::File ? "file" : "hotkey";
}

}  // namespace

StatsMonth stats_month(std::span<const IndexEntry> rows) {
    MonthSums sums;
    for (const auto& r : rows) sums.add(r);
    return month_from(sums);
}

// At 116 words per minute z is 1 and p about 84.1, shown as 84. From 99 on one decimal is kept, so
// 140 gives 99.4, and the cap at 99.9 means 100 is not shown.
std::optional<double> faster_than_percent(double wpm) {
    const double z = (wpm - 100.0) * 0.0625;
    const double p = 100.0 * normal_cdf(z);
    // Written as a negation so that NaN also gives no value.
    if (!(p >= 50.0)) return std::nullopt;
    const double shown = p >= 99.0 ? round_to(p, 10.0) : std::round(p);
    return std::min(shown, 99.9);
}

// Works only on its arguments, without cache, lock or clock. Rows without words are ignored, and
// index_rows is passed on as it is, so it need not match the number of rows counted here.
StatsOverview compute_stats_overview(std::span<const IndexEntry> all_rows, std::uint64_t index_rows,
                                     std::uint64_t now_ms) {
    std::vector<const IndexEntry*> rows;
    for (const auto& r : all_rows) {
        if (r.words > 0) rows.push_back(&r);
    }
    const auto by_id = [](const IndexEntry* a, const IndexEntry* b) { return a->id < b->id; };
    // Rows from the statistics map normally arrive in order and skip the sort. The order matters
    // below, where the first row with a bundle sets it for its application.
    if (!std::is_sorted(rows.begin(), rows.end(), by_id)) std::stable_sort(rows.begin(), rows.end(), by_id);

    StatsOverview o;
    o.vorgaenge = index_rows;

    // Days and months as numbers: their order is the order of their keys.
    const std::int64_t today = day_number(now_ms);
    const std::int64_t this_month = month_number(today);
    const CalendarDate today_date = civil_from_days(today);
    const std::int64_t first_of_month = days_from_civil({today_date.year, today_date.month, 1});
    // The day before the first of this month lies in the previous month, also across a new year: 1
    // January minus one day is 31 December. The lower bound keeps the day from falling before
    // 1970.
    const std::int64_t last_month = month_number(std::max<std::int64_t>(first_of_month - 1, 0));

    std::map<std::int64_t, MonthSums> months;
    std::map<std::int64_t, std::uint64_t> days;
    std::uint64_t app_words = 0, file_words = 0, hotkey_words = 0;
    // The flags let an origin without rows be left out of the result instead of being listed with
    // zero.
    bool has_app = false, has_file = false, has_hotkey = false;
    double speech = 0;
    for (const IndexEntry* r : rows) {
        o.totalWords += r->words;
        speech += r->speechSeconds;
        const std::int64_t day = day_number(r->createdMs);
        const std::int64_t month = month_number(day);
        if (month == this_month) o.wordsThisMonth += r->words;
        if (month == last_month) o.wordsLastMonth += r->words;
        months[month].add(*r);
        days[day] += r->words;
        const std::string_view origin = origin_key(*r);
        if (origin == "app") {
            app_words += r->words;
            has_app = true;
        } else if (origin == "file") {
            file_words += r->words;
            has_file = true;
        } else {
            hotkey_words += r->words;
            has_hotkey = true;
        }
        // With commands 1, fillers 2, duplicates 3, self-corrections 1, list items 4, learned 1
        // and model corrections 2, the total is 14, words corrected 6, fillers 2 and dictionary
        // fixes 1. List items and learned count in the total only.
        const Corrections& c = r->corrections;
        o.correctionsTotal +=
            c.commands + c.fillers + c.duplicates + c.selfCorrections + c.listItems + c.learned + r->modelCorrections;
        o.wordsCorrected += c.duplicates + c.selfCorrections + r->modelCorrections;
        o.fillersRemoved += c.fillers;
        o.dictionaryFixes += c.commands;
    }

    // Below three minutes of speech in all there is no rate, which also rules out a division by
    // zero. 1200 words in 600 s give 120.
    if (speech >= 180.0) o.wpm = round_to(static_cast<double>(o.totalWords) / (speech / 60.0), 10.0);
    if (has_app) o.wordsByOrigin.emplace_back("app", app_words);
    if (has_file) o.wordsByOrigin.emplace_back("file", file_words);
    if (has_hotkey) o.wordsByOrigin.emplace_back("hotkey", hotkey_words);

    // The twelve latest months, oldest first.
    auto first_kept = months.begin();
    // With 15 months the first 3 are skipped. Only months that have rows are in the map, so the
    // twelve can reach back more than a year.
    if (months.size() > 12) std::advance(first_kept, static_cast<std::ptrdiff_t>(months.size() - 12));
    for (auto it = first_kept; it != months.end(); ++it) {
        o.monthHistory.emplace_back(month_text(it->first), month_from(it->second).savedEur);
    }

    // The first day counts too, so today and the 84 days before it can appear. Days without words
    // have no entry.
    const std::int64_t heat_from = day_number(now_ms >= 84 * kDayMs ? now_ms - 84 * kDayMs : 0);
    for (auto it = days.lower_bound(heat_from); it != days.end(); ++it) {
        o.heatmap.emplace_back(day_text(it->first), it->second);
    }

    // 150 words after 120 give 25, and 90 after 120 give -25. Without words last month there is
    // nothing to compare with and the value stays unset.
    if (o.wordsLastMonth > 0) {
        const double ratio = static_cast<double>(o.wordsThisMonth) / static_cast<double>(o.wordsLastMonth);
        o.growthPercent = std::round((ratio - 1.0) * 100.0);
    }
    if (o.wpm) o.fasterThanPercent = faster_than_percent(*o.wpm);

    // A day that has no words yet does not end the streak: counting then starts yesterday. Words
    // on the 8th and 9th and none so far on the 10th give 2.
    std::uint64_t t = days.contains(today) ? now_ms : (now_ms >= kDayMs ? now_ms - kDayMs : 0);
    while (days.contains(day_number(t))) {
        ++o.streakDays;
        // Stops in the first day of 1970, where the unsigned subtraction would wrap round.
        if (t < kDayMs) break;
        t -= kDayMs;
    }

    if (const auto m = months.find(this_month); m != months.end()) o.month = month_from(m->second);
    // 250,000 words give 2.5.
    o.books = round_to(static_cast<double>(o.totalWords) / 100'000.0, 10.0);

    // Applications: rows inserted into a named application, in id order.
    std::vector<const IndexEntry*> inserted;
    for (const IndexEntry* r : rows) {
        if (r->inserted && r->targetApp) inserted.push_back(r);
    }
    // A single inserted row is not broken down, so byApp stays empty.
    if (inserted.size() >= 2) {
        std::map<std::string, AppUsage> groups;
        std::uint64_t all_words = 0;
        for (const IndexEntry* r : inserted) {
            AppUsage& g = groups[*r->targetApp];
            g.name = *r->targetApp;
            if (!g.bundle && r->targetBundle) g.bundle = r->targetBundle;
            g.words += r->words;
            ++g.count;
            all_words += r->words;
        }
        for (auto& [name, g] : groups) {
            // Percent with one decimal: 1 word of 3 gives 33.3. The divisor is not zero, since
            // only rows with words got this far.
            g.share = std::round(1000.0 * static_cast<double>(g.words) / static_cast<double>(all_words)) / 10.0;
            o.byApp.push_back(std::move(g));
        }
        // Groups come out of the map by name, and the stable sort keeps that order among equal
        // word counts.
        std::stable_sort(o.byApp.begin(), o.byApp.end(),
                         [](const AppUsage& a, const AppUsage& b) { return a.words > b.words; });
        // Cut after the shares were computed, so the five left may add up to less than 100.
        if (o.byApp.size() > 5) o.byApp.resize(5);
    }
    return o;
}

Result<StatsOverview> build_stats_overview(const Clock& clock) {
    std::uint64_t count = 0;
    {
        auto index = load_index();
        if (!index) return std::unexpected(std::move(index.error()));
        count = index->size();
    }
    // Copied under the lock, so the sums below do not hold up a recording that wants to store its
    // row.
    std::vector<IndexEntry> rows;
    {
        StatisticsCache& c = cache();
        std::lock_guard lock(c.mutex);
        if (auto loaded = load_statistics_map(c, nullptr); !loaded) return std::unexpected(std::move(loaded.error()));
        rows.reserve(c.rows.size());
        for (const auto& [id, row] : c.rows) rows.push_back(row);
    }
    return compute_stats_overview(rows, count, clock.now_ms());
}

std::string write_stats_overview_json(const StatsOverview& o) {
    std::string out;
    json::Writer<std::string> w(out);
    // Writes null for an unset value, so the key is there either way and a reader can tell "no
    // value" from 0.
    auto opt = [&](std::string_view key, const std::optional<double>& v) {
        w.key(key);
        v ? w.f64(*v) : w.null();
    };
    w.begin_object();
    w.key("totalWords");
    w.u64(o.totalWords);
    w.key("wordsThisMonth");
    w.u64(o.wordsThisMonth);
    w.key("wordsLastMonth");
    w.u64(o.wordsLastMonth);
    opt("growthPercent", o.growthPercent);
    opt("wpm", o.wpm);
    opt("fasterThanPercent", o.fasterThanPercent);
    w.key("correctionsTotal");
    w.u64(o.correctionsTotal);
    w.key("wordsCorrected");
    w.u64(o.wordsCorrected);
    w.key("fillersRemoved");
    w.u64(o.fillersRemoved);
    w.key("dictionaryFixes");
    w.u64(o.dictionaryFixes);
    w.key("books");
    w.f64(o.books);
    w.key("wordsByOrigin");
    // Holds only the origins that occurred; a reader has to expect missing keys.
    w.begin_object();
    for (const auto& [origin, words] : o.wordsByOrigin) {
        w.key(origin);
        w.u64(words);
    }
    w.end_object();
    w.key("month");
    w.begin_object();
    w.key("words");
    w.u64(o.month.words);
    w.key("audioHours");
    w.f64(o.month.audioHours);
    w.key("typingHours");
    w.f64(o.month.typingHours);
    w.key("assistantHours");
    w.f64(o.month.assistantHours);
    w.key("dovarHours");
    w.f64(o.month.dovarHours);
    w.key("savedVsAssistantHours");
    w.f64(o.month.savedVsAssistantHours);
    w.key("savedVsTypingHours");
    w.f64(o.month.savedVsTypingHours);
    w.key("savedEur");
    w.f64(o.month.savedEur);
    w.end_object();
    w.key("monthHistory");
    w.begin_array();
    // Each entry is a pair in an array, month then euros, which keeps the oldest-first order that
    // the overview set up. The heatmap below uses the same form with day and words.
    for (const auto& [month, eur] : o.monthHistory) {
        w.begin_array();
        w.string(month);
        w.f64(eur);
        w.end_array();
    }
    w.end_array();
    w.key("heatmap");
    w.begin_array();
    for (const auto& [day, words] : o.heatmap) {
        w.begin_array();
        w.string(day);
        w.u64(words);
        w.end_array();
    }
    w.end_array();
    w.key("byApp");
    w.begin_array();
    for (const auto& a : o.byApp) {
        w.begin_object();
        w.key("name");
        w.string(a.name);
        w.key("bundle");
        a.bundle ? w.string(*a.bundle) : w.null();
        w.key("words");
        w.u64(a.words);
        w.key("count");
        w.u64(a.count);
        w.key("share");
        w.f64(a.share);
        w.end_object();
    }
    w.end_array();
    w.key("streakDays");
    w.u64(o.streakDays);
    w.key("vorgaenge");
    w.u64(o.vorgaenge);
    w.end_object();
    return out;
}

}  // namespace dovar
