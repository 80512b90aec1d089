#pragma once
// Label vectors of the organisations and topics a source names, and the
// automatic merge of a new label into a known one of the same kind that is
// close enough.

#include <span>
#include <string>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/knowledge/entity.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/type_hooks.hpp"

namespace dovar::knowledge {

// LabelItem: one mention of a new contribution (entity.hpp, where
// apply_extraction gives them).

// The smallest cosine that merges two labels.
inline constexpr float kLabelMergeThreshold = 0.82f;

// Embeds the organisation and topic labels without a vector (one request),
// records merges in `autoMerges`, and writes "vektoren.bin" and "graph.bin"
// (also unchanged). The error of loading "graph.bin"; else of writing it;
// else of reading or writing "vektoren.bin". A failing embed is no error.
// Neither journals nor emits. Holds the graph and vector locks through the
// request.
Status update_label_vectors(std::string_view model_id, TextEmbedder& embedder, std::span<const LabelItem> items);

}  // namespace dovar::knowledge
