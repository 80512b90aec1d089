/*
 * Brings texts and recording types into forms that type detection can compare. Triggers are
 * searched as whole words in a normalized text, while meaning is compared through embeddings: a
 * recording becomes one centroid of its chunk vectors, and a type becomes the vector of its
 * profile text. The iterator hands out one type profile per call and takes vectors from a
 * process-wide cache guarded by a mutex. Sorting helpers put types with matching triggers first
 * and order scored candidates from high to low.
 */
#include "dovar/library/type_detection.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <map>
#include <mutex>

#include "dovar/common/utf8.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar {
namespace {

// An entry is valid only while both the model and the type's update time match; otherwise the
// vector is computed again.
struct ProfileEntry {
    std::string model;
    std::uint64_t updated_ms = 0;
    TypeVector vector;
};

struct ProfileCache {
    std::mutex mutex;
    std::map<std::string, ProfileEntry, std::less<>> entries;
};

ProfileCache& profile_cache() {
    static ProfileCache c;
    return c;
}

// Expects lower-case input and a non-empty out, since it reads out.back(). A run of other
// characters becomes a single space.
void append_normalized(std::string& out, char32_t c) {
    switch (c) {
    case U'\u00df': out += "ss"; return;
    case U'\u00e4': out += "ae"; return;
    case U'\u00f6': out += "oe"; return;
    case U'\u00fc': out += "ue"; return;
    default: break;
    }
    const bool alnum = c < 0x80 ? ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))
                                : text::is_letter_or_digit(c);
    if (alnum) {
        utf8_append(out, c);
    } else if (out.back() != ' ') {
        out += ' ';
    }
}

// IEEE total order as an integer key.
std::int32_t total_order_key(float f) noexcept {
    const auto bits = std::bit_cast<std::int32_t>(f);
    // Flipping the magnitude bits of negative floats makes a larger magnitude a smaller key: -2
    // sorts below -1, and -0 (key -1) just below +0 (key 0).
    return bits < 0 ? bits ^ 0x7fffffff : bits;
}

float candidate_score(const TypeCandidate& c) noexcept {
    constexpr float lowest = std::numeric_limits<float>::lowest();
    // NaN must not reach the sort, so it counts like a missing score and goes towards the end.
    if (!c.score || std::isnan(*c.score)) return lowest;
    return *c.score;
}

}  // namespace

// "Größe: 5 m" becomes " groesse 5 m ". The outer spaces let a plain substring search match whole
// words only; empty text gives one single space.
std::string normalize_trigger_text(std::string_view text) {
    std::string out = " ";
    out.reserve(text.size() + 2);
    std::string lowered;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        pos += step.length;
        const char32_t c = step.scalar;
        if (c < 0x80) {
            append_normalized(out, c >= 'A' && c <= 'Z' ? c - 'A' + 'a' : c);
            continue;
        }
        std::string one;
        utf8_append(one, c);
        lowered = utf8_lowercase(one);
        // Lowercasing one character can yield several code points, so each of them is normalized
        // on its own.
        for (std::size_t i = 0; i < lowered.size();) {
            const Utf8Step part = utf8_decode_step(lowered, i);
            i += part.length;
            append_normalized(out, part.scalar);
        }
    }
    if (out.back() != ' ') out += ' ';
    return out;
}

// The text must come from normalize_trigger_text too. The trigger "Plan" is searched as " plan ",
// so it hits " der plan heute " but not " planung ", and longest is 6 because both spaces count.
TriggerMatch match_type_triggers(std::span<const std::string> triggers, std::string_view normalized) {
    TriggerMatch result;
    for (const std::string& trigger : triggers) {
        const std::string n = normalize_trigger_text(trigger);
        if (n.size() < 4) continue;  // fewer than two bytes inside the outer spaces
        if (normalized.find(n) == std::string_view::npos) continue;
        result.matched = true;
        result.longest = std::max(result.longest, n.size());
    }
    return result;
}

void sort_types_for_detection(std::vector<RecordingType>& types, std::string_view normalized) {
    std::vector<std::pair<bool, std::size_t>> keys;
    keys.reserve(types.size());
    for (std::size_t i = 0; i < types.size(); ++i) {
        // Matches are computed once per type up front, as each one normalizes all triggers of the
        // type again.
        keys.emplace_back(match_type_triggers(types[i].triggers, normalized).matched, i);
    }
    // Matched types come first, and within each group own types precede built-in ones. The stable
    // sort keeps the given order among equals.
    std::stable_sort(keys.begin(), keys.end(), [&](const auto& a, const auto& b) {
        if (a.first != b.first) return a.first;
        const bool ua = !types[a.second].builtin;
        const bool ub = !types[b.second].builtin;
        return ua && !ub;
    });
    std::vector<RecordingType> sorted;
    sorted.reserve(types.size());
    for (const auto& k : keys) sorted.push_back(std::move(types[k.second]));
    types = std::move(sorted);
}

std::vector<std::string> centroid_chunks(std::string_view text) {
    std::vector<std::string> chunks;
    std::string current;
    for (const std::string_view word : text::split_words(text)) {
        // Words are never split, so one longer than the limit forms a chunk by itself. Leaving
        // room for the joining space keeps a chunk of several words within the limit.
        if (!current.empty() && current.size() + word.size() >= kCentroidChunkBytes) {
            chunks.push_back(std::move(current));
            current.clear();
        }
        if (!current.empty()) current += ' ';
        current.append(word);
    }
    if (!current.empty()) chunks.push_back(std::move(current));
    return chunks;
}

std::vector<std::size_t> centroid_chunk_picks(std::size_t n) {
    std::vector<std::size_t> picks;
    if (n <= kCentroidMaxChunks) {
        for (std::size_t i = 0; i < n; ++i) picks.push_back(i);
        return picks;
    }
    // Spreads the picks evenly and includes the first and last chunk: with a maximum of 5, nine
    // chunks would give 0, 2, 4, 6, 8. As n exceeds the maximum, no index repeats, which matters
    // because the caller moves the picked chunks out.
    for (std::size_t i = 0; i < kCentroidMaxChunks; ++i) picks.push_back(i * (n - 1) / (kCentroidMaxChunks - 1));
    return picks;
}

bool has_non_finite(std::span<const float> vector) noexcept {
    return std::any_of(vector.begin(), vector.end(), [](float x) { return !std::isfinite(x); });
}

// An empty vector means that no usable centroid exists; only a failing embedder gives an error.
Result<TypeVector> embed_text_centroid(TextEmbedder& embedder, std::string_view text) {
    std::vector<std::string> chunks = centroid_chunks(text);
    if (chunks.empty()) return TypeVector{};
    std::vector<std::string> kept;
    for (const std::size_t i : centroid_chunk_picks(chunks.size())) kept.push_back(std::move(chunks[i]));
    auto vectors = embedder.embed_documents(kept);
    if (!vectors) return std::unexpected(std::move(vectors.error()));
    if (vectors->empty()) return TypeVector{};
    const std::size_t d = vectors->front().size();
    TypeVector sum(d, 0.0f);
    for (const auto& v : *vectors) {
        if (v.size() != d) continue;
        for (std::size_t i = 0; i < d; ++i) sum[i] += v[i];
    }
    double squares = 0;
    for (const float x : sum) squares += static_cast<double>(x) * x;
    // Scaling to length 1 makes dividing by the number of chunks needless, as only the direction
    // counts. A zero sum is left alone to avoid dividing by zero.
    if (squares > 0) {
        const double length = std::sqrt(squares);
        for (float& x : sum) x = static_cast<float>(x / length);
    }
    if (d != embedder.dimension() || has_non_finite(sum)) return TypeVector{};
    return sum;
}

std::string type_profile_text(const RecordingType& type, bool german) {
    std::vector<std::string> parts;
    parts.push_back(recording_type_display_name(type));
    parts.push_back(recording_type_description(type, german));
    if (!type.triggers.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < type.triggers.size(); ++i) {
            if (i > 0) joined += ", ";
            joined += type.triggers[i];
        }
        parts.push_back(std::move(joined));
    }
    std::string out;
    for (const auto& p : parts) {
        if (p.empty()) continue;
        if (!out.empty()) out += ". ";
        out += p;
    }
    return out;
}

TypeProfileIterator::TypeProfileIterator(std::vector<RecordingType> types, std::shared_ptr<TextEmbedder> embedder,
                                         bool german)
    : types_(std::move(types)), embedder_(std::move(embedder)), german_(german) {}

// An empty optional ends the iteration: no types left, no embedder, or an earlier call that
// failed. After an error the iterator stays ended.
Result<std::optional<TypeProfile>> TypeProfileIterator::next_type_candidate() {
    if (failed_ || next_ >= types_.size() || !embedder_) return std::optional<TypeProfile>{};
    const RecordingType& type = types_[next_++];
    const std::string model = embedder_->model_id();
    ProfileCache& c = profile_cache();
    {
        // The lock is not held while embedding, so a slow model does not block other users of the
        // cache. Two threads may compute the same vector; the later insert wins.
        std::lock_guard lock(c.mutex);
        const auto it = c.entries.find(type.id);
        if (it != c.entries.end() && it->second.updated_ms == type.updatedMs && it->second.model == model) {
            return std::optional<TypeProfile>(TypeProfile{type, it->second.vector});
        }
    }
    auto vector = embedder_->embed_query(type_profile_text(type, german_));
    if (!vector) {
        failed_ = true;
        return std::unexpected(std::move(vector.error()));
    }
    // The type is still handed out, with an empty vector, but nothing is cached, so a later
    // iterator tries again.
    if (has_non_finite(*vector)) return std::optional<TypeProfile>(TypeProfile{type, {}});
    {
        std::lock_guard lock(c.mutex);
        c.entries.insert_or_assign(type.id, ProfileEntry{model, type.updatedMs, *vector});
    }
    return std::optional<TypeProfile>(TypeProfile{type, std::move(*vector)});
}

void clear_type_profile_cache() {
    ProfileCache& c = profile_cache();
    std::lock_guard lock(c.mutex);
    c.entries.clear();
}

std::size_t type_profile_cache_size() {
    ProfileCache& c = profile_cache();
    std::lock_guard lock(c.mutex);
    return c.entries.size();
}

TypeCandidate make_type_candidate(const RecordingType& type, bool german, std::optional<float> score) {
    return TypeCandidate{type.id, recording_type_display_name(type), recording_type_description(type, german),
                         type.instruction, score};
}

void sort_type_candidates(std::vector<TypeCandidate>& candidates) {
    std::stable_sort(candidates.begin(), candidates.end(), [](const TypeCandidate& a, const TypeCandidate& b) {
        // Integer keys give a strict ordering for every float, and swapping the comparison to
        // greater puts the best score first.
        return total_order_key(candidate_score(a)) > total_order_key(candidate_score(b));
    });
}

}  // namespace dovar
