#pragma once
// Giving recordings a type and taking it back: applying a type's label and
// folder, confirming, rejecting and deleting types, and the follow-up that a
// type change starts.

#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/clock.hpp"
#include "dovar/common/error.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/library/vorgang.hpp"

namespace dovar {

// Adds the type's label and moves the recording into the type's folder
// (both silently skipped when they fail), then saves a new "typeUndo" that
// records what changed and the previous category.
Result<Vorgang> apply_type_targets(std::string_view id, const RecordingType& type,
                                   std::optional<RecordingCategory> previous_category);

struct TypeChange {
    Vorgang vorgang;
    bool refresh_summary = false;
};

struct RevertedType {
    Vorgang vorgang;
    std::optional<RecordingType> type;  // the type it had, when still active
};

// Undoes what applying the recording's type changed and leaves it "manual"
// without a type.
Result<RevertedType> revert_type_assignment(std::string_view id);

Result<TypeChange> confirm_recording_type(std::string_view id, const RecordingType& type);
Result<TypeChange> reject_recording_type(std::string_view id);

// With refresh_summary and a language model: the recording saved as
// "processing" with "summaryStale" and the summary job started; otherwise the automatic-template
// job started and the recording returned as given.
Result<Vorgang> after_type_change(Vorgang vorgang, bool refresh_summary);

// The whole confirmation of a type for one recording: the active type looked
// up (E-DATA-01 when there is none), confirmed, the follow-up started and
// "vorgang-updated" emitted. Blocking; the command runs it on its pool.
Result<Vorgang> confirm_type_for_recording(std::string_view id, std::string_view type_id);

// Soft-deletes a user type (E-DATA-01 unknown or deleted, E-TYPE-01 built in)
// and clears the type from every recording in the index.
Status delete_recording_type(std::string_view type_id, const Clock& clock = system_clock());

}  // namespace dovar
