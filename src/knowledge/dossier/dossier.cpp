#include <algorithm>
#include <compare>
#include <cstdio>

#include "../model_turn.h"
#include "dovar/common/texts.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/knowledge/dossier_writer.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/hash_id.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/knowledge_prompts.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/llm/refine.hpp"
#include "dovar/llm/runtime.hpp"
#include "dovar/models/selection.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/text/plain_text.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::knowledge {
namespace {

// After the year 9999: read as the epoch.
constexpr std::uint64_t kLastRecordedMs = 253402300800000ULL;

std::string source_date(std::uint64_t recorded_ms, std::int32_t offset) {
    const CalendarDate d = calendar_date_of(recorded_ms >= kLastRecordedMs ? 0 : recorded_ms, offset);
    char buf[32];
    std::snprintf(buf, sizeof buf, "%02u.%02u.%04lld", d.day, d.month, static_cast<long long>(d.year));
    return buf;
}

std::string_view redirected(const KnowledgeGraph& graph, const std::string& id) {
    const auto it = graph.redirects.find(hash_key(id));
    return it == graph.redirects.end() ? std::string_view(id) : std::string_view(it->second);
}

std::string joined(std::span<const std::string> lines, std::string_view sep) {
    std::string out;
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) out += sep;
        out += lines[i];
    }
    return out;
}

std::string items(std::span<const std::string> lines) {
    std::vector<std::string> out;
    out.reserve(lines.size());
    for (const std::string& l : lines) out.push_back("- " + l);
    return joined(out, "\n");
}

std::string heading(std::string_view key) { return "## " + tr(std::string("knowledge.native.dossier.") + std::string(key)); }

bool before(const GraphNode& a, const GraphNode& b) {
    const auto order = std::strong_order(a.weight, b.weight);
    if (order != 0) return order > 0;
    return a.id < b.id;
}

std::int32_t current_offset() { return local_utc_offset_seconds().value_or(0); }

}  // namespace

std::vector<Contribution> collect_node_contributions(const ContributionMap& contributions,
                                                     std::span<const std::string> source_ids) {
    std::vector<Contribution> out;
    for (const std::string& id : source_ids) {
        if (const auto it = contributions.find(id); it != contributions.end()) out.push_back(it->second);
    }
    std::sort(out.begin(), out.end(), [](const Contribution& a, const Contribution& b) {
        if (a.recordedMs != b.recordedMs) return a.recordedMs < b.recordedMs;
        return a.sourceId < b.sourceId;
    });
    return out;
}

std::string dossier_fingerprint(const GraphNode& node, const ContributionMap& contributions) {
    std::vector<std::string> texts;
    texts.reserve(node.sourceIds.size());
    for (const std::string& id : node.sourceIds) {
        const auto it = contributions.find(id);
        if (it == contributions.end()) {
            texts.emplace_back();
            continue;
        }
        const Contribution& c = it->second;
        texts.push_back(id + ":" + c.fingerprint + ":" + c.extractionFingerprint.value_or(std::string()));
    }
    std::sort(texts.begin(), texts.end());
    return hash_id_parts({node.label, joined(texts, ",")});
}

std::optional<DossierCandidate> find_dossier_candidate(const KnowledgeGraph& graph,
                                                       const ContributionMap& contributions,
                                                       const DossierMap& dossiers) {
    const GraphNode* best = nullptr;
    std::string best_fingerprint;
    for (const auto& [id, node] : graph.nodes) {
        if (node.kind != NodeKind::Person && node.kind != NodeKind::Topic) continue;
        if (node.sourceIds.size() < kDossierMinSources) continue;
        if (graph.hidden.contains(hash_key(id))) continue;
        // Only a node that would come first is worth its fingerprint.
        if (best != nullptr && !before(node, *best)) continue;
        std::string fingerprint = dossier_fingerprint(node, contributions);
        if (const auto stored = dossiers.find(id); stored != dossiers.end() && stored->second.fingerprint == fingerprint) {
            continue;
        }
        best = &node;
        best_fingerprint = std::move(fingerprint);
    }
    if (best == nullptr) return std::nullopt;
    return DossierCandidate{best->id, std::move(best_fingerprint)};
}

DossierMaterial build_dossier_material(std::span<const Contribution> contributions, const KnowledgeGraph& graph,
                                       const GraphNode& node, std::int32_t utc_offset_seconds) {
    DossierMaterial m;
    for (std::size_t i = 0; i < contributions.size(); ++i) {
        const Contribution& c = contributions[i];
        const std::string n = std::to_string(i + 1);
        m.sources.push_back("[" + n + "] " + c.title + " (" + source_date(c.recordedMs, utc_offset_seconds) + ")");

        std::vector<std::uint32_t> sections;
        for (const Mention& mention : c.mentions) {
            if (redirected(graph, mention.id) != node.id) continue;
            sections.insert(sections.end(), mention.sections.begin(), mention.sections.end());
        }
        std::sort(sections.begin(), sections.end());
        sections.erase(std::unique(sections.begin(), sections.end()), sections.end());

        for (const std::uint32_t s : sections) {
            if (const auto q = c.quotes.find(s); q != c.quotes.end()) m.evidence.push_back("[" + n + "] " + q->second.text);
        }
        for (const Mention& mention : c.mentions) {
            if (mention.kind != NodeKind::Decision && mention.kind != NodeKind::Task) continue;
            const bool cited = std::any_of(mention.sections.begin(), mention.sections.end(), [&](std::uint32_t s) {
                return std::binary_search(sections.begin(), sections.end(), s);
            });
            if (!cited) continue;
            const std::string kind = tr(mention.kind == NodeKind::Decision ? "knowledge.native.dossier.decision"
                                                                             : "knowledge.native.dossier.task");
            m.evidence.push_back("[" + n + "] " + kind + ": " + mention.label);
        }
    }
    return m;
}

std::string rule_based_dossier(std::span<const Contribution> contributions, const KnowledgeGraph& graph,
                               const GraphNode& node, std::int32_t utc_offset_seconds) {
    const DossierMaterial material = build_dossier_material(contributions, graph, node, utc_offset_seconds);
    std::vector<std::string> decisions;
    std::vector<std::string> tasks;
    std::vector<std::string> people;
    for (std::size_t i = 0; i < contributions.size(); ++i) {
        const std::string n = std::to_string(i + 1);
        for (const Mention& mention : contributions[i].mentions) {
            if (mention.kind == NodeKind::Decision) {
                decisions.push_back("- " + mention.label + " [" + n + "]");
            } else if (mention.kind == NodeKind::Task) {
                tasks.push_back("- " + mention.label + " [" + n + "]");
            } else if (mention.kind == NodeKind::Person) {
                const std::string_view target = redirected(graph, mention.id);
                if (target == node.id) continue;
                const auto found = graph.nodes.find(target);
                std::string name = found != graph.nodes.end() ? found->second.label : mention.label;
                if (std::find(people.begin(), people.end(), name) == people.end()) people.push_back(std::move(name));
            }
        }
    }
    std::vector<std::string> parts{heading("history"), items(material.sources)};
    if (!decisions.empty()) {
        parts.push_back(heading("decisions"));
        parts.push_back(joined(decisions, "\n"));
    }
    if (!tasks.empty()) {
        parts.push_back(heading("tasks"));
        parts.push_back(joined(tasks, "\n"));
    }
    if (!people.empty()) {
        parts.push_back(heading("people"));
        parts.push_back(items(people));
    }
    return joined(parts, "\n\n");
}

Result<std::string> generate_knowledge_text(std::string_view subject_id, std::string_view purpose,
                                            std::string_view system_prompt, std::string_view user_text,
                                            std::uint32_t max_tokens) {
    Result<std::filesystem::path> model = models::resolve_llm_model_path("llm-quality");
    if (!model) return std::unexpected(std::move(model.error()));

    storage::DiagStepTimer step = storage::start_diag_step(subject_id, "knowledge", purpose);
    llm::GenerationRequest request;
    request.model_path = std::move(*model);
    request.system_prompt = std::string(system_prompt);
    request.user_text = std::string(user_text);
    request.max_new_tokens = max_tokens;
    request.temperature = 0.2f;

    Result<llm::GenerationOutput> output = llm::generator().generate(request);
    Result<std::string> text = [&]() -> Result<std::string> {
        if (!output) return std::unexpected(std::move(output.error()));
        const std::string unfenced = llm::strip_code_fence(output->text);
        return text::strip_markdown_markup(llm::limit_model_output(user_text, unfenced));
    }();
    storage::finish_diag_step_for_result(std::move(step), text);
    return text;
}

Result<bool> refresh_dossiers() {
    Result<SharedGraph> shared = get_knowledge_graph();
    if (!shared) return std::unexpected(std::move(shared.error()));
    const KnowledgeGraph& graph = **shared;

    std::optional<DossierCandidate> candidate;
    {
        GraphAccess access = lock_knowledge_graph_store();
        if (Status loaded = load_knowledge_graph_store(access); !loaded) return std::unexpected(std::move(loaded.error()));
        DossierAccess dossiers = lock_knowledge_dossiers();
        if (Status loaded = load_dossier_cache(dossiers); !loaded) return std::unexpected(std::move(loaded.error()));
        candidate = find_dossier_candidate(graph, access.store().contributions, *dossiers);
    }
    if (!candidate) {
        prune_orphan_dossiers();
        return false;
    }
    const GraphNode& node = graph.nodes.at(candidate->nodeId);

    std::vector<Contribution> contributions;
    {
        GraphAccess access = lock_knowledge_graph_store();
        if (Status loaded = load_knowledge_graph_store(access); !loaded) return std::unexpected(std::move(loaded.error()));
        contributions = collect_node_contributions(access.store().contributions, node.sourceIds);
    }

    const std::int32_t offset = current_offset();
    Dossier dossier{candidate->fingerprint, {}, system_clock().now_ms(), false};
    if (llm_available()) {
        const DossierMaterial material = build_dossier_material(contributions, graph, node, offset);
        const std::string full = tr("knowledge.native.dossier.subject") + ": " + node.label + "\n\n" +
                                 joined(material.sources, "\n") + "\n\n" + joined(material.evidence, "\n");
        const std::string text = llm::truncate_text_at_word(full, kDossierMaterialChars).first;
        const std::string_view prompt = llm::dossier_system_prompt(current_ui_language());
        Result<std::string> reply = [&] {
            detail::ModelTurn turn("knowledge.dossier");
            return generate_knowledge_text(node.id, "dossier", prompt, text, kDossierMaxTokens);
        }();
        if (reply && !text::trim_white_space(*reply).empty()) {
            dossier.text = *reply + "\n\n## " + tr("knowledge.native.dossier.sources") + "\n" +
                           joined(material.sources, "\n");
            dossier.aiGenerated = true;
        }
    }
    if (!dossier.aiGenerated) dossier.text = rule_based_dossier(contributions, graph, node, offset);

    Status saved;
    {
        DossierAccess access = lock_knowledge_dossiers();
        saved = load_dossier_cache(access);
        if (saved) {
            insert_dossier(access, candidate->nodeId, std::move(dossier));
            saved = save_knowledge_dossiers(knowledge_dossiers_path(), access);
        }
    }
    if (!saved) return std::unexpected(std::move(saved.error()));
    storage::record_sync_change(storage::ObjectKind::Dossier);
    return true;
}

}  // namespace dovar::knowledge
