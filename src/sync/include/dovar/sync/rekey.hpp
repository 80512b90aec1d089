#pragma once
// Rewriting the knowledge files when the entity-id key changes (this device
// joined or created a vault), and the device's public wrapping key as text.
//
// Each knowledge file is written as a value tree, every old id in it is
// replaced by the new one, and the tree is read back into the store. Each
// store is re-keyed under its own lock, held from the export to the written
// file, so that a change the knowledge worker makes meanwhile is not lost;
// no two store locks are held at once.

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>
#include <unordered_map>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/knowledge/vectors.hpp"

namespace dovar::sync {

// Old id → new id.
using IdRemap = std::unordered_map<std::string, std::string>;

// The entity id of a kind and an already folded name under a key.
using EntityIdFunction =
    std::function<std::string(const Key32& key, knowledge::NodeKind kind, std::string_view name)>;

// Every old id that can be recomputed from stored names (people, mentions,
// links) is replaced in "graph.bin", "vektoren.bin", "zustand.bin" and
// "dossiers.bin", in this order; "export.bin" is deleted. The count of
// replacements; 0, with nothing written, when no id changes. Steps done stay
// done when a later one fails.
Result<std::size_t> rekey_knowledge_ids(const Key32& old_key, const Key32& new_key,
                                        const EntityIdFunction& entity_id);
// The same with the knowledge worker's entity ids. The worker's cached key is
// forgotten first, so that its next ids are made with the key saved last.
Result<std::size_t> rekey_knowledge_ids(const Key32& old_key, const Key32& new_key);

// The pairs of old and new ids the stored names give; identities left out.
// The graph store's load error; an unreadable people store counts as none.
Result<IdRemap> collect_entity_id_remap(const Key32& old_key, const Key32& new_key,
                                        const EntityIdFunction& entity_id);

// Replaces, in place, every string equal to an old id and every object key
// that is one (the moved value wins over a member already under the new id).
// A string that only contains an old id stays. The count of replacements.
std::size_t remap_ids_in_value(json::Value& value, const IdRemap& ids);

// Trees of the stores, their caches loaded first under their locks.
Result<json::Value> export_vector_store_value();
Result<json::Value> export_knowledge_state_value();
Result<json::Value> export_dossier_store_value();

// Install a record in the store's cache and write its file; the state and
// dossier variants journal their object with the id "*".
Status replace_vector_store(std::string model_id, knowledge::VectorStore store);
Status replace_knowledge_state(knowledge::UserState state);
Status replace_dossier_store(knowledge::DossierMap dossiers);

// "wissen/export.bin".
std::filesystem::path knowledge_export_record_path();

// The X25519 public key of this device's wrapping secret as URL-safe base64
// without padding (43 characters).
Result<std::string> device_public_key_text();

}  // namespace dovar::sync
