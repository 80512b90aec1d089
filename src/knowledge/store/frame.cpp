/*
 * Gives the knowledge stores their common ground: names of kinds, paths below one folder, the file
 * checks used by the read and write templates, and a table of functions that empty the caches.
 * Each cache has one slot in that table, filled with a default when the table is first used and
 * replaceable later. Clearing copies the table under its mutex and runs the functions after
 * releasing it.
 */
#include "dovar/knowledge/store.hpp"

#include <array>
#include <memory>

#include "dovar/platform/app_handle.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/knowledge/documents.hpp"
#include "dovar/knowledge/dossiers.hpp"
#include "dovar/knowledge/entity.hpp"
#include "dovar/knowledge/graph_store.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/vectors.hpp"
#include "store/frame.h"

namespace dovar::knowledge {

// A value that is not in the enum table gives an empty view, not an error.
std::string_view node_kind_name(NodeKind kind) noexcept {
    for (const auto& n : json::enum_of<NodeKind>.values) {
        if (n.value == kind) return n.name;
    }
    return {};
}

std::string_view source_kind_name(SourceKind kind) noexcept {
    return kind == SourceKind::Recording ? "recording" : "document";
}

std::filesystem::path knowledge_folder() { return data_path("wissen"); }

std::filesystem::path knowledge_file_path(std::string_view name) { return knowledge_folder() / name; }

void emit_knowledge_changed() {
    try {
        platform::emit_to_all_webviews("knowledge-changed", "null");
    } catch (...) {
        // The caller is never told.
    }
}

namespace detail {

bool is_regular_store_file(const std::filesystem::path& path) noexcept {
    std::error_code ec;
    const auto status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::is_regular_file(status);
}

// For "a/b/graph.bin" this makes a and a/b; a folder that already exists is no error. A bare file
// name has no parent, so there is nothing to make.
Status make_store_folder(const std::filesystem::path& path) {
    const auto parent = path.parent_path();
    if (parent.empty()) return {};
    std::error_code ec;
    std::filesystem::create_directories(parent, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    return {};
}

}  // namespace detail

namespace {

using SharedDrop = std::shared_ptr<const std::function<void()>>;

// The functions are held by shared pointer, so a copy of the slots is cheap and a function
// replaced during a clear lives until that clear is done with it.
struct DropTable {
    std::mutex mutex;
    std::array<SharedDrop, kKnowledgeCacheSlotCount> slots;

    DropTable() {
        slots[static_cast<std::size_t>(KnowledgeCacheSlot::State)] =
            std::make_shared<const std::function<void()>>(drop_knowledge_state_cache);
        slots[static_cast<std::size_t>(KnowledgeCacheSlot::DocumentsIndex)] =
            std::make_shared<const std::function<void()>>(drop_knowledge_documents_cache);
        slots[static_cast<std::size_t>(KnowledgeCacheSlot::Graph)] =
            std::make_shared<const std::function<void()>>(drop_knowledge_graph_cache);
        slots[static_cast<std::size_t>(KnowledgeCacheSlot::Vectors)] =
            std::make_shared<const std::function<void()>>(drop_knowledge_vector_cache);
        slots[static_cast<std::size_t>(KnowledgeCacheSlot::Dossiers)] =
            std::make_shared<const std::function<void()>>(drop_knowledge_dossier_cache);
        slots[static_cast<std::size_t>(KnowledgeCacheSlot::Ingest)] =
            std::make_shared<const std::function<void()>>(drop_knowledge_ingest_cache);
        slots[static_cast<std::size_t>(KnowledgeCacheSlot::EntityIdKey)] =
            std::make_shared<const std::function<void()>>(forget_entity_id_key);
    }
};

DropTable& drop_table() {
    static DropTable t;
    return t;
}

}  // namespace

// A slot out of range is ignored. An empty function is stored as null, which the clearing skips.
void set_knowledge_cache_drop(KnowledgeCacheSlot slot, std::function<void()> drop) {
    const auto i = static_cast<std::size_t>(slot);
    if (i >= kKnowledgeCacheSlotCount) return;
    SharedDrop fresh = drop ? std::make_shared<const std::function<void()>>(std::move(drop)) : nullptr;
    auto& t = drop_table();
    std::lock_guard lock(t.mutex);
    t.slots[i] = std::move(fresh);
}

// The functions run without the table's mutex, so one that calls set_knowledge_cache_drop does not
// deadlock; its change counts from the next clear.
void clear_knowledge_caches() {
    std::array<SharedDrop, kKnowledgeCacheSlotCount> drops;
    {
        auto& t = drop_table();
        std::lock_guard lock(t.mutex);
        drops = t.slots;
    }
    // One after another, each under its own cache's mutex only.
    for (const auto& d : drops) {
        if (d && *d) (*d)();
    }
}

}  // namespace dovar::knowledge
