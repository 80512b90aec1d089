#include "dovar/sync/journal.hpp"

#include <memory>
#include <mutex>
#include <system_error>
#include <utility>

#include "dovar/common/json_writer.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/hlc.hpp"
#include "store_labels.h"

namespace dovar::sync {

constexpr auto json_record(std::type_identity<JournalEntry>) {
    using namespace json;
    return record("Entry", field("id", &JournalEntry::id), field("kind", &JournalEntry::kind),
                  field("object", &JournalEntry::object), field("hlc", &JournalEntry::hlc));
}

constexpr auto json_record(std::type_identity<JournalBook>) {
    using namespace json;
    return record("Book", field("entries", &JournalBook::entries, defaulted),
                  field("clock", &JournalBook::clock, defaulted));
}

namespace {

struct Journal {
    std::mutex mutex;
    bool loaded = false;
    // False while the file holds entries this book could not read: saves
    // wait rather than replace it.
    bool writable = true;
    JournalBook book;
    std::shared_ptr<const std::function<void()>> wake;
};

Journal& journal() {
    static Journal j;
    return j;
}

// The file's book, and whether entries of it could not be read.
struct LoadedJournal {
    JournalBook book;
    bool lost = false;
    bool writable = true;
};

// A missing file is an empty book. A damaged one is kept aside as
// "journal.bin.defekt-<ms>" and the book starts empty; one that cannot be
// read for another reason (the keyring, an I/O error) stays as it is and is
// not written over until it reads again.
LoadedJournal load_journal_file() {
    const auto path = journal_path();
    std::error_code ec;
    if (!std::filesystem::is_regular_file(path, ec) || ec) return {};
    auto plain = storage::read_sealed_file(path, storage::labels::kSyncJournal);
    Result<JournalBook> book = plain ? read_journal_json(as_text(*plain)) : std::unexpected(std::move(plain.error()));
    if (book) return {std::move(*book)};
    if (!storage::is_damage_error(book.error())) return {{}, true, false};
    const bool kept = storage::set_aside_damaged_file(path, "sync_journal").has_value();
    return {{}, true, kept};
}

// With the journal lock held: after entries were lost, every kind is due
// again, so that the next push compares each object with its shadow and
// nothing that was waiting stays behind.
void mark_every_kind_locked(Journal& j) {
    for (std::size_t i = 0; i < storage::kObjectKindCount; ++i) {
        const auto kind = static_cast<ObjectKind>(i);
        JournalEntry entry{new_uuid_v7_text(), kind, std::string(kEveryObject), next_sync_clock()};
        j.book.entries.insert_or_assign(journal_key(kind, kEveryObject), std::move(entry));
    }
}

// With the journal lock held.
Status save_locked(const Journal& j) {
    if (!j.writable) return fail(ErrorCode::E_APP_03);
    if (auto made = ensure_sync_folder(); !made) return made;
    const SecureBytes text = write_journal_json(j.book);
    return storage::write_sealed_file(journal_path(), text, storage::labels::kSyncJournal);
}

// With the journal lock held: the file's book taken in; its clock is left to the caller.
bool take_loaded_locked(Journal& j, LoadedJournal loaded) {
    j.book = std::move(loaded.book);
    j.writable = loaded.writable;
    j.loaded = true;
    return loaded.lost;
}

}  // namespace

std::filesystem::path sync_folder_path() { return data_path("sync"); }
std::filesystem::path journal_path() { return data_path("sync/journal.bin"); }

Status ensure_sync_folder() {
    std::error_code ec;
    const bool made = std::filesystem::create_directories(sync_folder_path(), ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    // Keys and state live here: for this user only, as every data folder.
    if (made) {
        std::filesystem::permissions(sync_folder_path(), std::filesystem::perms::owner_all,
                                     std::filesystem::perm_options::replace, ec);
        if (ec) return std::unexpected(app_error_from_io(ec));
    }
    return {};
}

std::string journal_key(ObjectKind kind, std::string_view object) {
    const std::string_view name = storage::object_kind_name(kind);
    std::string key;
    key.reserve(name.size() + 1 + object.size());
    key.append(name);
    key += ':';
    key.append(object);
    return key;
}

SecureBytes write_journal_json(const JournalBook& book) {
    SecureBytes out;
    out.reserve(64 + book.entries.size() * 160);
    json::Writer<SecureBytes> w(out);
    json::Codec<JournalBook>::write(w, book);
    return out;
}

Result<JournalBook> read_journal_json(std::string_view text) {
    auto book = json::from_text<JournalBook>(text);
    if (!book) return fail(ErrorCode::E_APP_03);
    return std::move(*book);
}

void record_sync_change(ObjectKind kind, std::optional<std::string_view> id) noexcept {
    try {
        if (!storage::sync_active()) return;
        JournalEntry entry{new_uuid_v7_text(), kind, std::string(id.value_or(kEveryObject)), next_sync_clock()};
        std::string key = journal_key(kind, entry.object);
        auto& j = journal();
        std::shared_ptr<const std::function<void()>> wake;
        {
            std::lock_guard lock(j.mutex);
            // Dropped by the app lock or not yet read by enabling: the file's
            // entries come first, so that this save cannot replace them.
            if (!j.loaded && take_loaded_locked(j, load_journal_file())) mark_every_kind_locked(j);
            j.book.entries.insert_or_assign(std::move(key), std::move(entry));
            j.book.clock = current_sync_clock_text();
            (void)save_locked(j);
            wake = j.wake;
        }
        if (wake && *wake) (*wake)();
    } catch (...) {
        // Journaling never fails a store writer.
    }
}

void set_sync_journal_enabled(bool enabled, std::string_view node) {
    storage::set_sync_active(enabled);
    auto& j = journal();
    std::lock_guard lock(j.mutex);
    if (!enabled) {
        j.book = {};
        j.loaded = true;
        j.writable = true;
        std::error_code ec;
        std::filesystem::remove(journal_path(), ec);
        return;
    }
    LoadedJournal loaded = load_journal_file();
    std::optional<HlcParts> saved;
    if (loaded.book.clock) saved = parse_hlc(*loaded.book.clock);
    sync_clock_detail::restore_clock(node, std::move(saved));
    if (take_loaded_locked(j, std::move(loaded))) {
        mark_every_kind_locked(j);
        j.book.clock = current_sync_clock_text();
        (void)save_locked(j);
    }
}

std::vector<JournalEntry> snapshot_sync_journal() {
    auto& j = journal();
    std::lock_guard lock(j.mutex);
    std::vector<JournalEntry> out;
    if (!j.loaded) return out;
    out.reserve(j.book.entries.size());
    for (const auto& [key, entry] : j.book.entries) out.push_back(entry);
    return out;
}

void remove_pushed_journal_entry(const JournalEntry& pushed) {
    auto& j = journal();
    std::lock_guard lock(j.mutex);
    if (!j.loaded) return;
    const auto it = j.book.entries.find(journal_key(pushed.kind, pushed.object));
    if (it == j.book.entries.end() || it->second.id != pushed.id) return;
    j.book.entries.erase(it);
    (void)save_locked(j);
}

std::optional<std::string> pending_journal_clock(ObjectKind kind, std::string_view object_id) {
    auto& j = journal();
    std::lock_guard lock(j.mutex);
    if (!j.loaded) return std::nullopt;
    std::optional<std::string> out;
    for (const std::string& key : {journal_key(kind, object_id), journal_key(kind, kEveryObject)}) {
        const auto it = j.book.entries.find(key);
        if (it != j.book.entries.end() && (!out || it->second.hlc > *out)) out = it->second.hlc;
    }
    return out;
}

void mark_all_kinds_for_sync() {
    static constexpr ObjectKind kOrder[] = {
        ObjectKind::Member,          ObjectKind::Folders,        ObjectKind::Person,
        ObjectKind::Type,            ObjectKind::Template,       ObjectKind::Profile,
        ObjectKind::Recording,       ObjectKind::Audio,          ObjectKind::Document,
        ObjectKind::Reservation,     ObjectKind::KnowledgeSource, ObjectKind::KnowledgeState,
        ObjectKind::KnowledgeGraph,  ObjectKind::Dossier,        ObjectKind::Conflict,
    };
    static_assert(std::size(kOrder) == storage::kObjectKindCount);
    for (const ObjectKind kind : kOrder) sync::record_sync_change(kind);
}

void drop_sync_journal() {
    auto& j = journal();
    std::lock_guard lock(j.mutex);
    j.book = {};
    j.loaded = false;
    j.writable = true;
}

void restart_sync_journal_after_drop() {
    if (!storage::sync_active()) return;
    std::string node;
    if (auto parts = parse_hlc(current_sync_clock_text())) node = std::move(parts->node);
    set_sync_journal_enabled(true, node);
}

void set_sync_worker_wake(std::function<void()> wake) {
    auto next = wake ? std::make_shared<const std::function<void()>>(std::move(wake)) : nullptr;
    auto& j = journal();
    std::lock_guard lock(j.mutex);
    j.wake = std::move(next);
}

namespace testing {

void reset_sync_journal() {
    storage::set_sync_active(false);
    {
        auto& j = journal();
        std::lock_guard lock(j.mutex);
        j.book = {};
        j.loaded = false;
        j.writable = true;
        j.wake.reset();
    }
    reset_sync_clock();
}

bool sync_journal_loaded() {
    auto& j = journal();
    std::lock_guard lock(j.mutex);
    return j.loaded;
}

}  // namespace testing
}  // namespace dovar::sync
