#pragma once
// The folder and label assignments that many-record commands made and the
// record files do not hold yet: one sealed file "vorgaenge/zuordnungen.bin",
// written whole and durably, kept in memory as the file holds it. A record's
// load lays its entry over what its file holds.

#include <cstdint>
#include <filesystem>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar::library_detail {

// What an entry sets; a field the command did not change is left as the file holds it.
struct Assignment {
    bool moved = false;
    std::optional<std::string> folderId;
    bool labelled = false;
    std::vector<std::string> labels;
    bool operator==(const Assignment&) const = default;
};

// By the record's id as its file is named.
using Assignments = std::unordered_map<std::string, Assignment>;

// For a record or its index row.
template <class Row>
void apply_assignment(const Assignment& entry, Row& row) {
    if (entry.moved) row.folderId = entry.folderId;
    if (entry.labelled) row.labels = entry.labels;
}
// Whether the record or row holds what the entry sets.
template <class Row>
bool holds_assignment(const Assignment& entry, const Row& row) {
    return (!entry.moved || row.folderId == entry.folderId) && (!entry.labelled || row.labels == entry.labels);
}
// `later` laid over `earlier`.
void merge_assignment(Assignment& earlier, const Assignment& later);

std::filesystem::path assignment_log_path();

class AssignmentLog {
public:
    // What a reader lays over a record file it reads after this look.
    struct Look {
        std::optional<Assignment> entry;
        std::uint64_t generation = 0;
    };
    // An unreadable log (E-APP-02, E-APP-04) is the reader's error; a
    // damaged one counts as empty until a writer sets it aside.
    Result<Look> look(const std::string& key);
    // True while no entry changed since the look.
    bool unchanged_since(std::uint64_t generation);

    // Writers hold the store lock from here to their `write`.
    struct Entries {
        Assignments entries;
        bool damaged = false;  // the file does not open or parse; `entries` is empty
    };
    Result<Entries> entries();
    // The entry of one record; `damaged` as above.
    Result<std::optional<Assignment>> find(const std::string& key, bool& damaged);
    // The file replaced durably by `next`, then the memory; on failure both stay.
    Status write(Assignments next);

    // Read again from the file at the next use (a wipe, a test's fresh start).
    void forget();

private:
    struct FileId {
        std::uintmax_t dev = 0, ino = 0, size = 0;
        std::int64_t mtime_ns = 0;
        bool exists = false;
        bool operator==(const FileId&) const = default;
    };
    static FileId file_id(const std::filesystem::path& path);
    Status ensure_loaded(std::unique_lock<std::mutex>& lock);

    std::mutex mutex_;
    bool loaded_ = false;
    bool damaged_ = false;
    std::filesystem::path path_;
    FileId file_;
    Assignments entries_;
    std::uint64_t generation_ = 0;
};

AssignmentLog& assignment_log();

}  // namespace dovar::library_detail
