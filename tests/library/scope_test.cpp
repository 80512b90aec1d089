/*
 * Checks the rules that decide whether a source belongs to the knowledge scope, using values in
 * memory only. Folder and label settings become maps from id to a display name, and the inclusion
 * check reads these maps together with the facts about one source. The first reason that applies
 * wins, so several cases meet more than one condition at once. Row counts per folder and the
 * sorting by name are covered at the end.
 */
#include "dovar/library/scope.hpp"

#include <gtest/gtest.h>

namespace dovar {
namespace {

TEST(library_scope, InclusionReasonsInTheirOrder) {
    KnowledgeScope scope;
    scope.locked_folders = {"L"};
    // L is locked and excluded at the same time, which makes the order of the two checks visible.
    // C carries the name of the excluded folder above it, since that is the name a reason reports.
    scope.excluded_folders = {{"L", "Locked parent"}, {"P", "Privat"}, {"C", "Privat"}};
    scope.excluded_labels = {{"x", "Label X"}, {"y", "Label Y"}};
    scope.user_excluded = {"excluded-by-user"};
    scope.included = {"included-dictation"};
    // Takes the folder before the labels, the reverse of the order in SourceScopeFacts.
    auto facts = [](std::optional<std::string> folder, std::vector<std::string> labels, bool dictation, bool done) {
        return SourceScopeFacts{std::move(labels), std::move(folder), dictation, done};
    };
    struct Case {
        const char* name;
        std::string id;
        bool document;
        SourceScopeFacts facts;
        InclusionReason expected;
    };
    // Source r2 has an excluded folder, an excluded label and is a dictation, and the folder wins.
    // For r3 the labels are tried in the source's own order: z is not excluded, so y gives the
    // name before x is reached. Documents pass even when flagged as a dictation.
    const Case cases[] = {
        {"user excluded, in a locked folder",
         "excluded-by-user",
         false,
         facts("L", {}, false, true),
         {InclusionCode::UserExcluded, ""}},
        {"locked folder that is also excluded",
         "r1",
         false,
         facts("L", {}, false, true),
         {InclusionCode::FolderLocked, ""}},
        {"below an excluded folder",
         "r2",
         false,
         facts("C", {"x"}, true, true),
         {InclusionCode::FolderExcluded, "Privat"}},
        {"two excluded labels",
         "r3",
         false,
         facts({}, {"z", "y", "x"}, false, true),
         {InclusionCode::LabelExcluded, "Label Y"}},
        {"dictation not included", "r4", false, facts({}, {}, true, true), {InclusionCode::Dictation, ""}},
        {"dictation included", "included-dictation", false, facts({}, {}, true, true), {InclusionCode::InScope, ""}},
        {"meeting still processing", "r5", false, facts("other", {"z"}, false, false), {InclusionCode::NotDone, ""}},
        {"a document", "doc", true, document_scope_facts(), {InclusionCode::InScope, ""}},
        {"a document flagged as dictation", "doc", true, facts({}, {}, true, true), {InclusionCode::InScope, ""}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(source_inclusion_reason(c.id, c.document, c.facts, scope), c.expected);
    }
    IndexEntry row;
    row.folderId = "f";
    row.labels = {"a"};
    row.category = RecordingCategory::Dictation;
    row.status = VorgangStatus::Processing;
    // The two flags are derived: the dictation flag from the row's category, the done flag from
    // its status.
    const SourceScopeFacts from_row = source_scope_facts(row);
    EXPECT_EQ(from_row.folder, "f");
    EXPECT_EQ(from_row.labels, std::vector<std::string>{"a"});
    EXPECT_TRUE(from_row.is_dictation);
    EXPECT_FALSE(from_row.is_done);
}

TEST(library_scope, ExcludedFoldersNameTheNearestListedFolderAbove) {
    const std::vector<FolderLink> folders = {
        {"P", std::nullopt, "Privat"},
        {"C", "P", "Kind"},
        {"G", "C", "Enkel"},
        {"Q", "G", "Ausgeschlossen"},
        {"R", "Q", ""},
        {"free", std::nullopt, "Frei"},
        {"loop1", "loop2", "Schleife"},
        {"loop2", "loop1", "Zwei"},
        {"orphan", "missing", "Waise"},
    };
    const std::vector<std::string> excluded = {"P", "Q", "nonexistent"};
    // Each folder is looked up first, then its parents. G goes through C to P and gets "Privat"; R
    // stops at Q and gets "Ausgeschlossen", although P lies further up. The two loop folders have
    // no listed folder in their circle, so the walk has to end by itself, and the orphan ends at
    // its missing parent.
    const auto map = excluded_folder_map(folders, excluded);
    const std::unordered_map<std::string, std::string> expected = {
        {"P", "Privat"}, {"C", "Privat"}, {"G", "Privat"}, {"Q", "Ausgeschlossen"}, {"R", "Ausgeschlossen"}};
    EXPECT_EQ(map, expected);
    EXPECT_TRUE(excluded_folder_map(folders, std::vector<std::string>{"nonexistent"}).empty());
    const std::vector<std::string> loop = {"loop2"};
    const auto looped = excluded_folder_map(folders, loop);
    // loop2 is listed itself and loop1 finds it as its parent, so both are in the map.
    EXPECT_EQ(looped.at("loop1"), "Zwei");
    EXPECT_EQ(looped.size(), 2u);

    const std::vector<Label> labels = {{"x", "X", "red"}, {"y", "Y", "slate"}};
    const std::vector<std::string> excluded_labels = {"y", "gone"};
    // An excluded label that no longer exists gets no entry.
    EXPECT_EQ(excluded_label_map(labels, excluded_labels), (std::unordered_map<std::string, std::string>{{"y", "Y"}}));
}

TEST(library_scope, CountsAndNameOrder) {
    // The sixth row stays without a folder and must not create a count, hence the size of 2. Rows
    // in "child" are not added to "parent", which stays at 2.
    std::vector<IndexEntry> rows(6);
    rows[0].folderId = "parent";
    rows[1].folderId = "parent";
    for (int i = 2; i < 5; ++i) rows[i].folderId = "child";
    const auto counts = folder_row_counts(rows);
    EXPECT_EQ(counts.at("parent"), 2u);
    EXPECT_EQ(counts.at("child"), 3u);
    EXPECT_EQ(counts.size(), 2u);

    std::vector<FolderView> folders = {
        {"1", "b", {}, "red", false, false, 0},    {"2", "A", {}, "red", false, false, 0},
        {"3", "a", {}, "red", false, false, 0},    {"4", "Ärger", {}, "red", false, false, 0},
        {"5", "ΟΔΟΣ", {}, "red", false, false, 0}, {"6", "οδος", {}, "red", false, false, 0}};
    // "Ärger" lands behind "b", so the order follows the characters' codes and not German
    // dictionary rules.
    sort_folder_views_by_name(folders);
    std::vector<std::string> order;
    for (const auto& f : folders) order.push_back(f.id);
    // A and a are equal once lower-cased and keep their stored order; the
    // final capital sigma lower-cases to ς, as the typed word does.
    EXPECT_EQ(order, (std::vector<std::string>{"2", "3", "1", "4", "5", "6"}));
    EXPECT_EQ(name_sort_key("ΟΔΟΣ"), "οδος");

    // Stored with "beta" first, so the sort has to move a label to pass.
    std::vector<Label> labels = {{"1", "beta", "slate"}, {"2", "Alpha", "slate"}};
    sort_labels_by_name(labels);
    EXPECT_EQ(labels[0].id, "2");
}

}  // namespace
}  // namespace dovar
