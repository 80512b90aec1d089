/*
 * Runs the actions that change a recording's type against stored recordings, types, labels and
 * folders, then checks what was saved. The shared fixture seeds two types, A and T, whose label
 * and folder ids are built from the type id, so a value such as LT or FA shows which type it came
 * from. A table crosses six starting states with three actions. The later tests take what the
 * table does not hold: missing or locked targets, recordings changed since the type was applied,
 * follow-up jobs and the limits on deletion.
 */
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "dovar/library/folders.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/type_actions.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/library/type_learning.hpp"
#include "type_fixture.h"

namespace dovar {
namespace {

using library_test::TypeTest;

using Labels = std::vector<std::string>;
using OptText = std::optional<std::string>;

class TypeActionsBase : public TypeTest {
protected:
    void SetUp() override {
        TypeTest::SetUp();
        // Learning stores nothing without an embedder, so the example counts in the table need one
        // from the start.
        use_embedder("m", 4);
        // With no such hook, after_type_change queues no summary job;
        // follow_ups_after_a_type_change removes it to show that.
        set_llm_available_hook([] { return true; });
        // The labels and folders must be in their stores, because apply_type_targets skips a label
        // id it cannot find there.
        ASSERT_TRUE(modify_labels([](std::vector<Label>& labels) -> Result<ListChange> {
            labels.push_back({"LA", "Label A", "slate"});
            labels.push_back({"LT", "Label T", "slate"});
            return ListChange::Save;
        }));
        ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
            folders.push_back(StoredFolder{"FA", "Folder A", std::nullopt, "slate", std::nullopt, 1});
            folders.push_back(StoredFolder{"FT", "Folder T", std::nullopt, "slate", std::nullopt, 1});
            return ListChange::Save;
        }));
        a_ = add_user_type("A", RecordingCategory::Dictation);
        t_ = add_user_type("T", RecordingCategory::Meeting);
        ASSERT_TRUE(modify_recording_types([](std::vector<RecordingType>& types) -> Result<bool> {
            for (auto& t : types) {
                if (t.id == "A" || t.id == "T") {
                    // Type A gets label LA and folder FA, type T gets LT and FT, matching the ids
                    // stored above.
                    t.labelId = "L" + t.id;
                    t.folderId = "F" + t.id;
                }
            }
            return true;
        }));
        // The copies returned by add_user_type predate the label and folder ids, so both are read
        // again. Passing the old t_ to confirm_recording_type would hand over a type without
        // targets.
        a_ = type_by_id("A");
        t_ = type_by_id("T");
        // The jobs only note their kind and recording id, so a test can compare which were queued
        // and in what order.
        set_type_change_jobs({[this](Vorgang v) { jobs_.push_back("summary:" + v.id); },
                              [this](std::string id) { jobs_.push_back("template:" + id); }});
    }

    // Returns the value that was passed in, not a reloaded one. The check is an EXPECT because a
    // gtest ASSERT cannot be used in a function that returns a value.
    Vorgang saved(Vorgang v) {
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }
    static Status learn_type_for_test(std::string_view id) {
        return learn_type_example("ein Beispiel", id, ExampleKind::Positive);
    }
    static std::size_t positives(std::string_view id) { return type_by_id(id).examples.positive.size(); }
    static std::size_t negatives(std::string_view id) { return type_by_id(id).examples.negative.size(); }

    RecordingType a_;
    RecordingType t_;
    std::vector<std::string> jobs_;
};

// ---- The state table ----------------------------------------------------------------

enum class Before { None, AutoA, SuggestedA, ManualA, ManualNone, ManualT };
// DeleteOwn removes the type itself from the store rather than acting on one recording. It deletes
// T for the ManualT rows and A for the others, even where the recording holds no type.
enum class Action { Reject, ConfirmT, DeleteOwn };

// What the recording and the two types should look like after the action. The two example counts
// are compared for Reject and ConfirmT only; a DeleteOwn row leaves them at 0 unchecked.
struct Expect {
    std::optional<TypeState> state;
    OptText type;
    Labels labels;
    OptText folder;
    std::optional<RecordingCategory> category;
    std::size_t a_negative;
    std::size_t t_positive;
    // Whether the action asks for a new summary. Deletion reports no such flag, so its rows expect
    // false.
    bool refresh;
};

struct Row {
    const char* name;
    Before before;
    Action action;
    Expect expect;
};

using RC = RecordingCategory;
constexpr auto kManual = TypeState::Manual;

// In auto_reject, type A had set LA, FA and Dictation, so rejecting removes all three, returns to
// Note and gives A one negative example. In suggested_reject nothing had been set, so the negative
// example is the main effect. A manual choice survives a reject and teaches nothing. Deleting a
// type clears the link and the state but leaves label, folder and category with the recording;
// decided_delete stays Manual because that recording has no type to lose.
const Row kRows[] = {
    {"none_reject", Before::None, Action::Reject, {std::nullopt, {}, {}, {}, RC::Note, 0, 0, false}},
    {"none_confirm", Before::None, Action::ConfirmT, {kManual, "T", {"LT"}, "FT", RC::Meeting, 0, 1, true}},
    {"none_delete", Before::None, Action::DeleteOwn, {std::nullopt, {}, {}, {}, RC::Note, 0, 0, false}},
    {"auto_reject", Before::AutoA, Action::Reject, {kManual, {}, {}, {}, RC::Note, 1, 0, true}},
    {"auto_confirm", Before::AutoA, Action::ConfirmT, {kManual, "T", {"LT"}, "FT", RC::Meeting, 1, 1, true}},
    {"auto_delete", Before::AutoA, Action::DeleteOwn, {std::nullopt, {}, {"LA"}, "FA", RC::Dictation, 0, 0, false}},
    {"suggested_reject", Before::SuggestedA, Action::Reject, {kManual, {}, {}, {}, RC::Note, 1, 0, false}},
    {"suggested_confirm", Before::SuggestedA, Action::ConfirmT, {kManual, "T", {"LT"}, "FT", RC::Meeting, 1, 1, true}},
    {"suggested_delete", Before::SuggestedA, Action::DeleteOwn, {std::nullopt, {}, {}, {}, RC::Note, 0, 0, false}},
    {"manual_reject", Before::ManualA, Action::Reject, {kManual, "A", {"LA"}, "FA", RC::Dictation, 0, 0, false}},
    {"manual_confirm", Before::ManualA, Action::ConfirmT, {kManual, "T", {"LT"}, "FT", RC::Meeting, 0, 1, true}},
    {"manual_delete", Before::ManualA, Action::DeleteOwn, {std::nullopt, {}, {"LA"}, "FA", RC::Dictation, 0, 0, false}},
    {"decided_reject", Before::ManualNone, Action::Reject, {kManual, {}, {}, {}, RC::Note, 0, 0, false}},
    {"decided_confirm", Before::ManualNone, Action::ConfirmT, {kManual, "T", {"LT"}, "FT", RC::Meeting, 0, 1, true}},
    {"decided_delete", Before::ManualNone, Action::DeleteOwn, {kManual, {}, {}, {}, RC::Note, 0, 0, false}},
    {"same_reject", Before::ManualT, Action::Reject, {kManual, "T", {"LT"}, "FT", RC::Meeting, 0, 0, false}},
    {"same_confirm", Before::ManualT, Action::ConfirmT, {kManual, "T", {"LT"}, "FT", RC::Meeting, 0, 1, true}},
    {"same_delete", Before::ManualT, Action::DeleteOwn, {std::nullopt, {}, {"LT"}, "FT", RC::Meeting, 0, 0, false}},
};

// Combines the fixture with WithParamInterface instead of TestWithParam, which would bring in a
// second testing::Test base.
class types_state_table : public TypeActionsBase, public ::testing::WithParamInterface<Row> {};

TEST_P(types_state_table, effect_on_the_recording_and_the_types) {
    const Row& row = GetParam();
    Vorgang v = dictation("eins zwei drei");
    // Every row starts from Note, which is also the previous category in the undo record, so a
    // successful undo shows up as Note.
    v.category = RC::Note;
    v.summary = Summary{};
    // Builds a recording as it looks after a type was applied. For "A" with Dictation that is
    // label LA, folder FA and an undo record saying the category was Note, LA was added and the
    // folder was moved.
    auto applied = [&](const char* type, RC base, std::optional<TypeState> state) {
        v.typeId = type;
        v.typeState = state;
        v.labels = {std::string("L") + type};
        v.folderId = std::string("F") + type;
        v.category = base;
        v.typeUndo = TypeUndo{RC::Note, std::string("L") + type, true, std::nullopt};
    };
    switch (row.before) {
    case Before::None: break;
    case Before::AutoA: applied("A", RC::Dictation, TypeState::Auto); break;
    // A suggestion is only a type id and a state. Label, folder, category and undo record stay
    // untouched, so a reject has nothing to take back.
    case Before::SuggestedA:
        v.typeId = "A";
        v.typeState = TypeState::Suggested;
        break;
    case Before::ManualA: applied("A", RC::Dictation, kManual); break;
    // Manual without a type id is the decision that the recording has no type, which differs from
    // never having had one.
    case Before::ManualNone: v.typeState = kManual; break;
    case Before::ManualT: applied("T", RC::Meeting, kManual); break;
    }
    saved(v);

    bool refresh = false;
    switch (row.action) {
    case Action::Reject: {
        auto r = reject_recording_type(v.id);
        ASSERT_TRUE(r.has_value()) << r.error().code;
        refresh = r->refresh_summary;
        break;
    }
    case Action::ConfirmT: {
        auto r = confirm_recording_type(v.id, t_);
        ASSERT_TRUE(r.has_value()) << r.error().code;
        refresh = r->refresh_summary;
        break;
    }
    case Action::DeleteOwn:
        ASSERT_TRUE(delete_recording_type(row.before == Before::ManualT ? "T" : "A"));
        break;
    }
    // Reads the recording from the store, so the checks cover what was saved and not just what the
    // action returned.
    auto after = load_vorgang(v.id);
    ASSERT_TRUE(after.has_value());
    const Expect& e = row.expect;
    EXPECT_EQ(after->typeState, e.state);
    EXPECT_EQ(after->typeId, e.type);
    EXPECT_EQ(after->labels, e.labels);
    EXPECT_EQ(after->folderId, e.folder);
    EXPECT_EQ(after->category, e.category);
    EXPECT_EQ(refresh, e.refresh);
    if (row.action != Action::DeleteOwn) {
        EXPECT_EQ(negatives("A"), e.a_negative);
        EXPECT_EQ(positives("T"), e.t_positive);
    } else {
        EXPECT_FALSE(after->typeConfidence.has_value());
        // The undo record must be gone wherever the row expects no state. For decided_delete,
        // which keeps Manual, this check always passes.
        EXPECT_FALSE(after->typeUndo.has_value() && !e.state);
    }
    // Selects the rejects that end without a type, from AutoA, SuggestedA and ManualNone. The
    // ManualA and ManualT rows keep their type and are left out.
    if (row.action == Action::Reject && e.state == kManual && !e.type) {
        EXPECT_FALSE(after->typeUndo.has_value());
        EXPECT_FALSE(after->typeConfidence.has_value());
    }
    if (row.action == Action::ConfirmT) {
        ASSERT_TRUE(after->typeUndo.has_value());
        // A recording that already has T also has LT and FT, so confirming again adds no label and
        // moves nothing, and the undo record must say so. From the other states it names LT and a
        // move.
        const bool already = row.before == Before::ManualT;
        EXPECT_EQ(after->typeUndo->labelAdded, already ? OptText{} : OptText{"LT"});
        EXPECT_EQ(after->typeUndo->folderMoved, !already);
    }
}

// The row name becomes the test name suffix, so it must be unique and hold only letters, digits
// and underscores.
INSTANTIATE_TEST_SUITE_P(types, types_state_table, ::testing::ValuesIn(kRows),
                         [](const auto& info) { return std::string(info.param.name); });

// ---- Applying targets and the other paths ----------------------------------------------

class types_actions : public TypeActionsBase {};

TEST_F(types_actions, apply_targets_edge_cases) {
    // No label and no folder: only the previous category is recorded.
    Vorgang v = saved(dictation());
    auto plain = apply_type_targets(v.id, builtin_recording_type("note"), RC::Meeting);
    ASSERT_TRUE(plain.has_value());
    EXPECT_EQ(plain->typeUndo, (TypeUndo{RC::Meeting, std::nullopt, false, std::nullopt}));

    // Label deleted from the store, already in the type's folder.
    RecordingType gone = a_;
    // The label id is not in the store and the recording already sits in FA, so nothing changes.
    // With no previous category passed either, the undo record equals a default one.
    gone.labelId = "missing";
    Vorgang in_folder = dictation();
    in_folder.folderId = "FA";
    saved(in_folder);
    auto r = apply_type_targets(in_folder.id, gone, std::nullopt);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->typeUndo, (TypeUndo{}));
    EXPECT_TRUE(r->labels.empty());

    // The type's folder locked: the move fails silently, the label still comes.
    ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        for (auto& f : folders) {
            if (f.id == "FT") {
                f.lockHash = "$argon2id$v=19$m=19456,t=2,p=1$c2FsdHNhbHQ$aGFzaGhhc2hoYXNoaGFzaGhhc2hoYXNoaGFzaA";
            }
        }
        return ListChange::Save;
    }));
    Vorgang w = saved(dictation());
    auto locked = apply_type_targets(w.id, t_, RC::Note);
    ASSERT_TRUE(locked.has_value());
    EXPECT_EQ(locked->labels, Labels{"LT"});
    EXPECT_FALSE(locked->folderId.has_value());
    // The record states what really happened: LT was added, but no folder was moved.
    EXPECT_EQ(locked->typeUndo, (TypeUndo{RC::Note, "LT", false, std::nullopt}));

    // An id with no stored recording gives an error, not an empty result.
    EXPECT_EQ(apply_type_targets("5f0c5a5e-0000-4000-8000-000000000000", t_, std::nullopt).error().code,
              "E-DATA-01");
}

// The undo record says the folder was moved, but the recording is now in FT and not in A's folder
// FA. The later choice wins: the folder stays, while the label is still removed.
TEST_F(types_actions, reject_auto_after_the_user_moved_it) {
    Vorgang v = dictation();
    v.typeId = "A";
    v.typeState = TypeState::Auto;
    v.labels = {"LA"};
    v.folderId = "FT";
    v.category = RC::Dictation;
    v.typeUndo = TypeUndo{std::nullopt, "LA", true, std::nullopt};
    saved(v);
    auto r = reject_recording_type(v.id);
    ASSERT_TRUE(r.has_value());
    EXPECT_EQ(r->vorgang.folderId, OptText{"FT"});
    EXPECT_TRUE(r->vorgang.labels.empty());
    EXPECT_EQ(r->vorgang.category, RC::Dictation);  // no category in the undo record
    // The category did not change, so the summary need not be made again.
    EXPECT_FALSE(r->refresh_summary);
}

// The label can still be removed because the undo record names it. For the folder the record has
// just a moved flag, and the recording stays in FA.
TEST_F(types_actions, reject_auto_of_a_deleted_type_still_removes_its_label) {
    Vorgang v = dictation();
    v.typeId = "A";
    v.typeState = TypeState::Auto;
    v.labels = {"LA"};
    v.folderId = "FA";
    v.category = RC::Dictation;
    v.typeUndo = TypeUndo{RC::Note, "LA", true, std::nullopt};
    saved(v);
    // This helper leaves the recording's link to A in place. delete_recording_type would clear it,
    // and there would be nothing left to reject.
    ASSERT_TRUE(delete_type_for_test("A"));
    auto r = reject_recording_type(v.id);
    ASSERT_TRUE(r.has_value());
    EXPECT_TRUE(r->vorgang.labels.empty());
    EXPECT_EQ(r->vorgang.folderId, OptText{"FA"});
    EXPECT_EQ(r->vorgang.category, RC::Note);
    EXPECT_EQ(r->vorgang.typeState, kManual);
    // A deleted type learns nothing, not even from being rejected.
    EXPECT_EQ(negatives("A"), 0u);
}

TEST_F(types_actions, follow_ups_after_a_type_change) {
    Vorgang v = saved(dictation());
    auto kept = after_type_change(v, false);
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->status, VorgangStatus::Done);
    auto refreshed = after_type_change(v, true);
    ASSERT_TRUE(refreshed.has_value());
    EXPECT_EQ(refreshed->status, VorgangStatus::Processing);
    EXPECT_EQ(load_vorgang(v.id)->status, VorgangStatus::Processing);
    // Compared once for both calls, so this fixes the total and the order: one template job, then
    // one summary job.
    EXPECT_EQ(jobs_, (std::vector<std::string>{"template:" + v.id, "summary:" + v.id}));

    set_llm_available_hook(nullptr);
    jobs_.clear();
    auto without = after_type_change(v, true);
    ASSERT_TRUE(without.has_value());
    // Without a language model a requested refresh still queues the template job but no summary.
    EXPECT_EQ(jobs_, std::vector<std::string>{"template:" + v.id});
}

// Type A has base Dictation. Confirming it on an untyped recording asks for no summary, whereas
// confirming T, with base Meeting, does so in all six table rows.
TEST_F(types_actions, confirming_a_dictation_type_never_refreshes) {
    Vorgang v = saved(dictation());
    auto r = confirm_recording_type(v.id, a_);
    ASSERT_TRUE(r.has_value());
    EXPECT_FALSE(r->refresh_summary);
    EXPECT_EQ(r->vorgang.category, RC::Dictation);
}

TEST_F(types_actions, delete_rules) {
    EXPECT_EQ(delete_recording_type("unknown").error().code, "E-DATA-01");
    for (const char* id : {"dictation", "note", "meeting"}) {
        const std::string before = raw_file(recording_types_path());
        EXPECT_EQ(delete_recording_type(id).error().code, "E-TYPE-01");
        // The refusal must come before any write, so the file has to stay the same byte for byte.
        EXPECT_EQ(raw_file(recording_types_path()), before);
    }
    use_embedder("m", 4);
    Vorgang v = dictation();
    v.typeId = "A";
    v.typeConfidence = 80;
    v.typeState = TypeState::Auto;
    saved(v);
    // Gives A an example first, so that the checks below show the deletion erasing it.
    ASSERT_TRUE(learn_type_for_test("A"));
    FakeClock clock(4242);
    ASSERT_TRUE(delete_recording_type("A", clock));
    // A type already marked as deleted counts as unknown, so a second deletion fails like the one
    // for "unknown".
    EXPECT_EQ(delete_recording_type("A").error().code, "E-DATA-01");
    // Forces the next read to come from the file, which proves the deletion was stored and not
    // only cached.
    clear_recording_type_caches();
    const RecordingType a = type_by_id("A");
    // The entry stays in the store with a deleted flag and the time of deletion; its examples and
    // their model name are erased.
    EXPECT_TRUE(a.deleted);
    EXPECT_EQ(a.updatedMs, 4242u);
    EXPECT_TRUE(a.examples.empty());
    EXPECT_FALSE(a.examples.model.has_value());
    EXPECT_EQ(types_plain().find("\"examples\""), std::string::npos);
    const auto after = load_vorgang(v.id);
    EXPECT_FALSE(after->typeConfidence.has_value());
    EXPECT_FALSE(after->typeState.has_value());
}

}  // namespace
}  // namespace dovar
