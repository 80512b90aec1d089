/*
 * Keeps one compact row per recording in a single sealed JSON file, so that lists can be built
 * without opening the full records. Rows are made from a record by index_entry_from_vorgang,
 * written by save_index and read back by load_index, which fills in fields a stored row lacks. The
 * sort and insert functions change only the vector in memory, newest first; the caller has to save
 * it. No lock is taken here, and two atomics are the only state shared between calls.
 */
#include "dovar/library/index.hpp"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <system_error>

#include "category_rule.h"
#include "dovar/common/secure.hpp"
#include "dovar/library/library_testing.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/text/cleanup.hpp"
#include "secure_text.h"
#include "store_internal.h"
#include "store_labels.h"

namespace dovar {

std::filesystem::path index_path() { return data_path("vorgaenge/index.bin"); }

IndexEntry index_entry_from_vorgang(const Vorgang& v) {
    IndexEntry row;
    row.id = v.id;
    row.kind = v.kind;
    // A record without an origin gets one from its kind: File gives File, any other kind gives
    // Hotkey. repair_index_entry applies the same rule to stored rows, so both must change
    // together.
    row.origin = v.origin ? *v.origin : (v.kind == VorgangKind::File ? VorgangOrigin::File : VorgangOrigin::Hotkey);
    row.status = v.status;
    row.createdMs = v.createdMs;
    row.recordedMs = v.recordedMs;
    // NaN and infinity become 0, because JSON has no number for them and the category below is
    // derived from this value.
    row.durationSeconds = std::isfinite(v.durationSeconds) ? v.durationSeconds : 0.0;
    row.speechSeconds = std::isfinite(v.speechSeconds) ? v.speechSeconds : 0.0;
    row.processingMs = v.timings.asrMs + v.timings.rulesMs + v.timings.polishMs;
    row.words = text::count_words(v.text);
    row.corrections = v.corrections;
    row.modelCorrections = v.modelCorrections;
    row.title = v.title;
    row.mode = v.mode;
    row.language = v.language;
    row.targetApp = v.targetApp;
    row.targetBundle = v.targetBundle;
    row.folderId = v.folderId;
    row.labels = v.labels;
    row.hasAudio = v.hasAudio;
    row.hasSummary = v.summary.has_value();
    row.inserted = v.inserted;
    row.notInserted = v.notInserted;
    row.errorCode = v.errorCode;
    if (v.category) {
        row.category = v.category;
    } else {
        // A category stored in the record wins; this derivation, which uses the cleaned duration,
        // only fills a gap.
        row.category = library_detail::derive_record_category(v, row.durationSeconds);
    }
    row.typeId = v.typeId;
    row.typeConfidence = v.typeConfidence;
    row.typeState = v.typeState;
    return row;
}

RecordingCategory infer_index_category(const IndexEntry& row) {
    library_detail::CategoryFacts facts;
    facts.hotkey_made = library_detail::is_hotkey_made(row.origin, row.kind);
    facts.inserted = row.inserted;
    facts.duration_seconds = row.durationSeconds;
    facts.has_summary = row.hasSummary;
    return library_detail::derive_category(facts);
}

// The origin has to be filled before the category, since infer_index_category reads it. Values
// already present are kept, apart from the title, which is passed through repair_title each time.
void repair_index_entry(IndexEntry& row) {
    if (!row.origin) row.origin = row.kind == VorgangKind::File ? VorgangOrigin::File : VorgangOrigin::Hotkey;
    row.title = repair_title(row.title);
    if (!row.category) row.category = infer_index_category(row);
}

std::expected<std::vector<IndexEntry>, json::ReadError> read_index_json(std::string_view text) {
    return json::from_text<std::vector<IndexEntry>>(text);
}

Result<std::vector<IndexEntry>> load_index() {
    const auto path = index_path();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A path that is absent, is not a regular file or cannot be examined counts as an empty index.
    // Once a regular file is found, a failure to read or parse it is an error.
    if (ec || !std::filesystem::is_regular_file(status)) return std::vector<IndexEntry>{};
    auto plain = storage::read_sealed_file(path, storage::labels::kRecordingIndex);
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto rows = read_index_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
    if (!rows) return fail(ErrorCode::E_APP_03);
    for (auto& row : *rows) repair_index_entry(row);
    return std::move(*rows);
}

// About the size of a row, so that a large index needs its buffer only once:
// a first guess, then what the last write took.
namespace {
std::atomic<std::size_t> g_row_size_guess{512};
std::atomic<std::uint64_t> g_index_writes{0};
}  // namespace

Status save_index(std::span<const IndexEntry> rows) {
    // With the starting guess of 512, 100 rows ask for 128 + 51200 = 51328 bytes.
    library_detail::SecureText text(128 + rows.size() * g_row_size_guess.load(std::memory_order_relaxed));
    write_index_json(rows, text);
    // The average plus 64 spare bytes becomes the next guess: 100 rows that took 40000 bytes give
    // 464. An empty list is skipped, as it would divide by zero. Relaxed order is enough because
    // the value is only a size hint.
    if (!rows.empty()) g_row_size_guess.store(text.bytes().size() / rows.size() + 64, std::memory_order_relaxed);
    // Counted before the write: a failed write may still have replaced the file.
    g_index_writes.fetch_add(1, std::memory_order_relaxed);
    return storage::write_sealed_file(index_path(), text.bytes(), storage::labels::kRecordingIndex);
}

namespace library_detail {
std::uint64_t index_write_count() noexcept { return g_index_writes.load(std::memory_order_relaxed); }
}  // namespace library_detail

namespace library_testing {
std::uint64_t index_write_count() noexcept { return library_detail::index_write_count(); }
}  // namespace library_testing

void sort_index_newest_first(std::vector<IndexEntry>& rows) {
    std::stable_sort(rows.begin(), rows.end(),
                     [](const IndexEntry& a, const IndexEntry& b) { return a.createdMs > b.createdMs; });
}

void insert_index_row(std::vector<IndexEntry>& rows, IndexEntry row) {
    const auto newer = [](const IndexEntry& a, const IndexEntry& b) { return a.createdMs > b.createdMs; };
    // upper_bound needs sorted input, so an unsorted list gets the row appended and is sorted as a
    // whole. On both paths the new row lands after rows with the same createdMs: adding 30 to 50,
    // 30, 10 puts it before the 10.
    if (!std::is_sorted(rows.begin(), rows.end(), newer)) {
        rows.push_back(std::move(row));
        sort_index_newest_first(rows);
        return;
    }
    const auto at = std::upper_bound(rows.begin(), rows.end(), row, newer);
    rows.insert(at, std::move(row));
}

}  // namespace dovar
