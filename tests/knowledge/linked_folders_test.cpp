// Linked folders: the refresh into the documents index, the watchers'
// registry, and the link and unlink bodies.

#include <gtest/gtest.h>

#include <stdlib.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>
#include <map>
#include <set>
#include <thread>

#include "dovar/knowledge/folder_walk.hpp"
#include "dovar/knowledge/linked_folders.hpp"
#include "dovar/knowledge/worker.hpp"
#include "dovar/platform/folder_watcher.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/storage/settings_testing.hpp"
#include "support.h"
#include "support/call_log.h"

namespace dovar::knowledge::test {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The tests change real folders under a temporary directory, run a refresh, link or unlink, and
// read back the documents index, the knowledge state, the journal and the ingest queue. The text
// of the root path is the key that ties these together: documents carry it as linkedRoot, and the
// watchers list and mark folders by it. A refresh compares the folder with the index and returns
// the ids to index and the ids to forget. Watchers and brain steps outlive a single call, so the
// tests have to stop or reset them.
class LinkedFolders : public KnowledgeTest {
protected:
    void SetUp() override {
        KnowledgeTest::SetUp();
        testing::reset_brain_requests();
        std::string tmpl = (fs::temp_directory_path() / "linked-XXXXXX").string();
        // mkdtemp replaces the X characters inside the string itself, so tmpl holds the real name
        // only after this call.
        ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
        outside_ = tmpl;
        // The linked root lies one level below the temporary directory, which leaves room beside
        // it for siblings, symlinks and a place to move the root to.
        root_ = outside_ / "notes";
        fs::create_directories(root_);
        root_key_ = root_.string();
    }
    void TearDown() override {
        // The watchers stop before the tree is deleted, so the cleanup does not mark the folder as
        // changed. The error code overload below keeps a failed delete from throwing.
        stop_linked_folder_watchers();
        testing::reset_brain_requests();
        std::error_code ec;
        fs::remove_all(outside_, ec);
        KnowledgeTest::TearDown();
    }
    static void brain(bool on) {
        // The settings start from the defaults each time, so only the brain switch differs between
        // tests.
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::default_settings();
        s.brainEnabled = on;
        storage::publish_settings(s);
    }
    void note(const fs::path& rel, std::string_view text) const { put_file_bytes(root_ / rel, text); }
    void set_mtime(const fs::path& rel, std::int64_t seconds) const {
        // Access and modification time both get whole seconds; a note set to 2'000 is expected in
        // the index as 2'000'000 milliseconds.
        struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
        ASSERT_EQ(::utimensat(AT_FDCWD, (root_ / rel).c_str(), times, 0), 0);
    }
    // The live entries of the root by file name.
    std::map<std::string, DocumentMeta> live() const {
        std::map<std::string, DocumentMeta> out;
        auto docs = load_knowledge_documents();
        EXPECT_TRUE(docs);
        for (const auto& d : *docs) {
            if (!d.deleted && d.linkedRoot == root_key_) out.emplace(fs::path(*d.path).filename().string(), d);
        }
        return out;
    }
    // Finds tombstones as well, which live() leaves out.
    std::optional<DocumentMeta> by_id(const std::string& id) const {
        auto docs = load_knowledge_documents();
        for (const auto& d : *docs) {
            if (d.id == id) return d;
        }
        return std::nullopt;
    }

    fs::path outside_;
    fs::path root_;
    std::string root_key_;
};

// One folder through the changes a refresh has to tell apart, step by step.
TEST_F(LinkedFolders, RefreshFollowsTheFolder) {
    // A document of another folder and an imported one are never touched.
    DocumentMeta other;
    other.id = "other";
    other.path = "/elsewhere/o.md";
    other.linkedRoot = "/elsewhere";
    DocumentMeta imported;
    imported.id = "imported";
    ASSERT_TRUE(update_knowledge_documents([&](std::vector<DocumentMeta>& e) -> Result<bool> {
        e = {other, imported};
        return true;
    }));
    note("a.md", "# A\nalpha");
    note("sub/b.md", "beta");
    // One byte over the limit is enough: the note is listed with an error and a title, but its id
    // is not handed out for indexing.
    note("big.md", std::string(kMaxDocumentBytes + 1, 'x'));
    note("bad.md", "ok");
    note("picture.png", "png");
    set_mtime("a.md", 1'000);
    JournalRecorder journal;

    auto first = refresh_linked_folder_documents(root_key_);
    ASSERT_TRUE(first);
    auto entries = live();
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries["big.md"].error, "E-BRAIN-01");
    EXPECT_EQ(entries["big.md"].title, "big");
    // The ids come in path order, so "sub/b.md" follows the notes at the top. "big.md" is missing
    // because of its error, and the picture has no entry at all.
    EXPECT_EQ(first->indexed, (std::vector<std::string>{entries["a.md"].id, entries["bad.md"].id, entries["b.md"].id}));
    EXPECT_TRUE(first->removed.empty());
    EXPECT_EQ(journal.entries(), std::vector<std::string>{"document"});

    // Nothing changed: no note is opened, nothing queued, the index still saved.
    const auto opens = knowledge::testing::markdown_file_opens();
    auto second = refresh_linked_folder_documents(root_key_);
    ASSERT_TRUE(second);
    // The counter shows that unchanged notes are recognised without opening them, which keeps
    // repeated refreshes of large folders cheap.
    EXPECT_EQ(knowledge::testing::markdown_file_opens(), opens);
    EXPECT_TRUE(second->indexed.empty() && second->removed.empty());
    EXPECT_EQ(journal.entries().size(), 2u);
    EXPECT_EQ(live(), entries);

    // A touched note only gets its time; an edited one keeps its id and is queued.
    set_mtime("a.md", 2'000);
    note("sub/b.md", "beta two");
    // A known note turning unreadable is forgotten but stays listed with its error.
    note("bad.md", "\xff\xfe");
    auto third = refresh_linked_folder_documents(root_key_);
    ASSERT_TRUE(third);
    auto now = live();
    EXPECT_EQ(now["a.md"].modifiedMs, 2'000'000u);
    // The new time is stored although the text is the same; the equal hash is what keeps the note
    // out of the queue.
    EXPECT_EQ(now["a.md"].contentHash, entries["a.md"].contentHash);
    EXPECT_EQ(now["b.md"].id, entries["b.md"].id);
    EXPECT_EQ(third->indexed, std::vector<std::string>{entries["b.md"].id});
    EXPECT_EQ(third->removed, std::vector<std::string>{entries["bad.md"].id});
    EXPECT_EQ(now["bad.md"].error, "E-BRAIN-02");

    // Only the permissions changed: the error stays, the file is not read again.
    ::chmod((root_ / "bad.md").c_str(), 0600);
    const auto opens_before = knowledge::testing::markdown_file_opens();
    ASSERT_TRUE(refresh_linked_folder_documents(root_key_));
    EXPECT_EQ(knowledge::testing::markdown_file_opens(), opens_before);
    EXPECT_EQ(live()["bad.md"].error, "E-BRAIN-02");

    // The error clears while the hash is the old one: queued again.
    note("bad.md", "ok");
    set_mtime("bad.md", 5'000);
    auto fourth = refresh_linked_folder_documents(root_key_);
    ASSERT_TRUE(fourth);
    EXPECT_EQ(fourth->indexed, std::vector<std::string>{entries["bad.md"].id});
    EXPECT_FALSE(live()["bad.md"].error);

    // Renamed: the old entry is tombstoned, the new name is a new id. A
    // vanished entry with an error is forgotten but stays listed.
    fs::rename(root_ / "a.md", root_ / "renamed.md");
    fs::remove(root_ / "big.md");
    auto fifth = refresh_linked_folder_documents(root_key_);
    ASSERT_TRUE(fifth);
    now = live();
    ASSERT_TRUE(now.contains("renamed.md"));
    EXPECT_NE(now["renamed.md"].id, entries["a.md"].id);
    EXPECT_EQ(fifth->indexed, std::vector<std::string>{now["renamed.md"].id});
    // "big.md" is reported as removed although it was never handed out for indexing; forgetting an
    // id does not depend on its having been indexed.
    EXPECT_EQ(fifth->removed, (std::vector<std::string>{entries["a.md"].id, entries["big.md"].id}));
    EXPECT_TRUE(by_id(entries["a.md"].id)->deleted);
    EXPECT_GT(by_id(entries["a.md"].id)->updatedMs, 0u);
    EXPECT_FALSE(by_id(entries["big.md"].id)->deleted);

    // Order kept, new entries at the end, the other documents as they were.
    auto docs = load_knowledge_documents();
    ASSERT_TRUE(docs);
    // The refresh works on the shared index, so entries that do not belong to this root must keep
    // both their place and their content.
    EXPECT_EQ((*docs)[0], other);
    EXPECT_EQ((*docs)[1], imported);
    EXPECT_EQ(docs->back().id, now["renamed.md"].id);

    // The folder is gone: every live entry without an error is tombstoned.
    fs::remove_all(root_);
    // A missing folder is a successful refresh that finds no notes, not a failure. Only "big.md"
    // still has an error here, so it is the one entry that stays listed.
    auto gone = refresh_linked_folder_documents(root_key_);
    ASSERT_TRUE(gone);
    for (const auto& [name, d] : live()) EXPECT_TRUE(d.error) << name;
}

TEST_F(LinkedFolders, ExportTargetInsideTheFolderIsLeftOut) {
    note("mine.md", "mine");
    note("Export/People/Anna.md", "generated");
    ASSERT_TRUE(refresh_linked_folder_documents(root_key_));
    ASSERT_EQ(live().size(), 2u);
    // The export target is set after the first refresh, so the generated note is already in the
    // index and the next refresh has to take it out, not merely skip it.
    ASSERT_TRUE(commit_knowledge_state([&](UserState& s, std::uint64_t now) {
        set_export_target(s, (root_ / "Export").string(), true, now);
        return Status{};
    }));
    auto refreshed = refresh_linked_folder_documents(root_key_);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->removed.size(), 1u);
    const auto entries = live();
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_TRUE(entries.contains("mine.md"));
}

TEST_F(LinkedFolders, ParallelRefreshesKeepOneLiveEntryPerPath) {
    for (int i = 0; i < 40; ++i) note("n" + std::to_string(i) + ".md", "text " + std::to_string(i));
    // Each thread writes its own slot, and both are read after the joins, so the vectors need no
    // lock.
    std::vector<std::string> indexed[2];
    std::thread a([&] { indexed[0] = refresh_linked_folder_documents(root_key_)->indexed; });
    std::thread b([&] { indexed[1] = refresh_linked_folder_documents(root_key_)->indexed; });
    a.join();
    b.join();
    auto docs = load_knowledge_documents();
    ASSERT_TRUE(docs);
    std::map<std::string, int> per_path;
    for (const auto& d : *docs) {
        if (!d.deleted) ++per_path[*d.path];
    }
    EXPECT_EQ(per_path.size(), 40u);
    for (const auto& [path, n] : per_path) EXPECT_EQ(n, 1) << path;
    // Every live id was handed out for indexing once, none that is not live.
    std::set<std::string> handed(indexed[0].begin(), indexed[0].end());
    handed.insert(indexed[1].begin(), indexed[1].end());
    EXPECT_EQ(handed.size(), 40u);
    // The set proves that each note was handed out, the sum that none was handed out twice: 25 and
    // 15 would pass, while 40 and 40 would mean that both refreshes queued everything.
    EXPECT_EQ(indexed[0].size() + indexed[1].size(), 40u);
}

TEST_F(LinkedFolders, WatchersMarkTheirRoot) {
    fs::create_directories(root_ / "sub");
    start_linked_folder_watcher(root_key_);
    // The second start for the same root must not add a second watcher; the list below still holds
    // the root once.
    start_linked_folder_watcher(root_key_);
    EXPECT_EQ(watched_linked_folders(), std::vector<std::string>{root_key_});
    // Polls every 10 ms for up to 5 seconds, because file events arrive late and at no fixed time.
    // A passing case returns at once; only a failing one uses the whole wait.
    const auto marked = [&] {
        for (auto deadline = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < deadline;) {
            if (!changed_linked_folder_roots().empty()) return true;
            std::this_thread::sleep_for(10ms);
        }
        return false;
    };
    // The pause lets late events of the last action arrive before the marks are cleared. Without
    // it the next case could pass on an event that is not its own.
    const auto settle_and_clear = [&] {
        std::this_thread::sleep_for(100ms);
        clear_changed_linked_folders();
    };
    put_file_bytes(root_ / "image.png", "png");
    // That nothing happens cannot be polled for, so the test waits a fixed time before it checks
    // that a picture marks no root.
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(changed_linked_folder_roots().empty());

    struct Case {
        const char* what;
        std::function<void()> act;
    };
    // The cases build on each other and must keep their order: the rename needs "a.md", the delete
    // needs "b.md", and "new/c.md" needs the new folder to be watched already.
    const Case cases[] = {
        {"create a note", [&] { note("a.md", "a"); }},
        {"rename a note", [&] { fs::rename(root_ / "a.md", root_ / "b.md"); }},
        {"delete a note", [&] { fs::remove(root_ / "b.md"); }},
        {"make a folder", [&] { fs::create_directory(root_ / "new"); }},
        {"note in the new folder", [&] { note("new/c.md", "c"); }},
        {"remove a folder of notes", [&] {
             note("sub/d.md", "d");
             // Writing "sub/d.md" marks the root by itself, so that mark is cleared first and the
             // one checked afterwards comes from the removal.
             settle_and_clear();
             fs::remove_all(root_ / "sub");
         }},
    };
    for (const auto& c : cases) {
        settle_and_clear();
        c.act();
        EXPECT_TRUE(marked()) << c.what;
        EXPECT_EQ(changed_linked_folder_roots(), std::vector<std::string>{root_key_}) << c.what;
    }

    stop_linked_folder_watchers();
    EXPECT_TRUE(watched_linked_folders().empty());
    EXPECT_TRUE(changed_linked_folder_roots().empty());
    note("late.md", "late");
    std::this_thread::sleep_for(300ms);
    EXPECT_TRUE(changed_linked_folder_roots().empty());
}

// Every linked folder is rescanned after a start, also one that is gone or
// not a folder to read, so that its notes leave; only a usable one is watched.
TEST_F(LinkedFolders, StartUpWatchesUsableFoldersAndRescansEveryOne) {
    put_file_bytes(outside_ / "file.md", "x");
    fs::create_directories(folder_.root() / "inside");
    put_file_bytes(folder_.root() / "inside" / "app.md", "never a note");
    // One usable root and four that are not: a missing path, a file, a folder inside the app's own
    // data and a relative path.
    const std::set<std::string> linked = {root_key_, (outside_ / "missing").string(), (outside_ / "file.md").string(),
                                          (folder_.root() / "inside").string(), "relative/notes"};
    ASSERT_TRUE(commit_knowledge_state([&](UserState& s, std::uint64_t now) {
        for (const std::string& p : linked) link_folder(s, p, now);
        return Status{};
    }));
    watch_linked_folders();
    EXPECT_EQ(watched_linked_folders(), std::vector<std::string>{root_key_});
    const auto marked = changed_linked_folder_roots();
    // Compared as sets, so the order in which the roots are marked does not matter.
    EXPECT_EQ(std::set<std::string>(marked.begin(), marked.end()), linked);
    // The rescan of a folder not to read finds nothing in it.
    for (const std::string& p : linked) {
        if (p == root_key_) continue;
        auto refreshed = refresh_linked_folder_documents(p);
        ASSERT_TRUE(refreshed) << p;
        // "inside/app.md" exists and has a note's name, so the empty result shows that the folder
        // itself is refused and not just found empty.
        EXPECT_TRUE(refreshed->indexed.empty()) << p;
    }
}

TEST_F(LinkedFolders, TheFolderStepJoinsTheOtherSteps) {
    BrainSteps steps;
    // Set before the install, so the test can tell whether the folder step is added to the steps
    // already there or replaces them.
    steps.name_next_cluster = [] { return true; };
    set_brain_steps(steps);
    install_linked_folder_step();
    const BrainSteps now = brain_steps();
    // Reset before the first assertion, since a failing ASSERT leaves the test at once and would
    // hand these steps on to later tests. The copy in "now" is still usable.
    set_brain_steps({});
    ASSERT_TRUE(now.name_next_cluster && now.refresh_linked_folder_documents);
    EXPECT_TRUE(now.name_next_cluster());
    note("a.md", "alpha");
    auto refreshed = now.refresh_linked_folder_documents(root_key_);
    ASSERT_TRUE(refreshed);
    EXPECT_EQ(refreshed->indexed.size(), 1u);
}

// ---- Link and unlink ----------------------------------------------------------------

TEST_F(LinkedFolders, LinkRefusesUnusableFoldersAndLeavesTheStateAlone) {
    // Some state on disk to compare with.
    ASSERT_TRUE(commit_knowledge_state([](UserState& s, std::uint64_t now) {
        set_source_mark(s, MarkSide::Excluded, "x", now);
        return Status{};
    }));
    fs::create_directories(folder_.root() / "below");
    put_file_bytes(outside_ / "file.md", "x");
    // "to-data/below" looks like a path outside the data folder but leads into it, so the check
    // has to be made on the resolved path.
    fs::create_directory_symlink(folder_.root(), outside_ / "to-data");
    const std::string before = file_bytes(knowledge_state_path());
    for (const fs::path& p : {fs::path(folder_.root()), folder_.root() / "below", outside_ / "file.md",
                              outside_ / "missing", outside_ / "to-data" / "below"}) {
        auto linked = link_knowledge_folder(p.string());
        ASSERT_FALSE(linked) << p;
        EXPECT_EQ(linked.error().code, "E-BRAIN-04") << p;
        // Each save seals the state anew and changes its bytes, even with equal content. Equal
        // bytes therefore mean that nothing was saved, not just that nothing differs.
        EXPECT_EQ(file_bytes(knowledge_state_path()), before) << p;
    }
    EXPECT_TRUE(watched_linked_folders().empty());
}

TEST_F(LinkedFolders, LinkThroughALinkStoresTheResolvedPathAndListsTheFolder) {
    brain(false);
    note("a.md", "alpha");
    note("broken.md", "\xff");
    fs::create_directory_symlink(root_, outside_ / "alias");
    auto handle = std::make_shared<test_support::RecordingAppHandle>();
    platform::install_app_handle(handle);
    auto items = link_knowledge_folder((outside_ / "alias").string());
    ASSERT_TRUE(items) << items.error().message;
    ASSERT_EQ(items->size(), 2u);
    EXPECT_EQ((*items)[0].title, "a");
    // The state is "pending" although the worker is off and the queue stays empty; the list
    // reports what is still to be done, not what is queued.
    EXPECT_EQ((*items)[0].state.state, "pending");
    EXPECT_TRUE((*items)[0].linked);
    EXPECT_TRUE((*items)[1].error);
    auto state = load_knowledge_state();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->linkedFolders.size(), 1u);
    // The resolved path is stored, not the alias, so a link through either name leads to the same
    // entry. The refusal further down depends on this.
    EXPECT_EQ(state->linkedFolders[0].path, root_key_);
    EXPECT_EQ(watched_linked_folders(), std::vector<std::string>{root_key_});
    // The worker is off: nothing is queued.
    auto ingest = lock_knowledge_ingest();
    ASSERT_TRUE(load_knowledge_ingest(ingest));
    EXPECT_TRUE(ingest->ledger.queue.empty());
    // Given back before the next link call, so that call does not run while the test still holds
    // the ingest store.
    ingest.release();
    const auto json = write_document_list_json(*items);
    EXPECT_NE(json.find(R"("linked":true,"sizeBytes":)"), std::string::npos);
    EXPECT_NE(json.find(R"("state":{"sourceId":")"), std::string::npos);
    // Empty fields are written as null and not left out, so a reader of the list can count on the
    // keys being there.
    EXPECT_NE(json.find(R"(","state":"pending","duplicateOf":null,"reason":null})"), std::string::npos);

    // Linked already, now through the resolved path: refused, state rewritten the same.
    const std::string before = file_bytes(knowledge_state_path());
    auto again = link_knowledge_folder(root_key_);
    ASSERT_FALSE(again);
    EXPECT_EQ(again.error().code, "E-BRAIN-04");
    EXPECT_EQ(load_knowledge_state()->linkedFolders.size(), 1u);
    // The bytes differ although the folder list does not: this refusal comes after a save, unlike
    // that of an unusable folder, which leaves the file untouched.
    EXPECT_NE(file_bytes(knowledge_state_path()), before);  // sealed anew
}

TEST_F(LinkedFolders, LinkQueuesWhileTheWorkerIsOn) {
    // Switched on before the link, because the link itself decides by this setting whether the new
    // notes are queued.
    brain(true);
    note("a.md", "alpha");
    auto items = link_knowledge_folder(root_key_);
    ASSERT_TRUE(items);
    auto ingest = lock_knowledge_ingest();
    ASSERT_TRUE(load_knowledge_ingest(ingest));
    ASSERT_EQ(ingest->ledger.queue.size(), 1u);
    EXPECT_EQ(ingest->ledger.queue[0].sourceId, (*items)[0].id);
    EXPECT_EQ(ingest->ledger.queue[0].kind, SourceKind::Document);
}

TEST_F(LinkedFolders, UnlinkAfterTheFolderWentAndLinkAgain) {
    brain(false);
    note("a.md", "alpha");
    auto first = link_knowledge_folder(root_key_);
    ASSERT_TRUE(first);
    const std::string old_id = (*first)[0].id;

    // Moved away: unlinking by the stored text still works.
    fs::rename(root_, outside_ / "away");
    JournalRecorder journal;
    ASSERT_TRUE(unlink_knowledge_folder(root_key_));
    // The state is saved before the documents, and each of the two saves leaves one journal entry.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"knowledge-state", "document"}));
    EXPECT_TRUE(load_knowledge_state()->linkedFolders.empty());
    EXPECT_TRUE(watched_linked_folders().empty());
    const auto old = by_id(old_id);
    ASSERT_TRUE(old);
    EXPECT_TRUE(old->deleted);

    fs::rename(outside_ / "away", root_);
    auto second = link_knowledge_folder(root_key_);
    ASSERT_TRUE(second);
    ASSERT_EQ(second->size(), 1u);
    // Path and text are the same as before, yet the note gets a new id: a tombstone is not brought
    // back to life by linking again.
    EXPECT_NE((*second)[0].id, old_id);
}

// The documents list shows a folder whose files all lie in subfolders as those
// subfolders; unlinking one of them ends the link, and a look-alike sibling stays.
TEST_F(LinkedFolders, UnlinkOfASubfolderEndsTheLinkOfTheFolderHoldingIt) {
    brain(false);
    note("alpha/one.md", "one");
    note("beta/two.md", "two");
    // "notes-old" begins with the same letters as "notes", so a plain comparison of text prefixes
    // would count its files as part of the root. Folders have to match by whole path parts.
    const fs::path sibling = outside_ / "notes-old";
    fs::create_directories(sibling);
    put_file_bytes(sibling / "three.md", "three");
    ASSERT_TRUE(link_knowledge_folder(root_key_));
    ASSERT_TRUE(link_knowledge_folder(sibling.string()));
    ASSERT_EQ(live().size(), 2u);

    ASSERT_TRUE(unlink_knowledge_folder((root_ / "alpha").string()));
    // "beta/two.md" goes too, although only "alpha" was named, because the link belongs to the
    // root that holds both.
    EXPECT_TRUE(live().empty());
    auto state = load_knowledge_state();
    ASSERT_TRUE(state);
    ASSERT_EQ(state->linkedFolders.size(), 1u);
    EXPECT_EQ(state->linkedFolders[0].path, sibling.string());
    EXPECT_EQ(watched_linked_folders(), std::vector<std::string>{sibling.string()});
    const auto docs = load_knowledge_documents();
    ASSERT_TRUE(docs);
    std::size_t kept = 0;
    // The condition counts as 0 or 1, so this adds up the live documents of the sibling.
    for (const auto& d : *docs) kept += !d.deleted && d.linkedRoot == sibling.string();
    EXPECT_EQ(kept, 1u);
}

TEST_F(LinkedFolders, UnlinkOfAFolderNeverLinkedStillSavesBoth) {
    JournalRecorder journal;
    auto handle = std::make_shared<test_support::RecordingAppHandle>();
    platform::install_app_handle(handle);
    ASSERT_TRUE(unlink_knowledge_folder("/never/linked"));
    // Both files are saved and journalled even though there was nothing to take out, so an unlink
    // of an unknown folder is a success and not an error.
    EXPECT_EQ(journal.entries(), (std::vector<std::string>{"knowledge-state", "document"}));
    EXPECT_TRUE(fs::exists(knowledge_state_path()));
    EXPECT_TRUE(fs::exists(build_documents_index_path()));
    // The handle guards its event list with this mutex, so it is held while the list is read. The
    // check for an empty list must come before back(), which needs at least one element.
    std::lock_guard lock(handle->mutex);
    ASSERT_FALSE(handle->events.empty());
    EXPECT_EQ(handle->events.back().first, "knowledge-changed");
}

}  // namespace
}  // namespace dovar::knowledge::test
