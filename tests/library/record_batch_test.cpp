// Changing and deleting many recordings at once: chunks read and flushed
// beside the store lock and put in place under it, one flush per chunk, and
// what a stop or a failed write leaves.

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <vector>

#include "dovar/common/uuid.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/labels.hpp"
#include "dovar/library/library_testing.hpp"
#include "dovar/storage/durable_testing.hpp"
#include "library_fixture.h"

namespace dovar::library_test {
namespace {

namespace fs = std::filesystem;
using storage::testing::BatchStep;

class library_record_batch : public LibraryTest {
protected:
    void SetUp() override {
        LibraryTest::SetUp();
        StoredFolder target;
        target.id = "t";
        target.name = "Ziel";
        ASSERT_TRUE(save_folders(std::vector<StoredFolder>{target}));
        // Five recordings, newest first; chunks of two.
        for (std::uint64_t i = 0; i < 5; ++i) {
            Vorgang v = dictation("eins zwei drei", 1'700'000'000'000 - i * 1000);
            ASSERT_TRUE(save_vorgang(v));
            ids_.push_back(v.id);
        }
        library_testing::set_batch_chunk_records(2);
        log().clear();
    }

    void TearDown() override {
        storage::testing::set_batch_fault(nullptr);
        library_testing::set_batch_chunk_records(0);
        LibraryTest::TearDown();
    }

    const std::vector<std::string>& ids() const { return ids_; }

    // A change of whole records in chunks; the folder is what it changes.
    static Status batch_move(std::span<const std::string> ids, const std::optional<std::string>& folder) {
        return update_vorgaenge(ids, [&](Vorgang& v) -> Status {
            v.folderId = folder;
            return {};
        });
    }

    // How many of these recordings are in the folder; each must load whole.
    std::size_t moved() const { return moved(ids_); }
    static std::size_t moved(std::span<const std::string> which) {
        std::size_t n = 0;
        for (const auto& id : which) {
            auto v = load_vorgang(id);
            EXPECT_TRUE(v.has_value()) << id;
            if (v && v->folderId == std::optional<std::string>("t")) ++n;
        }
        return n;
    }

    // One row per record file, each with the record's folder.
    static void expect_index_matches_records() {
        auto rows = load_index();
        ASSERT_TRUE(rows.has_value());
        std::vector<std::string> listed;
        for (const IndexEntry& row : *rows) {
            listed.push_back(row.id);
            auto v = load_vorgang(row.id);
            ASSERT_TRUE(v.has_value()) << row.id;
            EXPECT_EQ(row.folderId, v->folderId) << row.id;
            EXPECT_EQ(row.labels, v->labels) << row.id;
        }
        std::vector<std::string> files;
        for (const auto& name : names_in(recording_folder())) {
            const fs::path p(name);
            if (p.extension() == ".bin" && parse_uuid(p.stem().string(), UuidForms::all())) files.push_back(p.stem());
        }
        std::sort(listed.begin(), listed.end());
        std::sort(files.begin(), files.end());
        EXPECT_EQ(listed, files);
        EXPECT_TRUE(std::adjacent_find(listed.begin(), listed.end()) == listed.end()) << "a repeated row";
    }

    static bool pending_note_there() { return fs::exists(recording_folder() / "pending-rows"); }

    // The move in a child that stops dead at the `count`-th `step`, as a
    // program killed there would.
    void move_until_stopped(BatchStep step, int count) {
        const pid_t child = ::fork();
        ASSERT_GE(child, 0);
        if (child == 0) {
            int seen = 0;
            storage::testing::set_batch_fault([&](BatchStep s, std::size_t) -> std::optional<AppError> {
                if (s == step && ++seen == count) ::_exit(0);
                return std::nullopt;
            });
            (void)batch_move(ids_, std::string("t"));
            ::_exit(1);
        }
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        ASSERT_TRUE(WIFEXITED(status));
        ASSERT_EQ(WEXITSTATUS(status), 0) << "the move ended before the stop";
    }

private:
    std::vector<std::string> ids_;
};

// The index is written once per chunk, not once per recording; an id given
// twice takes no second place in a chunk.
TEST_F(library_record_batch, EachChunkWritesTheIndexOnce) {
    const auto some = [&](std::initializer_list<std::size_t> which) {
        std::vector<std::string> out;
        for (const std::size_t i : which) out.push_back(ids()[i]);
        return out;
    };
    const auto move = [](const std::vector<std::string>& batch) {
        return batch_move(batch, std::string("t"));
    };
    const auto label = [](const std::vector<std::string>& batch) {
        return update_vorgaenge(batch, [](Vorgang& v) -> Status {
            v.labels.clear();
            return {};
        });
    };
    // The commands write their assignments and the index once, in any number of chunks.
    const auto move_out_command = [](const std::vector<std::string>& batch) {
        return move_vorgaenge_to_folder(batch, std::nullopt);
    };
    const auto move_in_command = [](const std::vector<std::string>& batch) {
        return move_vorgaenge_to_folder(batch, std::string("t"));
    };
    ASSERT_TRUE(save_labels(std::vector<Label>{{"weg", "Weg", "red"}}));
    const auto label_command = [](const std::vector<std::string>& batch) {
        return edit_vorgang_labels(batch, std::vector<std::string>{"weg"}, std::vector<std::string>{});
    };
    const auto remove = [](const std::vector<std::string>& batch) { return delete_recordings_data(batch); };
    const struct {
        const char* name;
        std::function<Status(const std::vector<std::string>&)> batch;
        std::vector<std::string> ids;
        std::size_t chunk;  // 0: the program's own limit
        std::uint64_t writes;
    } cases[] = {
        {"five moved in chunks of two", move, ids(), 2, 3},
        {"a small move", move, some({0, 1}), 0, 1},
        {"one named twice", move, some({0, 0, 1}), 2, 1},
        {"five labelled in chunks of two", label, ids(), 2, 3},
        {"five moved out by the command", move_out_command, ids(), 2, 1},
        {"one named twice, moved in by the command", move_in_command, some({2, 2}), 2, 1},
        {"five labelled by the command", label_command, ids(), 2, 1},
        {"five deleted in chunks of two", remove, ids(), 2, 3},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        library_testing::set_batch_chunk_records(c.chunk);
        const std::uint64_t before = library_testing::index_write_count();
        ASSERT_TRUE(c.batch(c.ids));
        EXPECT_EQ(library_testing::index_write_count() - before, c.writes);
        library_testing::wait_for_assignment_folding();
        expect_index_matches_records();
    }
}

TEST_F(library_record_batch, AStopAnywhereLeavesEachRecordOldOrNewAndTheNextStartListsThemAsTheyAre) {
    const struct {
        const char* name;
        BatchStep step;
        int count;
        std::size_t moved;      // records the stop left moved
        std::size_t refreshed;  // rows the start made again
    } stops[] = {
        {"second record of the first chunk written", BatchStep::Stage, 2, 0, 0},
        {"first chunk in place, its index not written", BatchStep::Exchanged, 1, 2, 2},
        {"first chunk done, the second begun", BatchStep::Stage, 3, 2, 0},
        {"second chunk in place, its index not written", BatchStep::Exchanged, 2, 4, 2},
    };
    for (const auto& stop : stops) {
        SCOPED_TRACE(stop.name);
        ASSERT_TRUE(batch_move(ids(), std::nullopt));
        move_until_stopped(stop.step, stop.count);
        EXPECT_EQ(moved(), stop.moved);
        EXPECT_EQ(pending_note_there(), stop.refreshed > 0);
        log().clear();
        const IndexRepair repair = repair_recording_index();
        EXPECT_EQ(repair.refreshed, stop.refreshed);
        EXPECT_FALSE(pending_note_there());
        expect_index_matches_records();
        // What the stopped batch had not done for them yet.
        const auto calls = log().calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& c) { return c.starts_with("sync:recording:"); }),
                  static_cast<std::ptrdiff_t>(stop.refreshed));
    }
}

TEST_F(library_record_batch, AFailedWriteEndsTheBatchWithTheIndexInLineWithTheRecords) {
    const struct {
        const char* name;
        BatchStep step;
        int count;
        std::size_t moved;
    } failures[] = {
        // The chunk's records written before the failure are put in place.
        {"a record of the second chunk cannot be written", BatchStep::Stage, 4, 3},
        // The files changed place; the rows follow them.
        {"the folder of the first chunk cannot be flushed", BatchStep::Exchanged, 1, 2},
    };
    for (const auto& failure : failures) {
        SCOPED_TRACE(failure.name);
        ASSERT_TRUE(batch_move(ids(), std::nullopt));
        int seen = 0;
        storage::testing::set_batch_fault([&](BatchStep s, std::size_t) -> std::optional<AppError> {
            if (s == failure.step && ++seen == failure.count) return app_error_with_detail(ErrorCode::E_APP_02, "io");
            return std::nullopt;
        });
        EXPECT_EQ(batch_move(ids(), std::string("t")).error(), app_error_with_detail(ErrorCode::E_APP_02, "io"));
        storage::testing::set_batch_fault(nullptr);
        EXPECT_EQ(moved(), failure.moved);
        EXPECT_FALSE(pending_note_there());
        expect_index_matches_records();
    }
}

TEST_F(library_record_batch, OthersGetTheStoreLockBetweenChunksAndTheirRowsStay) {
    Vorgang other = dictation("vier fünf", 1'600'000'000'000);
    bool saved_between = false;
    storage::set_sync_change_hook([&](storage::ObjectKind kind, std::optional<std::string_view> id) {
        log().add("sync:" + std::string(storage::object_kind_name(kind)) + ":" + std::string(id.value_or("*")));
        // A save while the move goes on, after its first chunk: it gets the
        // lock and writes the index, and the next chunk must keep its row.
        if (!saved_between && id && *id == ids()[1]) {
            saved_between = true;
            ASSERT_TRUE(save_vorgang(other));
        }
    });
    ASSERT_TRUE(batch_move(ids(), std::string("t")));
    EXPECT_TRUE(saved_between);
    EXPECT_EQ(moved(), 5u);
    expect_index_matches_records();
    EXPECT_EQ(index_ids().size(), 6u);
    EXPECT_TRUE(log().lock_was_always_free());
}

// The records are read and sealed without the store lock: a save or a
// deletion meanwhile is not undone by the batch.
TEST_F(library_record_batch, ASaveOrDeletionWhileTheBatchReadsIsKept) {
    const struct {
        const char* name;
        std::function<void(const std::string&)> meanwhile;
        bool kept;
    } cases[] = {
        {"renamed",
         [](const std::string& id) {
             ASSERT_TRUE(update_vorgang(id, [](Vorgang& v) -> Status {
                 v.title = "Mein Titel";
                 return {};
             }));
         },
         true},
        {"deleted", [](const std::string& id) { ASSERT_TRUE(delete_recording_data(id)); }, false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(batch_move(ids(), std::nullopt));
        // The first record is read and staged; as the second is staged, the
        // user acts on the first.
        const std::string first = ids()[0];
        int staged = 0;
        storage::testing::set_batch_fault([&](BatchStep s, std::size_t) -> std::optional<AppError> {
            if (s == BatchStep::Stage && ++staged == 2) c.meanwhile(first);
            return std::nullopt;
        });
        ASSERT_TRUE(batch_move(ids(), std::string("t")));
        storage::testing::set_batch_fault(nullptr);
        const auto rest = std::span(ids()).subspan(1);
        EXPECT_EQ(moved(rest), rest.size());
        if (c.kept) {
            const auto v = load_vorgang(first);
            ASSERT_TRUE(v);
            EXPECT_EQ(v->title, "Mein Titel") << "the save is kept";
            EXPECT_EQ(v->folderId, std::optional<std::string>("t")) << "and the move applied to it";
        } else {
            EXPECT_FALSE(load_vorgang(first)) << "the deletion stands";
            EXPECT_FALSE(fs::exists(storage::batch_spare_path(*vorgang_path(first)))) << "no copy left behind";
        }
        expect_index_matches_records();
        EXPECT_FALSE(pending_note_there());
    }
}

TEST_F(library_record_batch, ManyDeletionsGoInChunksAndTakeTheirSpares) {
    ASSERT_TRUE(batch_move(ids(), std::string("t")));  // leaves a spare beside each record
    for (const auto& id : ids()) ASSERT_TRUE(fs::exists(storage::batch_spare_path(*vorgang_path(id))));
    log().clear();
    const std::vector<std::string> doomed{ids()[0], ids()[1], ids()[0], ids()[2], "not-an-id", ids()[3]};
    std::size_t deleted = 0;
    EXPECT_EQ(delete_recordings_data(doomed, &deleted).error().code, "E-DATA-01");
    EXPECT_EQ(deleted, 3u);
    EXPECT_EQ(index_ids(), (std::vector<std::string>{ids()[3], ids()[4]}));
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_FALSE(fs::exists(*vorgang_path(ids()[i])));
        EXPECT_FALSE(fs::exists(storage::batch_spare_path(*vorgang_path(ids()[i]))));
    }
    const auto calls = log().calls();
    for (std::size_t i = 0; i < 3; ++i) {
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "sync:recording:" + ids()[i]), 1) << "once, however often named";
    }
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "sync:recording:" + ids()[3]), 0);
    EXPECT_TRUE(log().lock_was_always_free());
}

TEST_F(library_record_batch, TheStartRemovesOnlyTheSparesOfRecordsThatAreGone) {
    ASSERT_TRUE(batch_move(ids(), std::string("t")));
    // A deletion stopped between the record and its spare.
    ASSERT_EQ(::unlink(vorgang_path(ids()[0])->c_str()), 0);
    std::ofstream(recording_folder() / "pending-rows.tmp") << "half";
    const IndexRepair repair = repair_recording_index();
    EXPECT_EQ(repair.temporaries, 2u);
    EXPECT_EQ(repair.dropped, 1u);
    EXPECT_FALSE(fs::exists(storage::batch_spare_path(*vorgang_path(ids()[0]))));
    for (std::size_t i = 1; i < ids().size(); ++i) {
        EXPECT_TRUE(fs::exists(storage::batch_spare_path(*vorgang_path(ids()[i]))));
    }
    expect_index_matches_records();
    // The next batch writes into the spares that stayed.
    const auto rest = std::span(ids()).subspan(1);
    ASSERT_TRUE(batch_move(rest, std::nullopt));
    EXPECT_EQ(moved(rest), 0u);
    expect_index_matches_records();
}

}  // namespace
}  // namespace dovar::library_test
