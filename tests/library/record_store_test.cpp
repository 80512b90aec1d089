/*
 * Runs the record store against real files below the fixture's root and checks what ends up on
 * disk, in the index, in the statistics and in the call log. Most cases save a record, damage or
 * change something, then load again and compare error codes and contents. The order of the logged
 * calls matters as much as the files, because search, knowledge and sync hang on a save or a
 * delete. The free functions for titles, categories and new records are tested without the
 * fixture. Cases that replace process-wide state, such as the data key or the count source, do so
 * in the middle of the test.
 */
#include "dovar/library/record_store.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <set>

#include "dovar/common/uuid.hpp"
#include "dovar/library/index.hpp"
#include "dovar/storage/cache_drop_testing.hpp"
#include "dovar/storage/uninstall.hpp"
#include "library_fixture.h"
#include "../support/damaged_copies.h"

namespace dovar {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// The class name becomes the suite name. Tests that need no store use plain TEST under other suite
// names, because GoogleTest does not allow TEST and TEST_F in one suite.
class library_record_store : public library_test::LibraryTest {};

// Writes the bytes unsealed, replacing earlier content. That is how the tests get a file that
// exists but cannot be opened as a sealed one. The stream closes on return, so a load that follows
// sees the whole content.
void write_bytes(const fs::path& path, std::string_view bytes) {
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out << bytes;
}

// Returns the raw bytes without unsealing. A missing file reads as an empty string, so a
// comparison with non-empty text also proves that the file is there.
std::string read_bytes(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

// ---- Paths ---------------------------------------------------------------------------------

TEST_F(library_record_store, IdsBecomePathsOnlyAsOneOfTheFourUuidForms) {
    const std::string lower = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // Hyphenated, braced, URN and plain 32-digit ids pass, and letter case does not matter, not
    // even in the URN prefix. The refused ones include a valid id followed by a path, one that is
    // a digit short and one with a leading space: the whole string has to match, and nothing is
    // trimmed.
    const std::pair<std::string, bool> cases[] = {
        {lower, true},
        {"7C9E6679-7425-40DE-944B-E07FC1F90AE7", true},
        {"{7c9e6679-7425-40de-944b-e07fc1f90ae7}", true},
        {"urn:uuid:7c9e6679-7425-40de-944b-e07fc1f90ae7", true},
        {"URN:UUID:7c9e6679-7425-40de-944b-e07fc1f90ae7", true},
        {"7c9e6679742540de944be07fc1f90ae7", true},
        {"../index", false},
        {"%2e%2e", false},
        {"index", false},
        {"..", false},
        {"7c9e6679-7425-40de-944b-e07fc1f90ae7/../../x", false},
        {"7c9e6679-7425-40de-944b-e07fc1f90ae", false},
        {" 7c9e6679-7425-40de-944b-e07fc1f90ae7", false},
        {"", false},
    };
    for (const auto& [id, valid] : cases) {
        SCOPED_TRACE(id);
        // None of the valid ids has a file yet, so the result depends on the spelling alone.
        const auto path = vorgang_path(id);
        ASSERT_EQ(path.has_value(), valid);
        if (valid) {
            EXPECT_EQ(*path, root() / "vorgaenge" / (id + ".bin"));  // joined exactly as given
        } else {
            // A malformed id gets the same error as a record that does not exist, so a caller
            // cannot tell the two apart by the code.
            EXPECT_EQ(path.error(), app_error(ErrorCode::E_DATA_01));
            EXPECT_EQ(load_vorgang(id).error(), app_error(ErrorCode::E_DATA_01));
        }
    }
    ASSERT_TRUE(save_vorgang(dictation()));
    // Other spellings of a saved id name other files.
    Vorgang v = dictation();
    v.id = lower;
    ASSERT_TRUE(save_vorgang(v));
    EXPECT_TRUE(load_vorgang(lower).has_value());
    // Both spellings pass the id check, so the error comes from the absent file: the braces are
    // part of the file name that is looked up. The upper-case check relies on a file system that
    // tells letter case apart.
    EXPECT_EQ(load_vorgang("{" + lower + "}").error().code, "E-DATA-01");
    EXPECT_EQ(load_vorgang("7C9E6679-7425-40DE-944B-E07FC1F90AE7").error().code, "E-DATA-01");
}

TEST_F(library_record_store, LoadFailuresHaveTheirCodes) {
    const std::string id = "0f8fad5b-d9cb-469f-a165-70867728950e";
    const fs::path path = *vorgang_path(id);
    // E_DATA_01 means there is no record file at this path. E_APP_03 below means that something is
    // there but cannot be used as this record.
    EXPECT_EQ(load_vorgang(id).error(), app_error(ErrorCode::E_DATA_01));  // no file

    write_bytes(path, "");
    EXPECT_EQ(load_vorgang(id).error().code, "E-APP-03");
    write_bytes(path, std::string(40, 'x'));
    EXPECT_EQ(load_vorgang(id).error().code, "E-APP-03");

    // Sealed, but for another store.
    ASSERT_TRUE(storage::write_sealed_file(path, as_bytes("{}"), storage::labels::kRecordingIndex));
    // The code is the same as for garbage, so a caller cannot distinguish a file sealed under
    // another label from a damaged one.
    EXPECT_EQ(load_vorgang(id).error().code, "E-APP-03");

    // The sealed file has to go first, since a directory cannot be created over it.
    fs::remove(path);
    fs::create_directory(path);
    EXPECT_EQ(load_vorgang(id).error(), app_error(ErrorCode::E_DATA_01));  // a folder in its place
    fs::remove(path);

    // A dangling link is no file; a link to a record file is followed, and
    // what it leads to must be the record of its own id.
    fs::create_symlink(root() / "nowhere.bin", path);
    EXPECT_EQ(load_vorgang(id).error().code, "E-DATA-01");
    fs::remove(path);
    const Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    fs::create_symlink(*vorgang_path(v.id), path);
    // The link leads to a record that loads under its own id, but that id is not the one asked
    // for. Without this comparison a caller would receive another record than it requested.
    EXPECT_EQ(load_vorgang(id).error(), app_error(ErrorCode::E_APP_03));
    // Now the link carries the right name and the record behind it has the matching id, so it
    // loads although its file lies outside the records folder.
    fs::rename(*vorgang_path(v.id), root() / "elsewhere.bin");
    fs::create_symlink(root() / "elsewhere.bin", *vorgang_path(v.id));
    auto through_link = load_vorgang(v.id);
    ASSERT_TRUE(through_link.has_value());
    EXPECT_EQ(through_link->id, v.id);
}

// ---- Repairs on load --------------------------------------------------------------------

TEST_F(library_record_store, LoadRepairsTheCopyAndLeavesTheFile) {
    Vorgang v = dictation();
    v.category.reset();
    v.status = VorgangStatus::Processing;
    v.title = "Besprechung mit Anna.";
    // The first segment has no display text and must get one on load. The second already has one
    // and must keep it.
    v.segments = {Segment{0, 1, "ähm ich ich meine das", {}, {}, {}, {}, {}, {}},
                  Segment{1, 2, "bleibt", {}, {}, {}, {}, {}, std::string("Schon da")}};
    ASSERT_TRUE(save_vorgang(v));
    // Taken before the first load, so it shows what the save itself wrote.
    const std::string file_before = read_plain(*vorgang_path(v.id), storage::labels::kRecordingRecord);

    auto processing = load_vorgang(v.id);
    ASSERT_TRUE(processing.has_value());
    EXPECT_FALSE(processing->category.has_value());  // decided once the record is finished
    EXPECT_EQ(processing->title, "Besprechung mit Anna");
    ASSERT_TRUE(processing->segments[0].display.has_value());
    // Only the display text is derived; the spoken text keeps its repetition.
    EXPECT_EQ(processing->segments[0].text, "ähm ich ich meine das");
    EXPECT_EQ(processing->segments[1].display, "Schon da");

    // The category is still empty in the saved record. The status is what changes, and it makes
    // the next load infer a category.
    v.status = VorgangStatus::Done;
    ASSERT_TRUE(save_vorgang(v));
    auto done = load_vorgang(v.id);
    ASSERT_TRUE(done.has_value());
    EXPECT_EQ(done->category, RecordingCategory::Dictation);
    // The file still holds the record as saved.
    const std::string file_after = read_plain(*vorgang_path(v.id), storage::labels::kRecordingRecord);
    // Read after the second load: the category is still null and the title still has its full
    // stop, so the repairs live only in the returned copy. A load that wrote them back would
    // change files on a mere read.
    EXPECT_NE(file_after.find("\"category\":null"), std::string::npos);
    EXPECT_NE(file_after.find("\"title\":\"Besprechung mit Anna.\""), std::string::npos);
    EXPECT_EQ(file_before.find("\"display\":\"Schon da\"") != std::string::npos, true);
    EXPECT_EQ(file_after.find("\"display\":\"Ähm"), std::string::npos);
}

// Text without marks or closing punctuation comes back unchanged, including the empty title.
// Otherwise only the marks go: "Plan für Montag." loses its full stop and keeps its words.
TEST(library_record_repairs, TitlesAreCleanedOnlyWhenMarkedOrEndingInPunctuation) {
    EXPECT_EQ(repair_title(""), "");
    EXPECT_EQ(repair_title("Projekt"), "Projekt");
    EXPECT_EQ(repair_title("Plan für Montag"), "Plan für Montag");
    EXPECT_EQ(repair_title("Plan für Montag."), "Plan für Montag");
    EXPECT_EQ(repair_title("**Wichtig**"), "Wichtig");
    EXPECT_EQ(repair_title("Frage:"), "Frage");
    // The ellipsis is one character but several bytes in UTF-8, so it has to be removed as a
    // whole; cutting a single byte would leave invalid text.
    EXPECT_EQ(repair_title("Ende…"), "Ende");
}

// For hotkey recordings 59.9 s is still a dictation, 60 s with one speaker a note and 300 s a
// meeting, while two speakers make a meeting at 60 s already. Inserted text stays a dictation even
// at 1200 s with three speakers. Files leave the dictation range earlier: 29 s is a dictation, 45
// s is not.
TEST(library_record_repairs, CategoryOfARecordWithoutOne) {
    struct Case {
        const char* name;
        VorgangKind kind;
        std::optional<VorgangOrigin> origin;
        double seconds;
        bool inserted;
        // Becomes that many segments with speaker numbers from 0 upwards; 0 leaves the record
        // without segments.
        int speakers;
        std::optional<Summary> summary;
        RecordingCategory expected;
    };
    // Used with two speakers in the segments, yet the expected result is a note: the single named
    // participant outweighs the speaker count. The summary's own category, dictation, is not
    // adopted either.
    Summary one_participant;
    one_participant.participants = {"Anna"};
    one_participant.category = RecordingCategory::Dictation;
    Summary two_participants;
    two_participants.participants = {"Anna", "Ben"};
    // Has neither participants nor speakers beside it, so the meeting can only come from the
    // summary's category.
    Summary meeting_summary;
    meeting_summary.category = RecordingCategory::Meeting;
    const auto D = RecordingCategory::Dictation, N = RecordingCategory::Note, M = RecordingCategory::Meeting;
    const auto hotkey = VorgangOrigin::Hotkey, file = VorgangOrigin::File;
    const Case cases[] = {
        {"hotkey 59.9 s", VorgangKind::Dictation, hotkey, 59.9, false, 1, {}, D},
        {"hotkey 60 s one speaker", VorgangKind::Dictation, hotkey, 60, false, 1, {}, N},
        {"hotkey 300 s", VorgangKind::Dictation, hotkey, 300, false, 1, {}, M},
        {"hotkey 60 s two speakers", VorgangKind::Dictation, hotkey, 60, false, 2, {}, M},
        {"inserted 20 min", VorgangKind::Dictation, hotkey, 1200, true, 3, {}, D},
        {"file 45 s two speakers", VorgangKind::File, file, 45, false, 2, {}, M},
        {"file 45 s one participant", VorgangKind::File, file, 45, false, 2, one_participant, N},
        {"file 45 s two participants", VorgangKind::File, file, 45, false, 0, two_participants, M},
        {"file 45 s meeting summary", VorgangKind::File, file, 45, false, 0, meeting_summary, M},
        {"file 29 s", VorgangKind::File, file, 29, false, 2, {}, D},
        {"recording without origin 45 s", VorgangKind::Recording, {}, 45, false, 0, {}, D},
        {"file without origin 45 s", VorgangKind::File, {}, 45, false, 0, {}, N},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        Vorgang v;
        v.kind = c.kind;
        v.origin = c.origin;
        v.durationSeconds = c.seconds;
        v.inserted = c.inserted;
        for (int i = 0; i < c.speakers; ++i) {
            Segment s;
            s.speaker = static_cast<std::uint32_t>(i);
            v.segments.push_back(s);
        }
        v.summary = c.summary;
        EXPECT_EQ(infer_recording_category(v), c.expected);
        // The record's own category stays unset, so the row has to infer it. If the two disagreed,
        // a list built from the index would show another category than the opened record.
        EXPECT_EQ(index_entry_from_vorgang(v).category, c.expected);  // the row agrees
    }
}

TEST(library_record_repairs, DistinctSpeakersAndDisplayTexts) {
    // The speakers are 2, 0, 2 and none. Speaker 0 counts like any other number, a repeated one
    // counts once and the segment without a speaker is ignored, which gives 2.
    std::vector<Segment> segments(4);
    segments[0].speaker = 2;
    segments[1].speaker = 0;
    segments[2].speaker = 2;
    EXPECT_EQ(count_distinct_speakers(segments), 2u);
    EXPECT_EQ(count_distinct_speakers({}), 0u);

    std::vector<Segment> texts = {Segment{0, 1, "zwei zwei", {}, {}, {}, {}, {}, {}},
                                  Segment{0, 1, "x", {}, {}, {}, {}, std::string("edit"), std::string("keep")}};
    // Fills only what is empty. The second segment already has a display text, so neither that nor
    // the user's edit is touched.
    fill_segment_display_texts(texts, RecordingLanguage::De);
    ASSERT_TRUE(texts[0].display.has_value());
    EXPECT_EQ(texts[0].text, "zwei zwei");
    EXPECT_EQ(texts[1].display, "keep");
    EXPECT_EQ(texts[1].edited, "edit");
}

TEST(library_record_new, NewRecordsStartQueuedWithTheirDefaults) {
    FakeClock clock(1'234'567);
    const Vorgang a = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "microphone (recovered)", clock);
    const Vorgang b = new_vorgang(VorgangKind::Dictation, std::nullopt, "microphone", clock);
    // Both records come from the same clock reading, so the ids cannot depend on the time alone.
    EXPECT_NE(a.id, b.id);
    const auto parsed = parse_uuid(a.id, UuidForm::Hyphenated);
    ASSERT_TRUE(parsed.has_value());
    EXPECT_EQ(parsed->version(), 4u);
    // The round trip shows that the id is spelled the way to_string writes it. This matters
    // because file names take the id exactly as given, and another spelling would name another
    // file.
    EXPECT_EQ(parsed->to_string(), a.id);
    EXPECT_EQ(a.createdMs, 1'234'567u);
    EXPECT_EQ(a.recordedMs, a.createdMs);
    EXPECT_EQ(a.status, VorgangStatus::Queued);
    EXPECT_EQ(a.language, RecordingLanguage::De);
    EXPECT_EQ(a.mode, "offline");
    // This literal and the one below repeat the built-in prompt version, so both have to change
    // together with it.
    EXPECT_EQ(a.promptVersion, "2026-12-03.5");
    EXPECT_EQ(a.source, "microphone (recovered)");
    EXPECT_FALSE(b.origin.has_value());
    const Vorgang f = new_file_vorgang("Diktiergerät", clock);
    EXPECT_EQ(f.kind, VorgangKind::File);
    EXPECT_EQ(f.origin, VorgangOrigin::File);
    // Comparing whole records also covers the fields not named here. A new field with a different
    // start value in new_vorgang than in a default Vorgang makes this fail.
    Vorgang expected;
    expected.id = b.id;
    expected.createdMs = expected.recordedMs = 1'234'567;
    expected.source = "microphone";
    expected.mode = "offline";
    expected.promptVersion = "2026-12-03.5";
    EXPECT_EQ(b, expected);  // everything else at its default
}

// ---- Events --------------------------------------------------------------------------------

TEST_F(library_record_store, EventsGoToEveryWebViewOnlyOnceThereIsAHandle) {
    // Events sent before a handle exists are dropped, not queued: after the installation only the
    // two later ones appear in the log.
    notify_vorgang_updated("a");
    emit_vorgang_progress("a", "asr", 0.5);
    EXPECT_THAT(log().calls(), IsEmpty());
    install_app_handle();
    notify_vorgang_updated("7c9e6679-7425-40de-944b-e07fc1f90ae7");
    // Event ids are not checked as UUIDs. The quote is there to show that the payload is escaped
    // as JSON; inserted as it is, it would end the string early.
    emit_vorgang_progress("b\"", "error", 1.0);
    EXPECT_THAT(log().calls(), ElementsAre("event:vorgang-updated:\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"",
                                           "event:vorgang-progress:{\"id\":\"b\\\"\",\"phase\":\"error\","
                                           "\"fraction\":1.0}"));
    // The payload is JSON text already, so a plain string arrives with its quotes and with the
    // line break escaped.
    const EmitPayload p = make_emit_payload("vorgang-updated", "x\ny");
    EXPECT_EQ(p.event, "vorgang-updated");
    EXPECT_EQ(p.payload, "\"x\\ny\"");
}

// ---- Saving ------------------------------------------------------------------------------

TEST_F(library_record_store, FirstSaveWritesRecordIndexAndStatistics) {
    // Without an index file the load succeeds with an empty list, so a first start is no error.
    EXPECT_THAT(*load_index(), IsEmpty());
    Vorgang v = dictation("Das sind fünf Wörter hier");
    // Label and folder are set so that their absence from the statistics row below means
    // something.
    v.labels = {"l"};
    v.folderId = "f";
    v.timings = {1200, 30, 800, 5000};
    ASSERT_TRUE(save_vorgang(v));

    auto loaded = load_vorgang(v.id);
    ASSERT_TRUE(loaded.has_value());
    EXPECT_EQ(loaded->text, v.text);
    const std::string index = index_text();
    EXPECT_TRUE(index.starts_with("[{\"id\":\"" + v.id + "\""));
    EXPECT_TRUE(index.ends_with("}]"));
    auto rows = load_index();
    ASSERT_EQ(rows->size(), 1u);
    EXPECT_EQ((*rows)[0], index_entry_from_vorgang(v));
    // The sum of the first three timings, 1200 + 30 + 800 = 2030. The fourth, 5000, is not part of
    // it.
    EXPECT_EQ((*rows)[0].processingMs, 2030u);
    EXPECT_EQ((*rows)[0].words, 5u);
    const std::string stats = statistics_text();
    EXPECT_TRUE(stats.starts_with("{\"" + v.id + "\":{\"id\":\"" + v.id + "\""));
    EXPECT_NE(stats.find("\"title\":\"\""), std::string::npos);
    // The record has a label and a folder, but its statistics row carries neither. The row
    // outlives the record, so what it leaves out is gone after a delete.
    EXPECT_NE(stats.find("\"labels\":[],\"hasAudio\""), std::string::npos);
    EXPECT_NE(stats.find("\"folderId\":null"), std::string::npos);
}

TEST_F(library_record_store, FollowUpsRunInOrderOutsideTheStoreLock) {
    // The same record is saved four times with changing status. Search comes first and sync last
    // each time; the knowledge call slips in between only when the record is done and the setting
    // is on.
    Vorgang v = dictation();
    v.status = VorgangStatus::Processing;
    ASSERT_TRUE(save_vorgang(v));
    v.status = VorgangStatus::Done;
    ASSERT_TRUE(save_vorgang(v));  // brainEnabled is off
    set_brain_enabled(true);
    ASSERT_TRUE(save_vorgang(v));
    v.status = VorgangStatus::Error;
    ASSERT_TRUE(save_vorgang(v));
    const std::string id = v.id;
    EXPECT_THAT(log().calls(), ElementsAre("search:" + id, "sync:recording:" + id,  // processing
                                           "search:" + id, "sync:recording:" + id,  // done, knowledge off
                                           "search:" + id, "brain:" + id, "sync:recording:" + id,  // done, knowledge on
                                           "search:" + id, "sync:recording:" + id));               // error
    // The log notes at each call whether the store lock could be had. Follow-ups run after the
    // save has released it, so they do not hold up other users of the store.
    EXPECT_TRUE(log().lock_was_always_free());
    EXPECT_THAT(index_ids(), ElementsAre(id));  // one row for four saves
}

TEST_F(library_record_store, RowsStayNewestFirstAndAResavedRowGoesAfterItsPeers) {
    Vorgang a = dictation("a", 1000), b = dictation("b", 2000), c = dictation("c", 1000), d = dictation("d", 3000);
    for (const auto* v : {&a, &b, &c, &d}) ASSERT_TRUE(save_vorgang(*v));
    EXPECT_THAT(index_ids(), ElementsAre(d.id, b.id, a.id, c.id));
    // Saving again takes the old row out and inserts it behind the rows with the same time. With a
    // and c both at 1000 the order a, c turns into c, a, while d and b stay in front.
    ASSERT_TRUE(save_vorgang(a));
    EXPECT_THAT(index_ids(), ElementsAre(d.id, b.id, c.id, a.id));
}

TEST_F(library_record_store, SaveFailuresLeaveWhatTheyMust) {
    Vorgang bad = dictation();
    bad.id = "../index";
    EXPECT_EQ(save_vorgang(bad).error(), app_error(ErrorCode::E_DATA_01));
    // The id is checked before anything is written, so not even an index file comes into being.
    EXPECT_FALSE(fs::exists(index_path()));

    Vorgang v = dictation();
    fs::create_directory(*vorgang_path(v.id));  // the record file cannot replace a folder
    EXPECT_EQ(save_vorgang(v).error().code, "E-APP-02");
    // The record file is written before the index. When that first step fails, the index gets no
    // row for a record that does not exist, and no follow-up runs.
    EXPECT_FALSE(fs::exists(index_path()));
    EXPECT_THAT(log().calls(), IsEmpty());
}

TEST_F(library_record_store, ARecordSavedWithNanStaysReadable) {
    Vorgang v = dictation();
    // JSON has no notation for NaN or infinity, so both have to be replaced for the files to parse
    // again; each comes back as 0.0. Index and statistics hold the rows of many records in one
    // file, so a value that broke the parsing there would affect more than this record.
    v.durationSeconds = std::numeric_limits<double>::quiet_NaN();
    v.speechSeconds = std::numeric_limits<double>::infinity();
    ASSERT_TRUE(save_vorgang(v));
    auto loaded = load_vorgang(v.id);
    ASSERT_TRUE(loaded.has_value()) << loaded.error().code;
    EXPECT_EQ(loaded->durationSeconds, 0.0);
    EXPECT_EQ(loaded->speechSeconds, 0.0);
    auto rows = load_index();
    ASSERT_TRUE(rows.has_value()) << rows.error().code;
    EXPECT_EQ((*rows)[0].durationSeconds, 0.0);
    EXPECT_EQ((*rows)[0].category, RecordingCategory::Dictation);  // derived from the zeroed duration
    EXPECT_TRUE(statistics_rows().has_value());
}

TEST_F(library_record_store, UpdateChangesOneRecordUnderTheLock) {
    Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    log().clear();
    // The callback runs between load and save with the store lock held, so it should only change
    // the record it is handed and not call back into the store.
    auto updated = update_vorgang(v.id, [](Vorgang& r) -> Status {
        EXPECT_FALSE(library_testing::store_lock_free());
        r.folderId = "folder";
        return {};
    });
    ASSERT_TRUE(updated.has_value());
    EXPECT_EQ(updated->folderId, "folder");
    // The change has to reach the record file as well as the index row, not just the returned
    // copy.
    EXPECT_EQ(load_vorgang(v.id)->folderId, "folder");
    EXPECT_EQ((*load_index())[0].folderId, "folder");
    EXPECT_THAT(log().calls(), ElementsAre("search:" + v.id, "sync:recording:" + v.id));

    log().clear();
    // The callback changes its copy and then refuses. The error goes to the caller, the changed
    // copy is discarded and no follow-up is called.
    auto refused = update_vorgang(v.id, [](Vorgang& r) -> Status {
        r.folderId = "other";
        return fail(ErrorCode::E_LOCK_01, "folder");
    });
    EXPECT_EQ(refused.error().code, "E-LOCK-01");
    EXPECT_EQ(load_vorgang(v.id)->folderId, "folder");
    EXPECT_THAT(log().calls(), IsEmpty());
    // The load fails first, so the empty callback is never needed.
    EXPECT_EQ(update_vorgang("0f8fad5b-d9cb-469f-a165-70867728950e", {}).error().code, "E-DATA-01");
}

// ---- Deleting ------------------------------------------------------------------------------

TEST_F(library_record_store, DeleteRemovesEverythingButTheStatisticsRow) {
    Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    // A second record shows that only the deleted one loses its index row.
    Vorgang other = dictation();
    ASSERT_TRUE(save_vorgang(other));
    const std::vector<float> samples(100, 0.25f);
    ASSERT_TRUE(store_recording_audio(v.id, samples));
    const fs::path audio = root() / "audio" / v.id;
    ASSERT_TRUE(fs::is_directory(audio));
    // Besides the audio folder an id can have a ".part" folder and a single ".bin" file, and
    // "originale" can hold both a folder and a ".bin" file. Each kind is laid out here, because a
    // delete that missed one would leave data of the recording behind.
    fs::create_directory(root() / "audio" / (v.id + ".part"));
    write_bytes(root() / "audio" / (v.id + ".bin"), "legacy");
    fs::create_directories(root() / "originale" / v.id);
    write_bytes(root() / "originale" / v.id / "manifest.bin", "m");
    write_bytes(root() / "originale" / (v.id + ".bin"), "legacy");
    // Drops the calls made by the two saves, so the list below belongs to the delete alone.
    log().clear();

    ASSERT_TRUE(delete_recording_data(v.id));
    EXPECT_EQ(load_vorgang(v.id).error().code, "E-DATA-01");
    EXPECT_THAT(names_in(root() / "audio"), IsEmpty());
    EXPECT_THAT(names_in(root() / "originale"), IsEmpty());
    EXPECT_THAT(index_ids(), ElementsAre(other.id));
    // The statistics row stays on purpose of the delete path: totals keep counting a recording
    // after its data is gone.
    EXPECT_NE(statistics_text().find("\"" + v.id + "\":"), std::string::npos);
    EXPECT_THAT(log().calls(), ElementsAre("voice-forget:" + v.id, "search-forget:" + v.id, "knowledge-forget:" + v.id,
                                           "sync:recording:" + v.id, "sync:audio:" + v.id));
    EXPECT_TRUE(log().lock_was_always_free());
}

TEST_F(library_record_store, DeleteOfNothingSucceedsAndABadIdChangesNothing) {
    const Vorgang kept = dictation();
    ASSERT_TRUE(save_vorgang(kept));
    log().clear();
    const std::string missing = "0f8fad5b-d9cb-469f-a165-70867728950e";
    // Deleting an unknown id still makes every call of a real delete, so a repeated delete reaches
    // search, knowledge and sync again.
    ASSERT_TRUE(delete_recording_data(missing));
    EXPECT_THAT(log().calls(),
                ElementsAre("voice-forget:" + missing, "search-forget:" + missing, "knowledge-forget:" + missing,
                            "sync:recording:" + missing, "sync:audio:" + missing));
    log().clear();
    // Joined to the audio folder, this id would lead to the records folder itself. The check
    // therefore has to come before the first removal.
    EXPECT_EQ(delete_recording_data("../vorgaenge").error(), app_error(ErrorCode::E_DATA_01));
    EXPECT_THAT(log().calls(), IsEmpty());
    EXPECT_THAT(index_ids(), ElementsAre(kept.id));
}

TEST_F(library_record_store, DeletionNeverFollowsASymbolicLink) {
    const Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    const fs::path target = root() / "elsewhere";
    fs::create_directory(target);
    write_bytes(target / "keep.txt", "keep");
    // Removing the audio folder must take away this link and not descend into it, or files outside
    // the recording would be lost.
    fs::create_directory_symlink(target, root() / "audio" / v.id);
    const fs::path record_target = root() / "record-target.bin";
    write_bytes(record_target, "bytes");
    fs::remove(*vorgang_path(v.id));
    fs::create_symlink(record_target, *vorgang_path(v.id));

    ASSERT_TRUE(delete_recording_data(v.id));
    // symlink_status looks at the link itself. A plain exists follows it and would report on the
    // target instead.
    EXPECT_FALSE(fs::exists(fs::symlink_status(root() / "audio" / v.id)));
    EXPECT_FALSE(fs::exists(fs::symlink_status(*vorgang_path(v.id))));
    EXPECT_EQ(read_bytes(target / "keep.txt"), "keep");
    EXPECT_EQ(read_bytes(record_target), "bytes");
}

TEST_F(library_record_store, FailingARecordAlwaysSendsBothEvents) {
    install_app_handle();
    Vorgang v = dictation();
    ASSERT_TRUE(save_vorgang(v));
    log().clear();
    // Takes the record by reference, sets status and error code on it, saves it and then sends the
    // progress event before the update event.
    fail_vorgang(v, "E-ASR-01");
    EXPECT_EQ(v.status, VorgangStatus::Error);
    EXPECT_EQ(load_vorgang(v.id)->errorCode, "E-ASR-01");
    const std::vector<std::string> events = {
        "event:vorgang-progress:{\"id\":\"" + v.id + "\",\"phase\":\"error\",\"fraction\":1.0}",
        "event:vorgang-updated:\"" + v.id + "\""};
    // The successful save logs its own follow-ups first, so only the last two calls are compared.
    auto calls = log().calls();
    EXPECT_EQ(std::vector<std::string>(calls.end() - 2, calls.end()), events);

    // Even when the record file cannot be written.
    Vorgang blocked = dictation();
    fs::create_directory(*vorgang_path(blocked.id));
    log().clear();
    fail_vorgang(blocked, "E-ASR-02");
    // The caller's copy carries the error although nothing reached the disk. The save stopped
    // before its follow-ups, so here the two events are the whole log.
    EXPECT_EQ(blocked.errorCode, "E-ASR-02");
    const std::vector<std::string> blocked_events = {
        "event:vorgang-progress:{\"id\":\"" + blocked.id + "\",\"phase\":\"error\",\"fraction\":1.0}",
        "event:vorgang-updated:\"" + blocked.id + "\""};
    EXPECT_EQ(log().calls(), blocked_events);
}

// ---- A damaged index --------------------------------------------------------------------------

std::vector<fs::path> damaged_copies() { return test_support::damaged_copies(index_path()); }

TEST_F(library_record_store, ASaveRebuildsADamagedIndexFromTheRecords) {
    std::vector<std::string> ids;
    for (int i = 0; i < 3; ++i) {
        // The times 1000, 1001 and 1002 fix the order: newest first gives ids[2], ids[1], ids[0].
        Vorgang v = dictation("eins", 1000 + static_cast<std::uint64_t>(i));
        ASSERT_TRUE(save_vorgang(v));
        ids.push_back(v.id);
    }
    const std::string damaged = "not a sealed index at all, just bytes";
    write_bytes(index_path(), damaged);
    // A load only reports the damage. The repair is left to the next save or delete.
    ASSERT_EQ(load_index().error().code, "E-APP-03");
    const fs::path junk = *vorgang_path("0f8fad5b-d9cb-469f-a165-70867728950e");
    write_bytes(junk, "junk");  // a record file that does not load

    Vorgang again = *load_vorgang(ids[1]);
    again.text = "neu";
    // The rebuild reads the record files, among them the one just written, and the save adds its
    // own row as well. It still has to end up in the index once.
    ASSERT_TRUE(save_vorgang(again));
    EXPECT_THAT(index_ids(), ElementsAre(ids[2], ids[1], ids[0]));  // every loadable record, once
    const auto copies = damaged_copies();
    ASSERT_EQ(copies.size(), 1u);
    // The unreadable index is set aside byte for byte before a new one takes its place.
    EXPECT_EQ(read_bytes(copies[0]), damaged);
    EXPECT_EQ(read_bytes(junk), "junk");  // skipped and left alone

    write_bytes(index_path(), damaged);
    // A delete rebuilds too, and the deleted record must not come back through it.
    ASSERT_TRUE(delete_recording_data(ids[0]));
    EXPECT_THAT(index_ids(), ElementsAre(ids[2], ids[1]));
}

TEST_F(library_record_store, AForeignDataKeyIsNoDamagedIndex) {
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(save_vorgang(dictation()));
    // Another key: neither the index nor any other record unseals now.
    platform::install_secret_store(std::make_shared<platform::MemorySecretStore>());
    // Without this the cached key would stay in use and the new secret store would have no effect.
    storage::clear_key_cache();
    EXPECT_EQ(load_index().error().code, "E-APP-03");
    const Vorgang v = dictation();
    // A rebuild would lose rows here: the two older records do not unseal under the new key and
    // would be skipped like junk. So the save reports an error and the index is not set aside,
    // although the new record file is already written.
    EXPECT_EQ(save_vorgang(v).error().code, "E-APP-03");
    EXPECT_TRUE(load_vorgang(v.id).has_value());  // its record file was written
    EXPECT_THAT(damaged_copies(), IsEmpty());
    EXPECT_EQ(delete_recording_data(v.id).error().code, "E-APP-03");
    EXPECT_THAT(damaged_copies(), IsEmpty());
}

// ---- Start-up services ------------------------------------------------------------------

TEST_F(library_record_store, TheUninstallPreviewCountsTheIndexRows) {
    // The count source and the registered cache drops belong to the process, not to the fixture.
    // They are cleared before and after, so that other tests in the same run do not meet them.
    storage::testing::reset_cache_drops();
    install_library_services();
    EXPECT_EQ(storage::uninstall_preview().entries, 0u);  // no index file yet
    for (int i = 0; i < 2; ++i) ASSERT_TRUE(save_vorgang(dictation("eins", 1000 + static_cast<std::uint64_t>(i))));
    EXPECT_EQ(storage::uninstall_preview().entries, 2u);
    write_bytes(index_path(), "not a sealed index");
    EXPECT_EQ(storage::uninstall_preview().entries, 0u);  // unreadable: nothing to promise
    storage::set_recording_count_source(nullptr);
    storage::testing::reset_cache_drops();
}

}  // namespace
}  // namespace dovar
