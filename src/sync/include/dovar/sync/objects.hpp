#pragma once
// Local records as sync objects: one JSON value per object, read from the
// store that holds it and written back through that store's own operations,
// so that files, caches, index rows and journal entries come out as after a
// local edit.

#include <optional>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/storage/sync_hook.hpp"

namespace dovar::sync {

struct LocalObject {
    enum class State : std::uint8_t { Present, Absent, NotReady };
    State state = State::Absent;
    // Present: the object. NotReady (a recording still queued or processing):
    // the record as it stands, which a merge may use but a push never sends.
    json::Value value;

    static LocalObject present(json::Value v) { return {State::Present, std::move(v)}; }
    static LocalObject absent() { return {}; }
    static LocalObject not_ready(json::Value v) { return {State::NotReady, std::move(v)}; }
    bool operator==(const LocalObject&) const = default;
};

// Reads only; may load a store into its cache. The single-object kinds
// ignore the id.
Result<LocalObject> read_local_object_fields(storage::ObjectKind kind, std::string_view id);

// True for a built-in template or recording type exactly as this version
// makes it: it holds no edit of this device. One never exchanged is not sent,
// and the vault's value replaces it, so a device that joins or switches the
// library on does not put the defaults back over another device's edits.
bool is_unedited_builtin(storage::ObjectKind kind, std::string_view id, const json::Value& value);

// The object's complete new value, or none for a deleted object; taken over.
Status write_local_object(storage::ObjectKind kind, std::string_view id, std::optional<json::Value> value);

// The same write, made only while the object under its store's lock is still
// `seen` (what read_local_object_fields gave before the merge): false when it
// changed since, nothing written. A knowledge source, which spans several
// stores, is compared under the ingest, graph and vector locks together.
Result<bool> write_local_object_if(storage::ObjectKind kind, std::string_view id, std::optional<json::Value> value,
                                   const LocalObject& seen);

}  // namespace dovar::sync
