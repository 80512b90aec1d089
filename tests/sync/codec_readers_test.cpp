// Reading the library's records from value trees: the accept and reject
// rules that every device must share.

#include <gtest/gtest.h>

#include <functional>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/sync/codecs/library_records.hpp"

namespace dovar::sync {
namespace {

using json::ReadErrorKind;

// The value read, with the reading error's text when there is none.
template <class T>
T ok(std::expected<T, json::ReadError> r) {
    // An expectation here does not stop the test, so a failed read is still recorded when the
    // fallback T{} happens to equal the value the caller compares with.
    EXPECT_TRUE(r.has_value()) << (r ? std::string() : r.error().message);
    return r ? std::move(*r) : T{};
}

// Texts handed to this helper must be valid JSON. A row that is meant to be refused has to fail in
// the record reader, not here in the parser.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// The smallest recording every reader must take: the fifteen required keys.
constexpr std::string_view kBareVorgang =
    R"({"id":"r1","kind":"dictation","status":"done","createdMs":1,"recordedMs":2,"durationSeconds":3,)"
    R"("speechSeconds":2.5,"source":"mic","mode":"offline","language":"de","rawText":"a","rulesText":"b",)"
    R"("text":"c","title":"t","promptVersion":"p"})";

// Builds the minimal record with one key changed. The base text is parsed anew on each call, so a
// change made for one table row cannot leak into the next.
json::Value bare_with(std::string_view key, std::string_view value_text) {
    json::Value v = parse(kBareVorgang);
    auto* object = v.as_object();
    // Empty text means removal, which leaves no clash with a JSON empty string, since that arrives
    // as two quote characters. Erasing a key the base record lacks, such as targetApp, changes
    // nothing and so stands for the absent case.
    if (value_text.empty()) {
        object->erase(std::string(key));
    } else {
        (*object)[std::string(key)] = parse(value_text);
    }
    return v;
}

// One change to the minimal record and its outcome: with `error` set the read must fail with that
// kind, otherwise it must succeed and satisfy `check`.
struct VorgangRow {
    std::string_view key;
    std::string_view value;  // empty: the key is removed
    std::optional<ReadErrorKind> error;
    // Needed on accepting rows, because the loop calls it without testing for null and an empty
    // std::function throws when called. Rejecting rows can leave it out.
    std::function<bool(const Vorgang&)> check = nullptr;
};

TEST(codecVorgang, FieldRulesTable) {
    // InvalidType means the wrong kind of JSON value, InvalidValue the right kind outside its
    // range. The spelling of a number counts: 5 fits createdMs, 5.0 and 5e0 are refused as types
    // although they equal 5, and -5 is an integer but below zero. An enumeration may be a plain
    // name or an object with exactly one key whose value is null, so {} and two keys fail on the
    // count, and {"file":1} fails on its payload.
    const VorgangRow rows[] = {
        // unsigned 64-bit
        {"createdMs", "5", {}, [](const Vorgang& v) { return v.createdMs == 5; }},
        {"createdMs", "5.0", ReadErrorKind::InvalidType},
        {"createdMs", "5e0", ReadErrorKind::InvalidType},
        {"createdMs", "-5", ReadErrorKind::InvalidValue},
        {"createdMs", "null", ReadErrorKind::InvalidType},
        // unsigned 32-bit
        {"modelCorrections", "4294967295", {}, [](const Vorgang& v) { return v.modelCorrections == 4294967295u; }},
        {"modelCorrections", "4294967296", ReadErrorKind::InvalidValue},
        {"speakerCount", "null", {}, [](const Vorgang& v) { return !v.speakerCount; }},
        // unsigned 8-bit
        {"typeConfidence", "255", {}, [](const Vorgang& v) { return v.typeConfidence == 255; }},
        {"typeConfidence", "256", ReadErrorKind::InvalidValue},
        {"typeConfidence", "-1", ReadErrorKind::InvalidValue},
        {"typeConfidence", "0.5", ReadErrorKind::InvalidType},
        // floats take integers
        {"durationSeconds", "7", {}, [](const Vorgang& v) { return v.durationSeconds == 7.0; }},
        {"durationSeconds", "\"7\"", ReadErrorKind::InvalidType},
        // no conversions between kinds
        {"inserted", "1", ReadErrorKind::InvalidType},
        {"inserted", "\"true\"", ReadErrorKind::InvalidType},
        {"title", "12", ReadErrorKind::InvalidType},
        // enumerations in both shapes
        {"kind", "\"file\"", {}, [](const Vorgang& v) { return v.kind == VorgangKind::File; }},
        {"kind", R"({"file":null})", {}, [](const Vorgang& v) { return v.kind == VorgangKind::File; }},
        {"kind", R"({"file":1})", ReadErrorKind::InvalidType},
        {"kind", "{}", ReadErrorKind::InvalidValue},
        {"kind", R"({"file":null,"app":null})", ReadErrorKind::InvalidValue},
        {"kind", "\"x\"", ReadErrorKind::UnknownVariant},
        {"kind", R"({"x":null})", ReadErrorKind::UnknownVariant},
        {"kind", "3", ReadErrorKind::InvalidType},
        {"kind", "null", ReadErrorKind::InvalidType},
        {"origin", R"({"hotkey":null})", {}, [](const Vorgang& v) { return v.origin == VorgangOrigin::Hotkey; }},
        {"origin", "null", {}, [](const Vorgang& v) { return !v.origin; }},
        {"status", R"({"queued":null})", {}, [](const Vorgang& v) { return v.status == VorgangStatus::Queued; }},
        {"typeState", R"({"manual":null})", {}, [](const Vorgang& v) { return v.typeState == TypeState::Manual; }},
        {"typeState", "\"Manual\"", ReadErrorKind::UnknownVariant},
        {"category", "\"notiz\"", {}, [](const Vorgang& v) { return v.category == RecordingCategory::Note; }},
        {"category", R"({"diktat":null})", {},
         [](const Vorgang& v) { return v.category == RecordingCategory::Dictation; }},
        {"category", "\"Notiz\"", ReadErrorKind::UnknownVariant},
        {"category", "null", {}, [](const Vorgang& v) { return !v.category; }},
        // language never fails on a name, only on a shape
        {"language", "\"XX\"", {}, [](const Vorgang& v) { return v.language == RecordingLanguage::Other; }},
        {"language", "\"\"", {}, [](const Vorgang& v) { return v.language == RecordingLanguage::Other; }},
        {"language", "\"other\"", {}, [](const Vorgang& v) { return v.language == RecordingLanguage::Other; }},
        {"language", R"({"fr":null})", {}, [](const Vorgang& v) { return v.language == RecordingLanguage::Fr; }},
        {"language", R"({"xx":null})", {}, [](const Vorgang& v) { return v.language == RecordingLanguage::Other; }},
        {"language", R"({"fr":1})", ReadErrorKind::InvalidType},
        {"language", "{}", ReadErrorKind::InvalidValue},
        {"language", "null", ReadErrorKind::InvalidType},
        // presence
        {"promptVersion", "", ReadErrorKind::MissingField},
        {"originalName", "null", {}, [](const Vorgang& v) { return !v.originalName; }},
        {"corrections", "null", ReadErrorKind::InvalidType},
        {"timings", "null", ReadErrorKind::InvalidType},
        {"summary", "null", {}, [](const Vorgang& v) { return !v.summary; }},
        {"anonymized", "null", {}, [](const Vorgang& v) { return !v.anonymized; }},
        {"typeUndo", "null", {}, [](const Vorgang& v) { return !v.typeUndo; }},
        {"labels", "null", ReadErrorKind::InvalidType},
        {"labels", R"(["a",1])", ReadErrorKind::InvalidType},
        // unknown keys of any kind are passed over
        {"zzz", R"({"deep":[1,{"x":null}]})", {}, [](const Vorgang& v) { return v.title == "t"; }},
        {"Title", "1", {}, [](const Vorgang& v) { return v.title == "t"; }},
    };
    for (const auto& row : rows) {
        // Names the key and value in failure output, as the assertions below are shared by the
        // whole table.
        SCOPED_TRACE(std::string(row.key) + " = " + std::string(row.value));
        auto read = read_vorgang_value(bare_with(row.key, row.value));
        if (row.error) {
            // ASSERT rather than EXPECT, because error() must not be called on a result that holds
            // a value. It also leaves the test at the first such row, so later rows are not tried.
            ASSERT_FALSE(read.has_value());
            EXPECT_EQ(read.error().kind, *row.error) << read.error().message;
        } else {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            // The predicate looks at one field only. Fields that should be untouched are not
            // compared here.
            EXPECT_TRUE(row.check(*read));
        }
    }
}

// Covers the order in which problems are reported: wrong values first, in key order, and absent
// required keys only after the whole object has been walked.
TEST(codecVorgang, KeysMatchExactlyAndMissingKeysAreCheckedLast) {
    // "Title" is an unknown key, so the real one counts as missing.
    json::Value v = bare_with("title", "");
    (*v.as_object())["Title"] = json::Value("x");
    auto read = read_vorgang_value(std::move(v));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ReadErrorKind::MissingField);
    // The message must quote the missing key in its exact lower-case spelling, which shows that
    // "Title" was not taken in its place.
    EXPECT_NE(read.error().message.find("`title`"), std::string::npos);

    // A wrong value beats a missing key, and the first wrong key in byte order wins.
    json::Value w = bare_with("title", "");
    (*w.as_object())["typeConfidence"] = parse("900");
    (*w.as_object())["typeId"] = parse("5");
    // Three things are wrong in this record: title is missing, typeConfidence is 900 and typeId is
    // a number. "typeC" sorts before "typeI", and 900 is past the 8-bit limit of 255, so
    // InvalidValue is the kind that must come out rather than MissingField.
    read = read_vorgang_value(std::move(w));
    ASSERT_FALSE(read.has_value());
    EXPECT_EQ(read.error().kind, ReadErrorKind::InvalidValue);

    // Absent and null optional strings give the same record.
    auto with_null = read_vorgang_value(bare_with("targetApp", "null"));
    auto without = read_vorgang_value(bare_with("targetApp", ""));
    ASSERT_TRUE(with_null.has_value() && without.has_value());
    // Whole records are compared, so null may not leave a trace in any other field either.
    EXPECT_EQ(*with_null, *without);
}

// Covers the positional shape of a record, where a field is known by its index alone. Adding,
// removing or moving a field changes the numbers and messages below.
TEST(codecVorgang, ArrayShapeLengths) {
    Vorgang full;
    full.id = "r";
    full.title = "t";
    full.promptVersion = "p";
    // The 30-element row compares with this record after the tail is cut off, so fields set here
    // must sit in the first 30 positions. Setting a later one would make that row fail.
    full.modelText = "m";
    const json::Value as_array = json::to_value<Vorgang, json::AsArray<Vorgang>>(full);
    // Checked before the lengths are tried, since the rows below are chosen around a full record
    // of 44 elements.
    ASSERT_EQ(as_array.as_array()->size(), 44u);
    EXPECT_EQ(ok(read_vorgang_value(as_array)), full);

    // Works on a copy, so `as_array` stays whole for the next row. A length above 44 makes resize
    // append a default value, which is how the 45-element row gets its surplus element.
    auto cut = [&](std::size_t n) {
        json::Array a = *as_array.as_array();
        a.resize(n);
        return json::Value(std::move(a));
    };
    struct Row {
        std::size_t length;
        std::optional<std::string_view> message;  // none: reads
    };
    // The number reported is the index of the first required position with no element, not always
    // the length given. With 20 elements, positions 20 to 22 can take their absent values, and
    // position 23 is the first that cannot, hence "invalid length 23". With 29, position 29 is
    // itself required. With 30, the remaining 14 positions may be absent and the read succeeds.
    const Row rows[] = {
        {30, std::nullopt},
        {29, "invalid length 29, expected struct Vorgang with 44 elements"},
        {20, "invalid length 23, expected struct Vorgang with 44 elements"},
        {45, "invalid length 45, expected fewer elements in array"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.length);
        auto read = read_vorgang_value(cut(row.length));
        if (!row.message) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            // Every field from position 30 on holds its absent value in `full`.
            EXPECT_EQ(*read, full);
            continue;
        }
        ASSERT_FALSE(read.has_value());
        EXPECT_EQ(read.error().kind, ReadErrorKind::InvalidLength);
        // The full text is compared here, not just the kind, so the wording and the position
        // number are part of the rule.
        EXPECT_EQ(read.error().message, *row.message);
    }
    // A string is neither of the two accepted shapes, so it fails as a type error, and the message
    // still names the record that was expected.
    auto not_record = read_vorgang_value(json::Value("x"));
    ASSERT_FALSE(not_record.has_value());
    EXPECT_EQ(not_record.error().kind, ReadErrorKind::InvalidType);
    EXPECT_NE(not_record.error().message.find("struct Vorgang"), std::string::npos);
}

// Runs the readers for the smaller records inside a recording through one table, including cases
// where absent and null are treated differently.
TEST(codecParts, PlainPartRules) {
    struct Row {
        std::string_view what;
        std::function<std::optional<json::ReadError>(json::Value)> read;
        std::string_view value;
        std::optional<ReadErrorKind> error;
    };
    // The readers return different value types. Reducing each result to an optional error gives
    // them one signature, so they fit the same std::function column; an empty optional means the
    // read succeeded.
    auto err = [](auto r) -> std::optional<json::ReadError> {
        if (r) return std::nullopt;
        return r.error();
    };
    auto segments = [&](json::Value v) { return err(read_segment_list_value(std::move(v))); };
    auto refined = [&](json::Value v) { return err(read_refined_list_value(std::move(v))); };
    auto corrections = [&](json::Value v) { return err(read_corrections_value(std::move(v))); };
    auto speakers = [&](json::Value v) { return err(read_speaker_info_list_value(std::move(v))); };
    auto entries = [&](json::Value v) { return err(read_anon_entry_list_value(std::move(v))); };
    auto timings = [&](json::Value v) { return err(read_timings_value(std::move(v))); };
    // Null is refused for templateName, although leaving that key out is fine. Arrays may be too
    // short or too long: [0,1] lacks the segment's third element, its text, and seven numbers
    // exceed what a corrections record holds. Integer fields such as asrMs refuse 1.5, while an
    // integer for a float field like start is accepted.
    const Row rows[] = {
        {"segment without end", segments, R"([{"start":0,"text":"a"}])", ReadErrorKind::MissingField},
        {"segment of two elements", segments, "[[0,1]]", ReadErrorKind::InvalidLength},
        {"segment null start", segments, R"([{"start":null,"end":1,"text":"a"}])", ReadErrorKind::InvalidType},
        {"speaker -1", segments, R"([{"start":0,"end":1,"text":"a","speaker":-1}])", ReadErrorKind::InvalidValue},
        {"word not a number", segments, R"([{"start":0,"end":1,"text":"a","words":[null]}])",
         ReadErrorKind::InvalidType},
        {"segments null", segments, "null", ReadErrorKind::InvalidType},
        {"segment a string", segments, R"(["a"])", ReadErrorKind::InvalidType},
        {"refined null templateName", refined,
         R"([{"format":"x","text":"t","createdMs":1,"aiGenerated":true,"templateName":null}])",
         ReadErrorKind::InvalidType},
        {"refined without aiGenerated", refined, R"([{"format":"x","text":"t","createdMs":1}])",
         ReadErrorKind::MissingField},
        {"corrections without fillers", corrections,
         R"({"commands":1,"duplicates":0,"selfCorrections":0,"listItems":0})", ReadErrorKind::MissingField},
        {"corrections of seven", corrections, "[0,0,0,0,0,0,0]", ReadErrorKind::InvalidLength},
        {"level Recognized", speakers, R"([{"index":0,"level":"Recognized"}])", ReadErrorKind::UnknownVariant},
        {"level object", speakers, R"([{"index":0,"level":{"likely":null}}])", std::nullopt},
        {"speaker without index", speakers, R"([{"level":null}])", ReadErrorKind::MissingField},
        {"entry without source", entries, R"([{"token":"a","category":"b","original":"c"}])",
         ReadErrorKind::MissingField},
        {"entry array of four", entries, R"([["a","b","c","d"]])", std::nullopt},
        {"timings with a float", timings, R"({"asrMs":1.5,"rulesMs":0,"polishMs":0,"summaryMs":0})",
         ReadErrorKind::InvalidType},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        const auto e = row.read(parse(row.value));
        if (!row.error) {
            // The message is streamed only when the expectation fails, which is when `e` holds an
            // error, so the arrow is not applied to an empty optional.
            EXPECT_FALSE(e.has_value()) << e->message;
        } else {
            ASSERT_TRUE(e.has_value());
            EXPECT_EQ(e->kind, *row.error) << e->message;
        }
    }
}

TEST(codecParts, AbsentValuesAndShapesReadAlike) {
    // The integer 1 for speakerConfidence must come out as 1.0f, and the fields left out must read
    // as empty rather than as errors.
    auto seg = read_segment_list_value(parse(R"([{"start":0,"end":1.5,"text":"a","speakerConfidence":1}])"));
    ASSERT_TRUE(seg.has_value());
    EXPECT_TRUE((*seg)[0].words.empty());
    EXPECT_FALSE((*seg)[0].speaker || (*seg)[0].personId || (*seg)[0].edited || (*seg)[0].display);
    EXPECT_EQ((*seg)[0].speakerConfidence, 1.0f);
    // The object and the array shape of one segment are the same segment.
    auto as_object =
        read_segment_list_value(parse(R"([{"start":0,"end":1,"text":"a","words":[0.5],"speaker":2,"personId":"p"}])"));
    // Position decides the field here. The null in sixth place holds a slot open so that "p" lands
    // on personId; without it the string would be read one field too early. Fields after personId
    // are simply left off.
    auto as_array = read_segment_list_value(parse(R"([[0,1,"a",[0.5],2,null,"p"]])"));
    ASSERT_TRUE(as_object.has_value() && as_array.has_value());
    EXPECT_EQ(*as_object, *as_array);

    // The format is kept as plain text and not matched against a list of names, so "no-such"
    // survives the read.
    auto ref = read_refined_list_value(parse(R"([{"format":"no-such","text":"t","createdMs":1,"aiGenerated":false}])"));
    ASSERT_TRUE(ref.has_value());
    EXPECT_EQ((*ref)[0].templateName, "");
    EXPECT_EQ((*ref)[0].format, "no-such");

    // Five numbers fill the positions up to listItems, which therefore gets the 5, and `learned`
    // falls back to 0. In the object shape as well, it is a key that may be absent.
    auto corr = read_corrections_value(parse(R"([1,2,3,4,5])"));
    ASSERT_TRUE(corr.has_value());
    EXPECT_EQ(corr->learned, 0u);
    EXPECT_EQ(corr->listItems, 5u);

    // Two layers are checked: the read succeeded, and it yielded an object. An empty object gives
    // a present TypeUndo with default fields, whereas null gives no TypeUndo at all, and the two
    // must not be merged.
    auto undo = read_type_undo_value(parse("{}"));
    ASSERT_TRUE(undo.has_value() && undo->has_value());
    EXPECT_EQ(**undo, TypeUndo{});
    EXPECT_EQ(ok(read_type_undo_value(parse("null"))), std::optional<TypeUndo>{});
    EXPECT_EQ(ok(read_anonymized_value(parse("null"))), std::optional<Anonymized>{});

    EXPECT_EQ(ok(read_recording_language_value(parse(R"({"fr":null})"))), RecordingLanguage::Fr);
    EXPECT_EQ(ok(read_recording_category_value(parse(R"("diktat")"))), RecordingCategory::Dictation);
    EXPECT_EQ(ok(read_type_state_value(parse("null"))), std::optional<TypeState>{});
    EXPECT_EQ(ok(read_speaker_level_value(parse(R"({"likely":null})"))), SpeakerLevel::Likely);
    EXPECT_EQ(ok(read_vorgang_status_value(parse(R"("error")"))), VorgangStatus::Error);
    EXPECT_EQ(ok(read_vorgang_origin_value(parse("null"))), std::optional<VorgangOrigin>{});

    // Integers and fractions may be mixed in one list, and each element becomes a float.
    EXPECT_EQ(ok(read_f32_list_value(parse("[1, 2.5]"))), (std::vector<float>{1.0f, 2.5f}));
    EXPECT_EQ(ok(next_opt_f32_value(parse("null"))), std::optional<float>{});
    EXPECT_EQ(ok(json_value_to_u8(parse("255"))), std::uint8_t{255});
    EXPECT_FALSE(json_value_to_u8(parse("256")).has_value());

    // The unknown-variant text lists the accepted names in their order.
    auto cat = read_recording_category_value(parse(R"("Notiz")"));
    ASSERT_FALSE(cat.has_value());
    // Both spellings of a category are offered, and their order is fixed by this comparison.
    // "Notiz" fails because of its capital letter alone.
    EXPECT_NE(cat.error().message.find("`dictation`, `diktat`, `note`, `notiz`, `meeting`"), std::string::npos)
        << cat.error().message;
}

// Summary fields are tidied or dropped where other records would report an error. The cases near
// the end mark where that tolerance stops.
TEST(codecParts, SummaryIsLenient) {
    auto read = [](std::string_view text) {
        auto s = read_summary_value(parse(text));
        EXPECT_TRUE(s.has_value()) << text << ": " << s.error().message;
        // Null and a failed read both fall back to an empty Summary, so cases expecting an empty
        // field rely on the expectation above to tell failure from success.
        return s && *s ? **s : Summary{};
    };
    // A lone string counts as a list with one entry, while a number or null in the same place
    // gives an empty list instead of an error.
    EXPECT_EQ(read(R"({"tasks":"Call Anna"})").tasks, std::vector<std::string>{"Call Anna"});
    EXPECT_TRUE(read(R"({"tasks":5})").tasks.empty());
    EXPECT_TRUE(read(R"({"tasks":null})").tasks.empty());
    // Four entries shrink to one: the bold marks are stripped from the first, and the blank entry,
    // "Keine" and "n/a" are dropped as saying nothing.
    EXPECT_EQ(read(R"({"tasks":["**Buy milk**"," ","Keine","n/a"]})").tasks, std::vector<std::string>{"Buy milk"});
    // Name comes first and role second, whatever the order of the keys. The escaped bytes are the
    // UTF-8 form of an en dash.
    EXPECT_EQ(read(R"({"participants":[{"role":"Lead","name":"Anna"}]})").participants,
              std::vector<std::string>{"Anna \xE2\x80\x93 Lead"});
    // Capitals and trailing space are tolerated here, unlike in the recording's own category
    // field, where "Notiz" is refused.
    EXPECT_EQ(read(R"({"category":"Besprechung "})").category, RecordingCategory::Meeting);
    EXPECT_EQ(read(R"({"category":7})").category, std::nullopt);
    EXPECT_EQ(read(R"({"type":"  Protokoll "})").type, "Protokoll");
    EXPECT_EQ(read(R"({"type":""})").type, std::nullopt);
    // A number is turned into its text, whereas a number given as category is dropped.
    EXPECT_EQ(read(R"({"type":3})").type, "3");
    EXPECT_EQ(read(R"(["T","S"])").title, "T");

    struct Conf {
        std::string_view value;
        std::optional<std::uint8_t> expected;
    };
    // Values below 1 are fractions, so 0.85 becomes 85 and 0.004 becomes 0.4 and then 0. The value
    // 1 already counts as a percentage and stays 1, not 100. Results are held to 0 through 100, so
    // 120 gives 100 and -3 gives 0. Strings may carry spaces, a percent sign or a decimal comma;
    // text without a number gives no confidence.
    const Conf confidences[] = {{"0.85", 85},   {"85", 85},     {R"("85%")", 85}, {R"(" 85 % ")", 85},
                                {R"("0,85")", 85}, {"1", 1},    {"120", 100},     {"-3", 0},
                                {R"("word")", std::nullopt},    {"0.004", 0},     {"null", std::nullopt}};
    for (const auto& c : confidences) {
        SCOPED_TRACE(c.value);
        EXPECT_EQ(read(R"({"confidence":)" + std::string(c.value) + "}").confidence, c.expected);
    }

    EXPECT_EQ(ok(read_summary_value(parse("null"))), std::optional<Summary>{});
    // Title and summary stay strict about their kind, and a bare number is no record. Only the
    // failure is checked for these inputs, not which error is reported.
    const std::string_view failing[] = {R"({"title":3})", R"({"summary":null})", "5",
                                        "[\"\",\"\",[],[],[],null,[],[],null,null,0]"};
    for (const auto text : failing) {
        SCOPED_TRACE(text);
        EXPECT_FALSE(read_summary_value(parse(text)).has_value());
    }
}

TEST(codecParts, ExamplesTemplateKindAndReplacements) {
    // No field is required, so an empty object and an empty array both give the default value, and
    // a shorter array fills fields from the front.
    EXPECT_EQ(ok(read_type_examples_value(parse("{}"))), Examples{});
    EXPECT_EQ(ok(read_type_examples_value(parse("[]"))), Examples{});
    EXPECT_EQ(ok(read_type_examples_value(parse(R"(["m"])"))), (Examples{"m", {}, {}}));
    EXPECT_EQ(ok(read_type_examples_value(parse(R"({"model":null,"positive":[[1,2.5]]})"))),
              (Examples{std::nullopt, {{1.0f, 2.5f}}, {}}));

    struct Row {
        std::string_view what;
        std::string_view value;
        // The loops in this test dereference this without looking, so each row in the three tables
        // has to name an error.
        std::optional<ReadErrorKind> error;
    };
    const Row examples[] = {{"positive null", R"({"positive":null})", ReadErrorKind::InvalidType},
                            {"model 3", R"({"model":3})", ReadErrorKind::InvalidType},
                            {"four elements", R"([null,[],[],1])", ReadErrorKind::InvalidLength},
                            {"a string", R"("x")", ReadErrorKind::InvalidType}};
    for (const auto& row : examples) {
        SCOPED_TRACE(row.what);
        auto r = read_type_examples_value(parse(row.value));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, *row.error);
    }

    using text::RefineFormat;
    // Null is a valid answer meaning no format, while an unknown name or a wrong shape is still an
    // error and is not turned into an empty result.
    EXPECT_EQ(ok(read_optional_refine_format_value(parse("null"))), std::optional<RefineFormat>{});
    EXPECT_EQ(ok(read_optional_refine_format_value(parse(R"("memo")"))), RefineFormat::Memo);
    EXPECT_EQ(ok(read_optional_refine_format_value(parse(R"({"memo":null})"))), RefineFormat::Memo);
    const Row builtins[] = {{"non-null value", R"({"memo":true})", ReadErrorKind::InvalidType},
                            {"capital", R"("Memo")", ReadErrorKind::UnknownVariant},
                            {"two keys", R"({"memo":null,"email":null})", ReadErrorKind::InvalidValue},
                            {"a number", "3", ReadErrorKind::InvalidType}};
    for (const auto& row : builtins) {
        SCOPED_TRACE(row.what);
        auto r = read_optional_refine_format_value(parse(row.value));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, *row.error);
    }

    // An empty object still counts as an element, so the list has one default replacement and is
    // not empty.
    EXPECT_EQ(ok(read_replacement_list_value(parse("[{}]"))), std::vector<text::Replacement>{text::Replacement{}});
    EXPECT_EQ(ok(read_replacement_list_value(parse(R"([["a","b"]])"))), (std::vector<text::Replacement>{{"a", "b", 0, 0}}));
    // The count may reach the 32-bit maximum, and an entry whose heard and corrected texts are
    // equal is kept, not filtered out.
    EXPECT_EQ(ok(read_replacement_list_value(parse(R"([{"count":4294967295},{"heard":"x","corrected":"x"}])"))),
              (std::vector<text::Replacement>{{"", "", 4294967295u, 0}, {"x", "x", 0, 0}}));
    // As with createdMs, 2.0 is refused for its spelling and -1 for its range. An element has four
    // positions, so a fifth is a length error.
    const Row replacements[] = {{"count 2.0", R"([{"count":2.0}])", ReadErrorKind::InvalidType},
                                {"count -1", R"([{"count":-1}])", ReadErrorKind::InvalidValue},
                                {"an object", "{}", ReadErrorKind::InvalidType},
                                {"null", "null", ReadErrorKind::InvalidType},
                                {"five elements", R"([["a","b",1,2,3]])", ReadErrorKind::InvalidLength},
                                {"element a string", R"(["a"])", ReadErrorKind::InvalidType}};
    for (const auto& row : replacements) {
        SCOPED_TRACE(row.what);
        auto r = read_replacement_list_value(parse(row.value));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, *row.error);
    }
}

TEST(codecParts, ObjectKindTakesBothShapes) {
    using storage::ObjectKind;
    EXPECT_EQ(ok(read_object_kind_value(parse(R"("knowledge-state")"))), ObjectKind::KnowledgeState);
    EXPECT_EQ(ok(read_object_kind_value(parse(R"({"reservation":null})"))), ObjectKind::Reservation);
    // The value under the key must be null itself: an empty object, as in {"audio":{}}, does not
    // pass for it. Null in place of the whole value is refused too, as this reader has no empty
    // result.
    const std::pair<std::string_view, ReadErrorKind> bad[] = {{R"("Recording")", ReadErrorKind::UnknownVariant},
                                                              {R"({"audio":{}})", ReadErrorKind::InvalidType},
                                                              {"{}", ReadErrorKind::InvalidValue},
                                                              {"null", ReadErrorKind::InvalidType}};
    for (const auto& [text, kind] : bad) {
        SCOPED_TRACE(text);
        auto r = read_object_kind_value(parse(text));
        ASSERT_FALSE(r.has_value());
        EXPECT_EQ(r.error().kind, kind);
    }
    const json::Value any = parse(R"({"a":[1,-2,3.5,null,true,"x"]})");
    // The generic reader has to hand back nested values of mixed kinds unchanged, with the
    // integers, the fraction and the null still comparing equal.
    EXPECT_EQ(read_json_value(any), any);
}

}  // namespace
}  // namespace dovar::sync
