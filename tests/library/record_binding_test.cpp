// Stored files found by an id answer only for that id, and the start-up
// repair puts the index right after a save or deletion that was cut short.

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <fstream>

#include "dovar/library/index.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/statistics.hpp"
#include "dovar/storage/blob.hpp"
#include "library_fixture.h"
#include "../support/damaged_copies.h"

namespace dovar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;
using ::testing::UnorderedElementsAre;

class record_binding : public library_test::LibraryTest {};
class crash_repair : public library_test::LibraryTest {};

std::string upper(std::string s) {
    std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return static_cast<char>(std::toupper(c)); });
    return s;
}

std::string record_json(Vorgang v, std::string inner_id) {
    v.id = std::move(inner_id);
    std::string out;
    write_vorgang_json(v, out);
    return out;
}

// ---- Record files -----------------------------------------------------------------------

TEST_F(record_binding, RecordFilesAnswerOnlyForTheirOwnId) {
    const Vorgang a = dictation("Text von A");
    const std::string a_id = a.id;
    const struct {
        const char* what;
        std::string inner_id;  // the id inside the file A's name points to
        bool loads;
    } cases[] = {
        {"A's own record", a_id, true},
        {"A's id in upper case", upper(a_id), true},
        {"A's id in braces", "{" + a_id + "}", true},
        {"A's id as 32 digits", [&] {
             std::string s = a_id;
             std::erase(s, '-');
             return s;
         }(), true},
        {"another UUID", new_vorgang(VorgangKind::Dictation, {}, "").id, false},
        {"A's id with one digit changed", [&] {
             std::string s = a_id;
             s[0] = s[0] == '0' ? '1' : '0';
             return s;
         }(), false},
        {"not a UUID", "recording-a", false},
        {"empty", "", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        write_record_text(a_id, record_json(a, c.inner_id));
        const auto loaded = load_vorgang(a_id);
        ASSERT_EQ(loaded.has_value(), c.loads);
        if (c.loads) {
            EXPECT_EQ(loaded->id, c.inner_id);
            EXPECT_EQ(loaded->text, "Text von A");
        } else {
            EXPECT_EQ(loaded.error(), app_error(ErrorCode::E_APP_03));
        }
    }
    // The file as named in upper case, holding the lower-case id the program writes.
    write_record_text(upper(a_id), record_json(a, a_id));
    EXPECT_TRUE(load_vorgang(upper(a_id)).has_value());
}

TEST_F(record_binding, SwappedFileIsRefusedAndTheRebuildListsTheOtherOnce) {
    Vorgang a = dictation("Text von A", 1'700'000'000'000);
    Vorgang b = dictation("Text von B", 1'700'000'001'000);
    b.folderId = "ordner-b";
    ASSERT_TRUE(save_vorgang(a));
    ASSERT_TRUE(save_vorgang(b));
    fs::copy_file(*vorgang_path(b.id), *vorgang_path(a.id), fs::copy_options::overwrite_existing);

    EXPECT_EQ(load_vorgang(a.id).error(), app_error(ErrorCode::E_APP_03));
    const auto still_b = load_vorgang(b.id);
    ASSERT_TRUE(still_b.has_value());
    EXPECT_EQ(still_b->id, b.id);
    EXPECT_EQ(still_b->text, "Text von B");

    // A damaged index is rebuilt from the record files by the next save.
    std::ofstream(index_path(), std::ios::trunc) << "damaged";
    const Vorgang c = dictation("Text von C", 1'700'000'002'000);
    ASSERT_TRUE(save_vorgang(c));
    EXPECT_THAT(index_ids(), ElementsAre(c.id, b.id));

    // Nor does the start-up repair, here with no index at all (a first save cut short).
    fs::remove(index_path());
    const IndexRepair repair = repair_recording_index();
    EXPECT_EQ(repair.added, 2u);
    EXPECT_THAT(index_ids(), ElementsAre(c.id, b.id));
}

TEST_F(record_binding, BlobFilesCopiedFromAnotherIdAreRefused) {
    const std::string a = new_vorgang(VorgangKind::File, {}, "").id;
    const std::string b = new_vorgang(VorgangKind::File, {}, "").id;
    // Two chunks of audio each, and an original of two chunks.
    const std::vector<float> samples(140'000, 0.25f);
    std::vector<std::uint8_t> content(storage::kBlobChunkSize + 10, 7);
    for (const auto& id : {a, b}) {
        ASSERT_TRUE(store_recording_audio(id, samples));
        const fs::path folder = *storage::stored_blob_dir(storage::BlobKind::Original, id);
        auto writer = storage::blob_writer_create(folder, storage::BlobKind::Original, id, "audio/mpeg", "mp3");
        ASSERT_TRUE(writer.has_value());
        ASSERT_TRUE(storage::blob_writer_write(*writer, content));
        ASSERT_TRUE(storage::blob_writer_finish(std::move(*writer), {}));
    }
    const struct {
        const char* what;
        storage::BlobKind kind;
        std::string from;  // file name inside the blob folder, copied from b's blob
        std::string to;    // over this file of a's blob
    } cases[] = {
        {"audio manifest", storage::BlobKind::Audio, "manifest.bin", "manifest.bin"},
        {"audio chunk", storage::BlobKind::Audio, "000001.bin", "000001.bin"},
        {"original manifest", storage::BlobKind::Original, "manifest.bin", "manifest.bin"},
        {"original chunk", storage::BlobKind::Original, "000000.bin", "000000.bin"},
        {"a's own chunk under another number", storage::BlobKind::Original, "000000.bin", "000001.bin"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const fs::path a_folder = *storage::stored_blob_dir(c.kind, a);
        const fs::path b_folder = *storage::stored_blob_dir(c.kind, b);
        const fs::path source = c.from == c.to ? b_folder / c.from : a_folder / c.from;
        const fs::path target = a_folder / c.to;
        const fs::path saved = root() / "saved.bin";
        fs::copy_file(target, saved, fs::copy_options::overwrite_existing);
        fs::copy_file(source, target, fs::copy_options::overwrite_existing);

        auto reader = storage::open_stored_blob(c.kind, a);
        if (c.to == "manifest.bin") {
            ASSERT_FALSE(reader.has_value());
            EXPECT_EQ(reader.error(), app_error(ErrorCode::E_APP_03));
        } else {
            ASSERT_TRUE(reader.has_value());
            const std::uint32_t chunk = c.to == "000000.bin" ? 0 : 1;
            EXPECT_EQ(storage::blob_load_chunk(*reader, chunk).error(), app_error(ErrorCode::E_APP_03));
        }
        EXPECT_TRUE(storage::open_stored_blob(c.kind, b).has_value());
        fs::copy_file(saved, target, fs::copy_options::overwrite_existing);
        EXPECT_TRUE(storage::open_stored_blob(c.kind, a).has_value());
    }
}

// ---- The start-up repair ----------------------------------------------------------------

TEST_F(crash_repair, ARebuildWhoseWriteFailsLeavesTheDamagedIndexForTheNextSave) {
    const Vorgang a = dictation("Text von A", 1'700'000'000'000);
    const Vorgang b = dictation("Text von B", 1'700'000'001'000);
    ASSERT_TRUE(save_vorgang(a));
    ASSERT_TRUE(save_vorgang(b));
    std::ofstream(index_path(), std::ios::trunc) << "damaged";
    // The index's temporary file cannot be made, as on a full disk.
    fs::path temp = index_path();
    temp.replace_extension("tmp");
    fs::create_directory(temp);
    const Vorgang c = dictation("Text von C", 1'700'000'002'000);
    EXPECT_FALSE(save_vorgang(c).has_value());
    EXPECT_EQ(test_support::file_content(index_path()), "damaged");
    ASSERT_EQ(test_support::damaged_copies(index_path()).size(), 1u);

    fs::remove(temp);
    const Vorgang d = dictation("Text von D", 1'700'000'003'000);
    ASSERT_TRUE(save_vorgang(d));
    EXPECT_THAT(index_ids(), ElementsAre(d.id, c.id, b.id, a.id));
    // One kept copy for the one damaged file, with its bytes.
    const auto kept = test_support::damaged_copies(index_path());
    ASSERT_EQ(kept.size(), 1u);
    EXPECT_EQ(test_support::file_content(kept[0]), "damaged");
}

TEST_F(crash_repair, RecordWithoutRowIsIndexedAndLeftoversGo) {
    set_brain_enabled(true);
    const Vorgang a = dictation("eins", 1'700'000'000'000);
    ASSERT_TRUE(save_vorgang(a));
    const fs::path index_copy = root() / "index-a.bin";
    fs::copy_file(index_path(), index_copy);
    // B's save stopped after its record was renamed into place: the index still lists A alone.
    const Vorgang b = dictation("zwei drei", 1'700'000'001'000);
    ASSERT_TRUE(save_vorgang(b));
    fs::copy_file(index_copy, index_path(), fs::copy_options::overwrite_existing);
    drop_statistics_cache();
    fs::remove(statistics_path());
    // A third save stopped before its rename, and an index write as well.
    const fs::path vorgaenge = root() / "vorgaenge";
    const std::string c_id = new_vorgang(VorgangKind::Dictation, {}, "").id;
    std::ofstream(vorgaenge / (c_id + ".tmp")) << "half a record";
    std::ofstream(vorgaenge / "index.tmp") << "half an index";
    // Files of other stores and strangers stay.
    std::ofstream(vorgaenge / "ordner.tmp") << "folders";
    std::ofstream(vorgaenge / "notes.tmp") << "x";
    ASSERT_EQ(index_ids(), std::vector<std::string>{a.id});
    log().clear();

    const IndexRepair repair = repair_recording_index();
    EXPECT_EQ(repair.added, 1u);
    EXPECT_EQ(repair.dropped, 0u);
    EXPECT_EQ(repair.temporaries, 2u);
    EXPECT_THAT(index_ids(), ElementsAre(b.id, a.id));
    EXPECT_THAT(names_in(vorgaenge),
                UnorderedElementsAre(a.id + ".bin", b.id + ".bin", "index.bin", "ordner.tmp", "notes.tmp"));
    // What B's save had left undone: its statistics row and its follow-ups, outside the store lock.
    const auto stats = statistics_rows();
    ASSERT_TRUE(stats.has_value());
    EXPECT_TRUE(stats->contains(b.id));
    EXPECT_THAT(log().calls(), ElementsAre("search:" + b.id, "brain:" + b.id, "sync:recording:" + b.id));
    EXPECT_TRUE(log().lock_was_always_free());

    // A second start finds nothing to do and does not rewrite the index.
    const std::string bytes = [&] {
        std::ifstream in(index_path(), std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }();
    log().clear();
    const IndexRepair again = repair_recording_index();
    EXPECT_EQ(again.added + again.dropped + again.temporaries, 0u);
    std::ifstream in(index_path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), bytes);
    EXPECT_THAT(log().calls(), IsEmpty());
}

TEST_F(crash_repair, RowsWithoutRecordAndRepeatedRowsGo) {
    const Vorgang a = dictation("eins", 1'700'000'000'000);
    const Vorgang b = dictation("zwei", 1'700'000'001'000);
    ASSERT_TRUE(save_vorgang(a));
    ASSERT_TRUE(save_vorgang(b));
    // A deletion of A stopped after its record file went; B's row is there twice.
    fs::remove(*vorgang_path(a.id));
    auto rows = load_index();
    ASSERT_TRUE(rows.has_value());
    rows->push_back(rows->front());
    ASSERT_TRUE(save_index(*rows));
    // A row whose id cannot name a file is not guessed about.
    IndexEntry odd = rows->front();
    odd.id = "kein-uuid";
    rows->push_back(odd);
    ASSERT_TRUE(save_index(*rows));
    log().clear();

    const IndexRepair repair = repair_recording_index();
    EXPECT_EQ(repair.added, 0u);
    EXPECT_EQ(repair.dropped, 2u);
    EXPECT_THAT(index_ids(), ElementsAre(b.id, "kein-uuid"));
    // A's local traces are forgotten; no deletion is journaled, so other devices keep theirs.
    EXPECT_THAT(log().calls(),
                ElementsAre("voice-forget:" + a.id, "search-forget:" + a.id, "knowledge-forget:" + a.id));
}

TEST_F(crash_repair, NothingChangesWhenTheIndexCannotBeRead) {
    ASSERT_TRUE(save_vorgang(dictation("eins")));
    const Vorgang lost_row = dictation("zwei");
    write_record_text(lost_row.id, record_json(lost_row, lost_row.id));
    std::ofstream(index_path(), std::ios::trunc) << "damaged";
    log().clear();
    const IndexRepair repair = repair_recording_index();
    EXPECT_EQ(repair.added + repair.dropped, 0u);
    std::ifstream in(index_path(), std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), "damaged");
    EXPECT_THAT(log().calls(), IsEmpty());
}

}  // namespace
}  // namespace dovar
