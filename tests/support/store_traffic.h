#pragma once
// Everything the recording store hands on after its saves and deletions (the
// search and knowledge queues, forgetting, the sync journal), recorded per
// recording id while installed, so that a test can see what a job did for a
// recording after some moment.

#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/library/follow_ups.hpp"
#include "dovar/storage/sync_hook.hpp"

namespace dovar::test_support {

class StoreTraffic final : public LibraryFollowUps {
public:
    // "search:<id>", "knowledge:<id>", "brain:<id>", "forget:<id>", "journal:<kind>:<id>".
    std::vector<std::string> entries() const {
        std::lock_guard lock(mutex_);
        return entries_;
    }
    // The entries naming `id`, from the mark on (0: all).
    std::vector<std::string> about(std::string_view id, std::size_t from = 0) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (std::size_t i = from; i < entries_.size(); ++i) {
            const std::string& e = entries_[i];
            if (e.size() > id.size() && e.ends_with(id) && e[e.size() - id.size() - 1] == ':') out.push_back(e);
        }
        return out;
    }
    std::size_t mark() const {
        std::lock_guard lock(mutex_);
        return entries_.size();
    }

    void queue_search_reindex(std::string_view id) override { add("search", id); }
    void queue_knowledge_source(std::string_view id) override { add("knowledge", id); }
    void enqueue_recording_if_brain_enabled(std::string_view id) override { add("brain", id); }
    void search_forget_recording(std::string_view id) override { add("forget", id); }
    void add(std::string_view what, std::string_view id) {
        std::lock_guard lock(mutex_);
        entries_.push_back(std::string(what) + ":" + std::string(id));
    }

private:
    mutable std::mutex mutex_;
    std::vector<std::string> entries_;
};

// Installs the recorder as the store's follow-ups and as the sync journal's
// hook for its lifetime.
class StoreTrafficScope {
public:
    StoreTrafficScope() : traffic_(std::make_shared<StoreTraffic>()) {
        install_library_follow_ups(traffic_);
        storage::set_sync_change_hook([t = traffic_](storage::ObjectKind kind, std::optional<std::string_view> id) {
            t->add("journal:" + std::string(storage::object_kind_name(kind)), id.value_or("*"));
        });
    }
    ~StoreTrafficScope() {
        storage::set_sync_change_hook(nullptr);
        install_library_follow_ups(nullptr);
    }
    StoreTrafficScope(const StoreTrafficScope&) = delete;
    StoreTrafficScope& operator=(const StoreTrafficScope&) = delete;

    StoreTraffic& operator*() const { return *traffic_; }
    StoreTraffic* operator->() const { return traffic_.get(); }

private:
    std::shared_ptr<StoreTraffic> traffic_;
};

}  // namespace dovar::test_support
