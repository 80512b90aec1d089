#pragma once
// A learned knowledge base for the browser and WebKit checks, written through
// the knowledge area's own functions: the recordings saved by the store, each
// one admitted as the worker admits it, then the checked extraction written
// into its contribution as the extraction job writes it. Deterministic apart
// from the ids the store hands out and the times, which count back from now.

#include <string>

#include "dovar/common/error.hpp"

namespace dovar::test_support {

struct KnowledgeSeedOptions {
    // Switches the knowledge feature on afterwards, as "brain_enable" does.
    bool enable = true;
};

// Answers JSON: {"recordings": [ids], "clusters": [{"name", "recordings": [ids]}],
// "dictations": [ids, not in the knowledge base], "folderId", "folderName",
// "person": {"id", "label", "quotes"}, "excluded": id}.
Result<std::string> seed_knowledge_base(const KnowledgeSeedOptions& options);

}  // namespace dovar::test_support
