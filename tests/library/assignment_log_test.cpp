// Folders and labels of many recordings through the assignment log: what
// every reader sees at once, what later writes keep, and what a start finds
// after a stop, all on the real store files.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/library_testing.hpp"
#include "dovar/storage/damaged.hpp"
#include "dovar/storage/durable_testing.hpp"
#include "library_fixture.h"

namespace dovar::library_test {
namespace {

namespace fs = std::filesystem;
using storage::testing::BatchStep;

const std::optional<std::string> kTarget = std::string("t");
const std::vector<std::string> kLabel = {"l"};

class library_assignments : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        StoredFolder target;
        target.id = "t";
        target.name = "Ziel";
        ASSERT_TRUE(save_folders(std::vector<StoredFolder>{target}));
        ASSERT_TRUE(save_labels(std::vector<Label>{{"l", "Wichtig", "red"}}));
        for (std::uint64_t i = 0; i < 5; ++i) {
            Vorgang v = dictation("eins zwei drei", 1'700'000'000'000 - i * 1000);
            ASSERT_TRUE(save_vorgang(v));
            ids_.push_back(v.id);
        }
        // Nothing goes into the record files until a test lets it.
        library_testing::hold_assignment_folding(true);
        log().clear();
    }

    void TearDown() override {
        storage::testing::set_batch_fault(nullptr);
        library_testing::set_batch_chunk_records(0);
        library_testing::hold_assignment_folding(false);
        LibraryTest::TearDown();
    }

    const std::vector<std::string>& ids() const { return ids_; }

    // Moved into "t" and labelled "l", in the log only.
    void move_and_label() {
        ASSERT_TRUE(move_vorgaenge_to_folder(ids_, kTarget));
        ASSERT_TRUE(edit_vorgang_labels(ids_, kLabel, {}));
        ASSERT_EQ(library_testing::assignment_log_entries(), ids_.size());
    }

    // The record as its file alone holds it.
    static Vorgang file_of(const std::string& id) {
        auto v = read_vorgang_json(read_plain(*vorgang_path(id), storage::labels::kRecordingRecord));
        EXPECT_TRUE(v.has_value()) << id;
        return v ? *v : Vorgang{};
    }

    // As the program's next start meets the folder.
    static IndexRepair start_again() {
        library_testing::forget_assignment_log();
        return repair_recording_index();
    }

    static void expect_row(const std::string& id, const std::optional<std::string>& folder,
                           const std::vector<std::string>& labels) {
        auto rows = load_index();
        ASSERT_TRUE(rows.has_value());
        for (const IndexEntry& row : *rows) {
            if (row.id != id) continue;
            EXPECT_EQ(row.folderId, folder) << id;
            EXPECT_EQ(row.labels, labels) << id;
            return;
        }
        ADD_FAILURE() << "no row for " << id;
    }

    static void expect_record(const std::string& id, const std::optional<std::string>& folder,
                              const std::vector<std::string>& labels) {
        auto v = load_vorgang(id);
        ASSERT_TRUE(v.has_value()) << id;
        EXPECT_EQ(v->folderId, folder) << id;
        EXPECT_EQ(v->labels, labels) << id;
    }

private:
    std::vector<std::string> ids_;
};

TEST_F(library_assignments, EveryReaderSeesTheMoveAndTheLabelsAtOnce) {
    move_and_label();
    for (const auto& id : ids()) {
        SCOPED_TRACE(id);
        EXPECT_EQ(file_of(id).folderId, std::nullopt) << "the file is not written on the command's path";
        expect_record(id, kTarget, kLabel);
        expect_row(id, kTarget, kLabel);
    }
    // A store opened afresh on the same folder reads the log from its file.
    library_testing::forget_assignment_log();
    for (const auto& id : ids()) expect_record(id, kTarget, kLabel);
    // A change of the whole record reads the record with its entry and keeps it.
    ASSERT_TRUE(update_vorgang(ids()[0], [](Vorgang& v) -> Status {
        v.title = "Neu";
        return {};
    }));
    expect_record(ids()[0], kTarget, kLabel);
    EXPECT_EQ(file_of(ids()[0]).folderId, kTarget);

    // The follow-ups of a save ran for each, outside the store lock.
    const auto calls = log().calls();
    for (const auto& id : ids()) {
        const auto expected = id == ids()[0] ? 3 : 2;  // moved, labelled (and renamed)
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "sync:recording:" + id), expected) << id;
    }
    EXPECT_TRUE(log().lock_was_always_free());

    library_testing::hold_assignment_folding(false);
    library_testing::wait_for_assignment_folding();
    EXPECT_EQ(library_testing::assignment_log_entries(), 0u);
    for (const auto& id : ids()) {
        EXPECT_EQ(file_of(id).folderId, kTarget) << id;
        EXPECT_EQ(file_of(id).labels, kLabel) << id;
    }
}

// Readers of a record while its entry goes into its file never see it without the move.
TEST_F(library_assignments, ReadersDuringTheFoldingSeeTheMoveThroughout) {
    // One record a chunk: each goes into its file and out of the log on its own.
    library_testing::set_batch_chunk_records(1);
    std::size_t reads = 0;
    for (int round = 0; round < 40; ++round) {
        const std::optional<std::string> folder = round % 2 == 0 ? kTarget : std::nullopt;
        ASSERT_TRUE(move_vorgaenge_to_folder(ids(), folder));
        std::atomic<bool> done{false};
        std::size_t wrong = 0;
        std::thread reader([&] {
            while (!done.load()) {
                for (const auto& id : ids()) {
                    auto v = load_vorgang(id);
                    if (!v || v->folderId != folder) ++wrong;
                    ++reads;
                }
            }
        });
        library_testing::hold_assignment_folding(false);
        library_testing::wait_for_assignment_folding();
        library_testing::hold_assignment_folding(true);
        done.store(true);
        reader.join();
        ASSERT_EQ(wrong, 0u) << "round " << round;
        ASSERT_EQ(library_testing::assignment_log_entries(), 0u);
    }
    EXPECT_GT(reads, 0u);
}

// Later writes of a moved record, before its file holds the move: none of
// them is undone by the log, neither now nor after the next start.
TEST_F(library_assignments, ALaterWriteOfAMovedRecordIsNotUndoneByItsEntry) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> write;
        bool exists;
        std::optional<std::string> folder;
        std::vector<std::string> labels;
        std::string title;
    } cases[] = {
        {"renamed by the user",
         [](const std::string& id) {
             ASSERT_TRUE(update_vorgang(id, [](Vorgang& v) -> Status {
                 v.title = "Umbenannt";
                 return {};
             }));
         },
         true, kTarget, kLabel, "Umbenannt"},
        {"moved out by a job that writes the whole record",
         [](const std::string& id) {
             ASSERT_TRUE(update_vorgang(id, [](Vorgang& v) -> Status {
                 v.folderId.reset();
                 v.title = "Job";
                 return {};
             }));
         },
         true, std::nullopt, kLabel, "Job"},
        {"another device's folder and labels, as sync applies them",
         [](const std::string& id) {
             Vorgang remote = *load_vorgang(id);
             remote.folderId.reset();
             remote.labels.clear();
             remote.title = "Von drüben";
             auto saved = save_vorgang_if(remote, [](const Vorgang* stored) { return stored != nullptr; });
             ASSERT_TRUE(saved && *saved);
         },
         true, std::nullopt, {}, "Von drüben"},
        {"moved again by the command", [](const std::string& id) {
             ASSERT_TRUE(move_vorgaenge_to_folder(std::vector<std::string>{id}, std::nullopt));
         },
         true, std::nullopt, kLabel, "Titel"},
        {"deleted", [](const std::string& id) { ASSERT_TRUE(delete_recording_data(id)); }, false, {}, {}, {}},
        {"deleted and the same id saved again without a folder",
         [](const std::string& id) {
             Vorgang again = *load_vorgang(id);
             ASSERT_TRUE(delete_recording_data(id));
             again.folderId.reset();
             again.labels.clear();
             ASSERT_TRUE(save_vorgang(again));
         },
         true, std::nullopt, {}, "Titel"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        library_testing::hold_assignment_folding(true);
        ASSERT_TRUE(move_vorgaenge_to_folder(ids(), std::nullopt));
        ASSERT_TRUE(edit_vorgang_labels(ids(), {}, kLabel));
        const std::string id = ids()[1];
        ASSERT_TRUE(update_vorgang(id, [](Vorgang& v) -> Status {
            v.title = "Titel";
            return {};
        }));
        library_testing::hold_assignment_folding(false);
        library_testing::wait_for_assignment_folding();
        library_testing::hold_assignment_folding(true);
        move_and_label();
        c.write(id);
        const auto check = [&](const char* when) {
            SCOPED_TRACE(when);
            auto v = load_vorgang(id);
            if (!c.exists) {
                EXPECT_FALSE(v.has_value());
                EXPECT_FALSE(fs::exists(*vorgang_path(id)));
                const auto listed = index_ids();
                EXPECT_EQ(std::count(listed.begin(), listed.end(), id), 0);
                return;
            }
            expect_record(id, c.folder, c.labels);
            expect_row(id, c.folder, c.labels);
            if (v) {
                EXPECT_EQ(v->title, c.title);
            }
            // The others keep the move.
            expect_record(ids()[2], kTarget, kLabel);
        };
        check("at once");
        // A stop before the log went into the files: the next start folds it.
        start_again();
        check("after a new start");
        EXPECT_EQ(library_testing::assignment_log_entries(), 0u);
        if (c.exists) {
            EXPECT_EQ(file_of(id).folderId, c.folder);
            EXPECT_EQ(file_of(id).labels, c.labels);
        }
        if (!c.exists) {
            // Back for the next case, with a new id.
            Vorgang v = dictation("eins zwei drei", 1'700'000'000'000 - 1000);
            ASSERT_TRUE(save_vorgang(v));
            const_cast<std::vector<std::string>&>(ids())[1] = v.id;
        }
    }
}

TEST_F(library_assignments, AStartAfterAStopBringsTheRowsAndTheRecordFilesUpToTheLog) {
    // Stopped between the log and the index: the index on the disk is the old one.
    const fs::path old_index = root() / "index-before";
    fs::copy_file(index_path(), old_index);
    move_and_label();
    fs::copy_file(old_index, index_path(), fs::copy_options::overwrite_existing);
    for (const auto& id : ids()) expect_row(id, std::nullopt, {});
    const IndexRepair repair = start_again();
    EXPECT_EQ(repair.assigned, ids().size());
    EXPECT_EQ(library_testing::assignment_log_entries(), 0u);
    for (const auto& id : ids()) {
        SCOPED_TRACE(id);
        expect_row(id, kTarget, kLabel);
        EXPECT_EQ(file_of(id).folderId, kTarget);
        EXPECT_EQ(file_of(id).labels, kLabel);
    }
}

// The folding itself stopped dead: each record file is old or new, the log
// still holds every entry, and the next start ends the work.
TEST_F(library_assignments, AStopWhileTheFilesAreBroughtUpToDateLosesNothing) {
    library_testing::set_batch_chunk_records(2);
    const struct {
        const char* name;
        BatchStep step;
        int count;
        std::size_t entries_left;
    } stops[] = {
        {"first chunk staged", BatchStep::Stage, 2, 5},
        {"first chunk in place, the log not yet written", BatchStep::Exchanged, 1, 5},
        {"second chunk in place", BatchStep::Exchanged, 2, 3},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        ASSERT_TRUE(move_vorgaenge_to_folder(ids(), std::nullopt));
        ASSERT_TRUE(edit_vorgang_labels(ids(), {}, kLabel));
        start_again();
        ASSERT_EQ(library_testing::assignment_log_entries(), 0u);
        move_and_label();
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int seen = 0;
            storage::testing::set_batch_fault([&](BatchStep s, std::size_t) -> std::optional<AppError> {
                if (s == stop.step && ++seen == stop.count) ::_exit(0);
                return std::nullopt;
            });
            (void)repair_recording_index();
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the folding ended before the stop";
        library_testing::forget_assignment_log();
        EXPECT_EQ(library_testing::assignment_log_entries(), stop.entries_left);
        for (const auto& id : ids()) {
            const Vorgang file = file_of(id);
            EXPECT_EQ(file.folderId == kTarget, file.labels == kLabel) << "half a record " << id;
            expect_record(id, kTarget, kLabel);
        }
        start_again();
        EXPECT_EQ(library_testing::assignment_log_entries(), 0u);
        for (const auto& id : ids()) EXPECT_EQ(file_of(id).folderId, kTarget) << id;
    }
}

TEST_F(library_assignments, ADamagedLogIsKeptAsideAndTheRecordsKeepWhatTheirFilesHold) {
    move_and_label();
    const fs::path log_file = recording_folder() / "zuordnungen.bin";
    {
        std::fstream f(log_file, std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(20);
        f.put('\x5a');
    }
    (void)storage::take_damage_notices();
    library_testing::forget_assignment_log();
    // Readers take the files as they are; nothing is set aside by a read.
    for (const auto& id : ids()) expect_record(id, std::nullopt, {});
    EXPECT_TRUE(storage::pending_damage_notices().empty());

    start_again();
    const auto notices = storage::take_damage_notices();
    ASSERT_EQ(notices.size(), 1u);
    EXPECT_EQ(notices[0].store, "assignments");
    EXPECT_TRUE(fs::exists(root() / notices[0].file)) << "the damaged bytes are kept";
    for (const auto& id : ids()) {
        expect_record(id, std::nullopt, {});
        expect_row(id, std::nullopt, {});
    }
    // The store goes on from an empty log.
    ASSERT_TRUE(move_vorgaenge_to_folder(ids(), kTarget));
    for (const auto& id : ids()) expect_record(id, kTarget, {});
}

TEST_F(library_assignments, TheCommandsKeepTheirChecksAndAnswers) {
    // An id given twice counts once; a recording that is gone ends the command
    // after the ones before it.
    const std::vector<std::string> asked = {ids()[0], ids()[0], ids()[1]};
    ASSERT_TRUE(move_vorgaenge_to_folder(asked, kTarget));
    EXPECT_EQ(library_testing::assignment_log_entries(), 2u);
    ASSERT_TRUE(delete_recording_data(ids()[3]));
    const std::vector<std::string> with_gone = {ids()[2], ids()[3], ids()[4]};
    EXPECT_EQ(edit_vorgang_labels(with_gone, kLabel, {}).error().code, "E-DATA-01");
    expect_record(ids()[2], std::nullopt, kLabel);
    expect_record(ids()[4], std::nullopt, {});
    // A label that does not exist is not given.
    ASSERT_TRUE(edit_vorgang_labels(std::vector<std::string>{ids()[4]}, std::vector<std::string>{"nope"}, {}));
    expect_record(ids()[4], std::nullopt, {});
    // Nothing changes: no write at all.
    const std::uint64_t writes = library_testing::index_write_count();
    ASSERT_TRUE(move_vorgaenge_to_folder(std::vector<std::string>{ids()[0]}, kTarget));
    EXPECT_EQ(library_testing::index_write_count(), writes);
}

}  // namespace
}  // namespace dovar::library_test
