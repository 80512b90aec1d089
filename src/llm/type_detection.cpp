/*
 * Ranks recording types against a text, turns the ranking into a proposal with a confidence, and
 * settles which type a Vorgang gets. The results form a chain: candidates yield a proposal, the
 * proposal and trigger matches yield a decision, and the decision is logged or written to the
 * Vorgang. Embeddings are tried first for the ranking, with trigger matching as the fallback. No
 * state is kept here between calls, so the type list is passed in afresh at each step that needs
 * it.
 */
#include "dovar/llm/type_detection.hpp"

#include <algorithm>
#include <cmath>

#include "dovar/storage/diagnostics.hpp"

namespace dovar::llm {
namespace {

// Vectors of unequal length are compared over their common prefix, and an empty one gives 0. The
// sum runs in double so that rounding errors stay small over many floats.
float dot(std::span<const float> a, std::span<const float> b) noexcept {
    const std::size_t n = std::min(a.size(), b.size());
    double sum = 0;
    for (std::size_t i = 0; i < n; ++i) sum += static_cast<double>(a[i]) * b[i];
    return static_cast<float>(sum);
}

// The highest dot product with one of the vectors; none for an empty list.
std::optional<float> best_dot(std::span<const float> text, const std::vector<TypeVector>& vectors) {
    std::optional<float> best;
    for (const auto& v : vectors) {
        const float d = dot(text, v);
        if (!best || d > *best) best = d;
    }
    return best;
}

// Starts from the match with the profile vector and lets the examples shift it. With 0.5 for the
// profile and 0.8 for the best positive example the score is 0.2 + 0.48 = 0.68. A best negative
// example of 0.70 exceeds that by 0.02 and pulls it down to 0.66.
float type_score(std::span<const float> text, const TypeProfile& profile, std::string_view model) {
    float s = dot(text, profile.vector);
    const Examples& examples = profile.type.examples;
    // Vectors from different embedding models are not comparable, so examples made with another
    // model are left out.
    if (examples.empty() || examples.model != model) return s;
    if (const auto p = best_dot(text, examples.positive)) s = 0.4f * s + 0.6f * *p;
    // This compares with the blended score and so must follow the positive step. A negative
    // example at or below the score changes nothing.
    if (const auto n = best_dot(text, examples.negative); n && *n > s) s = s - (*n - s);
    return s;
}

// None when the embedder fails on the text or on any type's profile.
std::optional<std::vector<TypeCandidate>> rank_by_meaning(std::string_view text,
                                                          std::span<const RecordingType> types,
                                                          const std::shared_ptr<TextEmbedder>& embedder,
                                                          bool german) {
    auto centroid = embed_text_centroid(*embedder, text);
    if (!centroid || centroid->empty()) return std::nullopt;
    const std::string model = embedder->model_id();
    // The profiles follow the UI language, while the candidates below are made with the caller's
    // `german`.
    TypeProfileIterator profiles(std::vector<RecordingType>(types.begin(), types.end()), embedder,
                                 ui_language_is_german());
    std::vector<TypeCandidate> ranked;
    ranked.reserve(types.size());
    for (;;) {
        // The result is nested: an empty outer value is a failure, an empty inner one the end of
        // the list. A failure drops the candidates gathered so far, so a partial ranking is never
        // returned.
        auto next = profiles.next_type_candidate();
        if (!next) return std::nullopt;
        if (!*next) break;
        const TypeProfile& profile = **next;
        ranked.push_back(make_type_candidate(profile.type, german, type_score(*centroid, profile, model)));
    }
    sort_type_candidates(ranked);
    return ranked;
}

}  // namespace

Result<std::vector<RecordingType>> list_detection_types() { return list_active_recording_types(); }

// Keeps the input order. Deleted types are dropped in either case, the type with the id
// "dictation" only on request.
std::vector<RecordingType> select_detection_candidates(std::span<const RecordingType> types,
                                                       bool without_dictation) {
    std::vector<RecordingType> out;
    for (const RecordingType& t : types) {
        if (t.deleted || (without_dictation && t.id == "dictation")) continue;
        out.push_back(t);
    }
    return out;
}

std::vector<TypeCandidate> rank_type_candidates(std::string_view text, std::span<const RecordingType> types,
                                                const std::shared_ptr<TextEmbedder>& embedder,
                                                RecordingLanguage language) {
    const bool german = language == RecordingLanguage::De;
    if (embedder) {
        // A failed embedding ranking is not reported to the caller; the trigger ranking below
        // takes over. It carries no scores and is cut at kTriggerCandidates, whereas the embedding
        // ranking holds an entry for each profile.
        if (auto ranked = rank_by_meaning(text, types, embedder, german)) return std::move(*ranked);
    }
    const std::string normalized = normalize_trigger_text(text);
    std::vector<RecordingType> ordered(types.begin(), types.end());
    sort_types_for_detection(ordered, normalized);
    std::vector<TypeCandidate> out;
    for (std::size_t i = 0; i < ordered.size() && i < kTriggerCandidates; ++i) {
        out.push_back(make_type_candidate(ordered[i], german, std::nullopt));
    }
    return out;
}

std::optional<TypeProposal> ranking_proposal(std::span<const TypeCandidate> ranked) {
    if (ranked.empty() || !ranked.front().score || !std::isfinite(*ranked.front().score)) return std::nullopt;
    const double s1 = *ranked.front().score;
    // A lead of 0.1 or more over the second keeps the full base, and a tie halves it. Without a
    // usable second score there is nothing to doubt, so the base stays whole.
    double margin = 1.0;
    if (ranked.size() > 1 && ranked[1].score && std::isfinite(*ranked[1].score)) {
        margin = 0.5 + 0.5 * std::clamp((s1 - *ranked[1].score) / 0.1, 0.0, 1.0);
    }
    const double base = std::clamp((s1 - 0.35) / 0.35, 0.0, 1.0);
    const double confidence = std::min(std::round(base * 100.0 * margin), 255.0);
    return TypeProposal{ranked.front().id, static_cast<std::uint8_t>(confidence)};
}

std::optional<TypeDecision> decide_type_assignment(const std::optional<TypeProposal>& proposal,
                                                   std::string_view text, std::span<const RecordingType> types) {
    const std::string normalized = normalize_trigger_text(text);
    if (proposal) {
        // A proposal naming a deleted or unknown type is ignored, and the trigger search below
        // decides alone.
        const auto it = std::find_if(types.begin(), types.end(), [&](const RecordingType& t) {
            return !t.deleted && t.id == proposal->type_id;
        });
        if (it != types.end()) {
            const std::uint8_t c = proposal->confidence;
            // A trigger match backs up the proposal: kSuggestConfidence is then enough for Auto,
            // and a lower confidence still yields a suggestion. Without a match, a confidence
            // below both thresholds falls through to the search over all types.
            if (match_type_triggers(it->triggers, normalized).matched) {
                return TypeDecision{it->id, c, c >= kSuggestConfidence ? TypeState::Auto : TypeState::Suggested};
            }
            if (c >= kAssignConfidence) return TypeDecision{it->id, c, TypeState::Auto};
            if (c >= kSuggestConfidence) return TypeDecision{it->id, c, TypeState::Suggested};
        }
    }

    const RecordingType* best = nullptr;
    std::size_t best_length = 0;
    for (const RecordingType& t : types) {
        if (t.deleted) continue;
        const TriggerMatch m = match_type_triggers(t.triggers, normalized);
        if (!m.matched) continue;
        // On equal length the later type wins, unless it is built in and the
        // one so far is the user's own.
        const bool better = best == nullptr || m.longest > best_length ||
                            (m.longest == best_length && !(t.builtin && !best->builtin));
        if (better) {
            best = &t;
            best_length = m.longest;
        }
    }
    if (best == nullptr) return std::nullopt;
    std::optional<std::uint8_t> confidence;
    if (proposal && proposal->type_id == best->id) confidence = proposal->confidence;
    // A type found by its triggers alone is only suggested, never assigned as Auto.
    return TypeDecision{best->id, confidence, TypeState::Suggested};
}

void log_type_detection(std::string_view recording_id, const TypeDecision& decision) {
    storage::DiagStepTimer step = storage::start_diag_step(recording_id, "vorgang", "type_detect");
    step.add_metric("state", decision.state == TypeState::Auto ? 1 : 2);
    // Metrics are plain numbers, so a missing confidence is logged as -1, which no real confidence
    // can be.
    step.add_metric("confidence", decision.confidence ? static_cast<double>(*decision.confidence) : -1.0);
    step.add_metric("custom", is_builtin_type_id(decision.type_id) ? 0 : 1);
    storage::finish_diag_step(std::move(step), Status{});
}

void set_vorgang_type(Vorgang& vorgang, const TypeDecision& decision, std::span<const RecordingType> types) {
    vorgang.typeId = decision.type_id;
    vorgang.typeConfidence = decision.confidence;
    vorgang.typeState = decision.state;
    // A suggestion leaves the category and any earlier undo record as they were.
    if (decision.state != TypeState::Auto) return;
    const auto it = std::find_if(types.begin(), types.end(),
                                 [&](const RecordingType& t) { return t.id == decision.type_id; });
    if (it == types.end()) return;
    // The old category has to be saved before the next line overwrites it.
    vorgang.typeUndo = TypeUndo{vorgang.category, std::nullopt, false, std::nullopt};
    vorgang.category = it->base;
}

}  // namespace dovar::llm
