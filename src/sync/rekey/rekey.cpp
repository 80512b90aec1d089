/*
 * Moves the knowledge stores from ids derived with one key to ids derived with another. A map from
 * old to new ids is built first, by deriving every known name under both keys; then the graph,
 * vectors, state and dossiers are each written to a JSON tree, remapped, read back into their
 * types and saved. Working on the tree lets one recursive function reach ids wherever they stand,
 * as values or as member names. The export and replace functions give access to single whole
 * stores under the same locks, and the device's public key text is computed apart from all this.
 */
#include "dovar/sync/rekey.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include "dovar/common/base64.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/entity.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/library/people.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/codecs/knowledge_records.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/text/folding.hpp"

namespace dovar::sync {
namespace {

namespace kn = knowledge;

// A tree that no longer reads is reported without the reader's text.
template <class T>
Result<T> read_back(json::Value tree) {
    auto read = json::from_value<T>(std::move(tree));
    if (!read) return fail(ErrorCode::E_APP_03);
    return std::move(*read);
}

// Works on the lock its caller already holds, so that loading, exporting and a later save can form
// one uninterrupted step.
Result<json::Value> vector_tree(kn::VectorAccess& access) {
    if (auto loaded = kn::load_knowledge_vectors(access); !loaded) return std::unexpected(std::move(loaded.error()));
    return json::to_value(*access);
}

Result<json::Value> dossier_tree(kn::DossierAccess& access) {
    if (auto loaded = kn::load_dossier_cache(access); !loaded) return std::unexpected(std::move(loaded.error()));
    return write_dossier_value(access);
}

// Each step: export, remap and install under the store's one lock.
Result<std::size_t> rekey_graph(const IdRemap& ids) {
    auto access = kn::lock_knowledge_graph_store();
    if (auto loaded = kn::load_knowledge_graph_store(access); !loaded) return std::unexpected(std::move(loaded.error()));
    json::Value tree = json::to_value(access.store());
    const std::size_t count = remap_ids_in_value(tree, ids);
    // Read back before the store is touched, so a tree that fails to parse leaves the loaded graph
    // as it was.
    auto read = read_back<kn::GraphStore>(std::move(tree));
    if (!read) return std::unexpected(std::move(read.error()));
    kn::GraphStore& store = access.change();  // drops the built graph
    // Just these three parts are taken over from the tree; anything else in the store keeps its
    // present value.
    store.contributions = std::move(read->contributions);
    store.autoMerges = std::move(read->autoMerges);
    store.clusterNames = std::move(read->clusterNames);
    if (auto saved = kn::save_knowledge_graph_store(kn::knowledge_graph_path(), store); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return count;
}

Result<std::size_t> rekey_vectors(const IdRemap& ids) {
    auto access = kn::lock_knowledge_vectors();
    auto tree = vector_tree(access);
    if (!tree) return std::unexpected(std::move(tree.error()));
    const std::size_t count = remap_ids_in_value(*tree, ids);
    auto read = read_back<kn::VectorStore>(std::move(*tree));
    if (!read) return std::unexpected(std::move(read.error()));
    read->modelId = access->modelId;  // the store keeps its own model
    *access = std::move(*read);
    if (auto saved = kn::save_knowledge_vectors(kn::knowledge_vectors_path(), access); !saved) {
        return std::unexpected(std::move(saved.error()));
    }
    return count;
}

// The inner block ends the lock before the change is recorded, and a failed save returns earlier,
// so only a saved state is reported. One record with the id "*" is made, not one for each id that
// moved.
Result<std::size_t> rekey_state(const IdRemap& ids) {
    std::size_t count = 0;
    {
        auto access = kn::lock_knowledge_state();
        if (!access) return std::unexpected(std::move(access.error()));
        json::Value tree = write_knowledge_state_value(**access);
        count = remap_ids_in_value(tree, ids);
        auto read = read_back<kn::UserState>(std::move(tree));
        if (!read) return std::unexpected(std::move(read.error()));
        **access = std::move(*read);
        if (auto saved = kn::save_knowledge_state(kn::knowledge_state_path(), *access); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
    }
    storage::record_sync_change(storage::ObjectKind::KnowledgeState, "*");
    return count;
}

Result<std::size_t> rekey_dossiers(const IdRemap& ids) {
    std::size_t count = 0;
    {
        auto access = kn::lock_knowledge_dossiers();
        auto tree = dossier_tree(access);
        if (!tree) return std::unexpected(std::move(tree.error()));
        count = remap_ids_in_value(*tree, ids);
        // The tree reads back as a whole DossierStore, of which only the dossier map is installed
        // in the locked cache.
        auto read = read_back<kn::DossierStore>(std::move(*tree));
        if (!read) return std::unexpected(std::move(read.error()));
        *access = std::move(read->dossiers);
        if (auto saved = kn::save_knowledge_dossiers(kn::knowledge_dossiers_path(), access); !saved) {
            return std::unexpected(std::move(saved.error()));
        }
    }
    storage::record_sync_change(storage::ObjectKind::Dossier, "*");
    return count;
}

}  // namespace

// Replaces strings that equal an old id exactly, never parts of a string, and counts values and
// member names alike. With e1 mapped to e9, {"e1": {"to": "e1"}} becomes {"e9": {"to": "e9"}} and
// the result is 2.
std::size_t remap_ids_in_value(json::Value& value, const IdRemap& ids) {
    if (ids.empty()) return 0;
    if (auto* s = value.as_string()) {
        const auto it = ids.find(*s);
        if (it == ids.end()) return 0;
        *s = it->second;
        return 1;
    }
    std::size_t count = 0;
    if (auto* array = value.as_array()) {
        for (json::Value& element : *array) count += remap_ids_in_value(element, ids);
        return count;
    }
    if (auto* object = value.as_object()) {
        // The names are gathered first, because renaming a member while iterating would disturb
        // the loop.
        std::vector<std::string> old_keys;
        for (const auto& [key, _] : *object) {
            if (ids.contains(key)) old_keys.push_back(key);
        }
        for (const std::string& key : old_keys) {
            // A member's name cannot be changed in place, so its node is taken out and the value
            // moved under the new name.
            auto node = object->extract(key);
            if (!node) continue;
            (*object)[ids.at(key)] = std::move(node.mapped());
            ++count;
        }
        // Descends only after the renaming, so the values under moved names are visited too, each
        // once.
        for (auto& [_, member] : *object) count += remap_ids_in_value(member, ids);
    }
    return count;
}

// Gives the pairs of old and new id for each name found among people, mentions and links.
// Unreadable people are tolerated, but an unreadable graph store is an error, since the mentions
// come from it.
Result<IdRemap> collect_entity_id_remap(const Key32& old_key, const Key32& new_key,
                                        const EntityIdFunction& entity_id) {
    IdRemap ids;
    const auto add = [&](kn::NodeKind kind, std::string_view name) {
        ids.insert_or_assign(entity_id(old_key, kind, name), entity_id(new_key, kind, name));
    };

    // Without the people store the mentions still give their pairs.
    if (auto people = load_people()) {
        for (const Person& p : *people) add(kn::NodeKind::Person, "@" + p.id);
    }

    // Copied out so that the graph lock is free again before the many id derivations below start.
    std::vector<kn::Contribution> contributions;
    {
        auto access = kn::lock_knowledge_graph_store();
        if (auto loaded = kn::load_knowledge_graph_store(access); !loaded) {
            return std::unexpected(std::move(loaded.error()));
        }
        contributions.reserve(access.store().contributions.size());
        for (const auto& [_, c] : access.store().contributions) contributions.push_back(c);
    }
    for (const kn::Contribution& c : contributions) {
        for (const kn::Mention& m : c.mentions) {
            const std::string folded = text::fold_german_for_matching(m.label);
            // A mention carries its id but not the name that went into it. The possible names are
            // therefore derived under the old key and compared with the stored id. For source s1
            // and folded label alpha these are "alpha" and then "s1", the separator 0x1f and
            // "alpha"; a mention with a person reference has just the "@" form.
            std::vector<std::pair<kn::NodeKind, std::string>> candidates;
            if (m.personRef) {
                candidates.emplace_back(kn::NodeKind::Person, "@" + *m.personRef);
            } else {
                candidates.emplace_back(m.kind, folded);
                candidates.emplace_back(m.kind, c.sourceId + '\x1f' + folded);
            }
            const auto hit = std::ranges::find_if(
                candidates, [&](const auto& cand) { return entity_id(old_key, cand.first, cand.second) == m.id; });
            if (hit != candidates.end()) {
                // The name that matched is derived again under the new key, in the same form, so a
                // label tied to its source stays tied to it.
                add(hit->first, hit->second);
            } else if (m.kind == kn::NodeKind::Person) {
                // A person whose stored id matched no candidate still contributes the pair for the
                // plain folded label. For other kinds no pair is added, and such an id stays
                // unchanged unless another name yields it.
                add(kn::NodeKind::Person, folded);
            }
        }
        for (const kn::LinkRef& link : c.links) add(kn::NodeKind::Topic, text::fold_german_for_matching(link.label));
    }
    // Pairs that change nothing are dropped, so two equal keys leave an empty map and the caller
    // stops without rewriting a store.
    std::erase_if(ids, [](const auto& pair) { return pair.first == pair.second; });
    return ids;
}

// Returns the number of replacements over all four stores. A failing step ends the run at once:
// the stores after it are not touched, and neither the invalidation nor the change event takes
// place.
Result<std::size_t> rekey_knowledge_ids(const Key32& old_key, const Key32& new_key,
                                        const EntityIdFunction& entity_id) {
    auto collected = collect_entity_id_remap(old_key, new_key, entity_id);
    if (!collected) return std::unexpected(std::move(collected.error()));
    const IdRemap& ids = *collected;
    if (ids.empty()) return 0;

    std::size_t total = 0;
    for (auto* step : {&rekey_graph, &rekey_vectors, &rekey_state, &rekey_dossiers}) {
        auto count = step(ids);
        if (!count) return std::unexpected(std::move(count.error()));
        total += *count;
    }
    // Reached only when all four stores are saved, so whoever reacts to the event reads the new
    // ids throughout.
    remove_file_quietly(knowledge_export_record_path());
    kn::invalidate_knowledge_graph();
    kn::emit_knowledge_changed();
    return total;
}

// Calls forget_entity_id_key before the first id is derived, then uses kn::compute_entity_id; the
// longer form takes the derivation from its caller.
Result<std::size_t> rekey_knowledge_ids(const Key32& old_key, const Key32& new_key) {
    kn::forget_entity_id_key();
    return rekey_knowledge_ids(old_key, new_key, kn::compute_entity_id);
}

Result<json::Value> export_vector_store_value() {
    auto access = kn::lock_knowledge_vectors();
    return vector_tree(access);
}

Result<json::Value> export_knowledge_state_value() {
    auto access = kn::lock_knowledge_state();
    if (!access) return std::unexpected(std::move(access.error()));
    return write_knowledge_state_value(**access);
}

Result<json::Value> export_dossier_store_value() {
    auto access = kn::lock_knowledge_dossiers();
    return dossier_tree(access);
}

// The given model id replaces whatever the new store carries. The present store is loaded first,
// and a failure there returns before anything is overwritten.
Status replace_vector_store(std::string model_id, kn::VectorStore store) {
    auto access = kn::lock_knowledge_vectors();
    if (auto loaded = kn::load_knowledge_vectors(access); !loaded) return loaded;
    store.modelId = std::move(model_id);
    *access = std::move(store);
    return kn::save_knowledge_vectors(kn::knowledge_vectors_path(), access);
}

// The change is recorded only after a successful save and with the state lock released, as in
// rekey_state.
Status replace_knowledge_state(kn::UserState state) {
    {
        auto access = kn::lock_knowledge_state();
        if (!access) return std::unexpected(std::move(access.error()));
        **access = std::move(state);
        if (auto saved = kn::save_knowledge_state(kn::knowledge_state_path(), *access); !saved) return saved;
    }
    storage::record_sync_change(storage::ObjectKind::KnowledgeState, "*");
    return {};
}

Status replace_dossier_store(kn::DossierMap dossiers) {
    {
        auto access = kn::lock_knowledge_dossiers();
        if (auto loaded = kn::load_dossier_cache(access); !loaded) return loaded;
        *access = std::move(dossiers);
        if (auto saved = kn::save_knowledge_dossiers(kn::knowledge_dossiers_path(), access); !saved) return saved;
    }
    storage::record_sync_change(storage::ObjectKind::Dossier, "*");
    return {};
}

std::filesystem::path knowledge_export_record_path() { return kn::knowledge_file_path("export.bin"); }

// Returns the X25519 public key as unpadded URL-safe base64, which makes 43 characters of its 32
// bytes.
Result<std::string> device_public_key_text() {
    auto secret = load_sync_device_key();
    if (!secret) return std::unexpected(std::move(secret.error()));
    Key32 clamped = *secret;
    zeroize_key32(*secret);
    // X25519 clamping: the low three bits of the first byte are cleared, the top bit of the last
    // is cleared and the next one set. A first byte of 0x2F becomes 0x28, a last byte of 0x05
    // becomes 0x45.
    clamped.data()[0] &= 248;
    clamped.data()[31] &= 127;
    clamped.data()[31] |= 64;
    auto public_key = x25519_public_key(clamped);
    // Cleared before the result is checked, so the error path leaves no copy here either.
    zeroize_key32(clamped);
    if (!public_key) return std::unexpected(std::move(public_key.error()));
    return base64_encode(Base64::UrlNoPad, *public_key);
}

}  // namespace dovar::sync
