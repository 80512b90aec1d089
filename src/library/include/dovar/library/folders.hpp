#pragma once
// The folder tree of the library: the sealed folder file "vorgaenge/ordner.bin",
// the tree operations, the one lock every folder and label writer holds, and
// moving recordings between folders.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_writer.hpp"

namespace dovar {

// Members in declaration order.
struct StoredFolder {
    std::string id;
    std::string name;
    std::optional<std::string> parentId;
    std::string color = "slate";
    std::optional<std::string> lockHash;  // stored under "hash"
    std::uint64_t createdMs = 0;

    bool operator==(const StoredFolder&) const = default;
};

// "vorgaenge/ordner.bin" in the data folder.
std::filesystem::path folders_path();

// The plaintext of the folder file: {"folders":[…]}.
std::string write_folders_json(std::span<const StoredFolder> folders);
// The reading rules of the folder file; E-APP-03 for anything else.
Result<std::vector<StoredFolder>> read_folders_json(std::string_view text);

// The folders in file order; empty when there is no regular file. E-APP-02
// (read), E-APP-03 (unseal, parse). Takes no lock.
Result<std::vector<StoredFolder>> load_folders();
// Writes the list as the whole file. Callers hold folder_store_lock; the sync
// change is recorded by modify_folders once the lock is free.
Status save_folders(std::span<const StoredFolder> folders);

StoredFolder clone_stored_folder(const StoredFolder& folder);

// True when `folder` is `ancestor` or lies below it; follows at most as many
// parent links as there are folders, so a loop ends the walk.
bool folder_is_within(std::span<const StoredFolder> folders, std::string_view ancestor, std::string_view folder);
// Every folder id that folder_is_within places at or under `root`.
std::unordered_set<std::string> folder_subtree_ids(std::span<const StoredFolder> folders, std::string_view root);
// The union of folder_subtree_ids over several roots, in one pass.
std::unordered_set<std::string> folder_subtrees_of(std::span<const StoredFolder> folders,
                                                   const std::unordered_set<std::string_view>& roots);

// ---- Writers -------------------------------------------------------------------

// The one lock of every read-modify-write of "ordner.bin" and "labels.bin"
// (also called the library edit lock). Taken before the unlock state's mutex.
std::mutex& folder_store_lock();
inline std::mutex& library_edit_lock() { return folder_store_lock(); }

// What a change asks of the writer.
enum class ListChange : std::uint8_t { Save, Keep };

using FolderChange = std::function<Result<ListChange>(std::vector<StoredFolder>&)>;

// Under folder_store_lock: load, change, save (when asked). The change's
// error ends it without writing. The sync change is recorded after the lock
// is released. Every writer of the folder list goes through here.
Status modify_folders(const FolderChange& change);

// ---- Recordings ------------------------------------------------------------------

// Puts each recording into `target` (none: out of every folder) and saves it.
// The target must exist and be open; a recording lying in a folder locked now
// is refused with E-LOCK-01 "folder". The first failure ends it; recordings
// handled before it stay moved.
Status move_vorgaenge_to_folder(std::span<const std::string> ids, const std::optional<std::string>& target);

// ---- Front-end form ------------------------------------------------------------

namespace library_detail {

// "id", "name", "parentId", "color", "createdMs": the members the answer and
// the folder file both write, in this order.
template <class W>
void write_folder_members(W& w, const StoredFolder& folder) {
    w.key("id");
    w.string(folder.id);
    w.key("name");
    w.string(folder.name);
    w.key("parentId");
    folder.parentId ? w.string(*folder.parentId) : w.null();
    w.key("color");
    w.string(folder.color);
    w.key("createdMs");
    w.u64(folder.createdMs);
}

}  // namespace library_detail

// {"id","name","parentId","color","createdMs"}: never the lock hash.
template <class Out>
void write_folder_answer_json(const StoredFolder& folder, Out& out) {
    json::Writer<Out> w(out);
    w.begin_object();
    library_detail::write_folder_members(w, folder);
    w.end_object();
}

}  // namespace dovar
