/*
 * Keeps the folder list as JSON in one sealed file and answers questions about the folder tree.
 * Changes go through modify_folders, which holds the folder-store lock over load, change and save,
 * and reports the sync change once the lock is released. Tree walks follow parent ids for at most
 * as many steps as there are folders, so a loop of parents ends. Moving recordings checks the
 * target here and leaves the records themselves to assign_vorgaenge.
 */
#include "dovar/library/folders.hpp"

#include <system_error>
#include <unordered_map>
#include <utility>

#include "dovar/common/json_record.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "secure_text.h"
#include "store_labels.h"

namespace dovar {
namespace folder_file {

// One folder as the file may hold it; "lockHash" is read and dropped.
struct Entry {
    std::string id;
    std::string name;
    std::optional<std::string> parentId;
    std::string color = "slate";
    std::uint64_t createdMs = 0;
    std::optional<std::string> hash;
    std::optional<std::string> lockHash;
};

constexpr auto json_record(std::type_identity<Entry>) {
    using namespace json;
    return record("StoredFolder", field("id", &Entry::id), field("name", &Entry::name),
                  field("parentId", &Entry::parentId, defaulted), field("color", &Entry::color, defaulted),
                  field("createdMs", &Entry::createdMs), field("hash", &Entry::hash, defaulted),
                  field("lockHash", &Entry::lockHash, defaulted));
}

// Folders come only as objects.
struct ObjectOnly {
    template <class Src>
    static bool read(Src& src, Entry& out) {
        const auto k = src.peek();
        if (!k) return false;
        if (*k != json::Kind::Object) return json::fail_type(src, "struct StoredFolder");
        return json::detail::read_record_object(src, out);
    }
    // Writes nothing: these records serve reading, and the list goes out through write_folders_to.
    template <class W>
    static void write(W&, const Entry&) {}
};

struct Root {
    std::vector<Entry> folders;
};

constexpr auto json_record(std::type_identity<Root>) {
    using namespace json;
    return record("Stored", field<ListOf<ObjectOnly>>("folders", &Root::folders));
}

}  // namespace folder_file

std::filesystem::path folders_path() { return data_path("vorgaenge/ordner.bin"); }

namespace {

// A template so that the same JSON can go to a plain string or, when saving, to SecureText.
template <class Out>
void write_folders_to(std::span<const StoredFolder> folders, Out& out) {
    json::Writer<Out> w(out);
    w.begin_object();
    w.key("folders");
    w.begin_array();
    for (const auto& f : folders) {
        w.begin_object();
        library_detail::write_folder_members(w, f);
        // The lock hash must go out under "hash", the key read_folders_json takes it from; under
        // "lockHash" it would be dropped at the next load and the folder would lose its lock. A
        // folder without a lock gets null.
        w.key("hash");
        f.lockHash ? w.string(*f.lockHash) : w.null();
        w.end_object();
    }
    w.end_array();
    w.end_object();
}

// The first folder wins when an id occurs twice. The pointer leads into `folders` and is null for
// an unknown id.
const StoredFolder* find_folder(std::span<const StoredFolder> folders, std::string_view id) {
    for (const auto& f : folders) {
        if (f.id == id) return &f;
    }
    return nullptr;
}

}  // namespace

std::string write_folders_json(std::span<const StoredFolder> folders) {
    std::string out;
    write_folders_to(folders, out);
    return out;
}

Result<std::vector<StoredFolder>> read_folders_json(std::string_view text) {
    auto root = json::from_text<folder_file::Root>(text);
    // Whatever the parser objected to, the caller sees E_APP_03; no partial list is returned.
    if (!root) return fail(ErrorCode::E_APP_03);
    std::vector<StoredFolder> out;
    out.reserve(root->folders.size());
    for (auto& e : root->folders) {
        StoredFolder f;
        f.id = std::move(e.id);
        f.name = std::move(e.name);
        f.parentId = std::move(e.parentId);
        f.color = std::move(e.color);
        f.lockHash = std::move(e.hash);
        f.createdMs = e.createdMs;
        out.push_back(std::move(f));
    }
    return out;
}

Result<std::vector<StoredFolder>> load_folders() {
    const auto path = folders_path();
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    // A missing file is an empty list and not an error, so modify_folders can add the first folder
    // to it.
    if (ec || !std::filesystem::is_regular_file(status)) return std::vector<StoredFolder>{};
    auto plain = storage::read_sealed_file(path, storage::labels::kFolders);
    if (!plain) return std::unexpected(std::move(plain.error()));
    return read_folders_json(std::string_view(reinterpret_cast<const char*>(plain->data()), plain->size()));
}

Status save_folders(std::span<const StoredFolder> folders) {
    library_detail::SecureText text;
    write_folders_to(folders, text);
    // Comes before the write and stops it on failure: the file in place is not replaced unless
    // this step succeeded.
    if (auto kept = storage::set_aside_before_write(folders_path(), storage::labels::kFolders, "folders"); !kept) {
        return kept;
    }
    // load_folders reads with the same label, so the two must change together.
    return storage::write_sealed_file(folders_path(), text.bytes(), storage::labels::kFolders);
}

StoredFolder clone_stored_folder(const StoredFolder& folder) { return folder; }

// A folder counts as within itself, even when its id is not in the list. An unknown folder or a
// missing parent ends the walk with false.
bool folder_is_within(std::span<const StoredFolder> folders, std::string_view ancestor, std::string_view folder) {
    std::string_view current = folder;
    const std::size_t n = folders.size();
    for (std::size_t step = 0;; ++step) {
        if (current == ancestor) return true;
        // Ends a loop of parents. With x and y as each other's parent and n = 2, the walk compares
        // x, y and x again, then answers false; a loop-free chain of n folders needs fewer steps.
        if (step == n) return false;
        const StoredFolder* f = find_folder(folders, current);
        if (f == nullptr || !f->parentId) return false;
        current = *f->parentId;
    }
}

std::unordered_set<std::string> folder_subtrees_of(std::span<const StoredFolder> folders,
                                                   const std::unordered_set<std::string_view>& roots) {
    std::unordered_set<std::string> out;
    if (roots.empty()) return out;
    // The parent of the first folder with each id, as folder_is_within finds it.
    std::unordered_map<std::string_view, const std::optional<std::string>*> parent_of;
    parent_of.reserve(folders.size());
    // try_emplace keeps the first entry of a repeated id, where an overwrite would keep the last.
    // The map points into `folders` and copies no strings.
    for (const auto& f : folders) parent_of.try_emplace(f.id, &f.parentId);
    const std::size_t n = folders.size();
    for (const auto& f : folders) {
        std::string_view current = f.id;
        for (std::size_t step = 0;; ++step) {
            if (roots.contains(current)) {
                // Only ids from the list are added. For a root that is not listed, the folders
                // below it are still found, but the root itself is not in the result.
                out.insert(f.id);
                break;
            }
            if (step == n) break;
            const auto it = parent_of.find(current);
            // `*it->second` is the optional parent, empty at the top level; `**it->second` below
            // is the parent's id.
            if (it == parent_of.end() || !*it->second) break;
            current = **it->second;
        }
    }
    return out;
}

std::unordered_set<std::string> folder_subtree_ids(std::span<const StoredFolder> folders, std::string_view root) {
    return folder_subtrees_of(folders, {root});
}

// The outer lock: the mutexes of the unlock state and of the reset mark are taken inside it, never
// the other way round.
std::mutex& folder_store_lock() {
    static std::mutex m;
    return m;
}

// `change` works on a list loaded under the lock, so no other modify_folders call can slip in
// between load and save. It must not call modify_folders itself, as the mutex is not recursive. An
// error or Keep from it saves nothing.
Status modify_folders(const FolderChange& change) {
    {
        std::lock_guard lock(folder_store_lock());
        auto folders = load_folders();
        // Only damage leads to recovery. Other load errors are returned below, so a file that
        // merely could not be read is not overwritten.
        if (!folders && storage::is_damage_error(folders.error())) {
            folders = storage::recover_damaged(std::move(folders), folders_path(), "folders");
            // Noted before the lock is released: from here on, folder ids missing from the new
            // list count as closed.
            if (folders) note_folders_reset();
        }
        if (!folders) return std::unexpected(std::move(folders.error()));
        auto asked = change(*folders);
        if (!asked) return std::unexpected(std::move(asked.error()));
        if (*asked == ListChange::Keep) return {};
        if (auto saved = save_folders(*folders); !saved) return saved;
    }
    // Outside the block, so the folder-store lock is free during this call. Errors and Keep have
    // returned before, so it reports only a saved change.
    storage::record_sync_change(storage::ObjectKind::Folders);
    return {};
}

Status move_vorgaenge_to_folder(std::span<const std::string> ids, const std::optional<std::string>& target) {
    // Without a target the recordings leave their folders, and there is nothing to look up or to
    // find closed.
    if (target) {
        auto folders = load_folders();
        if (!folders) return std::unexpected(std::move(folders.error()));
        if (find_folder(*folders, *target) == nullptr) return fail(ErrorCode::E_DATA_01);
        if (auto open = ensure_folder_unlocked(*target); !open) return open;
    }
    // Taken once for the whole batch, so the folder file is not read again for each record.
    const LockedFolders locked = locked_folder_ids();
    return assign_vorgaenge(ids, [&](std::optional<std::string>& folder, std::vector<std::string>&) -> Status {
        // Checks the folder a recording comes from: one in a closed folder may not be moved, not
        // even out to no folder. The labels are left as they are.
        if (folder && locked.contains(*folder)) return fail(ErrorCode::E_LOCK_01, "folder");
        folder = target;
        return {};
    });
}

}  // namespace dovar
