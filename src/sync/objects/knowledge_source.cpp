#include <set>
#include <utility>
#include <vector>

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/knowledge/admission.hpp"
#include "dovar/knowledge/forget.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/knowledge/vectors.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/search/build.hpp"
#include "dovar/search/index.hpp"
#include "dovar/sync/codecs/knowledge_records.hpp"
#include "dovar/sync/hlc.hpp"
#include "objects_internal.h"

namespace dovar::sync {
namespace {

namespace kn = knowledge;

std::optional<std::string> embedder_model_id() {
    auto embedder = get_embedder();
    if (!embedder) return std::nullopt;
    return embedder->model_id();
}

std::optional<search::VectorPack> search_vectors_of(std::string_view id) {
    if (!search::load_search_index()) return std::nullopt;
    auto read = search::read_search_index();
    if (read.index == nullptr) return std::nullopt;
    const auto it = read.index->sources.find(std::string(id));
    if (it == read.index->sources.end()) return std::nullopt;
    search::VectorPack pack;
    pack.modelId = read.index->modelId.value_or("");
    pack.dimensions = read.index->dimensions;
    pack.chunks = encode_vector_pack_value(it->second.keys, *read.index);
    return pack;
}

}  // namespace

Result<LocalObject> read_knowledge_source_object(std::string_view id) {
    // One store lock at a time; an unreadable ledger counts as no record.
    std::optional<kn::Record> record = kn::find_ingest_record(id);
    std::optional<kn::Contribution> contribution;
    {
        auto graph = kn::lock_knowledge_graph_store();
        if (auto loaded = kn::load_knowledge_graph_store(graph); !loaded) return std::unexpected(std::move(loaded.error()));
        if (auto it = graph.store().contributions.find(id); it != graph.store().contributions.end()) {
            contribution = it->second;
        }
    }
    if (!record && !contribution) return LocalObject::absent();

    std::vector<std::string> mention_ids;
    if (contribution) {
        std::set<std::string_view> seen;
        for (const kn::Mention& m : contribution->mentions) {
            if (seen.insert(m.id).second) mention_ids.push_back(m.id);
        }
    }
    std::string model_id;
    std::optional<std::vector<std::int8_t>> source_vector;
    std::vector<std::pair<std::string, kn::LabelVector>> labels;
    {
        auto vectors = kn::lock_knowledge_vectors();
        if (auto loaded = kn::load_knowledge_vectors(vectors); !loaded) return std::unexpected(std::move(loaded.error()));
        model_id = vectors->modelId;
        labels = collect_sync_value_list(mention_ids, *vectors);
        if (auto it = vectors->sources.find(id); it != vectors->sources.end()) source_vector = it->second;
    }
    std::optional<search::VectorPack> search_vectors = search_vectors_of(id);

    json::Object o;
    const kn::SourceKind kind = record ? record->kind : contribution->kind;
    o.emplace("sourceKind", json::to_value(kind));
    const std::string* version = record ? &record->fingerprint : contribution ? &contribution->fingerprint : nullptr;
    o.emplace("sourceVersion", version != nullptr ? json::Value(*version) : json::Value());
    o.emplace("record", record ? json::to_value(*record) : json::Value());
    o.emplace("contribution", contribution ? write_contribution_value(*contribution) : json::Value());
    o.emplace("modelId", model_id.empty() ? json::Value() : json::Value(model_id));
    if (auto w = write_source_vector_member(o, source_vector); !w) return std::unexpected(std::move(w.error()));
    if (auto w = write_label_vectors_value(o, "labelVectors", labels); !w) return std::unexpected(std::move(w.error()));
    if (auto w = write_search_vectors_member(o, search_vectors); !w) return std::unexpected(std::move(w.error()));
    return LocalObject::present(json::Value(std::move(o)));
}

Status write_knowledge_source(std::string_view id, std::optional<json::Value> value) {
    if (!value) {
        kn::knowledge_forget_recording(id);
        kn::emit_knowledge_changed();
        return {};
    }
    auto pack = read_source_pack_value(std::move(*value));
    if (!pack) return fail(ErrorCode::E_APP_03);
    const std::uint64_t now = sync_wall_clock().now_ms();

    if (pack->contribution) {
        auto graph = kn::lock_knowledge_graph_store();
        if (auto loaded = kn::load_knowledge_graph_store(graph); !loaded) return loaded;
        kn::Contribution c = std::move(*pack->contribution);
        c.updatedMs = now;
        graph.change().contributions.insert_or_assign(std::string(id), std::move(c));
        if (auto saved = kn::save_knowledge_graph_store(kn::knowledge_graph_path(), graph.store()); !saved) {
            return saved;
        }
    }

    if (pack->modelId) {
        std::string store_model;
        {
            auto vectors = kn::lock_knowledge_vectors();
            if (auto loaded = kn::load_knowledge_vectors(vectors); !loaded) return loaded;
            store_model = vectors->modelId;
        }
        const std::optional<std::string> embedder = embedder_model_id();
        const bool same_store = store_model.empty() || store_model == *pack->modelId;
        const bool same_embedder = !embedder || *embedder == *pack->modelId;
        if (same_store && same_embedder) {
            std::optional<std::string_view> source;
            if (pack->sourceVector) source = id;
            auto stored = store_source_vectors(*pack->modelId, source, std::move(pack->sourceVector).value_or(std::vector<std::int8_t>{}),
                                               std::move(pack->labelVectors));
            if (!stored) return stored;
        }
    }

    if (pack->sourceKind) {
        // The text for search comes from local data; its failures are ignored.
        const auto people = load_people();
        const kn::Job job{std::string(id), *pack->sourceKind, kn::JobAction::Index};
        if (auto item = kn::read_brain_source(job, people ? std::span<const Person>(*people) : std::span<const Person>())) {
            kn::index_source_for_search(*item);
        }
    }

    if (pack->searchVectors) {
        const std::optional<std::string> embedder = embedder_model_id();
        if (!embedder || *embedder == pack->searchVectors->modelId) {
            search::put_pending_search_vectors(id, std::move(*pack->searchVectors));
            if (search::load_search_index()) {
                auto write = search::write_search_index();
                if (write.index() != nullptr) search::insert_source_into_search_index(*write.index(), id);
            }
        }
    }

    if (pack->record) {
        {
            auto ingest = kn::lock_knowledge_ingest();
            if (auto loaded = kn::load_knowledge_ingest(ingest); !loaded) return loaded;
            kn::Record r = std::move(*pack->record);
            r.indexedMs = now;
            kn::insert_ingest_record_entry(ingest->ledger, id, std::move(r));
        }
        // The worker need not analyse what sync delivered.
        kn::drop_deferred_brain_job(id);
        if (auto saved = kn::save_knowledge_ingest(); !saved) return saved;
    }

    kn::emit_knowledge_changed();
    return {};
}

}  // namespace dovar::sync
