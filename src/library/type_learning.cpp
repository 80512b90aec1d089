/*
 * Stores embedding vectors of recording texts as positive or negative examples of a type, and
 * clears them on request.
 */
#include "dovar/library/type_learning.hpp"

#include <algorithm>

#include "dovar/library/recording_types.hpp"
#include "dovar/library/type_detection.hpp"
#include "dovar/library/type_hooks.hpp"

namespace dovar {

Status learn_type_example(std::string_view text, std::string_view type_id, ExampleKind kind) {
    const auto embedder = get_embedder();
    // Without an embedder there is nothing to learn, which counts as success; a text without a
    // usable centroid is treated the same way below.
    if (!embedder) return {};
    auto vector = embed_text_centroid(*embedder, text);
    if (!vector) return std::unexpected(std::move(vector.error()));
    if (vector->empty()) return {};
    const std::string model = embedder->model_id();
    return modify_recording_types([&](std::vector<RecordingType>& types) -> Result<bool> {
        auto it = std::find_if(types.begin(), types.end(),
                               [&](const RecordingType& t) { return t.id == type_id && !t.deleted; });
        if (it == types.end()) return false;
        Examples& ex = it->examples;
        // Vectors of different models cannot be compared, so a change of model drops both lists,
        // not just the one being extended.
        if (!ex.model || *ex.model != model) {
            ex.positive.clear();
            ex.negative.clear();
            ex.model = model;
        }
        auto& list = kind == ExampleKind::Positive ? ex.positive : ex.negative;
        list.push_back(std::move(*vector));
        if (list.size() > kMaxTypeExamples) {
            // New examples go to the end, so the oldest are dropped first.
            list.erase(list.begin(), list.begin() + static_cast<std::ptrdiff_t>(list.size() - kMaxTypeExamples));
        }
        return true;
    });
}

Result<RecordingType> reset_type_learning(std::string_view type_id, const Clock& clock) {
    const std::uint64_t now = clock.now_ms();
    RecordingType reset;
    auto status = modify_recording_types([&](std::vector<RecordingType>& types) -> Result<bool> {
        auto it = std::find_if(types.begin(), types.end(),
                               [&](const RecordingType& t) { return t.id == type_id && !t.deleted; });
        if (it == types.end()) return fail(ErrorCode::E_DATA_01);
        it->examples = {};
        // Learning leaves updatedMs alone, so cached profiles stay valid; a reset changes it and
        // makes the type's profile be embedded again.
        it->updatedMs = now;
        reset = *it;
        return true;
    });
    if (!status) return std::unexpected(std::move(status.error()));
    return reset;
}

}  // namespace dovar
