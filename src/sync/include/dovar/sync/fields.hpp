#pragma once
// Sync objects as flat maps of field paths, and the shadow store that
// remembers, per object and path, the clock and value hash last exchanged.
//
// A few list and map members are split element by element so that two
// devices editing different elements do not overwrite each other; the
// device-local members never enter a field map and are taken from the local
// value when an object is rebuilt.

#include <filesystem>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/field_marks.hpp"

namespace dovar::sync {

// Field path -> value, in byte order of the paths.
using FieldMap = std::map<std::string, json::Value, std::less<>>;

// Pure; never fails. Every value placed in the map is a copy.
FieldMap split_object_fields(storage::ObjectKind kind, const json::Value& value);
// `current` is the local value of the same object, or null when there is none.
json::Value assemble_object_from_fields(storage::ObjectKind kind, const FieldMap& fields,
                                        const json::Value* current);
// The same, taking the plain members' values over.
json::Value assemble_object_from_fields(storage::ObjectKind kind, FieldMap&& fields, const json::Value* current);

// The first 24 hex digits of BLAKE3 over the compact text of the value.
std::string field_hash(const json::Value& value);

// One step of a walk over a local field map in path order: advances `at` past
// the next path whose value differs from its mark (or has none) and returns
// that path; none at the end.
std::optional<std::string> next_changed_field(FieldMap::const_iterator& at, FieldMap::const_iterator end,
                                              const Shadow& shadow);

// "kind:id".
std::string object_key(storage::ObjectKind kind, std::string_view id);

// ---- The shadow store: "sync/schatten.bin" -------------------------------------------

std::filesystem::path shadow_store_path();

// A missing file (or one that is not a regular file) is an empty map; a
// file that cannot be opened gives the sealed reader's error; malformed
// contents are E-APP-03.
Result<ShadowMap> load_shadow_store(const std::filesystem::path& path);
// The compact text of the map.
std::string serialize_shadow_store(const ShadowMap& shadows);

// The text each object's shadow had at the last save, so that a save
// writes anew only the objects changed since.
struct ShadowTexts;

// The process-wide shadow map, held under its lock and loaded on first use.
class ShadowAccess {
public:
    ShadowAccess(ShadowAccess&& other) noexcept;
    ShadowAccess& operator=(ShadowAccess&&) = delete;
    // Forgets the kept text of every object this access took for changing:
    // it may have changed after the last save, or that save failed.
    ~ShadowAccess();

    // The whole map for changing: every save through this access writes
    // every object anew.
    ShadowMap& map() noexcept;
    const ShadowMap& view() const noexcept { return *map_; }
    // One object's shadow, made empty when missing (`inserted` says so);
    // only the objects taken this way are written anew.
    Shadow& entry(const std::string& key, bool* inserted = nullptr);
    void erase(const std::string& key);
    // Creates "sync" and writes the map; the map keeps its changes on failure.
    Status save();

private:
    friend Result<ShadowAccess> lock_shadow_store();
    ShadowAccess(std::unique_lock<std::mutex> lock, ShadowMap& map, ShadowTexts& texts)
        : lock_(std::move(lock)), map_(&map), texts_(&texts) {}
    std::unique_lock<std::mutex> lock_;
    ShadowMap* map_;
    ShadowTexts* texts_;
    std::vector<std::string> touched_;
    bool whole_map_ = false;
};

// Locks the cache and loads the file when it is not loaded; a load error
// leaves the cache unloaded.
Result<ShadowAccess> lock_shadow_store();

// Drops the cached map (app lock); with `delete_file` also removes the file (wipe).
void drop_shadow_cache(bool delete_file = false);

}  // namespace dovar::sync
