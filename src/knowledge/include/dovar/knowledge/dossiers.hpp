#pragma once
// The dossier store "wissen/dossiers.bin": one written summary per person or
// topic node, in one process-wide cache under the dossier mutex. The dossier
// mutex comes last in the knowledge lock order.

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/store.hpp"

namespace dovar::knowledge {

struct Dossier {
    std::string fingerprint;  // of the inputs the text was made from
    std::string text;         // Markdown
    std::uint64_t updatedMs = 0;
    bool aiGenerated = false;

    bool operator==(const Dossier&) const = default;
};

constexpr auto json_record(std::type_identity<Dossier>) {
    using namespace json;
    return record("Dossier", field("fingerprint", &Dossier::fingerprint), field("text", &Dossier::text),
                  field("updatedMs", &Dossier::updatedMs), field("aiGenerated", &Dossier::aiGenerated, defaulted));
}

using DossierMap = IdMap<Dossier>;

struct DossierStore {
    DossierMap dossiers;

    bool operator==(const DossierStore&) const = default;
};

constexpr auto json_record(std::type_identity<DossierStore>) {
    using namespace json;
    return record("DossierStore", field<LastWins<Codec<Dossier>>>("dossiers", &DossierStore::dossiers, defaulted));
}

using DossierAccess = StoreAccess<DossierMap>;

std::filesystem::path knowledge_dossiers_path();  // wissen/dossiers.bin

// Reads the file; the empty map when it is missing or not a regular file.
// Touches no cache.
Result<DossierMap> read_knowledge_dossiers(const std::filesystem::path& path);

// Takes the dossier mutex; the cache may still be not loaded.
DossierAccess lock_knowledge_dossiers();

// Fills a cache that is not loaded from the file; on error it stays not loaded.
Status load_dossier_cache(DossierAccess& access);

// Sets the node's dossier in a loaded cache, replacing the one it had.
void insert_dossier(DossierAccess& access, std::string_view node_id, Dossier dossier);

// Writes the cached map to `path`. "E-APP-01" when the cache is not loaded,
// so an empty map never replaces the file.
Status save_knowledge_dossiers(const std::filesystem::path& path, const DossierAccess& access);

// Drops the cache under the dossier mutex; writes nothing.
void drop_knowledge_dossier_cache();

// Removes the dossiers whose node left the graph, is no person or topic, or
// has fewer than 3 sources; writes and journals only when one went. Takes no
// lock of the caller's and reports nothing.
void prune_orphan_dossiers();

// The node's dossier text, with the AI note in italics after a blank line
// when the model wrote it; none without a dossier or a readable file.
std::optional<std::string> get_node_dossier_text(std::string_view node_id);

}  // namespace dovar::knowledge
