#pragma once
// The one rule by which a recording without a category gets one, shared by
// the record loader and the index rows.

#include <cstddef>
#include <optional>

#include "dovar/library/record_store.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar::library_detail {

struct CategoryFacts {
    bool hotkey_made = true;
    bool inserted = false;
    double duration_seconds = 0;
    bool has_summary = false;
    std::size_t speakers = 0;
    std::size_t participants = 0;
    std::optional<RecordingCategory> summary_category;
};

inline RecordingCategory derive_category(const CategoryFacts& f) noexcept {
    const double threshold = f.hotkey_made ? 60.0 : 30.0;
    if (f.inserted || f.duration_seconds < threshold) return RecordingCategory::Dictation;
    if (!f.has_summary) {
        return f.speakers > 1 || f.duration_seconds >= 300.0 ? RecordingCategory::Meeting : RecordingCategory::Note;
    }
    if (f.participants > 1) return RecordingCategory::Meeting;
    if (f.summary_category == RecordingCategory::Meeting) return RecordingCategory::Meeting;
    return RecordingCategory::Note;
}

// Hotkey-made: origin "hotkey", or no origin and not an imported file.
inline bool is_hotkey_made(std::optional<VorgangOrigin> origin, VorgangKind kind) noexcept {
    return origin ? *origin == VorgangOrigin::Hotkey : kind != VorgangKind::File;
}

// The category of a record by the rule, with the duration as the caller
// counts it (the index row holds a cleaned one).
inline RecordingCategory derive_record_category(const Vorgang& v, double duration_seconds) {
    CategoryFacts facts;
    facts.hotkey_made = is_hotkey_made(v.origin, v.kind);
    facts.inserted = v.inserted;
    facts.duration_seconds = duration_seconds;
    facts.has_summary = v.summary.has_value();
    facts.speakers = count_distinct_speakers(v.segments);
    if (v.summary) {
        facts.participants = v.summary->participants.size();
        facts.summary_category = v.summary->category;
    }
    return derive_category(facts);
}

}  // namespace dovar::library_detail
