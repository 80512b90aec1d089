#pragma once
// The knowledge worker's idle writing: one dossier per call for the most
// important person or topic whose dossier is missing or stale (by the model
// when one is installed, else by rule), one cluster name per call, and the
// one free-text generation both use.

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/contribution.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/graph.hpp"

namespace dovar::knowledge {

inline constexpr std::size_t kDossierMinSources = 3;
inline constexpr std::size_t kDossierMaterialChars = 8000;
inline constexpr std::uint32_t kDossierMaxTokens = 900;
inline constexpr std::uint32_t kClusterNameMaxTokens = 16;
inline constexpr std::size_t kClusterTerms = 12;
inline constexpr std::size_t kClusterNameMaxChars = 40;

// The contributions of these sources that exist, by recordedMs, then source id.
std::vector<Contribution> collect_node_contributions(const ContributionMap& contributions,
                                                     std::span<const std::string> source_ids);

// Over the label and the sorted "id:fingerprint:extraction" texts of the
// node's sources (empty for a source without contribution).
std::string dossier_fingerprint(const GraphNode& node, const ContributionMap& contributions);

struct DossierCandidate {
    std::string nodeId;
    std::string fingerprint;
};

// The heaviest person or topic (ties: the smaller id) with at least three
// sources, not hidden, whose stored dossier is missing or stale.
std::optional<DossierCandidate> find_dossier_candidate(const KnowledgeGraph& graph,
                                                       const ContributionMap& contributions,
                                                       const DossierMap& dossiers);

struct DossierMaterial {
    std::vector<std::string> sources;   // "[n] title (dd.mm.yyyy)"
    std::vector<std::string> evidence;  // quotes, decisions and tasks of the node's sections
};

// `contributions` as collect_node_contributions gives them; dates shifted
// by `utc_offset_seconds`.
DossierMaterial build_dossier_material(std::span<const Contribution> contributions, const KnowledgeGraph& graph,
                                       const GraphNode& node, std::int32_t utc_offset_seconds);

// History, then decisions, tasks and people where there are any.
std::string rule_based_dossier(std::span<const Contribution> contributions, const KnowledgeGraph& graph,
                               const GraphNode& node, std::int32_t utc_offset_seconds);

// The reply of the "llm-quality" model (else "llm-fast") at temperature 0.2,
// code fence, invented facts and Markdown markup removed; its own
// diagnostics step named by `purpose`. The caller holds the model lock.
Result<std::string> generate_knowledge_text(std::string_view subject_id, std::string_view purpose,
                                            std::string_view system_prompt, std::string_view user_text,
                                            std::uint32_t max_tokens);

// True when a dossier was written; false when none was due (orphans pruned).
Result<bool> refresh_dossiers();

// Stores a name for the first unnamed cluster: the model's first line, else
// the default name. True when "graph.bin" was saved.
bool name_next_cluster(const KnowledgeGraph& graph);

// Fills the worker's extraction, dossier and cluster steps; the other steps
// stay as installed.
void install_knowledge_model_steps();

}  // namespace dovar::knowledge
