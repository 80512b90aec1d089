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

// Never fails: unreadable stores exclude nothing. With an unreadable folder
// file every folder any index row names counts as locked.
KnowledgeScope knowledge_scope_snapshot();

}  // namespace dovar
