/*
 * Assigns, confirms, rejects and deletes the type of a recording, and keeps enough on the
 * recording to take an assignment back. Confirming stores the type first, then applies its label
 * and folder and writes a typeUndo, which a later revert reads to undo just what the assignment
 * changed. The steps are separate loads and updates by id, so an error return does not roll back
 * the steps before it. Confirm and reject report whether the summary needs a refresh, and
 * after_type_change turns that into one of two follow-up jobs.
 */
#include "dovar/library/type_actions.hpp"

#include <algorithm>
#include <vector>

#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/library/type_learning.hpp"

namespace dovar {
namespace {

bool has_label(const Vorgang& v, std::string_view label) {
    return std::find(v.labels.begin(), v.labels.end(), label) != v.labels.end();
}

// An unset state compares unequal to both values, so a recording without a state counts as not
// detected, just like a Manual one.
bool detected(const std::optional<TypeState>& state) {
    return state == TypeState::Auto || state == TypeState::Suggested;
}

}  // namespace

// The caller passes previous_category because the stored category may already be the type's base
// by now. A failed label or folder edit is not an error here: the undo just does not list it.
Result<Vorgang> apply_type_targets(std::string_view id, const RecordingType& type,
                                   std::optional<RecordingCategory> previous_category) {
    auto first = load_vorgang(id);
    if (!first) return std::unexpected(std::move(first.error()));
    const std::vector<std::string> ids = {std::string(id)};

    TypeUndo undo;
    undo.category = previous_category;
    if (type.labelId && !has_label(*first, *type.labelId)) {
        const std::vector<std::string> add = {*type.labelId};
        if (edit_vorgang_labels(ids, add, {})) {
            // The reload checks that the label really arrived. A label the recording had before is
            // not recorded either, so a revert does not take it away.
            if (auto reloaded = load_vorgang(id); reloaded && has_label(*reloaded, *type.labelId)) {
                undo.labelAdded = type.labelId;
            }
        }
    }
    if (type.folderId && first->folderId != type.folderId) {
        if (move_vorgaenge_to_folder(ids, type.folderId)) {
            undo.folderMoved = true;
            // An empty folderBefore means the recording was in no folder, which is why folderMoved
            // is a flag of its own.
            undo.folderBefore = first->folderId;
        }
    }
    // The undo is written even when neither label nor folder changed, so it replaces that of an
    // earlier assignment and still carries the category.
    return update_vorgang(id, [&](Vorgang& v) -> Status {
        v.typeUndo = undo;
        return {};
    });
}

Result<RevertedType> revert_type_assignment(std::string_view id) {
    auto first = load_vorgang(id);
    if (!first) return std::unexpected(std::move(first.error()));
    std::optional<RecordingType> type;
    // If the type is no longer found, the label can still be removed, since the undo names it, but
    // the folder stays because the check below needs the type's folder.
    if (first->typeId) type = find_recording_type(*first->typeId);
    const std::vector<std::string> ids = {std::string(id)};

    std::optional<RecordingCategory> kept_category;
    if (const auto& undo = first->typeUndo) {
        if (undo->labelAdded) {
            const std::vector<std::string> remove = {*undo->labelAdded};
            (void)edit_vorgang_labels(ids, {}, remove);
        }
        // Moves back only while the recording still lies in the type's folder. If the type moved
        // it from A to B and it was later moved to C, it stays in C.
        if (type && type->folderId && first->folderId && *first->folderId == *type->folderId && undo->folderMoved) {
            (void)move_vorgaenge_to_folder(ids, undo->folderBefore);
        }
        kept_category = undo->category;
    }
    const std::optional<TypeState> state = first->typeState;
    auto saved = update_vorgang(id, [&](Vorgang& v) -> Status {
        // A recording in state Suggested keeps its present category even if the undo holds one.
        if ((state == TypeState::Auto || state == TypeState::Manual) && kept_category) v.category = kept_category;
        v.typeId.reset();
        v.typeConfidence.reset();
        v.typeUndo.reset();
        // Manual without a typeId makes detected() false, so a second reject returns early without
        // teaching another negative example.
        v.typeState = TypeState::Manual;
        return {};
    });
    if (!saved) return std::unexpected(std::move(saved.error()));
    return RevertedType{std::move(*saved), std::move(type)};
}

// Replacing a detected type A by B teaches A a negative example, reverts A's effects, teaches B a
// positive one and then stores B. Learning results are ignored, so a failing embedder does not
// block the confirmation.
Result<TypeChange> confirm_recording_type(std::string_view id, const RecordingType& type) {
    auto first = load_vorgang(id);
    if (!first) return std::unexpected(std::move(first.error()));
    std::optional<RecordingCategory> previous = first->category;

    if (first->typeId && *first->typeId != type.id) {
        if (detected(first->typeState)) {
            (void)learn_type_example(first->text, *first->typeId, ExampleKind::Negative);
        }
        if (first->typeUndo) {
            auto reverted = revert_type_assignment(id);
            if (!reverted) return std::unexpected(std::move(reverted.error()));
            // Takes the category from before the replaced type. With Note first and Meeting set by
            // A, confirming B records Note in the new undo, not Meeting.
            previous = reverted->vorgang.category;
        }
    }
    (void)learn_type_example(first->text, type.id, ExampleKind::Positive);

    // Must run before apply_type_targets, which loads the recording again and returns its final
    // state.
    auto typed = update_vorgang(id, [&](Vorgang& v) -> Status {
        v.typeId = type.id;
        v.typeState = TypeState::Manual;
        v.category = type.base;
        return {};
    });
    if (!typed) return std::unexpected(std::move(typed.error()));
    auto applied = apply_type_targets(id, type, previous);
    if (!applied) return std::unexpected(std::move(applied.error()));
    const bool refresh = type.base != RecordingCategory::Dictation && llm_available();
    return TypeChange{std::move(*applied), refresh};
}

Result<TypeChange> reject_recording_type(std::string_view id) {
    auto first = load_vorgang(id);
    if (!first) return std::unexpected(std::move(first.error()));
    if (!detected(first->typeState)) return TypeChange{std::move(*first), false};

    auto reverted = revert_type_assignment(id);
    if (!reverted) return std::unexpected(std::move(reverted.error()));
    // Uses the type the revert looked up, as the reverted recording no longer has a typeId.
    if (reverted->type) (void)learn_type_example(first->text, reverted->type->id, ExampleKind::Negative);

    bool refresh = false;
    if (first->typeState == TypeState::Auto) {
        const bool has_summary = first->summary.has_value();
        // If the category changed back, an existing summary is refreshed. If it stayed the same,
        // the refresh also needs the rejected type to have an instruction of its own.
        if (reverted->vorgang.category != first->category) {
            refresh = has_summary;
        } else if (reverted->type) {
            refresh = !reverted->type->instruction.empty() && has_summary;
        }
    }
    return TypeChange{std::move(reverted->vorgang), refresh};
}

Result<Vorgang> after_type_change(Vorgang vorgang, bool refresh_summary) {
    // The availability is asked again here because reject_recording_type sets its flag without
    // checking it.
    if (refresh_summary && llm_available()) {
        // "summaryStale" beside "processing" tells the start-up pass that a quit
        // cut a summary refresh short, not the processing of the recording.
        auto saved = update_vorgang(vorgang.id, [](Vorgang& v) -> Status {
            v.status = VorgangStatus::Processing;
            v.summaryStale = true;
            return {};
        });
        if (!saved) return std::unexpected(std::move(saved.error()));
        start_summary_job(*saved);
        return std::move(*saved);
    }
    start_auto_template_job(vorgang.id);
    return vorgang;
}

Result<Vorgang> confirm_type_for_recording(std::string_view id, std::string_view type_id) {
    const auto type = find_recording_type(type_id);
    if (!type) return fail(ErrorCode::E_DATA_01);
    auto confirmed = confirm_recording_type(id, *type);
    if (!confirmed) return std::unexpected(std::move(confirmed.error()));
    auto followed = after_type_change(std::move(confirmed->vorgang), confirmed->refresh_summary);
    if (!followed) return followed;
    // Notifies last, when the type, its targets and any processing status are already stored.
    notify_vorgang_updated(followed->id);
    return followed;
}

Status delete_recording_type(std::string_view type_id, const Clock& clock) {
    const std::uint64_t now = clock.now_ms();
    std::string deleted_id;
    auto marked = modify_recording_types([&](std::vector<RecordingType>& types) -> Result<bool> {
        auto it = std::find_if(types.begin(), types.end(),
                               [&](const RecordingType& t) { return t.id == type_id && !t.deleted; });
        if (it == types.end()) return fail(ErrorCode::E_DATA_01);
        if (it->builtin) return fail(ErrorCode::E_TYPE_01);
        // The entry stays in the list, marked as deleted and without its examples, so lookups must
        // test the flag as the one above does.
        it->deleted = true;
        it->examples = {};
        it->updatedMs = now;
        deleted_id = it->id;
        return true;
    });
    if (!marked) return marked;
    auto rows = load_index();
    if (!rows) return std::unexpected(std::move(rows.error()));
    std::vector<std::string> typed;
    for (const IndexEntry& row : *rows) {
        if (row.typeId == deleted_id) typed.push_back(row.id);
    }
    // Clears just the type fields: category, labels and folder stay as the type left them. Unlike
    // a revert, this also unsets the state instead of leaving Manual.
    return update_vorgaenge(typed, [](Vorgang& v) -> Status {
        v.typeId.reset();
        v.typeConfidence.reset();
        v.typeState.reset();
        v.typeUndo.reset();
        return {};
    });
}

}  // namespace dovar
