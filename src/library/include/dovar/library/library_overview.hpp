#pragma once
// The two read-only views of the library built from its stores: the folder
// list's overview and the knowledge scope snapshot.

#include <functional>
#include <string>
#include <unordered_set>

#include "dovar/common/error.hpp"
#include "dovar/library/scope.hpp"

namespace dovar {

// Every folder with its own row count and lock state, and every label, both
// sorted by lower-cased name. The first load error of folders, index, labels.
Result<LibraryOverview> library_overview();

// The knowledge state's marks that are not deleted.
struct KnowledgeMarks {
    std::unordered_set<std::string> excluded;
    std::unordered_set<std::string> included;
};

// Filled by the knowledge area; the default (and an unreadable state) gives
// empty sets.
using KnowledgeMarksHook = std::function<KnowledgeMarks()>;
void set_knowledge_marks_hook(KnowledgeMarksHook hook);

// Never fails. An unreadable folder file holds back every source in a
// folder, an unreadable label file every source with a label the settings
// exclude; the error is kept in `unreadable` and logged as a failed
// diagnostics step.
KnowledgeScope knowledge_scope_snapshot();

}  // namespace dovar
