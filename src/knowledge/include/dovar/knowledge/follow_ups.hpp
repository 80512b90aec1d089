#pragma once
// What the knowledge area hands the library at start-up: its decorator of the
// library's follow-ups and the live marks of the knowledge scope.

#include <memory>

#include "dovar/library/follow_ups.hpp"
#include "dovar/library/library_overview.hpp"

namespace dovar::knowledge {

// Wraps `inner` (nullptr: the one that does nothing): a finished recording
// goes to enqueue_recording_if_brain_enabled; every call is passed on.
std::shared_ptr<LibraryFollowUps> with_knowledge_follow_ups(std::shared_ptr<LibraryFollowUps> inner);

// The live excluded and included marks, read through the state lock; empty
// sets when the state cannot be read (nothing is stored then).
KnowledgeMarks knowledge_marks();

}  // namespace dovar::knowledge
