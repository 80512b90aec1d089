#pragma once
// What the recording store asks of the areas above it after a save or a
// deletion. Those areas install their implementation at start-up; until then
// every call does nothing. Every call is made after the store lock has been
// released and must not fail towards the store.

#include <memory>
#include <span>
#include <string>
#include <string_view>

namespace dovar {

class LibraryFollowUps {
public:
    virtual ~LibraryFollowUps() = default;

    // A saved recording is due for search indexing.
    virtual void queue_search_reindex(std::string_view id) { (void)id; }
    // A recording saved in status "done" while "brainEnabled" is on.
    virtual void queue_knowledge_source(std::string_view id) { (void)id; }
    // A recording the language model summarised or refined, for the knowledge
    // ingest queue when the knowledge settings allow it.
    virtual void enqueue_recording_if_brain_enabled(std::string_view id) { (void)id; }
    // A deleted recording leaves the search index.
    virtual void search_forget_recording(std::string_view id) { (void)id; }
    // A deleted recording leaves the knowledge store.
    virtual void knowledge_forget_recording(std::string_view id) { (void)id; }
    // A deleted recording's voice prints leave the voice store.
    virtual void forget_voice_prints(std::string_view id) { (void)id; }
    // People were renamed, deleted or merged: the search re-indexes what names
    // them. Without a running search worker nothing happens.
    virtual void queue_people_reindex(std::span<const std::string> ids) { (void)ids; }
};

// Replaces the implementation; nullptr restores the one that does nothing.
void install_library_follow_ups(std::shared_ptr<LibraryFollowUps> follow_ups);
// The installed implementation (never null).
std::shared_ptr<LibraryFollowUps> library_follow_ups();

}  // namespace dovar
