/*
 * Exercises the statistics rows, which are kept by recording id in a sealed file with a cached map
 * in front of it. Saving a recording with words adds its row, and deleting the recording leaves
 * the row in place. When neither file nor cache exists, the rows are seeded from the index, so the
 * tests remove the file, drop the cache or damage either store to choose which source must answer.
 * An existing but empty file counts as a valid state and is not seeded again.
 */
#include "dovar/library/statistics.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fstream>

#include "dovar/storage/cache_drop.hpp"
#include "dovar/storage/cache_drop_testing.hpp"
#include "library_fixture.h"
#include "../support/damaged_copies.h"

namespace dovar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class library_statistics : public library_test::LibraryTest {
protected:
    // Gives the ids in the order of the map. It returns a value, so it cannot use ASSERT_TRUE,
    // which needs a void function; the check below keeps a failed read from being dereferenced.
    static std::vector<std::string> statistics_ids() {
        auto rows = statistics_rows();
        EXPECT_TRUE(rows.has_value());
        std::vector<std::string> ids;
        if (rows) {
            for (const auto& [id, row] : *rows) ids.push_back(id);
        }
        return ids;
    }
    // Forgets the file and the cache, as on a first start with an index.
    static void forget_statistics() {
        // Both steps are needed: with the cache left, the old rows would still answer, and with
        // the file left, they would be read back.
        fs::remove(statistics_path());
        drop_statistics_cache();
    }
    static std::string file_bytes(const fs::path& path) {
        std::ifstream in(path, std::ios::binary);
        return std::string(std::istreambuf_iterator<char>(in), {});
    }
};

TEST_F(library_statistics, TheFirstSaveSeedsFromTheIndex) {
    // The third recording has no words and so gets no row, neither when it is saved nor when the
    // rows are seeded.
    Vorgang a = dictation("zwei Wörter"), b = dictation("drei kleine Wörter"), empty = dictation("");
    for (const auto* v : {&a, &b, &empty}) ASSERT_TRUE(save_vorgang(*v));
    forget_statistics();
    // This save meets neither file nor cache, so it has to bring back the rows of a and b as well
    // as add its own.
    Vorgang c = dictation("neu");
    ASSERT_TRUE(save_vorgang(c));
    // Sorted because the rows come back in id order, which need not be the order of saving.
    std::vector<std::string> expected = {a.id, b.id, c.id};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(statistics_ids(), expected);
    // The file holds the same, in id order.
    auto map = read_index_map_json(statistics_text());
    ASSERT_TRUE(map.has_value());
    EXPECT_EQ(map->size(), 3u);
    EXPECT_EQ(map->begin()->first, expected[0]);
}

TEST_F(library_statistics, AnOverviewSeedsTooAndSeedingWaitsForAReadableIndex) {
    ASSERT_TRUE(save_vorgang(dictation("ein paar Wörter")));
    forget_statistics();
    // An unreadable index must not pass for an empty one: seeding from it would write an empty
    // file, and from then on that file would block any later seeding.
    std::ofstream(index_path()) << "damaged";
    EXPECT_EQ(statistics_rows().error().code, "E-APP-03");
    EXPECT_FALSE(fs::exists(statistics_path()));  // nothing cached, nothing written
    // A missing index, unlike a damaged one, counts as empty. The result is written as an empty
    // map, although the recording itself was not deleted.
    fs::remove(index_path());
    EXPECT_TRUE(statistics_rows()->empty());
    EXPECT_EQ(statistics_text(), "{}");
}

TEST_F(library_statistics, RowsAreStrippedAndOutliveTheirRecording) {
    Vorgang v = dictation("vier Wörter stehen hier");
    // These fields say what the recording was about or how it was filed, and the row must not keep
    // them. The target application and the word count stay, since the figures are built from them.
    v.title = "Geheim";
    v.labels = {"label"};
    v.folderId = "folder";
    v.errorCode = "E-X";
    v.typeId = "type";
    v.typeConfidence = 90;
    v.typeState = TypeState::Manual;
    v.targetApp = "Mail";
    ASSERT_TRUE(save_vorgang(v));
    const std::string text = statistics_text();
    for (const char* part :
         {"\"title\":\"\"", "\"labels\":[]", "\"folderId\":null", "\"errorCode\":null", "\"typeId\":null",
          "\"typeConfidence\":null", "\"typeState\":null", "\"targetApp\":\"Mail\"", "\"words\":4"}) {
        EXPECT_NE(text.find(part), std::string::npos) << part;
    }
    // A later save without words leaves the row as it was.
    const std::string before = statistics_text();
    v.text = "";
    ASSERT_TRUE(save_vorgang(v));
    EXPECT_EQ(statistics_text(), before);
    ASSERT_TRUE(delete_recording_data(v.id));
    EXPECT_EQ(statistics_text(), before);
    // Without the cache the row has to come from the file, which shows that it was stored there
    // and not just held in memory.
    drop_statistics_cache();
    EXPECT_THAT(statistics_ids(), ElementsAre(v.id));
}

TEST_F(library_statistics, ADamagedFileIsKeptAsideAndTheRowsComeBackFromTheIndex) {
    const Vorgang first = dictation("erste Wörter");
    ASSERT_TRUE(save_vorgang(first));
    // The cached map would otherwise answer and the damaged file would not be read.
    drop_statistics_cache();
    std::ofstream(statistics_path(), std::ios::binary | std::ios::trunc) << "damaged statistics";
    // Read alone, the damage answers; nothing is replaced yet.
    EXPECT_EQ(statistics_rows().error().code, "E-APP-03");
    EXPECT_EQ(file_bytes(statistics_path()), "damaged statistics");
    const Vorgang v = dictation("weitere Wörter");
    // The save is what replaces the damaged file: it keeps the old bytes in a copy beside it,
    // seeds from the index and adds the new row.
    ASSERT_TRUE(save_vorgang(v));
    const auto copies = test_support::damaged_copies(statistics_path());
    ASSERT_EQ(copies.size(), 1u);
    EXPECT_EQ(file_bytes(copies[0]), "damaged statistics");
    auto rows = statistics_rows();
    ASSERT_TRUE(rows);
    EXPECT_TRUE(rows->contains(first.id)) << "seeded again from the index";
    EXPECT_TRUE(rows->contains(v.id));

    // Something else in its place is no missing file either, nor damage.
    drop_statistics_cache();
    fs::remove(statistics_path());
    // A directory cannot be read as a file, which gives another code than damaged content does.
    // The recording is still saved, and the directory is neither moved aside nor replaced.
    fs::create_directory(statistics_path());
    ASSERT_TRUE(save_vorgang(v));
    EXPECT_EQ(statistics_rows().error().code, "E-APP-02");
    EXPECT_TRUE(fs::is_directory(statistics_path()));
}

TEST_F(library_statistics, TheLaterOfTwoRowsWithOneIdWins) {
    // The id b occurs twice, with 1 word and then with 9, and a stands between them. The rows of b
    // are objects with named fields while a is an array read by position, so both forms have to be
    // accepted in one file.
    const std::string text =
        "{\"b\":{\"id\":\"b\",\"kind\":\"dictation\",\"status\":\"done\",\"createdMs\":1,\"recordedMs\":1,"
        "\"durationSeconds\":1,\"speechSeconds\":1,\"processingMs\":1,\"words\":1,\"corrections\":{\"commands\":0,"
        "\"fillers\":0,\"duplicates\":0,\"selfCorrections\":0,\"listItems\":0},\"title\":\"\",\"mode\":\"offline\","
        "\"language\":\"de\",\"hasAudio\":false},"
        "\"a\":[\"a\",\"file\",null,\"done\",1,1,1,1,1,2,{\"commands\":0,\"fillers\":0,\"duplicates\":0,"
        "\"selfCorrections\":0,\"listItems\":0},0,\"\",\"offline\",\"de\",null,null,null,[],false,false],"
        "\"b\":{\"id\":\"b\",\"kind\":\"dictation\",\"status\":\"done\",\"createdMs\":1,\"recordedMs\":1,"
        "\"durationSeconds\":1,\"speechSeconds\":1,\"processingMs\":1,\"words\":9,\"corrections\":{\"commands\":0,"
        "\"fillers\":0,\"duplicates\":0,\"selfCorrections\":0,\"listItems\":0},\"title\":\"\",\"mode\":\"offline\","
        "\"language\":\"de\",\"hasAudio\":false}}";
    auto map = read_index_map_json(text);
    ASSERT_TRUE(map.has_value()) << map.error().message;
    ASSERT_EQ(map->size(), 2u);
    EXPECT_EQ(map->at("b").words, 9u);
    EXPECT_EQ(map->at("a").words, 2u);
    EXPECT_FALSE(map->at("a").origin.has_value());  // no load repairs here
    EXPECT_EQ(write_index_map_json(StatisticsMap{}), "{}");
    // Writing and reading again must give equal rows, whichever form they were read from.
    auto again = read_index_map_json(write_index_map_json(*map));
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *map);
    // Refused are empty text, a list in place of the map, rows that are null, empty or a number,
    // text after the closing brace and a trailing comma.
    for (const char* bad : {"", "[]", "{\"a\":null}", "{\"a\":{}}", "{} x", "{\"a\":1,}"}) {
        EXPECT_FALSE(read_index_map_json(bad).has_value()) << bad;
    }
    // The same text once more through the stored file, sealed under the statistics label.
    ASSERT_TRUE(storage::write_sealed_file(statistics_path(), as_bytes(text), storage::labels::kStatistics));
    EXPECT_THAT(statistics_ids(), ElementsAre("a", "b"));
}

TEST_F(library_statistics, ResetEmptiesTheFileForGood) {
    ASSERT_TRUE(save_vorgang(dictation("einige Wörter")));
    // The index still holds the first recording, so a reset that just removed the file would bring
    // its row back at the next read. Writing an empty map prevents that.
    ASSERT_TRUE(reset_statistics());
    EXPECT_EQ(statistics_text(), "{}");
    EXPECT_TRUE(statistics_rows()->empty());
    drop_statistics_cache();
    EXPECT_TRUE(statistics_rows()->empty());  // the file exists, so nothing is seeded again
    const Vorgang later = dictation("später");
    ASSERT_TRUE(save_vorgang(later));
    EXPECT_THAT(statistics_ids(), ElementsAre(later.id));
}

TEST_F(library_statistics, TheWipesDropLeavesTheMapUnloaded) {
    // The registered drops are shared state, so they are reset before and after, and no other test
    // runs with the ones installed here.
    storage::testing::reset_cache_drops();
    install_library_services();
    const Vorgang v = dictation("ein Wort");
    ASSERT_TRUE(save_vorgang(v));
    fs::remove(statistics_path());
    // A drop that emptied the map but left it marked as loaded would give no ids below. Unloaded,
    // the map is looked up again, no file is found and the index supplies the row.
    storage::run_wipe_cache_drops();
    EXPECT_THAT(statistics_ids(), ElementsAre(v.id));  // seeded again from the index
    storage::testing::reset_cache_drops();
}

}  // namespace
}  // namespace dovar
