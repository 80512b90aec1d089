#pragma once
// What every knowledge store shares: the folder "wissen", the two kinds, the
// change event, the access to a locked cache and the drop of all caches.
//
// Lock order of the knowledge area, where two locks are held at once:
// ingest → graph → knowledge state → vectors → dossier (the documents locks
// come after these). No knowledge lock is held while calling into search or a
// model, while emitting an event, while journaling or while queueing ingest jobs.

#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>

#include "dovar/common/json_record.hpp"

namespace dovar::knowledge {

// The ordered maps of the stores: keys ascend in byte order, looked up by view.
template <class T>
using IdMap = std::map<std::string, T, std::less<>>;

enum class SourceKind : std::uint8_t { Recording, Document };

constexpr auto json_enum(std::type_identity<SourceKind>) {
    return json::enumeration<SourceKind>("SourceKind",
                                         {{"recording", SourceKind::Recording}, {"document", SourceKind::Document}});
}

enum class NodeKind : std::uint8_t { Recording, Document, Person, Organization, Topic, Decision, Task };

constexpr auto json_enum(std::type_identity<NodeKind>) {
    return json::enumeration<NodeKind>("NodeKind", {{"recording", NodeKind::Recording},
                                                    {"document", NodeKind::Document},
                                                    {"person", NodeKind::Person},
                                                    {"organization", NodeKind::Organization},
                                                    {"topic", NodeKind::Topic},
                                                    {"decision", NodeKind::Decision},
                                                    {"task", NodeKind::Task}});
}

// "recording", "document", "person", "organization", "topic", "decision",
// "task"; empty for a value outside them.
std::string_view node_kind_name(NodeKind kind) noexcept;
inline std::string_view node_kind_name(std::uint8_t kind) noexcept {
    return node_kind_name(static_cast<NodeKind>(kind));
}
std::string_view source_kind_name(SourceKind kind) noexcept;

// data_path("wissen") and a file in it.
std::filesystem::path knowledge_folder();
std::filesystem::path knowledge_file_path(std::string_view name);

// "knowledge-changed" with the payload null to every web view; nothing before
// the shell's handle exists. Call it with no knowledge lock held.
void emit_knowledge_changed();

// A store's cache, held under its lock: not loaded, or the decoded record.
// Movable, not copyable; the lock goes with the object.
template <class T>
class StoreAccess {
public:
    StoreAccess(std::unique_lock<std::mutex> lock, std::optional<T>& slot) noexcept
        : lock_(std::move(lock)), slot_(&slot) {}

    bool loaded() const noexcept { return slot_->has_value(); }
    // Only on a loaded cache.
    T& operator*() noexcept { return **slot_; }
    const T& operator*() const noexcept { return **slot_; }
    T* operator->() noexcept { return &**slot_; }
    const T* operator->() const noexcept { return &**slot_; }

    // The cache slot itself, to fill or to empty.
    std::optional<T>& slot() noexcept { return *slot_; }

    // Lets go of the lock early; the object must not be used afterwards.
    void release() noexcept {
        if (lock_.owns_lock()) lock_.unlock();
    }

private:
    std::unique_lock<std::mutex> lock_;
    std::optional<T>* slot_;
};

// ---- Dropping the caches ---------------------------------------------------------

// The caches the app lock drops, in the order it drops them. State, vectors,
// ingest and the documents index are filled by the stores here; the owners
// of the others fill their slot at start-up.
enum class KnowledgeCacheSlot : std::uint8_t {
    State,
    DocumentsIndex,
    Graph,
    Vectors,
    Dossiers,
    Ingest,
    EntityIdKey,
};

inline constexpr std::size_t kKnowledgeCacheSlotCount = 7;

// Each drop takes only its own cache's mutex and writes nothing. An empty
// function empties the slot.
void set_knowledge_cache_drop(KnowledgeCacheSlot slot, std::function<void()> drop);

// Runs every filled slot in order; afterwards each cache is not loaded. Call
// it with no knowledge lock held: a drop waits for a writer holding its lock.
void clear_knowledge_caches();

}  // namespace dovar::knowledge
