#include "dovar/storage/sync_hook.hpp"

#include <array>
#include <memory>
#include <mutex>
#include <utility>

namespace dovar::storage {
namespace {

constexpr std::array<std::string_view, kObjectKindCount> kKindNames = {
    "recording",        "audio",           "person",          "type",
    "template",         "profile",         "folders",         "document",
    "knowledge-source", "knowledge-state", "knowledge-graph", "dossier",
    "member",           "conflict",        "reservation",
};

std::mutex g_mutex;
std::shared_ptr<const SyncChangeHook> g_hook;

}  // namespace

std::string_view object_kind_name(ObjectKind kind) noexcept {
    const auto i = static_cast<std::size_t>(kind);
    return i < kKindNames.size() ? kKindNames[i] : std::string_view{};
}

std::optional<ObjectKind> object_kind_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kKindNames.size(); ++i) {
        if (kKindNames[i] == name) return static_cast<ObjectKind>(i);
    }
    return std::nullopt;
}

void set_sync_change_hook(SyncChangeHook hook) {
    auto next = hook ? std::make_shared<const SyncChangeHook>(std::move(hook)) : nullptr;
    std::lock_guard lock(g_mutex);
    g_hook = std::move(next);
}

void record_sync_change(ObjectKind kind, std::optional<std::string_view> id) noexcept {
    std::shared_ptr<const SyncChangeHook> hook;
    {
        std::lock_guard lock(g_mutex);
        hook = g_hook;
    }
    if (!hook) return;
    try {
        (*hook)(kind, id);
    } catch (...) {
        // The journal's failures stay inside the journal.
    }
}

}  // namespace dovar::storage
