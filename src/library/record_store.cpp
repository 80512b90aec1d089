#include "dovar/library/record_store.hpp"

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <fstream>
#include <iterator>
#include <mutex>
#include <system_error>
#include <unordered_map>
#include <unordered_set>
#include <utility>

#include "assignment_log.h"
#include "category_rule.h"
#include "dovar/common/bytes.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/library/follow_ups.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/library_testing.hpp"
#include "dovar/library/recording_audio.hpp"
#include "dovar/library/statistics.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/durable.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/storage/uninstall.hpp"
#include "dovar/text/cleanup.hpp"
#include "dovar/text/plain_text.hpp"
#include "secure_text.h"
#include "store_internal.h"
#include "store_labels.h"

namespace dovar {
namespace fs = std::filesystem;

namespace library_detail {

std::mutex& store_mutex() {
    static std::mutex m;
    return m;
}

}  // namespace library_detail

namespace {

using library_detail::Assignment;
using library_detail::assignment_log;
using library_detail::Assignments;
using library_detail::store_mutex;

// The record as its file holds it, without the assignment log.
Result<Vorgang> load_record_file(std::string_view id);

// The assignment log for a writer under the store lock; a damaged log is set aside first.
Result<Assignments> log_entries_locked();
Result<std::optional<Assignment>> log_entry_locked(const std::string& id);
// These records' entries written into their files and taken out of the log.
Status fold_entries_now_locked(std::span<const std::string> ids);
// Takes the entries of records that are gone out of the log.
void drop_log_entries_locked(std::span<const std::string> ids);

bool is_app03(const AppError& e) { return e.code == error_code_text(ErrorCode::E_APP_03); }

// One batch at a time: batches share the records' spares, and a batch
// stages its records before it takes the store lock.
std::mutex& batch_mutex() {
    static std::mutex m;
    return m;
}

// Counts the writes of each record in this process (saves, deletions,
// batches), so that a batch that read a record outside the store lock can
// tell under it whether the record changed since.
class RecordWrites {
public:
    std::uint64_t of(std::string_view id) {
        std::lock_guard lock(mutex_);
        const auto it = writes_.find(key(id));
        return it == writes_.end() ? 0 : it->second;
    }
    // Called under the store lock once the record's file changed.
    void count(std::string_view id) {
        std::lock_guard lock(mutex_);
        ++writes_[key(id)];
    }

private:
    static std::string key(std::string_view id) {
        if (const auto uuid = parse_uuid(id, UuidForms::all())) return uuid->to_string();
        return std::string(id);
    }
    std::mutex mutex_;
    std::unordered_map<std::string, std::uint64_t> writes_;
};

RecordWrites& record_writes() {
    static RecordWrites writes;
    return writes;
}

// ---- Follow-ups run after the store lock is released ------------------------------

struct SaveFollowUps {
    std::string id;
    bool done = false;
};

void run_save_follow_ups(const SaveFollowUps& f) {
    const auto hooks = library_follow_ups();
    hooks->queue_search_reindex(f.id);
    if (f.done && storage::get_current_settings().brainEnabled) hooks->queue_knowledge_source(f.id);
    storage::record_sync_change(storage::ObjectKind::Recording, f.id);
}

void run_delete_follow_ups(const std::string& id) {
    const auto hooks = library_follow_ups();
    hooks->forget_voice_prints(id);
    hooks->search_forget_recording(id);
    hooks->knowledge_forget_recording(id);
    storage::record_sync_change(storage::ObjectKind::Recording, id);
    storage::record_sync_change(storage::ObjectKind::Audio, id);
}

// The rows of every record file that loads, when the index itself is
// unreadable. `skip_id` names the record being saved, whose row replaces
// whatever it had. None when other record files exist and none of them
// loads: that is a key problem, not a damaged index.
std::optional<std::vector<IndexEntry>> rebuild_index_rows(std::string_view skip_id) {
    std::vector<IndexEntry> rows;
    std::size_t others = 0;
    std::error_code ec;
    fs::directory_iterator it(recording_folder(), ec);
    if (ec) return std::nullopt;
    for (; it != fs::directory_iterator(); it.increment(ec)) {
        const fs::path name = it->path().filename();
        if (name.extension() != ".bin") continue;
        const std::string stem = name.stem().string();
        if (!parse_uuid(stem, UuidForms::all())) continue;
        if (stem == skip_id) continue;
        ++others;
        // A row must name the file it came from; a file holding another
        // record (or another spelling of its id) is skipped like a damaged one.
        auto v = load_vorgang(stem);
        if (v && v->id == stem) rows.push_back(index_entry_from_vorgang(*v));
    }
    if (ec) return std::nullopt;  // the listing broke off: not every record is known
    if (others > 0 && rows.empty()) return std::nullopt;
    // The damaged index stays in place until the rebuilt one replaces it: a
    // write that fails must not leave an empty list for the next save.
    if (!storage::keep_damaged_copy(index_path(), "index")) return std::nullopt;
    sort_index_newest_first(rows);
    std::unordered_set<std::string> seen;
    std::erase_if(rows, [&](const IndexEntry& r) { return !seen.insert(r.id).second; });
    return rows;
}

// The index rows for a save or a deletion; a damaged index is rebuilt.
Result<std::vector<IndexEntry>> index_rows_for_write(std::string_view skip_id) {
    auto rows = load_index();
    if (rows || !is_app03(rows.error())) return rows;
    if (auto rebuilt = rebuild_index_rows(skip_id)) return std::move(*rebuilt);
    return rows;
}

bool newest_first(const IndexEntry& a, const IndexEntry& b) { return a.createdMs > b.createdMs; }

void remove_rows_of(std::vector<IndexEntry>& rows, std::string_view id) {
    std::erase_if(rows, [&](const IndexEntry& r) { return r.id == id; });
}

Status write_record_file(const Vorgang& vorgang) {
    auto path = vorgang_path(vorgang.id);
    if (!path) return std::unexpected(std::move(path.error()));
    library_detail::SecureText text;
    write_vorgang_json(vorgang, text);
    return storage::write_sealed_file(*path, text.bytes(), storage::labels::kRecordingRecord);
}

// Steps of a save under the store lock: record file, index, statistics.
Status save_locked(const Vorgang& vorgang) {
    // A save that keeps what the log sets leaves its entry, which now says
    // what the file does; one that changes the folder or the labels must not
    // be undone by it after a stop.
    auto entry = log_entry_locked(vorgang.id);
    if (!entry) return std::unexpected(std::move(entry.error()));
    if (*entry && !library_detail::holds_assignment(**entry, vorgang)) {
        const std::string id = vorgang.id;
        if (auto folded = fold_entries_now_locked(std::span(&id, 1)); !folded) return folded;
    }
    auto written = write_record_file(vorgang);
    record_writes().count(vorgang.id);
    if (!written) return written;
    auto rows = index_rows_for_write(vorgang.id);
    if (!rows) return std::unexpected(std::move(rows.error()));
    remove_rows_of(*rows, vorgang.id);
    IndexEntry row = index_entry_from_vorgang(vorgang);
    if (row.words > 0) record_statistics_row(row, &*rows);
    insert_index_row(*rows, std::move(row));
    return save_index(*rows);
}

// Removes a file or a link, never a folder and never a link's target.
void unlink_quietly(const fs::path& path) { (void)::unlink(path.c_str()); }

// A batch holds the store lock until this many records are staged or this
// long, whichever comes first, then writes them and the index and lets
// others in before it goes on.
constexpr std::size_t kChunkRecords = 2048;
constexpr auto kChunkHold = std::chrono::milliseconds(250);
std::atomic<std::size_t> g_chunk_records{0};  // a test's own limit

std::size_t chunk_records() {
    const std::size_t set = g_chunk_records.load(std::memory_order_relaxed);
    return set > 0 ? set : kChunkRecords;
}

// The limits of one chunk, from the moment it took the lock.
class ChunkLimit {
public:
    bool full(std::size_t staged) const {
        return staged >= chunk_records() || (staged > 0 && std::chrono::steady_clock::now() >= until_);
    }

private:
    std::chrono::steady_clock::time_point until_ = std::chrono::steady_clock::now() + kChunkHold;
};

// The records a batch is about to put in place, on the disk before any of
// them is: after a stop the next start makes their index rows again.
fs::path pending_rows_path() { return recording_folder() / "pending-rows"; }

Status note_pending_rows(std::span<const IndexEntry> rows) {
    std::string text;
    text.reserve(rows.size() * 37);
    for (const IndexEntry& row : rows) {
        text += row.id;
        text += '\n';
    }
    const fs::path note = pending_rows_path();
    return storage::write_file_durably(note, storage::sealed_temp_path(note), std::as_bytes(std::span(text)), 0600);
}

// The ids of the note; none without a note.
std::optional<std::vector<std::string>> read_pending_rows() {
    std::vector<std::string> ids;
    std::ifstream in(pending_rows_path(), std::ios::binary);
    if (!in) return std::nullopt;
    const std::string content{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::string_view text(content);
    while (!text.empty()) {
        const std::size_t end = text.find('\n');
        const std::string_view line = text.substr(0, end);
        if (parse_uuid(line, UuidForms::all())) ids.emplace_back(line);
        if (end == std::string_view::npos) break;
        text.remove_prefix(end + 1);
    }
    return ids;
}

// The index rows of these records made again from their files. A record
// that is gone loses its row; one that does not load keeps the row it had.
Status refresh_index_rows_locked(std::span<const std::string> ids, std::vector<SaveFollowUps>* follow_ups = nullptr) {
    auto rows = index_rows_for_write({});
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<IndexEntry> fresh;
    for (const std::string& id : ids) {
        auto v = load_vorgang(id);
        if (v && v->id == id) {
            remove_rows_of(*rows, id);
            fresh.push_back(index_entry_from_vorgang(*v));
            if (follow_ups != nullptr) follow_ups->push_back({id, v->status == VorgangStatus::Done});
        } else if (!v && vorgang_gone(v.error())) {
            remove_rows_of(*rows, id);
        }
    }
    record_statistics_rows(fresh, &*rows);
    for (IndexEntry& row : fresh) insert_index_row(*rows, std::move(row));
    return save_index(*rows);
}

// The changed records' rows in place of their old ones: a row keeps its
// place, repeated rows of a changed record go (as a single save removes
// them) and a record the index did not list gets its row.
void apply_changed_rows(std::vector<IndexEntry>& rows, std::vector<IndexEntry> changed) {
    std::unordered_map<std::string, std::size_t> at;
    at.reserve(changed.size());
    for (std::size_t i = 0; i < changed.size(); ++i) at.emplace(changed[i].id, i);
    std::vector<bool> placed(changed.size(), false);
    std::erase_if(rows, [&](IndexEntry& row) {
        const auto it = at.find(row.id);
        if (it == at.end()) return false;
        if (placed[it->second]) return true;
        placed[it->second] = true;
        row = std::move(changed[it->second]);
        return false;
    });
    for (std::size_t i = 0; i < changed.size(); ++i) {
        if (!placed[i]) insert_index_row(rows, std::move(changed[i]));
    }
}

// ---- The assignment log under the store lock ----

// A damaged log is kept aside and replaced by an empty one; the records keep
// what their files hold and the index rows, which showed the lost entries,
// are made again from the files.
Status set_aside_damaged_log_locked() {
    if (auto kept = storage::keep_damaged_copy(library_detail::assignment_log_path(), "assignments"); !kept) {
        return kept;
    }
    if (auto emptied = assignment_log().write({}); !emptied) return emptied;
    auto rows = load_index();
    if (!rows) return {};
    std::vector<std::string> ids;
    ids.reserve(rows->size());
    for (const IndexEntry& row : *rows) ids.push_back(row.id);
    (void)refresh_index_rows_locked(ids);
    return {};
}

Result<Assignments> log_entries_locked() {
    auto got = assignment_log().entries();
    if (!got) return std::unexpected(std::move(got.error()));
    if (!got->damaged) return std::move(got->entries);
    if (auto set_aside = set_aside_damaged_log_locked(); !set_aside) return std::unexpected(std::move(set_aside.error()));
    return Assignments{};
}

Result<std::optional<Assignment>> log_entry_locked(const std::string& id) {
    bool damaged = false;
    auto got = assignment_log().find(id, damaged);
    if (!got || !damaged) return got;
    if (auto set_aside = set_aside_damaged_log_locked(); !set_aside) return std::unexpected(std::move(set_aside.error()));
    return std::optional<Assignment>();
}

// Each file first holds what its entry sets, then the entry goes: a stop
// in between leaves the entry saying what the file says, and a reader
// that saw the entry reads again once it is gone.
Status fold_entries_now_locked(std::span<const std::string> ids) {
    auto entries = log_entries_locked();
    if (!entries) return std::unexpected(std::move(entries.error()));
    std::vector<std::string> held;
    for (const std::string& id : ids) {
        if (entries->contains(id)) held.push_back(id);
    }
    if (held.empty()) return {};
    for (const std::string& id : held) {
        const Assignment& entry = entries->at(id);
        auto stored = load_record_file(id);
        // A record that is gone or unreadable has nothing to keep; the write replaces it.
        if (stored && !library_detail::holds_assignment(entry, *stored)) {
            library_detail::apply_assignment(entry, *stored);
            if (auto written = write_record_file(*stored); !written) return written;
            record_writes().count(id);
        }
        entries->erase(id);
    }
    return assignment_log().write(std::move(*entries));
}

void drop_log_entries_locked(std::span<const std::string> ids) {
    auto entries = log_entries_locked();
    if (!entries) return;
    std::size_t dropped = 0;
    for (const std::string& id : ids) dropped += entries->erase(id);
    // On failure the entries stay, and the next write of such an id takes them out first.
    if (dropped > 0) (void)assignment_log().write(std::move(*entries));
}

// One chunk of a batch under the store lock: the note, the records, the
// index. On failure the rows follow whatever the files now hold.
Status commit_chunk(storage::SealedBatch& batch, std::vector<IndexEntry> changed, std::vector<IndexEntry>& rows) {
    if (auto noted = note_pending_rows(changed); !noted) return noted;
    if (auto committed = batch.commit(); !committed) {
        std::vector<std::string> ids;
        for (const IndexEntry& row : changed) ids.push_back(row.id);
        if (refresh_index_rows_locked(ids)) unlink_quietly(pending_rows_path());
        return committed;
    }
    record_statistics_rows(changed, &rows);
    apply_changed_rows(rows, std::move(changed));
    if (!std::is_sorted(rows.begin(), rows.end(), newest_first)) sort_index_newest_first(rows);
    // A failed index write leaves the note for the next start.
    if (auto saved = save_index(rows); !saved) return saved;
    unlink_quietly(pending_rows_path());
    return {};
}

// Removes a folder with its content; a symbolic link in its place goes itself.
void remove_tree_quietly(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
}

void remove_blob_files(storage::BlobKind kind, std::string_view id) {
    if (auto legacy = storage::stored_blob_dir(kind, id, true)) unlink_quietly(*legacy);
    if (auto folder = storage::stored_blob_dir(kind, id, false)) {
        remove_tree_quietly(*folder);
        remove_tree_quietly(storage::part_path(*folder));
    }
}

void put_u16(std::uint8_t* p, std::uint16_t v) {
    p[0] = static_cast<std::uint8_t>(v);
    p[1] = static_cast<std::uint8_t>(v >> 8);
}
void put_u32(std::uint8_t* p, std::uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<std::uint8_t>(v >> (8 * i));
}

}  // namespace

// ---- Paths and loading -------------------------------------------------------------------

fs::path recording_folder() { return data_path("vorgaenge"); }

Result<fs::path> vorgang_path(std::string_view id) {
    if (!parse_uuid(id, UuidForms::all())) return fail(ErrorCode::E_DATA_01);
    std::string name(id);
    name += ".bin";
    return recording_folder() / name;
}

Result<Vorgang> load_vorgang(std::string_view id) {
    const std::string key(id);
    for (;;) {
        // The entry is looked at before the file is read. Every writer puts
        // what the entry sets into the file before the entry goes, and takes
        // it out before the file gets anything else, so the entry laid over
        // the file is right while the log is unchanged since the look.
        auto look = assignment_log().look(key);
        if (!look) return std::unexpected(std::move(look.error()));
        auto v = load_record_file(id);
        if (!v || !look->entry) return v;
        // A writer changed the entry or the file meanwhile: read both again.
        if (!assignment_log().unchanged_since(look->generation)) continue;
        library_detail::apply_assignment(*look->entry, *v);
        return v;
    }
}

namespace {

Result<Vorgang> load_record_file(std::string_view id) {
    auto path = vorgang_path(id);
    if (!path) return std::unexpected(std::move(path.error()));
    std::error_code ec;
    const auto status = fs::status(*path, ec);
    if (ec || !fs::is_regular_file(status)) return fail(ErrorCode::E_DATA_01);
    auto plain = storage::read_sealed_file(*path, storage::labels::kRecordingRecord);
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto vorgang = read_vorgang_json(as_text(*plain));
    if (!vorgang) return fail(ErrorCode::E_APP_03);
    // The seal proves who wrote the file, not whose record it is: a file
    // copied over another recording's would otherwise answer for it.
    if (!same_record_id(vorgang->id, id)) return fail(ErrorCode::E_APP_03);
    repair_loaded_vorgang(*vorgang);
    return std::move(*vorgang);
}

}  // namespace

void repair_loaded_vorgang(Vorgang& v) {
    v.title = repair_title(v.title);
    if (!v.category && v.status != VorgangStatus::Processing) v.category = infer_recording_category(v);
    fill_segment_display_texts(v.segments, v.language);
}

std::string repair_title(std::string_view title) {
    if (title.empty()) return std::string(title);
    const bool marked = title.find_first_of("\"#*<_`") != std::string_view::npos ||
                        title.find("\xE2\x80\xA6") != std::string_view::npos;
    const char last = title.back();
    const bool ends = last == ':' || last == ';' || last == '!' || last == '.';
    if (!marked && !ends) return std::string(title);
    return text::clean_title(title);
}

RecordingCategory infer_recording_category(const Vorgang& v) {
    return library_detail::derive_record_category(v, v.durationSeconds);
}

std::size_t count_distinct_speakers(std::span<const Segment> segments) {
    std::vector<std::uint32_t> speakers;
    for (const auto& s : segments) {
        if (s.speaker) speakers.push_back(*s.speaker);
    }
    std::sort(speakers.begin(), speakers.end());
    return static_cast<std::size_t>(std::unique(speakers.begin(), speakers.end()) - speakers.begin());
}

void fill_segment_display_texts(std::vector<Segment>& segments, RecordingLanguage language) {
    for (auto& s : segments) {
        if (!s.display) s.display = text::segment_display_text(s.text, language);
    }
}

// ---- New records -------------------------------------------------------------------------

Vorgang new_vorgang(VorgangKind kind, std::optional<VorgangOrigin> origin, std::string source, const Clock& clock) {
    Vorgang v;
    v.id = uuid_v4().to_string();
    v.kind = kind;
    v.origin = origin;
    v.status = VorgangStatus::Queued;
    v.createdMs = clock.now_ms();
    v.recordedMs = v.createdMs;
    v.source = std::move(source);
    v.mode = std::string(kNewVorgangMode);
    v.language = RecordingLanguage::De;
    v.promptVersion = std::string(kNewVorgangPromptVersion);
    return v;
}

Vorgang new_file_vorgang(std::string source, const Clock& clock) {
    return new_vorgang(VorgangKind::File, VorgangOrigin::File, std::move(source), clock);
}

// ---- Events ---------------------------------------------------------------------------------

EmitPayload make_emit_payload(std::string_view event, std::string_view text) {
    EmitPayload out{std::string(event), {}};
    json::Writer<std::string> w(out.payload);
    w.string(text);
    return out;
}

void emit_vorgang_updated(platform::AppHandle& app, std::string_view id) {
    const EmitPayload emission = make_emit_payload("vorgang-updated", id);
    app.emit_all(emission.event, emission.payload);
}

void notify_vorgang_updated(std::string_view id) {
    if (const auto app = platform::app_handle()) emit_vorgang_updated(*app, id);
}

void emit_vorgang_progress(std::string_view id, std::string_view phase, double fraction) {
    const auto app = platform::app_handle();
    if (!app) return;
    std::string payload;
    json::Writer<std::string> w(payload);
    w.begin_object();
    w.key("id");
    w.string(id);
    w.key("phase");
    w.string(phase);
    w.key("fraction");
    w.f64(fraction);
    w.end_object();
    app->emit_all("vorgang-progress", payload);
}

// ---- Saving and deleting --------------------------------------------------------------------

Status save_vorgang(const Vorgang& vorgang) {
    {
        std::lock_guard lock(store_mutex());
        if (auto saved = save_locked(vorgang); !saved) return saved;
    }
    run_save_follow_ups({vorgang.id, vorgang.status == VorgangStatus::Done});
    return {};
}

namespace {

// The stored record for a check under the store lock; none when there is none.
Result<std::optional<Vorgang>> load_for_check(std::string_view id) {
    auto loaded = load_vorgang(id);
    if (loaded) return std::optional<Vorgang>(std::move(*loaded));
    if (vorgang_gone(loaded.error())) return std::optional<Vorgang>();
    return std::unexpected(std::move(loaded.error()));
}

}  // namespace

Result<bool> save_vorgang_if(const Vorgang& vorgang, const VorgangCheck& unchanged) {
    {
        std::lock_guard lock(store_mutex());
        auto stored = load_for_check(vorgang.id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!unchanged(*stored ? &**stored : nullptr)) return false;
        if (auto saved = save_locked(vorgang); !saved) return std::unexpected(std::move(saved.error()));
    }
    run_save_follow_ups({vorgang.id, vorgang.status == VorgangStatus::Done});
    return true;
}

Result<Vorgang> update_vorgang(std::string_view id, const VorgangChange& change) {
    Vorgang vorgang;
    {
        std::lock_guard lock(store_mutex());
        auto loaded = load_vorgang(id);
        if (!loaded) return std::unexpected(std::move(loaded.error()));
        vorgang = std::move(*loaded);
        if (change) {
            if (auto changed = change(vorgang); !changed) return std::unexpected(std::move(changed.error()));
        }
        if (auto saved = save_locked(vorgang); !saved) return std::unexpected(std::move(saved.error()));
    }
    run_save_follow_ups({vorgang.id, vorgang.status == VorgangStatus::Done});
    return vorgang;
}

namespace {

// A record of a batch, staged as its change made it.
struct StagedRecord {
    std::string id;           // as the record names itself
    std::uint64_t writes = 0;  // the record's write count before it was read
    IndexEntry row;
    bool done = false;
};

// Loads the record, applies the change and stages the result; nothing when
// the record was handled before under another spelling of its id.
Result<std::optional<StagedRecord>> stage_record(storage::SealedBatch& batch, std::string_view id,
                                                 const VorgangChange& change, std::unordered_set<std::string>& seen,
                                                 library_detail::SecureText& text) {
    StagedRecord staged;
    // Counted before the read: a write after it shows as a changed count.
    staged.writes = record_writes().of(id);
    auto vorgang = load_vorgang(id);
    if (!vorgang) return std::unexpected(std::move(vorgang.error()));
    if (vorgang->id != id && !seen.insert(vorgang->id).second) return std::nullopt;
    if (change) {
        if (auto changed = change(*vorgang); !changed) return std::unexpected(std::move(changed.error()));
    }
    auto path = vorgang_path(vorgang->id);
    if (!path) return std::unexpected(std::move(path.error()));
    text.clear();
    write_vorgang_json(*vorgang, text);
    if (auto written = batch.stage(path->filename().string(), text.bytes(), storage::labels::kRecordingRecord);
        !written) {
        return std::unexpected(std::move(written.error()));
    }
    staged.id = vorgang->id;
    staged.row = index_entry_from_vorgang(*vorgang);
    staged.done = vorgang->status == VorgangStatus::Done;
    return staged;
}

void unstage_record(storage::SealedBatch& batch, std::string_view id) {
    if (auto path = vorgang_path(id)) batch.unstage(path->filename().string());
}

}  // namespace

Status update_vorgaenge(std::span<const std::string> ids, const VorgangChange& change) {
    std::unordered_set<std::string> seen;
    std::optional<std::vector<IndexEntry>> rows;
    std::uint64_t rows_written = 0;  // the index write count when `rows` were the file's
    library_detail::SecureText text;
    Status outcome;
    for (std::size_t next = 0; next < ids.size() && outcome;) {
        // Read, changed, sealed and flushed without the store lock: saves and
        // listings go on meanwhile.
        std::unique_lock batch_lock(batch_mutex());
        storage::SealedBatch batch(recording_folder());
        std::vector<StagedRecord> records;
        for (; next < ids.size() && records.size() < chunk_records(); ++next) {
            const std::string& id = ids[next];
            if (!seen.insert(id).second) continue;
            auto staged = stage_record(batch, id, change, seen, text);
            if (!staged) {
                outcome = std::unexpected(std::move(staged.error()));
                break;
            }
            if (*staged) records.push_back(std::move(**staged));
        }
        if (records.empty()) break;
        if (auto flushed = batch.flush(); !flushed) return flushed;

        std::vector<SaveFollowUps> saved;
        {
            std::lock_guard lock(store_mutex());
            // A record written since it was read is read and staged again,
            // now that nothing else can write it; one deleted meanwhile stays
            // deleted.
            for (std::size_t i = 0; i < records.size();) {
                if (record_writes().of(records[i].id) == records[i].writes) {
                    ++i;
                    continue;
                }
                std::unordered_set<std::string> again;
                auto staged = stage_record(batch, records[i].id, change, again, text);
                if (staged && *staged) {
                    records[i++] = std::move(**staged);
                    continue;
                }
                if (!staged && vorgang_gone(staged.error())) {
                    unstage_record(batch, records[i].id);
                    records.erase(records.begin() + static_cast<std::ptrdiff_t>(i));
                    continue;
                }
                // As when the record had failed in its turn: the ones before it go ahead.
                outcome = staged ? Status(fail(ErrorCode::E_APP_03)) : Status(std::unexpected(std::move(staged.error())));
                for (std::size_t j = i; j < records.size(); ++j) unstage_record(batch, records[j].id);
                records.resize(i);
                next = ids.size();
                break;
            }
            if (records.empty()) continue;
            // A change of the folder or the labels of a record the log holds
            // an entry for: the entry goes into its file and out of the log first.
            std::vector<std::string> replaced;
            for (const StagedRecord& r : records) {
                auto entry = log_entry_locked(r.id);
                if (!entry) return std::unexpected(std::move(entry.error()));
                if (*entry && !library_detail::holds_assignment(**entry, r.row)) replaced.push_back(r.id);
            }
            if (!replaced.empty()) {
                if (auto folded = fold_entries_now_locked(replaced); !folded) return folded;
            }
            if (!rows || library_detail::index_write_count() != rows_written) {
                auto loaded = index_rows_for_write({});
                if (!loaded) return std::unexpected(std::move(loaded.error()));
                rows = std::move(*loaded);
            }
            std::vector<IndexEntry> changed;
            changed.reserve(records.size());
            for (StagedRecord& r : records) {
                changed.push_back(std::move(r.row));
                saved.push_back({r.id, r.done});
            }
            const Status written = commit_chunk(batch, std::move(changed), *rows);
            for (const StagedRecord& r : records) record_writes().count(r.id);
            if (!written) {
                // The rows follow what the files hold as far as the index
                // could be written; those records may have changed.
                outcome = written;
                rows.reset();
            }
            rows_written = library_detail::index_write_count();
        }
        // The follow-ups may start a batch of their own.
        batch_lock.unlock();
        for (const SaveFollowUps& f : saved) run_save_follow_ups(f);
    }
    return outcome;
}

namespace {

// ---- Folding the assignment log into the record files ----

// One folding at a time, on the blocking pool, after each command that
// wrote the log (a test may hold it back).
struct Folding {
    std::mutex mutex;
    std::condition_variable idle;
    bool running = false;
    bool held = false;
    std::uint64_t wanted = 0;
};

Folding& folding() {
    static Folding f;
    return f;
}

// Brings up to `chunk_records()` records at a time up to their entries: read,
// changed and flushed without the store lock, put in place and taken out of
// the log under it. A record written since it was read keeps its entry for
// the next folding. The records brought up to date.
std::size_t fold_assignments(const fs::path& folder) {
    std::size_t folded = 0;
    std::unordered_set<std::string> tried;
    library_detail::SecureText text;
    for (;;) {
        std::unique_lock batch_lock(batch_mutex());
        if (recording_folder() != folder) return folded;
        std::vector<std::pair<std::string, Assignment>> chunk;
        {
            std::lock_guard lock(store_mutex());
            auto entries = log_entries_locked();
            if (!entries) return folded;
            for (auto& [id, entry] : *entries) {
                if (chunk.size() >= chunk_records()) break;
                if (tried.insert(id).second) chunk.emplace_back(id, std::move(entry));
            }
        }
        if (chunk.empty()) return folded;

        struct Item {
            std::string id;
            std::uint64_t writes = 0;
            bool staged = false;
        };
        std::vector<Item> items;
        storage::SealedBatch batch(folder);
        for (auto& [id, entry] : chunk) {
            Item item{id, record_writes().of(id)};
            auto stored = load_record_file(id);
            if (!stored) {
                // A damaged or unreadable record keeps its entry; one that is gone loses it.
                if (vorgang_gone(stored.error())) items.push_back(std::move(item));
                continue;
            }
            if (!library_detail::holds_assignment(entry, *stored)) {
                library_detail::apply_assignment(entry, *stored);
                text.clear();
                write_vorgang_json(*stored, text);
                auto path = vorgang_path(id);
                if (!path) continue;
                if (!batch.stage(path->filename().string(), text.bytes(), storage::labels::kRecordingRecord)) {
                    return folded;
                }
                item.staged = true;
            }
            items.push_back(std::move(item));
        }
        if (!batch.flush()) return folded;

        std::lock_guard lock(store_mutex());
        if (recording_folder() != folder) return folded;
        auto entries = log_entries_locked();
        if (!entries) return folded;
        std::vector<std::string> staged;
        std::vector<std::string> leaving;
        for (const Item& item : items) {
            // Written since (a save, another command, a deletion): its writer saw to the entry.
            if (record_writes().of(item.id) != item.writes) {
                if (item.staged) unstage_record(batch, item.id);
                continue;
            }
            leaving.push_back(item.id);
            if (item.staged) staged.push_back(item.id);
        }
        if (!staged.empty()) {
            const Status committed = batch.commit();
            for (const std::string& id : staged) record_writes().count(id);
            // Whatever of it is in place holds what the entries say, which stay.
            if (!committed) return folded;
            folded += staged.size();
        }
        std::size_t dropped = 0;
        for (const std::string& id : leaving) dropped += entries->erase(id);
        if (dropped > 0 && !assignment_log().write(std::move(*entries))) return folded;
    }
}

void fold_in_background() {
    Folding& f = folding();
    {
        std::lock_guard lock(f.mutex);
        ++f.wanted;
        if (f.running || f.held) return;
        f.running = true;
    }
    asio::post(blocking_pool(), [folder = recording_folder()] {
        Folding& f = folding();
        for (;;) {
            std::uint64_t wanted = 0;
            {
                std::lock_guard lock(f.mutex);
                wanted = f.wanted;
            }
            (void)fold_assignments(folder);
            std::lock_guard lock(f.mutex);
            if (f.wanted == wanted || f.held) {
                f.running = false;
                f.idle.notify_all();
                return;
            }
        }
    });
}

// The index rows of records the log holds entries for show what the
// entries set: a command stopped between the log and the index.
void rows_follow_log_locked() {
    auto entries = log_entries_locked();
    if (!entries || entries->empty()) return;
    auto rows = load_index();
    if (!rows) return;
    bool changed = false;
    for (IndexEntry& row : *rows) {
        const auto it = entries->find(row.id);
        if (it == entries->end() || library_detail::holds_assignment(it->second, row)) continue;
        library_detail::apply_assignment(it->second, row);
        changed = true;
    }
    if (changed) (void)save_index(*rows);
}

}  // namespace

Status assign_vorgaenge(std::span<const std::string> ids, const AssignmentChange& change) {
    std::vector<SaveFollowUps> changed;
    Status outcome;
    {
        std::lock_guard lock(store_mutex());
        auto rows = index_rows_for_write({});
        if (!rows) return std::unexpected(std::move(rows.error()));
        auto entries = log_entries_locked();
        if (!entries) return std::unexpected(std::move(entries.error()));
        const Assignments before = *entries;
        std::unordered_map<std::string, std::size_t> at;
        at.reserve(rows->size());
        for (std::size_t i = 0; i < rows->size(); ++i) at.try_emplace((*rows)[i].id, i);
        std::unordered_set<std::string> seen;
        for (const std::string& id : ids) {
            if (!seen.insert(id).second) continue;
            auto found = at.find(id);
            if (found == at.end()) {
                // A record the index does not list (a save stopped before its
                // index write) gets its row; one that does not load ends the command.
                auto v = load_vorgang(id);
                if (!v) {
                    outcome = std::unexpected(std::move(v.error()));
                    break;
                }
                if (v->id != id) {
                    outcome = fail(ErrorCode::E_APP_03);
                    break;
                }
                rows->push_back(index_entry_from_vorgang(*v));
                found = at.emplace(id, rows->size() - 1).first;
            }
            IndexEntry& row = (*rows)[found->second];
            std::optional<std::string> folder = row.folderId;
            std::vector<std::string> labels = row.labels;
            if (auto asked = change(folder, labels); !asked) {
                outcome = std::move(asked);
                break;
            }
            Assignment entry;
            entry.moved = folder != row.folderId;
            entry.folderId = std::move(folder);
            entry.labelled = labels != row.labels;
            entry.labels = std::move(labels);
            if (!entry.moved && !entry.labelled) continue;
            library_detail::apply_assignment(entry, row);
            library_detail::merge_assignment((*entries)[id], entry);
            // Batches and checked saves that read the record before see it changed.
            record_writes().count(id);
            changed.push_back({id, row.status == VorgangStatus::Done});
        }
        if (changed.empty()) return outcome;
        // The log first: after a stop the next start brings the rows in line with it.
        if (auto logged = assignment_log().write(std::move(*entries)); !logged) return logged;
        if (!std::is_sorted(rows->begin(), rows->end(), newest_first)) sort_index_newest_first(*rows);
        if (auto saved = save_index(*rows); !saved) {
            (void)assignment_log().write(before);
            return saved;
        }
    }
    for (const SaveFollowUps& f : changed) run_save_follow_ups(f);
    fold_in_background();
    return outcome;
}

bool vorgang_gone(const AppError& error) { return error.code == error_code_text(ErrorCode::E_DATA_01); }

void log_dropped_vorgang_write(std::string_view id, std::string_view step) {
    storage::StepFinishedEvent event;
    event.op = std::string(id);
    event.name = "vorgang";
    event.step = std::string(step);
    event.ok = false;
    event.code = std::string(error_code_text(ErrorCode::E_DATA_01));
    (void)storage::log_diagnostic_event(event);
}

namespace {

// The record's files and blobs, under the store lock.
void remove_record_files(const fs::path& path, std::string_view id) {
    unlink_quietly(path);
    unlink_quietly(storage::batch_spare_path(path));
    record_writes().count(id);
    remove_blob_files(storage::BlobKind::Audio, id);
    remove_blob_files(storage::BlobKind::Original, id);
}

}  // namespace

Result<bool> delete_recording_data_if(std::string_view id, const VorgangCheck& unchanged) {
    {
        std::lock_guard lock(store_mutex());
        auto path = vorgang_path(id);
        if (!path) return std::unexpected(std::move(path.error()));
        auto stored = load_for_check(id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!unchanged(*stored ? &**stored : nullptr)) return false;
        remove_record_files(*path, id);
        const std::string gone(id);
        drop_log_entries_locked(std::span(&gone, 1));
        auto rows = index_rows_for_write({});
        if (!rows) return std::unexpected(std::move(rows.error()));
        remove_rows_of(*rows, id);
        if (auto saved = save_index(*rows); !saved) return std::unexpected(std::move(saved.error()));
    }
    run_delete_follow_ups(std::string(id));
    return true;
}

Status delete_recording_data(std::string_view id) {
    const std::string one(id);
    return delete_recordings_data(std::span(&one, 1));
}

Status delete_recordings_data(std::span<const std::string> ids, std::size_t* deleted) {
    std::unordered_set<std::string> seen;
    Status outcome;
    for (std::size_t next = 0; next < ids.size() && outcome;) {
        std::vector<std::string> gone;
        {
            std::lock_guard lock(store_mutex());
            const ChunkLimit limit;
            for (; next < ids.size(); ++next) {
                if (limit.full(gone.size())) break;
                const std::string& id = ids[next];
                if (!seen.insert(id).second) continue;
                auto path = vorgang_path(id);
                if (!path) {
                    outcome = std::unexpected(std::move(path.error()));
                    break;
                }
                remove_record_files(*path, id);
                gone.push_back(id);
            }
            if (gone.empty()) break;
            drop_log_entries_locked(gone);
            auto rows = index_rows_for_write({});
            if (!rows) return std::unexpected(std::move(rows.error()));
            const std::unordered_set<std::string_view> removed(gone.begin(), gone.end());
            std::erase_if(*rows, [&](const IndexEntry& r) { return removed.contains(r.id); });
            // The start-up repair drops the rows of files that are gone.
            if (auto saved = save_index(*rows); !saved) return saved;
        }
        for (const std::string& id : gone) run_delete_follow_ups(id);
        if (deleted != nullptr) *deleted += gone.size();
    }
    return outcome;
}

void fail_vorgang(Vorgang& vorgang, std::string_view error_code) {
    vorgang.status = VorgangStatus::Error;
    vorgang.errorCode = std::string(error_code);
    // Every caller saved the record before; one deleted meanwhile stays deleted.
    auto saved = update_vorgang(vorgang.id, [&](Vorgang& latest) -> Status {
        latest.status = vorgang.status;
        latest.errorCode = vorgang.errorCode;
        return {};
    });
    if (!saved && vorgang_gone(saved.error())) log_dropped_vorgang_write(vorgang.id, "error");
    emit_vorgang_progress(vorgang.id, "error", 1.0);
    notify_vorgang_updated(vorgang.id);
}

// ---- Audio ----------------------------------------------------------------------------------

bool wav_sample_count_fits(std::uint64_t samples) noexcept { return samples <= kMaxWavSamples; }

std::array<std::uint8_t, kWavHeaderSize> wav_header(std::uint32_t samples) noexcept {
    std::array<std::uint8_t, kWavHeaderSize> h{};
    const std::uint32_t data = 2 * samples;
    std::copy_n("RIFF", 4, h.begin());
    put_u32(&h[4], 36 + data);
    std::copy_n("WAVEfmt ", 8, h.begin() + 8);
    put_u32(&h[16], 16);
    put_u16(&h[20], 1);  // PCM
    put_u16(&h[22], 1);  // mono
    put_u32(&h[24], 16000);
    put_u32(&h[28], 32000);
    put_u16(&h[32], 2);
    put_u16(&h[34], 16);
    std::copy_n("data", 4, h.begin() + 36);
    put_u32(&h[40], data);
    return h;
}

std::int16_t wav_sample_from_float(float sample) noexcept {
    if (std::isnan(sample)) return 0;
    const float clamped = std::clamp(sample, -1.0f, 1.0f);
    return static_cast<std::int16_t>(clamped * 32767.0f);
}

namespace {

// The samples handed out a batch at a time, as the streaming writers ask.
std::function<std::size_t(std::span<float>)> batches_of(std::span<const float> samples) {
    return [samples, pos = std::size_t{0}](std::span<float> batch) mutable {
        const std::size_t n = std::min(batch.size(), samples.size() - pos);
        std::copy_n(samples.begin() + static_cast<std::ptrdiff_t>(pos), n, batch.begin());
        pos += n;
        return n;
    };
}

}  // namespace

Status store_recording_audio(std::string_view id, std::span<const float> samples) {
    return store_recording_audio(id, samples.size(), batches_of(samples));
}

Result<bool> store_recording_audio_if(std::string_view id, std::span<const float> samples,
                                      const VorgangCheck& unchanged) {
    return store_recording_audio_if(id, samples.size(), batches_of(samples), unchanged);
}

namespace {

// A blob written in its working folder, not yet in place.
struct BuiltAudio {
    storage::BlobWriter writer;
    std::vector<float> peaks;
};

Result<BuiltAudio> build_audio_blob(std::string_view id, std::uint64_t count,
                                    const std::function<std::size_t(std::span<float>)>& next) {
    constexpr std::size_t kBatch = 65536;
    auto folder = storage::stored_blob_dir(storage::BlobKind::Audio, id, false);
    if (!folder) return std::unexpected(std::move(folder.error()));
    if (!wav_sample_count_fits(count)) return fail(ErrorCode::E_AUDIO_01);
    auto writer = storage::blob_writer_create(*folder, storage::BlobKind::Audio, id, "audio/wav", "wav");
    if (!writer) return std::unexpected(std::move(writer.error()));
    const auto header = wav_header(static_cast<std::uint32_t>(count));
    if (auto w = storage::blob_writer_write(*writer, header); !w) return std::unexpected(std::move(w.error()));
    storage::PeakBuilder peaks(count);
    std::vector<float> batch(static_cast<std::size_t>(std::min<std::uint64_t>(kBatch, count)));
    SecureBytes buffer;  // zeroed over its whole capacity when released
    buffer.reserve(2 * batch.size());
    for (std::uint64_t pos = 0; pos < count;) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(batch.size(), count - pos));
        const std::size_t n = next(std::span<float>(batch.data(), want));
        if (n == 0 || n > want) return fail(ErrorCode::E_AUDIO_01);
        buffer.resize(2 * n);
        for (std::size_t i = 0; i < n; ++i) {
            put_u16(&buffer[2 * i], static_cast<std::uint16_t>(wav_sample_from_float(batch[i])));
            peaks.add(batch[i]);
        }
        if (auto w = storage::blob_writer_write(*writer, buffer); !w) return std::unexpected(std::move(w.error()));
        pos += n;
    }
    secure_zero(batch.data(), batch.size() * sizeof(float));
    return BuiltAudio{std::move(*writer), peaks.finish()};
}

// Under the store lock, so that a deletion or a check of the recording sees
// the audio before or after, never half.
Status place_audio_blob(BuiltAudio built, std::string_view id) {
    if (auto finished = storage::blob_writer_finish(std::move(built.writer), built.peaks); !finished) {
        return std::unexpected(std::move(finished.error()));
    }
    if (auto legacy = storage::stored_blob_dir(storage::BlobKind::Audio, id, true)) unlink_quietly(*legacy);
    return {};
}

// The record's audio mark set as given, saved when it changed; under the store lock.
Result<bool> mark_audio_locked(std::optional<Vorgang>& stored, bool has_audio) {
    if (!stored || stored->hasAudio == has_audio) return false;
    stored->hasAudio = has_audio;
    if (auto saved = save_locked(*stored); !saved) return std::unexpected(std::move(saved.error()));
    return true;
}

}  // namespace

Status store_recording_audio(std::string_view id, std::uint64_t count,
                             const std::function<std::size_t(std::span<float>)>& next) {
    auto built = build_audio_blob(id, count, next);
    if (!built) return std::unexpected(std::move(built.error()));
    {
        std::lock_guard lock(store_mutex());
        if (auto placed = place_audio_blob(std::move(*built), id); !placed) return placed;
    }
    storage::record_sync_change(storage::ObjectKind::Audio, id);
    return {};
}

namespace {

// Under the store lock: `change` made to the audio only while `unchanged`
// holds for the record as it stands, and the record's audio mark set to match.
Result<bool> change_audio_if(std::string_view id, const VorgangCheck& unchanged, bool has_audio,
                             const std::function<Status()>& change) {
    std::optional<Vorgang> marked;
    {
        std::lock_guard lock(store_mutex());
        auto stored = load_for_check(id);
        if (!stored) return std::unexpected(std::move(stored.error()));
        if (!unchanged(*stored ? &**stored : nullptr)) return false;
        if (auto changed = change(); !changed) return std::unexpected(std::move(changed.error()));
        auto saved = mark_audio_locked(*stored, has_audio);
        if (!saved) return std::unexpected(std::move(saved.error()));
        if (*saved) marked = std::move(*stored);
    }
    storage::record_sync_change(storage::ObjectKind::Audio, id);
    if (marked) run_save_follow_ups({marked->id, marked->status == VorgangStatus::Done});
    return true;
}

}  // namespace

Result<bool> store_recording_audio_if(std::string_view id, std::uint64_t count,
                                      const std::function<std::size_t(std::span<float>)>& next,
                                      const VorgangCheck& unchanged) {
    // Built outside the lock: a long recording takes a while.
    auto built = build_audio_blob(id, count, next);
    if (!built) return std::unexpected(std::move(built.error()));
    return change_audio_if(id, unchanged, true, [&] { return place_audio_blob(std::move(*built), id); });
}

Status remove_recording_audio(std::string_view id) {
    auto folder = storage::stored_blob_dir(storage::BlobKind::Audio, id, false);
    if (!folder) return std::unexpected(std::move(folder.error()));
    {
        std::lock_guard lock(store_mutex());
        remove_blob_files(storage::BlobKind::Audio, id);
    }
    storage::record_sync_change(storage::ObjectKind::Audio, id);
    return {};
}

Result<bool> remove_recording_audio_if(std::string_view id, const VorgangCheck& unchanged) {
    auto folder = storage::stored_blob_dir(storage::BlobKind::Audio, id, false);
    if (!folder) return std::unexpected(std::move(folder.error()));
    return change_audio_if(id, unchanged, false, [&]() -> Status {
        remove_blob_files(storage::BlobKind::Audio, id);
        return {};
    });
}

// ---- Start-up -------------------------------------------------------------------------------

IndexRepair repair_recording_index() {
    IndexRepair repair;
    std::vector<SaveFollowUps> added;
    std::vector<std::string> dropped;
    {
        // No batch writes spares while they are sorted out.
        std::lock_guard batch_lock(batch_mutex());
        std::lock_guard lock(store_mutex());
        // A command stopped between the assignment log and the index.
        rows_follow_log_locked();
        // A batch stopped between its records and its index: the rows follow the files.
        if (const auto pending = read_pending_rows()) {
            if (refresh_index_rows_locked(*pending, &added)) {
                unlink_quietly(pending_rows_path());
                repair.refreshed = added.size();
            } else {
                added.clear();
            }
        }
        [&] {
            std::unordered_set<std::string> records;
            std::vector<fs::path> spares;
            std::error_code ec;
            fs::directory_iterator it(recording_folder(), ec);
            if (ec) return;
            for (; it != fs::directory_iterator(); it.increment(ec)) {
                const fs::path name = it->path().filename();
                const std::string stem = name.stem().string();
                const bool record_name = parse_uuid(stem, UuidForms::all()).has_value();
                if (name.extension() == ".tmp" &&
                    (record_name || stem == "index" || stem == "pending-rows" || stem == "zuordnungen")) {
                    // Only a save or deletion writes these, and none runs while the store lock is held.
                    if (::unlink(it->path().c_str()) == 0) ++repair.temporaries;
                } else if (name.extension() == ".bin" && record_name) {
                    records.insert(stem);
                } else if (name.extension() == ".spare" && record_name) {
                    spares.push_back(it->path());
                }
            }
            if (ec) return;  // not every record is known: the rows stay as they are
            // A deletion stopped between the record and its spare.
            for (const fs::path& spare : spares) {
                if (!records.contains(spare.stem().string()) && ::unlink(spare.c_str()) == 0) ++repair.temporaries;
            }

            auto rows = load_index();
            if (!rows) return;
            std::unordered_set<std::string> listed;
            std::vector<std::string> gone;
            std::size_t repeated = 0;
            std::erase_if(*rows, [&](const IndexEntry& r) {
                if (!listed.insert(r.id).second) {
                    ++repeated;
                    return true;
                }
                // A row whose record file is gone: a deletion stopped before its index write.
                if (vorgang_path(r.id) && !records.contains(r.id)) {
                    gone.push_back(r.id);
                    return true;
                }
                return false;
            });
            // Record files the index does not list: a save stopped between its record and its index write.
            std::vector<std::string> missing;
            for (const auto& id : records) {
                if (!listed.contains(id)) missing.push_back(id);
            }
            std::sort(missing.begin(), missing.end());
            std::vector<SaveFollowUps> listed_now;
            for (const auto& id : missing) {
                auto v = load_vorgang(id);
                if (!v || v->id != id) continue;
                IndexEntry row = index_entry_from_vorgang(*v);
                if (row.words > 0) record_statistics_row(row, &*rows);
                insert_index_row(*rows, std::move(row));
                listed_now.push_back({id, v->status == VorgangStatus::Done});
            }
            if (listed_now.empty() && gone.empty() && repeated == 0) return;
            if (!save_index(*rows)) return;
            repair.added = listed_now.size();
            repair.dropped = gone.size() + repeated;
            added.insert(added.end(), listed_now.begin(), listed_now.end());
            dropped = std::move(gone);
        }();
    }
    // The entries a stop left in the log go into their record files.
    repair.assigned = fold_assignments(recording_folder());
    // What the interrupted saves had left undone; an interrupted deletion's
    // local forgetting too, but no journal entry: the file may have been lost,
    // not deleted, and other devices keep their copy.
    for (const auto& f : added) run_save_follow_ups(f);
    const auto hooks = library_follow_ups();
    for (const auto& id : dropped) {
        hooks->forget_voice_prints(id);
        hooks->search_forget_recording(id);
        hooks->knowledge_forget_recording(id);
    }
    return repair;
}

namespace library_testing {

void set_batch_chunk_records(std::size_t records) { g_chunk_records.store(records, std::memory_order_relaxed); }

void hold_assignment_folding(bool held) {
    Folding& f = folding();
    {
        std::lock_guard lock(f.mutex);
        f.held = held;
        if (held) return;
    }
    fold_in_background();
}

void wait_for_assignment_folding() {
    Folding& f = folding();
    std::unique_lock lock(f.mutex);
    f.idle.wait(lock, [&] { return !f.running; });
}

std::size_t assignment_log_entries() {
    auto entries = assignment_log().entries();
    return entries ? entries->entries.size() : 0;
}

void forget_assignment_log() { assignment_log().forget(); }

}  // namespace library_testing

void install_library_services() {
    storage::set_original_name_lookup([](std::string_view id) -> std::optional<std::string> {
        auto v = load_vorgang(id);
        if (!v) return std::nullopt;
        return v->originalName;
    });
    storage::add_wipe_cache_drop("statistics", drop_statistics_cache);
    storage::add_wipe_cache_drop("assignments", [] { assignment_log().forget(); });
    // The uninstall preview counts what the user would lose: the index rows.
    storage::set_recording_count_source([]() -> std::optional<std::uint64_t> {
        auto rows = load_index();
        if (!rows) return std::nullopt;
        return rows->size();
    });
}

}  // namespace dovar
