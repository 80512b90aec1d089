/*
 * Checks the recording index from two sides: what load_index accepts, refuses and repairs when the
 * sealed file holds a given JSON text, and what the row writers, the sort and the insert produce
 * in memory. The first group of tests builds rows as text with row_with or row_array, seals them
 * with write_index_plain and reads them back through the store in the test's own data folder. The
 * second group works on strings and rows without that fixture, and takes the generic JSON codec
 * and a full sort as references for the row writer and the insert.
 */
#include "dovar/library/index.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>
#include <limits>
#include <random>

#include "library_fixture.h"

namespace dovar {
namespace {

using ::testing::ElementsAre;

class library_index : public library_test::LibraryTest {
protected:
    // Seals the text under the index label without going through the index writer, so malformed
    // JSON can reach load_index. The ASSERT leaves just this helper when it fails; the calling
    // test runs on.
    static void write_index_plain(std::string_view text) {
        ASSERT_TRUE(storage::write_sealed_file(index_path(), as_bytes(text), storage::labels::kRecordingIndex));
    }
};

// The same id that row_with and row_array put into their rows, so a recording saved under it meets
// those rows in the index.
constexpr std::string_view kId = "7c9e6679-7425-40de-944b-e07fc1f90ae7";

// A row with the required keys, `extra` members appended and `drop` left out.
std::string row_with(std::string_view extra, std::string_view drop = {}) {
    // The values are raw JSON, so strings carry their own quotes. To change a required key, a test
    // drops it and gives it again in `extra`; giving it without the drop writes the key twice,
    // which the reader refuses. The corrections object has no "learned" counter although the
    // writer emits one, so each accepted row also shows that this counter may be absent.
    const std::pair<std::string_view, std::string_view> required[] = {
        {"id", "\"7c9e6679-7425-40de-944b-e07fc1f90ae7\""},
        {"kind", "\"dictation\""},
        {"status", "\"done\""},
        {"createdMs", "10"},
        {"recordedMs", "10"},
        {"durationSeconds", "45"},
        {"speechSeconds", "40.5"},
        {"processingMs", "7"},
        {"words", "3"},
        {"corrections", "{\"commands\":0,\"fillers\":0,\"duplicates\":0,\"selfCorrections\":0,\"listItems\":0}"},
        {"title", "\"Titel\""},
        {"mode", "\"offline\""},
        {"language", "\"de\""},
        {"hasAudio", "false"},
    };
    return library_test::json_object_of(required, extra, drop);
}

// The positional form of a row: the values stand in the order in which the writer emits the keys,
// with "sealed" in place 20 between the labels and hasAudio. `values` says how many are written
// and must not exceed the 30 listed here.
std::string row_array(int values) {
    const char* all[] = {"\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"",
                         "\"file\"",
                         "null",
                         "\"done\"",
                         "1",
                         "2",
                         "3",
                         "4",
                         "5",
                         "6",
                         "{\"commands\":0,\"fillers\":0,\"duplicates\":0,\"selfCorrections\":0,\"listItems\":0}",
                         "0",
                         "\"t\"",
                         "\"offline\"",
                         "\"en\"",
                         "null",
                         "null",
                         "null",
                         "[]",
                         "false",
                         "true",
                         "false",
                         "false",
                         "false",
                         "null",
                         "null",
                         "null",
                         "null",
                         "null",
                         "null"};
    return library_test::json_array_of(all, values);
}

// One bad row refuses the whole file, and each refusal gives the same error code, whatever the
// cause.
TEST_F(library_index, AcceptsAndRefusesIndexFilesWithTheRightCode) {
    // The pairs mark where each rule ends. A confidence of 255 loads and 256 does not. The labels
    // may be missing but not null. For positional rows, value 21 is hasAudio, the last required
    // one, so 21 values load and 20 do not; the 29th is typeState, the last field, so a 30th value
    // is refused even though it is null.
    const std::pair<std::string, bool> cases[] = {
        {"[]", true},
        {" \n[ ]\t", true},
        {"[" + row_with("") + "]", true},
        {"[" + row_with("") + "," + row_with("") + "]", true},  // the same id twice
        {"[" + row_with("\"future\":{\"x\":[[1]]}") + "]", true},
        {"[" + row_with("\"sealed\":true") + "]", true},
        {"[" + row_with("\"category\":\"notiz\"") + "]", true},
        {"[" + row_with("\"category\":\"besprechung\"") + "]", false},
        {"[" + row_with("\"typeConfidence\":255") + "]", true},
        {"[" + row_with("\"typeConfidence\":256") + "]", false},
        {"[" + row_with("\"origin\":\"App\"") + "]", false},
        {"[" + row_with("", "hasAudio") + "]", false},
        {"[" + row_with("", "title") + "]", false},
        {"[" + row_with("", "processingMs") + "]", false},
        {"[" + row_with("\"words\":3") + "]", false},  // repeated key
        {"[" + row_with("\"labels\":null") + "]", false},
        {"[" + row_with("\"modelCorrections\":-1") + "]", false},
        {"[" + row_with("\"title\":\"\xFF\"", "title") + "]", false},
        {"[" + row_array(21) + "]", true},
        {"[" + row_array(20) + "]", false},
        {"[" + row_array(29) + "]", true},
        {"[" + row_array(30) + "]", false},
        {"[" + row_with("") + "] []", false},
        {"[" + row_with("") + ",]", false},
        {"[null]", false},
        {"{}", false},
        {"", false},
    };
    for (const auto& [text, ok] : cases) {
        SCOPED_TRACE(text);
        write_index_plain(text);
        const auto rows = load_index();
        if (ok) {
            // The streamed error is evaluated only when the expectation fails, so error() is not
            // called on a result that holds rows.
            EXPECT_TRUE(rows.has_value()) << rows.error().code;
        } else {
            // This has to be an ASSERT, because the next line reads error(), which exists only in
            // a failed result.
            ASSERT_FALSE(rows.has_value());
            EXPECT_EQ(rows.error(), app_error(ErrorCode::E_APP_03));
        }
    }
}

// Nothing at the index path, or a folder there, counts as an empty library, while a file that
// cannot be unsealed is an error. Confusing the two would make a damaged index look like a library
// without recordings.
TEST_F(library_index, MissingIndexIsEmptyAndAFolderInItsPlaceToo) {
    EXPECT_TRUE(load_index()->empty());
    std::filesystem::create_directory(index_path());
    EXPECT_TRUE(load_index()->empty());
    // The folder has to go first, since a file cannot be opened for writing under the name of an
    // existing directory.
    std::filesystem::remove(index_path());
    ASSERT_TRUE(std::filesystem::is_directory(recording_folder()));
    // The unnamed stream is closed at the end of this statement, so the five bytes are in the file
    // before load_index reads it.
    std::ofstream(index_path()) << "short";
    EXPECT_EQ(load_index().error().code, "E-APP-03");
}

// The values that load_index fills in or corrects when a stored row lacks them or holds an older
// form are checked here, one row per case.
TEST_F(library_index, LoadRepairsOriginTitleAndCategory) {
    struct Case {
        const char* name;
        std::string row;
        VorgangOrigin origin;
        RecordingCategory category;
        const char* title;
    };
    const auto D = RecordingCategory::Dictation, N = RecordingCategory::Note, M = RecordingCategory::Meeting;
    // Without an origin the kind decides: file gives File, dictation gives Hotkey. Without a
    // category, Hotkey rows become Dictation, while App rows go by length: 29 s is a Dictation, 45
    // s a Note, 300 s a Meeting. A summary turns the 600 s App row into a Note, and an inserted
    // row stays a Dictation even at 600 s. A stored category wins over all of this, and a title
    // loses its closing full stop.
    const Case cases[] = {
        {"kind file, no origin", row_with("\"kind\":\"file\"", "kind"), VorgangOrigin::File, N, "Titel"},
        {"kind dictation, no origin", row_with(""), VorgangOrigin::Hotkey, D, "Titel"},
        {"hotkey 45 s", row_with("\"origin\":\"hotkey\""), VorgangOrigin::Hotkey, D, "Titel"},
        {"app 45 s", row_with("\"origin\":\"app\""), VorgangOrigin::App, N, "Titel"},
        {"app 29 s", row_with("\"origin\":\"app\",\"durationSeconds\":29", "durationSeconds"), VorgangOrigin::App, D,
         "Titel"},
        {"app 300 s", row_with("\"origin\":\"app\",\"durationSeconds\":300", "durationSeconds"), VorgangOrigin::App, M,
         "Titel"},
        {"app 600 s with summary",
         row_with("\"origin\":\"app\",\"durationSeconds\":600,\"hasSummary\":true", "durationSeconds"),
         VorgangOrigin::App, N, "Titel"},
        {"inserted 10 min", row_with("\"inserted\":true,\"durationSeconds\":600", "durationSeconds"),
         VorgangOrigin::Hotkey, D, "Titel"},
        {"stored category kept", row_with("\"category\":\"meeting\""), VorgangOrigin::Hotkey, M, "Titel"},
        {"title with a full stop", row_with("\"title\":\"Termin am Montag.\"", "title"), VorgangOrigin::Hotkey, D,
         "Termin am Montag"},
        {"plain title", row_with("\"title\":\"Termin am Montag\"", "title"), VorgangOrigin::Hotkey, D,
         "Termin am Montag"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_index_plain("[" + c.row + "]");
        auto rows = load_index();
        ASSERT_TRUE(rows.has_value());
        ASSERT_EQ(rows->size(), 1u);
        EXPECT_EQ((*rows)[0].origin, c.origin);
        EXPECT_EQ((*rows)[0].category, c.category);
        EXPECT_EQ((*rows)[0].title, c.title);
    }
    write_index_plain("[" + row_with("") + "]");
    // Copied by value, because the loaded list is a temporary that ends with this statement. The
    // row has none of the optional keys, so the checks below show their defaults.
    const IndexEntry row = (*load_index())[0];
    EXPECT_EQ(row.modelCorrections, 0u);
    EXPECT_TRUE(row.labels.empty());
    EXPECT_FALSE(row.typeId.has_value());
    EXPECT_EQ(row.durationSeconds, 45.0);
}

// Loading keeps both rows with the same id; the cleaning happens when the index is written again.
// An unknown key cannot survive that, since the new text comes from parsed rows, which have no
// place for it.
TEST_F(library_index, TheNextSaveDropsDuplicatesAndUnknownKeys) {
    Vorgang v = dictation();
    // Both stored rows carry this id, so the save must leave one row in place of two.
    v.id = std::string(kId);
    write_index_plain("[" + row_with("\"future\":1") + "," + row_with("") + "]");
    EXPECT_EQ(load_index()->size(), 2u);
    ASSERT_TRUE(save_vorgang(v));
    EXPECT_THAT(index_ids(), ElementsAre(std::string(kId)));
    EXPECT_EQ(index_text().find("future"), std::string::npos);
}

// The expected text fixes the key order and shows that absent optional values are written as null,
// whereas a false "sealed" is left out altogether.
TEST(library_index_json, RowsAreWrittenInDeclarationOrderWithSealedOnlyWhenTrue) {
    IndexEntry row;
    row.id = "i";
    row.title = "t";
    row.mode = "offline";
    row.labels = {"a"};
    row.typeConfidence = 7;
    std::string out;
    write_index_entry_json(row, out);
    EXPECT_EQ(out,
              "{\"id\":\"i\",\"kind\":\"dictation\",\"origin\":null,\"status\":\"queued\",\"createdMs\":0,"
              "\"recordedMs\":0,\"durationSeconds\":0.0,\"speechSeconds\":0.0,\"processingMs\":0,\"words\":0,"
              "\"corrections\":{\"commands\":0,\"fillers\":0,\"duplicates\":0,\"selfCorrections\":0,\"listItems\":0,"
              "\"learned\":0},\"modelCorrections\":0,\"title\":\"t\",\"mode\":\"offline\",\"language\":\"de\","
              "\"targetApp\":null,\"targetBundle\":null,\"folderId\":null,\"labels\":[\"a\"],\"hasAudio\":false,"
              "\"hasSummary\":false,\"inserted\":false,\"notInserted\":false,\"errorCode\":null,\"category\":null,"
              "\"typeId\":null,\"typeConfidence\":7,\"typeState\":null}");
    row.sealed = true;
    // Emptied so that the bracketed text below holds this one row and nothing from the first
    // write.
    out.clear();
    write_index_entry_json(row, out);
    EXPECT_NE(out.find("\"labels\":[\"a\"],\"sealed\":true,\"hasAudio\":false"), std::string::npos);
    auto back = read_index_json("[" + out + "]");
    ASSERT_TRUE(back.has_value());
    // The row has neither origin nor category and still comes back equal, so read_index_json
    // leaves those gaps open. Filling them is a separate step that load_index adds.
    EXPECT_EQ((*back)[0], row);
}

TEST(library_index_json, DerivedRowsCopyTheRecordAndAreNeverSealed) {
    Vorgang v = new_vorgang(VorgangKind::File, std::nullopt, "import");
    // Three words count here: "eins", "zwei" and "42". The lone dash and the ellipsis are not
    // words.
    v.text = "eins – zwei, 42 …";
    // The processing time is the sum of the first three timings, 1200 + 30 + 800 = 2030; the
    // fourth, 5000, is left out.
    v.timings = {1200, 30, 800, 5000};
    v.summary = Summary{};
    v.durationSeconds = 600;
    v.inserted = true;
    const IndexEntry row = index_entry_from_vorgang(v);
    EXPECT_EQ(row.origin, VorgangOrigin::File);
    EXPECT_EQ(row.processingMs, 2030u);
    EXPECT_EQ(row.words, 3u);
    EXPECT_TRUE(row.hasSummary);
    EXPECT_FALSE(row.sealed);
    EXPECT_EQ(row.category, RecordingCategory::Dictation);  // inserted, ten minutes
    std::string out;
    write_index_entry_json(row, out);
    EXPECT_EQ(out.find("sealed"), std::string::npos);
}

TEST(library_index_json, SortIsStableNewestFirst) {
    std::vector<IndexEntry> rows;
    // The equal times are the point: "b" and "e" share 9, "a" and "c" share 5, and each pair must
    // keep its order.
    for (const auto& [id, ms] :
         std::vector<std::pair<std::string, std::uint64_t>>{{"a", 5}, {"b", 9}, {"c", 5}, {"d", 1}, {"e", 9}}) {
        IndexEntry r;
        r.id = id;
        r.createdMs = ms;
        rows.push_back(r);
    }
    for (int i = 0; i < 30; ++i) {  // past the size where a merge sort takes over
        IndexEntry r;
        r.id = "z" + std::to_string(i);
        r.createdMs = 5;
        rows.push_back(r);
    }
    sort_index_newest_first(rows);
    std::vector<std::string> ids;
    for (const auto& r : rows) ids.push_back(r.id);
    // Of the 35 rows, the two with time 9 come first, then the 32 with time 5 in the order they
    // were added (a, c, z0 to z29, places 2 to 33), and "d" with time 1 comes last.
    EXPECT_EQ(ids[0], "b");
    EXPECT_EQ(ids[1], "e");
    EXPECT_EQ(ids[2], "a");
    EXPECT_EQ(ids[3], "c");
    EXPECT_EQ(ids[4], "z0");
    EXPECT_EQ(ids[33], "z29");
    EXPECT_EQ(ids[34], "d");
}

// The row writer must match the generic codec byte for byte, so a field added to or moved in one
// of them has to change in the other too.
TEST(library_index_json, TheFastWriterGivesTheCodecsBytes) {
    // Row 0 keeps the defaults, row 1 fills each field with awkward values, row 2 holds numbers
    // that JSON cannot express, and row 3 repeats row 1 unsealed with a huge duration.
    std::vector<IndexEntry> rows(4);
    rows[1].id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    rows[1].kind = VorgangKind::File;
    rows[1].origin = VorgangOrigin::App;
    rows[1].status = VorgangStatus::Error;
    rows[1].createdMs = 18'446'744'073'709'551'615ull;
    rows[1].durationSeconds = 1.0 / 3.0;
    rows[1].speechSeconds = 1e-9;
    rows[1].corrections = {1, 2, 3, 4, 5, 4'294'967'295u};
    // The title mixes quotes, a backslash, a newline, a control character and a byte that is not
    // valid UTF-8, so that escaping and replacement are compared as well.
    rows[1].title = "Zitat \"so\" – Ü\\\n\x01 \xFF kaputt";
    rows[1].mode = "offline";
    rows[1].language = RecordingLanguage::Other;
    rows[1].targetApp = "Mail";
    rows[1].targetBundle = "com.apple.mail";
    rows[1].folderId = "f";
    rows[1].labels = {"a", "b\"", ""};
    rows[1].sealed = true;
    rows[1].hasAudio = rows[1].hasSummary = rows[1].inserted = rows[1].notInserted = true;
    rows[1].errorCode = "E-ASR-01";
    rows[1].category = RecordingCategory::Meeting;
    rows[1].typeId = "t";
    rows[1].typeConfidence = 0;
    rows[1].typeState = TypeState::Suggested;
    // JSON has no form for NaN or infinity. The test does not say what is written for them, just
    // that both writers agree.
    rows[2].durationSeconds = std::numeric_limits<double>::quiet_NaN();
    rows[2].speechSeconds = -std::numeric_limits<double>::infinity();
    rows[2].labels = {"x"};
    rows[3] = rows[1];
    rows[3].sealed = false;
    rows[3].durationSeconds = 1e300;
    for (const auto& row : rows) {
        std::string fast;
        write_index_entry_json(row, fast);
        EXPECT_EQ(fast, json::to_json(row));
    }
    // The whole list is compared too, since its brackets and commas come from write_index_json and
    // not from the row writer.
    std::string all;
    write_index_json(rows, all);
    std::string generic;
    json::write_json(generic, rows);
    EXPECT_EQ(all, generic);
}

TEST(library_index_json, InsertingARowEqualsAppendingAndSorting) {
    // A fixed seed gives the same rounds in each run, so the round number printed on failure is
    // enough to find the case again.
    std::mt19937 random(7);
    for (int round = 0; round < 200; ++round) {
        std::vector<IndexEntry> rows(random() % 12);
        for (std::size_t i = 0; i < rows.size(); ++i) {
            rows[i].id = "r" + std::to_string(i);
            // Times from 0 to 3 on up to 11 rows make ties common. The added row draws from 0 to
            // 4, so it is sometimes newer than all the others.
            rows[i].createdMs = random() % 4;
        }
        // Every third round keeps its random order, and the insert must still return a fully
        // sorted list.
        if (round % 3 != 0) sort_index_newest_first(rows);  // now and then a hand-edited, unsorted file
        IndexEntry added;
        added.id = "new";
        added.createdMs = random() % 5;
        std::vector<IndexEntry> expected = rows;
        // Appending before a stable sort puts the new row behind older rows of the same time:
        // adding 1 to the times 3, 1, 0 gives 3, 1, new, 0.
        expected.push_back(added);
        sort_index_newest_first(expected);
        insert_index_row(rows, added);
        EXPECT_EQ(rows, expected) << round;
    }
}

}  // namespace
}  // namespace dovar
