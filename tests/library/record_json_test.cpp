/*
 * Checks how a record turns into JSON text and how that text, or text written by hand, is read
 * back. Builder functions fill records in memory for the writer tests, while small string helpers
 * assemble raw JSON for the reader tests; the round-trip test joins the two directions. One large
 * table goes through the fixture class instead, storing each text under an id and loading it
 * again, so that the error code of the load is checked too. The later tests cover the lenient
 * reading of summaries and the rules for edited segments and rejected speaker suggestions.
 * Expected texts are compared literally, so key order, spacing and number format count as part of
 * the format.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "dovar/common/json_value.hpp"
#include "dovar/library/vorgang.hpp"
#include "library_fixture.h"
#include "support/test_paths.h"

namespace dovar {
namespace {

// Opens in binary mode so that line endings arrive unchanged, which a byte comparison needs. A
// file that cannot be opened gives an empty string instead of an error, so it shows up as a
// mismatch in the calling test.
std::string read_fixture(const std::string& name) {
    std::ifstream in(std::string(DOVAR_LIBRARY_FIXTURES) + "/" + name, std::ios::binary);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
}

// Hands the writer a fresh string on each call, so that whole-text and ends_with checks see one
// record only.
std::string to_text(const Vorgang& v) {
    std::string out;
    write_vorgang_json(v, out);
    return out;
}

// The base record for the writer tests. Its values are tied to vorgang_small.json, so a change
// here needs the same change in that file. Other tests lean on its shape: full_record indexes
// segments[0] and speakers[0] and dereferences the summary, and two tests need typeUndo and
// audioNotes to be unset.
Vorgang small_record() {
    Vorgang v;
    v.id = "3f2b8c4e-9a1d-4c7e-8f00-1234567890ab";
    v.kind = VorgangKind::Dictation;
    v.origin = VorgangOrigin::Hotkey;
    v.status = VorgangStatus::Done;
    v.createdMs = 1'700'000'000'000;
    v.recordedMs = 1'700'000'001'500;
    v.durationSeconds = 12.5;
    v.speechSeconds = 11;
    v.source = "microphone";
    v.mode = "offline";
    v.targetApp = "TextEdit";
    v.labels = {"5d1e0c9a-77aa-4b1b-9c2e-0f3a4b5c6d7e"};
    Segment first;
    first.start = 0;
    first.end = 2.5;
    // The inner quotes make the writer escape them; the test on non-finite numbers looks for the
    // escaped form of this same text.
    first.text = "Hallo \"Welt\"";
    first.words = {0.0f, 0.75f};
    Segment second;
    second.start = 2.5;
    second.end = 11;
    second.text = "zweiter Teil";
    second.speaker = 1;
    second.display = "Zweiter Teil.";
    v.segments = {first, second};
    v.rawText = "hallo welt";
    v.rulesText = "Hallo Welt.";
    v.text = "Hallo Welt.";
    v.inserted = true;
    v.title = "Gruß";
    Summary s;
    s.title = "Gruß";
    s.summary = "Kurz.";
    s.tasks = {"Anrufen"};
    s.type = "Notiz";   // kept in memory only
    s.confidence = 80;  // likewise
    v.summary = s;
    v.corrections.fillers = 1;
    v.promptVersion = "2026-12-03.5";
    v.asrModel = "parakeet-tdt";
    v.timings.asrMs = 120;
    v.timings.rulesMs = 3;
    v.hasAudio = true;
    v.category = RecordingCategory::Dictation;
    SpeakerInfo speaker;
    speaker.index = 1;
    speaker.suggestion = "a1b2";
    speaker.level = SpeakerLevel::Likely;
    v.speakers = {speaker};
    return v;
}

// A record with every part set; `n` varies the values.
Vorgang full_record(int n) {
    // Starting from the small record guarantees the two segments, the speaker and the summary that
    // the lines below reach into without checking.
    Vorgang v = small_record();
    v.id = n % 2 ? "0f8fad5b-d9cb-469f-a165-70867728950e" : "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    // The caller runs n from 0 to 7, so the remainders 0, 1 and 2 are each reached and the cast
    // yields each of those three values at least once.
    v.kind = static_cast<VorgangKind>(n % 3);
    // Origin is absent for n = 3 and n = 7, so the round trip covers both the null and the named
    // form.
    v.origin = n % 4 == 3 ? std::nullopt : std::optional(static_cast<VorgangOrigin>(n % 3));
    v.status = static_cast<VorgangStatus>(n % 4);
    // Values with no exact binary form; for n = 0 this is just 1e-7, a very small number. Equality
    // after reading holds only if the writer puts out enough digits to restore the same double.
    v.durationSeconds = 0.1 * n + 1e-7;
    v.speechSeconds = 1.0 / 3.0 + n;
    v.language = static_cast<RecordingLanguage>(n % 10);
    v.targetBundle = "com.apple.TextEdit";
    v.folderId = "f-" + std::to_string(n);
    v.labels = {"a", "b", "ü"};
    // The same demand for floats: a third and 123456.78f come back equal only if no significant
    // digit is lost on the way.
    v.segments[0].words = {0.1f, 1.0f / 3.0f, 123456.78f};
    v.segments[0].speakerConfidence = 0.333333343f;
    v.segments[0].personId = "p";
    v.segments[0].edited = "Hallo, Welt!";
    // The largest unsigned 32-bit value. The reader must take it, while the load table shows
    // 4294967296 being refused for modelCorrections.
    v.segments[0].speaker = 4'294'967'295u;
    v.modelText = "Hallo Welt!";
    v.notInserted = true;
    v.originalName = "Diktat 01.ds2";
    v.summary->deadlines = {"Freitag"};
    v.summary->openPoints = {"Wer?"};
    v.summary->category = static_cast<RecordingCategory>(n % 3);
    v.summary->participants = {"Anna", "Ben"};
    v.summary->decisions = {"Ja – sofort"};
    // Type and confidence of a summary are not written, so a record that still held them would
    // differ from the one read back.
    v.summary->type.reset();
    v.summary->confidence.reset();
    // The second entry has false and an empty template name, so that plain default values are seen
    // to survive next to filled ones.
    v.refined = {{"polish", "Text", 1'700'000'000'123, true, "Brief"}, {"email", "Mail", 5, false, ""}};
    v.anonymized = Anonymized{"[Person 1] kam", {{"[Person 1]", "Person", "Anna", "rule"}}, {"Ben"}};
    // Six different numbers, so that two counters swapped by the writer or reader would break the
    // comparison.
    v.corrections = {1, 2, 3, 4, 5, 6};
    v.modelCorrections = 4'294'967'295u;
    v.llmModel = "qwen";
    // The last value is the largest unsigned 64-bit integer. Passing it through a double on the
    // way would change it, so this pins exact integer handling.
    v.timings = {1, 2, 3, 18'446'744'073'709'551'615ull};
    v.errorCode = "E-ASR-01";
    v.speakers[0].probability = 0.91f;
    v.speakers[0].rejected = {"x", "y"};
    // A second speaker with neither suggestion nor probability puts both states of these optional
    // fields into one list.
    v.speakers.push_back(SpeakerInfo{7, std::nullopt, std::nullopt, SpeakerLevel::Recognized, {}});
    v.speakerCount = 3;
    v.summaryStale = true;
    v.typeId = "type-1";
    v.typeConfidence = 255;
    v.typeState = static_cast<TypeState>(n % 3);
    // The last member stays empty while the others are set, so a null inside a present typeUndo
    // has to be read back as absent.
    v.typeUndo = TypeUndo{RecordingCategory::Meeting, "label-1", n % 2 == 0, std::nullopt};
    // Even n leave the notes out. Of the odd ones, 1 and 5 set the flag to true, 3 and 7 to false,
    // so the eight rounds cover absent notes and both flag values.
    if (n % 2 == 1) v.audioNotes = AudioNotes{n % 4 == 1, {{0.0, 1.5}, {61.25, 0.024}}};
    return v;
}

// The whole file is compared, and the writer ends with the closing brace, so a line break added at
// the end of the fixture by an editor is enough to fail this test.
TEST(library_record_json, SmallRecordMatchesTheFixtureByteForByte) {
    EXPECT_EQ(to_text(small_record()), read_fixture("vorgang_small.json"));
}

// Compares twice: the record read back must equal the source, and writing it again must give the
// same bytes. The second check shows that a load and save without changes leaves the text as it
// was.
TEST(library_record_json, GeneratedRecordsWithEveryPartReadBackEqual) {
    for (int n = 0; n < 8; ++n) {
        SCOPED_TRACE(n);
        const Vorgang v = full_record(n);
        const std::string text = to_text(v);
        auto back = read_vorgang_json(text);
        // A fatal check, because the next lines dereference the result. The text goes into the
        // message so that a failure can be studied without running the builder.
        ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << text;
        EXPECT_EQ(*back, v);
        EXPECT_EQ(to_text(*back), text);
    }
}

// Two ways of being absent are kept apart: an unset typeUndo leaves no key at all, while an unset
// origin still writes its key with null. Once typeUndo is there, even with defaults, its four
// members are spelled out.
TEST(library_record_json, WriterLeavesOutTypeUndoOnlyWhenAbsentAndWritesNullsOtherwise) {
    Vorgang v = small_record();
    v.origin.reset();
    const std::string without = to_text(v);
    EXPECT_EQ(without.find("\"typeUndo\""), std::string::npos);
    EXPECT_NE(without.find("\"origin\":null"), std::string::npos);
    v.typeUndo = TypeUndo{};
    const std::string with = to_text(v);
    // The second closing brace ends the record itself, so this also fixes typeUndo as the last key
    // when there are no audio notes.
    EXPECT_TRUE(with.ends_with(
        ",\"typeUndo\":{\"category\":null,\"labelAdded\":null,\"folderMoved\":false,\"folderBefore\":null}}"))
        << with;
}

// Audio notes follow the same rule as typeUndo: no key when unset. The ends_with check fails if a
// later member is ever written after them.
TEST(library_record_json, AudioNotesAreWrittenLastAndOnlyWhenThere) {
    Vorgang v = small_record();
    EXPECT_EQ(to_text(v).find("\"audioNotes\""), std::string::npos);
    v.audioNotes = AudioNotes{true, {{2.5, 0.75}}};
    const std::string with = to_text(v);
    EXPECT_TRUE(with.ends_with(",\"audioNotes\":{\"qpMode\":true,\"damaged\":[{\"startSeconds\":2.5,\"seconds\":0.75}]}}"))
        << with;
    // A reader fills in what a record leaves out.
    std::string partial = to_text(small_record());
    // The position size() - 1 is that of the record's closing brace, so the new member lands just
    // inside it. It begins with a comma because other members come before it.
    partial.insert(partial.size() - 1, ",\"audioNotes\":{\"damaged\":[{\"startSeconds\":1,\"seconds\":2}]}");
    auto back = read_vorgang_json(partial);
    ASSERT_TRUE(back) << back.error().message;
    // The missing qpMode reads as false, and the whole numbers 1 and 2 are taken as seconds 1.0
    // and 2.0.
    EXPECT_EQ(back->audioNotes, (AudioNotes{false, {{1.0, 2.0}}}));
    // A stretch without its length is no stretch.
    partial = to_text(small_record());
    partial.insert(partial.size() - 1, ",\"audioNotes\":{\"damaged\":[{\"startSeconds\":1}]}");
    // The refusal hits the whole record, not just the incomplete stretch.
    EXPECT_FALSE(read_vorgang_json(partial));
}

// Unset optional parts and an empty word list leave no key in a segment, not even null. The start
// value 1 appears as 1.0, since whole seconds keep a fraction in the text.
TEST(library_record_json, SegmentWithOnlyItsRequiredPartsIsWrittenAsThreeKeys) {
    Vorgang v = small_record();
    v.segments = {Segment{1, 2.25, "x", {}, {}, {}, {}, {}, {}}};
    EXPECT_NE(to_text(v).find("\"segments\":[{\"start\":1.0,\"end\":2.25,\"text\":\"x\"}]"), std::string::npos);
}

// JSON has no form for NaN or infinity, so the writer replaces them by place: a required number
// becomes 0.0, an entry of the word list becomes 0.0 so that the later entries keep their
// positions, and an optional number loses its key. Writing null instead would give a record whose
// number type is wrong for the reader.
TEST(library_record_json, NonFiniteFloatsNeverReachTheText) {
    constexpr double nan = std::numeric_limits<double>::quiet_NaN();
    constexpr float inf = std::numeric_limits<float>::infinity();
    Vorgang v = small_record();
    v.durationSeconds = nan;
    v.speechSeconds = -std::numeric_limits<double>::infinity();
    v.segments[0].start = nan;
    v.segments[0].words = {0.5f, inf, std::numeric_limits<float>::quiet_NaN()};
    v.segments[0].speakerConfidence = inf;
    v.speakers[0].probability = std::numeric_limits<float>::quiet_NaN();
    const std::string text = to_text(v);
    EXPECT_EQ(text.find("null,\"speechSeconds\""), std::string::npos);
    EXPECT_NE(text.find("\"durationSeconds\":0.0,\"speechSeconds\":0.0,"), std::string::npos);
    // Of the three words only 0.5 is finite, hence 0.5, 0.0, 0.0: the list keeps its length of
    // three.
    EXPECT_NE(text.find("{\"start\":0.0,\"end\":2.5,\"text\":\"Hallo \\\"Welt\\\"\",\"words\":[0.5,0.0,0.0]}"),
              std::string::npos)
        << text;
    EXPECT_EQ(text.find("speakerConfidence"), std::string::npos);
    EXPECT_EQ(text.find("probability"), std::string::npos);
    // Shows that the replaced text loads. The original values are gone for good: the duration
    // comes back as 0, the confidence as absent.
    auto back = read_vorgang_json(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(back->durationSeconds, 0.0);
    EXPECT_FALSE(back->segments[0].speakerConfidence.has_value());
}

// A minimal object with the fifteen required keys, then extra members.
std::string record_with(std::string_view extra, std::string_view drop = {}) {
    // The values are raw JSON, so texts carry their own escaped quotes and numbers do not. The
    // speech time is deliberately a whole number here; a later test checks that it reads as 3.0.
    const std::pair<std::string_view, std::string_view> required[] = {
        {"id", "\"7c9e6679-7425-40de-944b-e07fc1f90ae7\""},
        {"kind", "\"dictation\""},
        {"status", "\"done\""},
        {"createdMs", "1"},
        {"recordedMs", "2"},
        {"durationSeconds", "3.5"},
        {"speechSeconds", "3"},
        {"source", "\"microphone\""},
        {"mode", "\"offline\""},
        {"language", "\"de\""},
        {"rawText", "\"a\""},
        {"rulesText", "\"a\""},
        {"text", "\"a\""},
        {"title", "\"T\""},
        {"promptVersion", "\"v\""},
    };
    // The extra text is raw too and may hold several members or even a key that is already
    // required, which is how the table builds its repeated-key rows.
    return library_test::json_object_of(required, extra, drop);
}

// The minimal record with one required member given another value.
std::string member_as(std::string_view key, std::string_view value) {
    // Drops the key from the base before putting it in front, because a key given twice is refused
    // for that reason alone and would hide what the value does. substr(1) cuts the base's own
    // opening brace. For "language" and null this gives {"language":null, followed by the other
    // fourteen members.
    return "{\"" + std::string(key) + "\":" + std::string(value) + "," + record_with("", key).substr(1);
}

// Builds arrays inside one another: depth 3 gives [[[]]]. The depth must not be negative, since
// the cast would turn it into a huge length.
std::string nested(int depth) {
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// Builds the array form of a record, in which position alone tells what a value is, so an entry
// added or moved in the middle shifts the meaning of those after it. The 30th entry is
// promptVersion, the last required one, which is why 29 values are refused and 30 load. 44 still
// load, and the 45th is one more than the reader takes.
std::string array_record(int values) {
    // The first 30 values in declaration order, then defaults up to 45.
    const char* all[] = {"\"7c9e6679-7425-40de-944b-e07fc1f90ae7\"",
                         "\"file\"",
                         "null",
                         "\"queued\"",
                         "1",
                         "2",
                         "0",
                         "0",
                         "\"f.wav\"",
                         "\"offline\"",
                         "\"en\"",
                         "null",
                         "null",
                         "null",
                         "[]",
                         "[]",
                         "\"\"",
                         "\"\"",
                         "null",
                         "\"\"",
                         "false",
                         "false",
                         "null",
                         "\"\"",
                         "null",
                         "[]",
                         "null",
                         "{\"commands\":0,\"fillers\":0,\"duplicates\":0,\"selfCorrections\":0,\"listItems\":0}",
                         "0",
                         "\"v\"",
                         "\"m\"",
                         "null",
                         "{\"asrMs\":0,\"rulesMs\":0,\"polishMs\":0,\"summaryMs\":0}",
                         "false",
                         "null",
                         "null",
                         "[]",
                         "null",
                         "false",
                         "null",
                         "null",
                         "null",
                         "null",
                         "null",
                         "null"};
    return library_test::json_array_of(all, values);
}

// One row of the load table. The name is what identifies a failing row, since the rows share a
// single test.
struct LoadCase {
    const char* name;
    std::string text;
    const char* code;  // nullptr: loads
};

// Adds nothing to the shared fixture but a suite name of its own: GoogleTest does not let plain
// TEST cases and fixture tests share one suite.
class library_record_reader : public library_test::LibraryTest {};

// The strict side of reading. Missing required keys, repeated keys (unknown ones too), wrong types
// and numbers out of range refuse the whole record, while unknown keys are skipped up to a nesting
// limit that lies between 100 and 200. Null passes only where a value may be absent: it loads for
// category and origin but not for labels or language.
TEST_F(library_record_reader, AcceptsAndRefusesRecordsWithTheRightCode) {
    // Opens the array only; each row that uses it closes the bracket itself.
    const std::string seg = "\"segments\":[";
    // Many rows sit in pairs on either side of a limit, such as 255 and 256 or 44 and 45 values,
    // so both rows need to move if a limit does. Integer fields refuse 1e3 although it is a whole
    // number. Category words are exact here: "notiz" loads, "Notiz" and "besprechung" do not,
    // unlike in the lenient summary reader, which ignores case and knows both words.
    const std::vector<LoadCase> cases = {
        {"minimal", record_with(""), nullptr},
        {"without title", record_with("", "title"), "E-APP-03"},
        {"without promptVersion", record_with("", "promptVersion"), "E-APP-03"},
        {"unknown key", record_with("\"future\":{\"a\":[1,2,{\"b\":null}]}"), nullptr},
        {"unknown key nested 100 deep", record_with("\"x\":" + nested(100)), nullptr},
        {"unknown key nested 200 deep", record_with("\"x\":" + nested(200)), "E-APP-03"},
        {"repeated unknown key", record_with("\"x\":1,\"x\":2"), "E-APP-03"},
        {"id twice", record_with("\"id\":\"7c9e6679-7425-40de-944b-e07fc1f90ae7\""), "E-APP-03"},
        {"kind capitalised", member_as("kind", "\"Dictation\""), "E-APP-03"},
        {"language sv", member_as("language", "\"sv\""), nullptr},
        {"language null", member_as("language", "null"), "E-APP-03"},
        {"category notiz", record_with("\"category\":\"notiz\""), nullptr},
        {"category Notiz", record_with("\"category\":\"Notiz\""), "E-APP-03"},
        {"category besprechung", record_with("\"category\":\"besprechung\""), "E-APP-03"},
        {"category null", record_with("\"category\":null"), nullptr},
        {"typeConfidence 255", record_with("\"typeConfidence\":255"), nullptr},
        {"typeConfidence 256", record_with("\"typeConfidence\":256"), "E-APP-03"},
        {"typeConfidence -1", record_with("\"typeConfidence\":-1"), "E-APP-03"},
        {"createdMs 1.5", member_as("createdMs", "1.5"), "E-APP-03"},
        {"createdMs 1e3", member_as("createdMs", "1e3"), "E-APP-03"},
        {"createdMs negative", member_as("createdMs", "-1"), "E-APP-03"},
        {"speakerCount u32 max", record_with("\"speakerCount\":4294967295"), nullptr},
        {"modelCorrections beyond u32", record_with("\"modelCorrections\":4294967296"), "E-APP-03"},
        {"inserted as 1", record_with("\"inserted\":1"), "E-APP-03"},
        {"labels null", record_with("\"labels\":null"), "E-APP-03"},
        {"origin null", record_with("\"origin\":null"), nullptr},
        {"second value after the record", record_with("") + " {}", "E-APP-03"},
        {"white space around", " \n\t" + record_with("") + "\r\n ", nullptr},
        {"invalid UTF-8", record_with("\"targetApp\":\"a\xC3(\""), "E-APP-03"},
        {"lone surrogate", record_with("\"targetApp\":\"\\ud800\""), "E-APP-03"},
        {"surrogate pair", record_with("\"targetApp\":\"\\ud83d\\ude00\""), nullptr},
        {"array of 30", array_record(30), nullptr},
        {"array of 29", array_record(29), "E-APP-03"},
        {"array of 43", array_record(43), nullptr},
        {"array of 44", array_record(44), nullptr},
        {"array of 45", array_record(45), "E-APP-03"},
        {"not an object", "\"record\"", "E-APP-03"},
        {"empty text", "", "E-APP-03"},
        // Segments and speakers.
        {"segments null", record_with("\"segments\":null"), "E-APP-03"},
        {"segment with three keys", record_with(seg + "{\"start\":0,\"end\":1,\"text\":\"a\"}]"), nullptr},
        {"segment as an array", record_with(seg + "[0,1,\"a\",[0.5],2]]"), nullptr},
        {"segment without end", record_with(seg + "{\"start\":0,\"text\":\"a\"}]"), "E-APP-03"},
        {"segment without text", record_with(seg + "{\"start\":0,\"end\":1}]"), "E-APP-03"},
        {"segment key twice", record_with(seg + "{\"start\":0,\"end\":1,\"text\":\"a\",\"end\":2}]"), "E-APP-03"},
        {"segment unknown key", record_with(seg + "{\"start\":0,\"end\":1,\"text\":\"a\",\"confidence\":0.5}]"),
         nullptr},
        {"speaker -1", record_with(seg + "{\"start\":0,\"end\":1,\"text\":\"a\",\"speaker\":-1}]"), "E-APP-03"},
        {"speaker 1.5", record_with(seg + "{\"start\":0,\"end\":1,\"text\":\"a\",\"speaker\":1.5}]"), "E-APP-03"},
        {"speaker null", record_with(seg + "{\"start\":0,\"end\":1,\"text\":\"a\",\"speaker\":null}]"), nullptr},
        {"words with a string", record_with(seg + "{\"start\":0,\"end\":1,\"text\":\"a\",\"words\":[\"0\"]}]"),
         "E-APP-03"},
        {"words with null", record_with(seg + "{\"start\":0,\"end\":1,\"text\":\"a\",\"words\":[null]}]"), "E-APP-03"},
        {"word beyond f32", record_with(seg + "{\"start\":0,\"end\":1,\"text\":\"a\",\"words\":[1e39]}]"), nullptr},
        {"start as text", record_with(seg + "{\"start\":\"0\",\"end\":1,\"text\":\"a\"}]"), "E-APP-03"},
        {"level maybe", record_with("\"speakers\":[{\"index\":0,\"suggestion\":\"p\",\"level\":\"maybe\"}]"),
         "E-APP-03"},
        {"speaker entry without index", record_with("\"speakers\":[{\"suggestion\":\"p\"}]"), "E-APP-03"},
        {"rejected with a number", record_with("\"speakers\":[{\"index\":0,\"rejected\":[1]}]"), "E-APP-03"},
        // Summary.
        {"summary null", record_with("\"summary\":null"), nullptr},
        {"summary empty", record_with("\"summary\":{}"), nullptr},
        {"summary title null", record_with("\"summary\":{\"title\":null}"), "E-APP-03"},
        {"summary text number", record_with("\"summary\":{\"summary\":5}"), "E-APP-03"},
        {"summary key twice", record_with("\"summary\":{\"tasks\":[],\"tasks\":[]}"), "E-APP-03"},
        {"summary odd shapes",
         record_with("\"summary\":{\"tasks\":5,\"deadlines\":{\"a\":[1]},\"category\":7,\"type\":[],"
                     "\"confidence\":{\"x\":1}}"),
         nullptr},
        {"summary item object key twice", record_with("\"summary\":{\"tasks\":[{\"a\":\"x\",\"a\":\"y\"}]}"),
         "E-APP-03"},
        // The smaller parts.
        {"refined without templateName",
         record_with("\"refined\":[{\"format\":\"polish\",\"text\":\"t\",\"createdMs\":1,\"aiGenerated\":true}]"),
         nullptr},
        {"refined without aiGenerated",
         record_with("\"refined\":[{\"format\":\"polish\",\"text\":\"t\",\"createdMs\":1}]"), "E-APP-03"},
        {"refined null", record_with("\"refined\":null"), "E-APP-03"},
        {"anonymized null", record_with("\"anonymized\":null"), nullptr},
        {"anonymized without excluded", record_with("\"anonymized\":{\"text\":\"t\",\"entries\":[]}"), nullptr},
        {"anonymized without entries", record_with("\"anonymized\":{\"text\":\"t\"}"), "E-APP-03"},
        {"entry without source",
         record_with(
             "\"anonymized\":{\"text\":\"t\",\"entries\":[{\"token\":\"a\",\"category\":\"b\",\"original\":\"c\"}]}"),
         "E-APP-03"},
        {"corrections without learned",
         record_with("\"corrections\":{\"commands\":0,\"fillers\":0,\"duplicates\":0,\"selfCorrections\":0,"
                     "\"listItems\":0}"),
         nullptr},
        {"corrections without fillers",
         record_with("\"corrections\":{\"commands\":0,\"duplicates\":0,\"selfCorrections\":0,\"listItems\":0}"),
         "E-APP-03"},
        {"timings asrMs -1", record_with("\"timings\":{\"asrMs\":-1,\"rulesMs\":0,\"polishMs\":0,\"summaryMs\":0}"),
         "E-APP-03"},
        {"timings asrMs 1.5", record_with("\"timings\":{\"asrMs\":1.5,\"rulesMs\":0,\"polishMs\":0,\"summaryMs\":0}"),
         "E-APP-03"},
        {"typeUndo empty", record_with("\"typeUndo\":{}"), nullptr},
        {"typeUndo notiz", record_with("\"typeUndo\":{\"category\":\"notiz\"}"), nullptr},
        {"typeUndo besprechung", record_with("\"typeUndo\":{\"category\":\"besprechung\"}"), "E-APP-03"},
        {"typeUndo folderMoved null", record_with("\"typeUndo\":{\"folderMoved\":null}"), "E-APP-03"},
    };
    // The same id stands inside the texts of record_with and array_record, so the id asked for and
    // the id in the record agree.
    const std::string id = "7c9e6679-7425-40de-944b-e07fc1f90ae7";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        write_record_text(id, c.text);
        const auto loaded = load_vorgang(id);
        if (c.code == nullptr) {
            // The streamed part is evaluated only when the check fails, so error() is not called
            // on a record that did load.
            EXPECT_TRUE(loaded.has_value()) << loaded.error().code << "\n" << c.text;
        } else {
            // Must be fatal because the next lines read the error. It ends the whole test, so rows
            // after the failing one are not run.
            ASSERT_FALSE(loaded.has_value()) << c.text;
            EXPECT_EQ(loaded.error().code, c.code);
            // Compares the whole error rather than its code alone, so a message or detail about
            // the cause of the refusal would fail here.
            EXPECT_EQ(loaded.error(), app_error(ErrorCode::E_APP_03));  // no detail
        }
    }
}

// Looks at the values that come out of a tolerant read, where the load table only asks whether a
// text loads. Several inputs are normalised on the way, so writing the record again does not give
// the same words back.
TEST(library_record_json, DefaultsAndWordsOnReading) {
    auto v = read_vorgang_json(record_with("\"category\":\"notiz\",\"targetApp\":null"));
    ASSERT_TRUE(v.has_value());
    EXPECT_EQ(v->asrModel, "");
    EXPECT_EQ(v->timings, Timings{});
    EXPECT_EQ(v->corrections, Corrections{});
    // The word "notiz" is understood on reading, but the writer knows one spelling per category,
    // so it leaves as "note".
    EXPECT_EQ(v->category, RecordingCategory::Note);
    EXPECT_NE(to_text(*v).find("\"category\":\"note\""), std::string::npos);
    EXPECT_EQ(v->durationSeconds, 3.5);
    EXPECT_EQ(v->speechSeconds, 3.0);  // a whole number reads as seconds

    auto sv = read_vorgang_json(member_as("language", "\"sv\""));
    ASSERT_TRUE(sv.has_value());
    // A language word without a value of its own is folded into Other. The original "sv" is lost
    // as soon as the record is written again.
    EXPECT_EQ(sv->language, RecordingLanguage::Other);
    EXPECT_NE(to_text(*sv).find("\"language\":\"other\""), std::string::npos);

    // Thirty values are the shortest array that loads; what comes after promptVersion takes its
    // default, here an empty asrModel and no audio.
    auto array = read_vorgang_json(array_record(30));
    ASSERT_TRUE(array.has_value());
    EXPECT_EQ(array->kind, VorgangKind::File);
    EXPECT_EQ(array->language, RecordingLanguage::En);
    EXPECT_EQ(array->promptVersion, "v");
    EXPECT_EQ(array->asrModel, "");
    EXPECT_FALSE(array->hasAudio);

    // Unknown members are skipped, not carried along, so reading and writing a record drops them.
    auto unknown = read_vorgang_json(record_with("\"confidence\":1"));
    ASSERT_TRUE(unknown.has_value());
    EXPECT_EQ(to_text(*unknown).find("confidence"), std::string::npos);

    // -1e39 is fine as a double but lies beyond the float range of about 3.4e38, so narrowing
    // makes it infinite. The reader lets that through, and the rule for non-finite numbers then
    // turns it into 0.0 on writing.
    auto wide =
        read_vorgang_json(record_with("\"segments\":[{\"start\":0,\"end\":1,\"text\":\"a\",\"words\":[-1e39]}]"));
    ASSERT_TRUE(wide.has_value());
    EXPECT_TRUE(std::isinf(wide->segments[0].words[0]));
    EXPECT_NE(to_text(*wide).find("\"words\":[0.0]"), std::string::npos);  // written as 0, readable again
}

// Reads parts with their optional members missing and checks that the writer spells the members
// out: an empty templateName, an empty excluded list and the full typeUndo.
TEST(library_record_json, PartsWrittenBackWithTheirDefaults) {
    auto v = read_vorgang_json(
        record_with("\"refined\":[{\"format\":\"polish\",\"text\":\"t\",\"createdMs\":1,\"aiGenerated\":false}],"
                    "\"anonymized\":{\"text\":\"t\",\"entries\":[]},\"typeUndo\":{\"category\":\"notiz\"},"
                    "\"summary\":{\"type\":\" Besprechung \",\"confidence\":\"85 %\"}"));
    ASSERT_TRUE(v.has_value()) << v.error().message;
    const std::string text = to_text(*v);
    EXPECT_NE(text.find("\"refined\":[{\"format\":\"polish\",\"text\":\"t\",\"createdMs\":1,\"aiGenerated\":false,"
                        "\"templateName\":\"\"}]"),
              std::string::npos);
    EXPECT_NE(text.find("\"anonymized\":{\"text\":\"t\",\"entries\":[],\"excluded\":[]}"), std::string::npos);
    EXPECT_NE(text.find("\"typeUndo\":{\"category\":\"note\",\"labelAdded\":null,\"folderMoved\":false,"
                        "\"folderBefore\":null}"),
              std::string::npos);
    // The summary's type and confidence live in memory only.
    EXPECT_EQ(v->summary->type, "Besprechung");
    EXPECT_EQ(v->summary->confidence, 85);
    // The lists appear even when empty, whereas the absent category leaves no key between
    // openPoints and participants.
    EXPECT_NE(text.find("\"summary\":{\"title\":\"\",\"summary\":\"\",\"tasks\":[],\"deadlines\":[],"
                        "\"openPoints\":[],\"participants\":[],\"decisions\":[]}"),
              std::string::npos)
        << text;
}

// ---- Tolerant summary reading -------------------------------------------------------

std::vector<std::string> items_of(std::string_view json) {
    // Wraps the value as the tasks member, so the list rules are tested through the public summary
    // reader.
    auto s = read_summary_json("{\"tasks\":" + std::string(json) + "}");
    // Cannot be a fatal check, because GoogleTest allows those only in functions returning void;
    // hence the fallback to an empty list on the next line.
    EXPECT_TRUE(s.has_value()) << json;
    return s ? s->tasks : std::vector<std::string>{};
}

// A lone text or object counts as a list of one, while a lone number, boolean or null gives no
// items. Inside a list only texts and objects count. An object becomes one line of its texts and
// numbers, joined in order of key names, not of appearance: task, owner, due turns into due,
// owner, task, giving "Mo – Anna – Bericht". Emphasis marks and outer blanks are removed, and
// items that are empty or merely say "none" are dropped.
TEST(library_summary, ListItemsTakeEveryShapeAModelGives) {
    using L = std::vector<std::string>;
    // The numbers show the text form used inside objects: 2.50 shrinks to 2.5 and 1e2 becomes
    // 100.0, but an integer too long for 64 bits keeps its digits. "Keine weiteren Punkte" counts
    // as a placeholder, whereas "kein Problem" is a real item.
    const std::pair<const char*, L> cases[] = {
        {"\"Anrufen\"", L{"Anrufen"}},
        {"null", L{}},
        {"true", L{}},
        {"[]", L{}},
        {"42", L{}},
        {"[42, true, null, [\"x\"]]", L{}},
        {"[{\"task\":\"Bericht\",\"owner\":\"Anna\",\"due\":\"Mo\"}]", L{"Mo – Anna – Bericht"}},
        {"[{\"item\":\"Äpfel\",\"amount\":3}]", L{"3 – Äpfel"}},
        {"[{\"amount\":2.50,\"b\":-7,\"c\":1e2,\"d\":-0}]", L{"2.5 – -7 – 100.0 – -0"}},
        {"[{\"big\":123456789012345678901234}]", L{"123456789012345678901234"}},
        {"[{\"a\":null,\"b\":[1],\"c\":{\"d\":\"x\"}}]", L{}},
        {"[\"ein **fettes** Wort\",\"Keine\",\"  \",\"N/A\",\"none\"]", L{"ein fettes Wort"}},
        {"[\"kein Problem\",\"Keine weiteren Punkte\",\"not mentioned here\",\"nicht genannt\"]", L{"kein Problem"}},
        {"[\"  __unterstrichen__  \"]", L{"unterstrichen"}},
        {"{\"a\":\"Objekt allein\"}", L{"Objekt allein"}},
    };
    for (const auto& [json, expected] : cases) {
        SCOPED_TRACE(json);
        EXPECT_EQ(items_of(json), expected);
    }
}

// Odd values in these three members never refuse the summary; they only leave the member empty,
// which is why each loop first asserts that reading worked.
TEST(library_summary, ConfidenceTypeAndCategory) {
    // A number between 0 and 1 is taken as a share, so 0.85 gives 85 and "0,5" with a decimal
    // comma gives 50, but 1 stays 1 and does not become 100. Results are rounded and held within 0
    // to 100: 99.5 gives 100, 150 gives 100, -3 gives 0. 1e400 overflows a double and counts as no
    // value.
    const std::pair<const char*, std::optional<int>> confidences[] = {
        {"0.85", 85}, {"\"85%\"", 85},  {"\" 85 % \"", 85}, {"\"50,0 %\"", 50}, {"\"0,5\"", 50},  {"1", 1},
        {"1.0", 1},   {"150", 100},     {"-3", 0},          {"99.5", 100},      {"\"viel\"", {}}, {"true", {}},
        {"null", {}}, {"\"85%%\"", 85}, {"\"+1e1\"", 10},   {"\".5\"", 50},     {"[]", {}},       {"1e400", {}},
    };
    for (const auto& [json, expected] : confidences) {
        SCOPED_TRACE(json);
        auto s = read_summary_json("{\"confidence\":" + std::string(json) + "}");
        ASSERT_TRUE(s.has_value());
        if (expected) {
            EXPECT_EQ(s->confidence, static_cast<std::uint8_t>(*expected));
        } else {
            EXPECT_FALSE(s->confidence.has_value());
        }
    }
    // Numbers are accepted as type names in their text form; a text of blanks counts as absent.
    const std::pair<const char*, std::optional<std::string>> types[] = {
        {"\"  \"", {}}, {"3", "3"}, {"\" Meeting \"", "Meeting"}, {"2.5", "2.5"}, {"{}", {}}, {"null", {}}};
    for (const auto& [json, expected] : types) {
        SCOPED_TRACE(json);
        auto s = read_summary_json("{\"type\":" + std::string(json) + "}");
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->type, expected);
    }
    // The comparison ignores case and outer blanks but needs the whole text to match, so "meeting
    // notes" gives no category.
    const std::pair<const char*, std::optional<RecordingCategory>> categories[] = {
        {"\"  Besprechung \"", RecordingCategory::Meeting},
        {"\"DIKTAT\"", RecordingCategory::Dictation},
        {"\"notiz\"", RecordingCategory::Note},
        {"\"meeting notes\"", {}},
        {"3", {}},
        {"null", {}},
    };
    for (const auto& [json, expected] : categories) {
        SCOPED_TRACE(json);
        auto s = read_summary_json("{\"category\":" + std::string(json) + "}");
        ASSERT_TRUE(s.has_value());
        EXPECT_EQ(s->category, expected);
    }
}

// Calls the single readers on values that are already parsed and expects the results of the text
// path, so the two ways in cannot drift apart unnoticed.
TEST(library_summary, ValueTreeReadersFollowTheSameRules) {
    auto tree = json::parse_value("[{\"due\":\"Fr\",\"task\":\"Plan\"},\"Keine\",\"**X**\"]");
    ASSERT_TRUE(tree.has_value());
    // Three entries shrink to two: the object is joined as due before task, "Keine" is dropped,
    // and the X loses its asterisks.
    EXPECT_EQ(read_summary_items(*tree), (std::vector<std::string>{"Fr – Plan", "X"}));
    EXPECT_EQ(read_summary_confidence(json::Value(std::string("0,85"))), 85);
    EXPECT_EQ(read_summary_type(json::Value(std::string(" Brief "))), "Brief");
    // A placeholder may be followed by more text and may be in capitals, but "kein" alone is not
    // one.
    EXPECT_TRUE(is_placeholder_item("N/A – nichts"));
    EXPECT_TRUE(is_placeholder_item("KEINE"));
    EXPECT_FALSE(is_placeholder_item("kein"));
}

TEST(library_summary, ArrayFormAndFailures) {
    // The array form goes by position and may stop early. The null in the place of deadlines is
    // accepted as an empty list, and the sixth place holds the category.
    auto s = read_summary_json("[\"T\",\"S\",[\"a\"],null,[],\"note\",[\"x\",\"y\"]]");
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->title, "T");
    EXPECT_EQ(s->tasks, std::vector<std::string>{"a"});
    EXPECT_EQ(s->category, RecordingCategory::Note);
    EXPECT_EQ(s->participants.size(), 2u);
    // Numbers in list places are tolerated elsewhere, so what is tested here is the length of
    // eleven entries.
    EXPECT_FALSE(read_summary_json("[\"T\",\"S\",1,2,3,4,5,6,7,8,9]").has_value());
    // Title and summary text stay strict: a wrong type there refuses the whole summary, unlike in
    // the lists.
    EXPECT_FALSE(read_summary_json("{\"title\":null}").has_value());
    EXPECT_FALSE(read_summary_json("{\"summary\":{}}").has_value());
    // A repeated key is refused even when it is unknown and would otherwise be skipped.
    EXPECT_FALSE(read_summary_json("{\"x\":1,\"x\":1}").has_value());
}

// ---- Rules on segments and speakers ----------------------------------------------------

TEST(library_segment_rules, EditingToTheShownTextRemovesTheEdit) {
    // The last member is the display text. The text shown to the user is the edit if there is one,
    // else the display text, else the raw text; the steps below remove these layers one after
    // another.
    Segment s{0, 1, "hallo welt", {}, {}, {}, {}, {}, std::string("Hallo Welt.")};
    apply_segment_edit(s, "Hallo, Welt!");
    EXPECT_EQ(s.edited, "Hallo, Welt!");
    EXPECT_EQ(segment_effective_text(s), "Hallo, Welt!");
    // Equal to what is shown without an edit, so the edit is cleared rather than stored as a copy.
    apply_segment_edit(s, "Hallo Welt.");
    EXPECT_FALSE(s.edited.has_value());
    EXPECT_EQ(segment_effective_text(s), "Hallo Welt.");
    // With no display text, the raw text becomes the one to compare with, so entering it must not
    // create an edit.
    s.display.reset();
    apply_segment_edit(s, "hallo welt");
    EXPECT_FALSE(s.edited.has_value());
    // Edits live beside the recognised text and leave it untouched.
    EXPECT_EQ(s.text, "hallo welt");
    EXPECT_EQ(segment_effective_text(s), "hallo welt");
}

TEST(library_segment_rules, RejectingASuggestionTwiceKeepsOneRejectedId) {
    std::vector<SpeakerInfo> speakers = {{2, "p1", 0.8f, SpeakerLevel::Recognized, {}}};
    // Only the first segment matches both the speaker index and the suggested person; the other
    // two differ in one of them each and must keep their person.
    std::vector<Segment> segments(3);
    segments[0].speaker = 2;
    segments[0].personId = "p1";
    segments[1].speaker = 3;
    segments[1].personId = "p1";
    segments[2].speaker = 2;
    segments[2].personId = "p2";
    reject_speaker_suggestion(speakers, segments, 2);
    // The suggestion moves to the rejected list, and the probability and level that belonged to it
    // are cleared with it.
    EXPECT_EQ(speakers[0], (SpeakerInfo{2, {}, {}, {}, {"p1"}}));
    EXPECT_FALSE(segments[0].personId.has_value());
    EXPECT_EQ(segments[1].personId, "p1");  // another speaker
    EXPECT_EQ(segments[2].personId, "p2");
    // Puts the same suggestion back, so the second rejection has to clear it again without listing
    // the id twice.
    speakers[0].suggestion = "p1";
    reject_speaker_suggestion(speakers, segments, 2);
    EXPECT_EQ(speakers[0].rejected, std::vector<std::string>{"p1"});
    reject_speaker_suggestion(speakers, segments, 2);  // no suggestion: unchanged
    reject_speaker_suggestion(speakers, segments, 9);  // no entry
    EXPECT_EQ(speakers[0].rejected, std::vector<std::string>{"p1"});
}

}  // namespace
}  // namespace dovar
