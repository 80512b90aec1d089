/*
 * Wraps a follow-up handler so that three of its calls also reach the knowledge code: the wrapper
 * runs the knowledge function first and then hands the same id to the inner handler, while its
 * other calls go straight through. The last function reads the ids of the live exclude and include
 * marks under one access to the knowledge state.
 */
#include "dovar/knowledge/follow_ups.hpp"

#include <span>
#include <string>
#include <string_view>

#include "dovar/knowledge/forget.hpp"
#include "dovar/knowledge/ingest.hpp"
#include "dovar/knowledge/state.hpp"
#include "dovar/knowledge/worker.hpp"

namespace dovar::knowledge {
namespace {

class KnowledgeFollowUps final : public LibraryFollowUps {
public:
    explicit KnowledgeFollowUps(std::shared_ptr<LibraryFollowUps> inner) : inner_(std::move(inner)) {
        // A null inner handler is replaced by a plain base object, so the forwarding calls can use
        // inner_ without a check.
        if (!inner_) inner_ = std::make_shared<LibraryFollowUps>();
    }
    void queue_search_reindex(std::string_view id) override { inner_->queue_search_reindex(id); }
    void queue_knowledge_source(std::string_view id) override {
        knowledge::queue_brain_source(id);
        inner_->queue_knowledge_source(id);
    }
    void enqueue_recording_if_brain_enabled(std::string_view id) override {
        // The qualifier is needed: the bare name would find this member and call itself without
        // end.
        knowledge::enqueue_recording_if_brain_enabled(id);
        inner_->enqueue_recording_if_brain_enabled(id);
    }
    void search_forget_recording(std::string_view id) override { inner_->search_forget_recording(id); }
    void knowledge_forget_recording(std::string_view id) override {
        knowledge::knowledge_forget_recording(id);
        inner_->knowledge_forget_recording(id);
    }
    void forget_voice_prints(std::string_view id) override { inner_->forget_voice_prints(id); }
    void queue_people_reindex(std::span<const std::string> ids) override { inner_->queue_people_reindex(ids); }

private:
    std::shared_ptr<LibraryFollowUps> inner_;
};

}  // namespace

std::shared_ptr<LibraryFollowUps> with_knowledge_follow_ups(std::shared_ptr<LibraryFollowUps> inner) {
    return std::make_shared<KnowledgeFollowUps>(std::move(inner));
}

KnowledgeMarks knowledge_marks() {
    auto access = lock_knowledge_state();
    // A failed access gives empty marks, which a caller cannot tell from a state without marks.
    if (!access) return {};
    return KnowledgeMarks{live_mark_ids((*access)->excluded), live_mark_ids((*access)->included)};
}

}  // namespace dovar::knowledge
