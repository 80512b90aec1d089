// The folder list's overview and the knowledge scope assembled from the stores.

#include <gtest/gtest.h>

#include <fstream>
#include <string>
#include <vector>

#include "dovar/library/folder_lock.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/library_overview.hpp"
#include "library_fixture.h"
#include "../support/diagnostics_events.h"
#include "dovar/storage/diagnostics_testing.hpp"

namespace dovar::library_test {
namespace {

// A folder record for the tests. Leaving `hash` out gives an unlocked folder; any text there, even
// one that is no valid hash, makes it a locked one.
StoredFolder folder(std::string id, std::string name, std::optional<std::string> parent = std::nullopt,
                    std::optional<std::string> hash = std::nullopt) {
    StoredFolder f;
    f.id = std::move(id);
    f.name = std::move(name);
    f.parentId = std::move(parent);
    f.lockHash = std::move(hash);
    return f;
}

class folders_overview : public LibraryTest {
protected:
    // The base comes first because root() has no value before it. The unlock state and the
    // diagnostics writer live outside the fixture, so they are reset on the way in and on the way
    // out.
    void SetUp() override {
        LibraryTest::SetUp();
        folder_unlock_state().reset_for_testing();
        storage::testing::reset_diagnostics_writer();
        std::filesystem::create_directories(root() / std::string(storage::kDiagnosticsFolder));
    }
    // Runs in the opposite order: the hook and the diagnostics writer are released before the base
    // deletes the folder.
    void TearDown() override {
        set_knowledge_marks_hook(nullptr);
        folder_unlock_state().reset_for_testing();
        storage::testing::reset_diagnostics_writer();
        LibraryTest::TearDown();
    }
    // The failed "scope" steps in the diagnostics log.
    std::size_t scope_failures() const {
        std::size_t n = 0;
        for (const json::Value& e : test_support::diagnostics_events(root() / std::string(storage::kDiagnosticsFolder))) {
            const json::Value* ok = e.find("ok");
            // Counts a step only when "ok" is present, is a boolean and is false; an event without
            // it is not taken as a failure.
            if (test_support::event_text(e, "step") == "scope" && ok && ok->as_bool() && !*ok->as_bool()) ++n;
        }
        return n;
    }
    // The folder id is not checked against the folder file, which lets a test file recordings
    // under a folder that does not exist.
    static void in_folder(const std::string& folder_id, int n) {
        for (int i = 0; i < n; ++i) {
            Vorgang v = dictation();
            v.folderId = folder_id;
            ASSERT_TRUE(save_vorgang(v));
        }
    }
};

// "A" and "a" are equal in lower case and keep their stored order, 2 before 3; then come "b" and
// "Sub". Folder 4 lies inside folder 1, yet folder 1 counts 2 and not 5. The recording in "gone"
// adds to no count. Folder 4 has an unusable lock hash and still counts as locked.
TEST_F(folders_overview, SortsByLowerCasedNameStablyAndCountsOnlyOwnRecordings) {
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{folder("1", "b"), folder("2", "A"), folder("3", "a"),
                                                      folder("4", "Sub", "1", "$argon2id$broken")}));
    ASSERT_TRUE(save_labels(std::vector<Label>{{"x", "beta", "red"}, {"y", "Alpha"}, {"z", "Gamma"}}));
    in_folder("1", 2);
    in_folder("4", 3);
    in_folder("gone", 1);
    auto o = library_overview();
    ASSERT_TRUE(o.has_value());
    std::vector<std::string> ids;
    for (const auto& f : o->folders) ids.push_back(f.id);
    EXPECT_EQ(ids, (std::vector<std::string>{"2", "3", "1", "4"}));
    EXPECT_EQ(o->folders[2].count, 2u);
    EXPECT_EQ(o->folders[3].count, 3u);
    EXPECT_EQ(o->folders[0].count, 0u);
    EXPECT_TRUE(o->folders[3].locked);
    EXPECT_TRUE(o->folders[3].sealed);
    EXPECT_FALSE(o->folders[2].sealed);
    ASSERT_EQ(o->labels.size(), 3u);
    // Plain byte order would put "Gamma" before "beta", so this order shows that labels are
    // compared in lower case too.
    EXPECT_EQ(o->labels[0].name, "Alpha");
    EXPECT_EQ(o->labels[1].name, "beta");
    EXPECT_EQ(o->labels[2].name, "Gamma");
}

// The overview gives up when the label file is damaged, while the snapshot still returns what it
// could read and records the problem in `unreadable`.
TEST_F(folders_overview, UnreadableLabelsFailTheOverviewButNotTheSnapshot) {
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{folder("p", "P"), folder("c", "C", "p")}));
    storage::Settings settings = storage::default_settings();
    settings.brainExcludedFolders = {"p", "nowhere"};
    settings.brainExcludedLabels = {"l"};
    storage::testing::reset_settings_cell();
    storage::publish_settings(settings);
    ASSERT_TRUE(save_labels(std::vector<Label>{{"l", "Privat"}}));
    set_knowledge_marks_hook([] { return KnowledgeMarks{{"u"}, {"i"}}; });

    KnowledgeScope s = knowledge_scope_snapshot();
    // "c" is not excluded by itself; it inherits this from its parent and carries the parent's
    // name as the reason. The size of two covers "p" and "c", so the unknown "nowhere" gets no
    // entry.
    EXPECT_EQ(s.excluded_folders.at("c"), "P");
    EXPECT_EQ(s.excluded_folders.size(), 2u);
    EXPECT_EQ(s.excluded_labels.at("l"), "Privat");
    EXPECT_TRUE(s.user_excluded.contains("u"));
    EXPECT_TRUE(s.included.contains("i"));

    { std::ofstream(labels_path(), std::ios::trunc) << "garbage"; }
    EXPECT_EQ(library_overview().error().code, "E-APP-03");
    s = knowledge_scope_snapshot();
    EXPECT_EQ(s.excluded_folders.at("c"), "P") << "the folder file still counts";
    EXPECT_TRUE(s.user_excluded.contains("u"));
    ASSERT_TRUE(s.unreadable.has_value());
    EXPECT_EQ(s.unreadable->code, "E-APP-03");
    // A label the settings exclude may be on a recording: it is held back, the others are not.
    SourceScopeFacts labelled;
    labelled.labels = {"other", "l"};
    // With the label file unreadable, an excluded label is reported under FolderLocked, the same
    // code as for a locked folder.
    EXPECT_EQ(source_inclusion_reason("r", false, labelled, s).code, InclusionCode::FolderLocked);
    labelled.labels = {"other"};
    EXPECT_EQ(source_inclusion_reason("r", false, labelled, s).code, InclusionCode::InScope);
    // Two snapshots ran, and only the one with the damaged label file logs a failed step. The
    // failed overview adds none.
    EXPECT_EQ(scope_failures(), 1u);
}

TEST_F(folders_overview, SnapshotOfAnUnreadableFolderFileHoldsBackEveryFolder) {
    // Saved while the files are still intact, so that the index names folder "f" before the folder
    // file is damaged.
    in_folder("f", 1);
    storage::Settings settings = storage::default_settings();
    settings.brainExcludedFolders = {"f"};
    storage::testing::reset_settings_cell();
    storage::publish_settings(settings);
    { std::ofstream(folders_path(), std::ios::trunc) << "garbage"; }
    // Without the index as well, nothing tells which folders exist.
    for (bool index : {true, false}) {
        SCOPED_TRACE(index ? "index readable" : "index unreadable");
        if (!index) std::ofstream(index_path(), std::ios::trunc) << "garbage";
        const KnowledgeScope s = knowledge_scope_snapshot();
        ASSERT_TRUE(s.unreadable.has_value());
        SourceScopeFacts facts;
        // "never-named" appears in neither the settings nor the index. It must be held back as
        // well, because with no folder list nothing shows that it is unlocked.
        for (const char* folder : {"f", "never-named"}) {
            facts.folder = folder;
            EXPECT_EQ(source_inclusion_reason("r", false, facts, s).code, InclusionCode::FolderLocked) << folder;
        }
        // A recording without a folder cannot be in a locked one, so it stays in scope even now.
        facts.folder.reset();
        EXPECT_EQ(source_inclusion_reason("r", false, facts, s).code, InclusionCode::InScope);
    }
    EXPECT_EQ(scope_failures(), 2u);
}

// Only "n" is in the new folder file. The recordings still point to "f" and "o", whose entries
// went with the damaged file. "o" had no lock, but that can no longer be told, so both are treated
// as locked.
TEST_F(folders_overview, SnapshotAfterAFolderResetHoldsBackEveryFolderTheResetForgot) {
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{folder("f", "F", std::nullopt, "$argon2id$broken"),
                                                      folder("o", "Offen")}));
    in_folder("f", 1);
    in_folder("o", 1);
    { std::ofstream(folders_path(), std::ios::trunc) << "garbage"; }
    // The next folder change keeps the damaged file aside and starts again.
    ASSERT_TRUE(modify_folders([](std::vector<StoredFolder>& folders) -> Result<ListChange> {
        folders.push_back(folder("n", "Neu"));
        return ListChange::Save;
    }));
    const KnowledgeScope s = knowledge_scope_snapshot();
    // Read separately from the snapshot, so the loop can check that the folder lock and the
    // knowledge scope agree on each folder.
    const LockedFolders locked = locked_folder_ids();
    SourceScopeFacts facts;
    for (const char* id : {"f", "o", "n"}) {
        facts.folder = id;
        // Compared through a string_view, because == on two character pointers would compare
        // addresses and not text.
        const bool closed = std::string_view(id) != "n";
        EXPECT_EQ(locked.contains(id), closed) << id;
        EXPECT_EQ(source_inclusion_reason("r", false, facts, s).code,
                  closed ? InclusionCode::FolderLocked : InclusionCode::InScope)
            << id;
    }
}

}  // namespace
}  // namespace dovar::library_test
