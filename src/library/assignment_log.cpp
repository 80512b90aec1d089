/*
 * Keeps folder and label assignments of recordings in one sealed file and mirrors it in memory.
 * Reads go through ensure_loaded, which compares the identity of the file with the remembered one
 * and parses it again only when they differ. write replaces the whole set, on disk first and then
 * in memory. A generation counter rises with each load, write and forget, so a caller can look up
 * an entry, work without the lock and then ask whether its answer still holds.
 */
#include "assignment_log.h"

#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "dovar/common/bytes.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "secure_text.h"
#include "store_labels.h"

namespace dovar {
namespace assignment_file {

// The two flags tell "not changed" from "changed to nothing": moved without a folderId is a move
// to no folder, and labelled with an empty list means that no labels are left. Fields marked as
// defaulted may be absent from the file.
struct Entry {
    std::string id;
    bool moved = false;
    std::optional<std::string> folderId;
    bool labelled = false;
    std::vector<std::string> labels;
};

constexpr auto json_record(std::type_identity<Entry>) {
    using namespace json;
    return record("Assignment", field("id", &Entry::id), field("moved", &Entry::moved, defaulted),
                  field("folderId", &Entry::folderId, defaulted), field("labelled", &Entry::labelled, defaulted),
                  field("labels", &Entry::labels, defaulted));
}

struct Root {
    std::vector<Entry> entries;
};

constexpr auto json_record(std::type_identity<Root>) {
    using namespace json;
    return record("Assignments", field("entries", &Root::entries));
}

}  // namespace assignment_file

namespace library_detail {
namespace fs = std::filesystem;

// Joins two assignments of one recording, with the later one winning separately for folder and
// labels. A move to A followed by labels [x] gives both; a second list [y] replaces [x] and is not
// added to it.
void merge_assignment(Assignment& earlier, const Assignment& later) {
    if (later.moved) {
        earlier.moved = true;
        earlier.folderId = later.folderId;
    }
    if (later.labelled) {
        earlier.labelled = true;
        earlier.labels = later.labels;
    }
}

fs::path assignment_log_path() { return recording_folder() / "zuordnungen.bin"; }

namespace {

template <class Out>
void write_assignments(const Assignments& entries, Out& out) {
    // Sorted, so that the same entries give the same file.
    std::vector<const Assignments::value_type*> sorted;
    // Sorts pointers and so copies no entries; they stay valid because the map is not changed
    // here.
    sorted.reserve(entries.size());
    for (const auto& e : entries) sorted.push_back(&e);
    std::sort(sorted.begin(), sorted.end(), [](const auto* a, const auto* b) { return a->first < b->first; });
    json::Writer<Out> w(out);
    w.begin_object();
    w.key("entries");
    w.begin_array();
    for (const auto* e : sorted) {
        const Assignment& a = e->second;
        w.begin_object();
        w.key("id");
        w.string(e->first);
        // A part whose flag is unset is left out altogether, and the reader's defaults restore it
        // as unset.
        if (a.moved) {
            w.key("moved");
            w.boolean(true);
            w.key("folderId");
            a.folderId ? w.string(*a.folderId) : w.null();
        }
        if (a.labelled) {
            w.key("labelled");
            w.boolean(true);
            w.key("labels");
            w.begin_array();
            for (const auto& l : a.labels) w.string(l);
            w.end_array();
        }
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

// Accepts the text as a whole or not at all: one bad entry fails the read, so no partial set is
// returned.
Result<Assignments> read_assignments(std::string_view text) {
    auto root = json::from_text<assignment_file::Root>(text);
    if (!root) return fail(ErrorCode::E_APP_03);
    Assignments out;
    out.reserve(root->entries.size());
    for (auto& e : root->entries) {
        // An entry names a record file; anything else is not a file this program wrote.
        if (!parse_uuid(e.id, UuidForms::all()) || (!e.moved && !e.labelled)) return fail(ErrorCode::E_APP_03);
        Assignment a;
        a.moved = e.moved;
        a.folderId = std::move(e.folderId);
        a.labelled = e.labelled;
        a.labels = std::move(e.labels);
        // emplace does not overwrite, so a second entry with the same id is noticed here and
        // refuses the file.
        if (!out.emplace(std::move(e.id), std::move(a)).second) return fail(ErrorCode::E_APP_03);
    }
    return out;
}

}  // namespace

// Identifies a file by device, inode, size and modification time in nanoseconds. A replacement of
// equal size still shows through its inode or time. When stat fails, the empty id stands for a
// missing file.
AssignmentLog::FileId AssignmentLog::file_id(const fs::path& path) {
    struct stat st {};
    if (::stat(path.c_str(), &st) != 0) return {};
    return FileId{static_cast<std::uintmax_t>(st.st_dev), static_cast<std::uintmax_t>(st.st_ino),
                  static_cast<std::uintmax_t>(st.st_size),
                  static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec, true};
}

// The memory follows the file: another data folder, or a file this process
// did not write (a wipe, a restore), is read again.
Status AssignmentLog::ensure_loaded(std::unique_lock<std::mutex>&) {
    fs::path path = assignment_log_path();
    // Taken before the file is read. If the file is replaced during the read, the older id is
    // remembered and the next call reads again.
    const FileId now = file_id(path);
    if (loaded_ && path == path_ && now == file_) return {};
    Assignments read;
    bool damaged = false;
    if (now.exists) {
        auto plain = storage::read_sealed_file(path, storage::labels::kRecordingAssignments);
        // Only damage goes on from here. Another error is returned at once and leaves the memory
        // as it was, so a failed read is not mistaken for an empty log.
        if (!plain && !storage::is_damage_error(plain.error())) return std::unexpected(std::move(plain.error()));
        auto parsed = plain ? read_assignments(as_text(*plain)) : Result<Assignments>(std::unexpected(plain.error()));
        if (parsed) {
            read = std::move(*parsed);
        } else {
            // A damaged file loads as an empty set with this flag, which tells it from a missing
            // file, where the set is empty but not damaged.
            damaged = true;
        }
    }
    entries_ = std::move(read);
    damaged_ = damaged;
    path_ = std::move(path);
    file_ = now;
    loaded_ = true;
    ++generation_;
    return {};
}

// Returns a copy of the entry together with the generation it belongs to; unchanged_since takes
// that number later.
Result<AssignmentLog::Look> AssignmentLog::look(const std::string& key) {
    std::unique_lock lock(mutex_);
    if (auto loaded = ensure_loaded(lock); !loaded) return std::unexpected(std::move(loaded.error()));
    Look out;
    out.generation = generation_;
    if (const auto it = entries_.find(key); it != entries_.end()) out.entry = it->second;
    return out;
}

bool AssignmentLog::unchanged_since(std::uint64_t generation) {
    std::unique_lock lock(mutex_);
    // The generation covers loads and writes through this object, the file id covers changes made
    // from outside. Nothing is reloaded here.
    return generation_ == generation && file_ == file_id(path_);
}

Result<AssignmentLog::Entries> AssignmentLog::entries() {
    std::unique_lock lock(mutex_);
    if (auto loaded = ensure_loaded(lock); !loaded) return std::unexpected(std::move(loaded.error()));
    return Entries{entries_, damaged_};
}

// `damaged` is set only when the load succeeds; after an error it keeps the caller's value.
Result<std::optional<Assignment>> AssignmentLog::find(const std::string& key, bool& damaged) {
    std::unique_lock lock(mutex_);
    if (auto loaded = ensure_loaded(lock); !loaded) return std::unexpected(std::move(loaded.error()));
    damaged = damaged_;
    const auto it = entries_.find(key);
    if (it == entries_.end()) return std::optional<Assignment>();
    return std::optional<Assignment>(it->second);
}

Status AssignmentLog::write(Assignments next) {
    SecureText text;
    write_assignments(next, text);
    const fs::path path = assignment_log_path();
    // A failed write returns before the memory is touched.
    if (auto written = storage::write_sealed_file(path, text.bytes(), storage::labels::kRecordingAssignments);
        !written) {
        return written;
    }
    std::unique_lock lock(mutex_);
    entries_ = std::move(next);
    damaged_ = false;
    path_ = path;
    // Taken after the write, so the next ensure_loaded recognises this file and does not read it
    // back.
    file_ = file_id(path);
    loaded_ = true;
    ++generation_;
    return {};
}

// Forces the next access to read the file again, even if its id is unchanged, and makes earlier
// looks count as outdated.
void AssignmentLog::forget() {
    std::unique_lock lock(mutex_);
    loaded_ = false;
    ++generation_;
}

AssignmentLog& assignment_log() {
    static AssignmentLog log;
    return log;
}

}  // namespace library_detail
}  // namespace dovar
