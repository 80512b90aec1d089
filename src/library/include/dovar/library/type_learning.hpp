#pragma once
// Learning of recording types from the user's confirmations and rejections.

#include <cstdint>
#include <string_view>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/recording_types.hpp"

namespace dovar {

enum class ExampleKind : std::uint8_t { Positive, Negative };

// Adds the text's centroid to the type's examples. Success with nothing
// learned (and nothing written) without an embedder, for a text without
// words, a vector of the wrong size, or a type that is unknown or deleted.
// The embedding is made before the types-store lock is taken.
Status learn_type_example(std::string_view text, std::string_view type_id, ExampleKind kind);

// Forgets what an active type learned and stamps it as edited now; the
// saved type. E-DATA-01 for an unknown or deleted type.
Result<RecordingType> reset_type_learning(std::string_view type_id, const Clock& clock = system_clock());

}  // namespace dovar
