// Writing the library's records as value trees: exact member sets, byte
// order, non-finite numbers, and the way back through text.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/sync/codecs/library_records.hpp"

namespace dovar::sync {
namespace {

// Checks the record writers from two sides: fixed records against the exact JSON they must give,
// and seeded random records that must read back equal. text_of and parse carry a value tree to
// text and back, so most comparisons pass through real JSON text. Gen draws a whole record from
// one random engine, so the seed and the order of the draws fix its content; a draw added in the
// middle changes the values after it. The round trip test then compares the sync form, the array
// form, the store form and the separately written members of the same record.
std::string text_of(const json::Value& v) { return json::to_json(v); }

json::Value parse(std::string_view text) {
    // A parse failure marks the test as failed but does not stop it, since the fatal ASSERT macros
    // need a function returning void. The caller then goes on with a default value.
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// Returns the keys in the object's own iteration order, so a comparison checks order as well as
// names. The value must be an object, because the result of as_object() is dereferenced directly.
std::vector<std::string> keys_of(const json::Value& v) {
    std::vector<std::string> keys;
    for (const auto& [k, _] : *v.as_object()) keys.push_back(k);
    return keys;
}

// NaN compares unequal even to itself, so the tests look at the written text or the replacement
// value and never compare with this constant.
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(codecWriters, GoldenTexts) {
    json::Object replacements;
    // The members come out sorted by name, not in the order of the struct: heard "a" is given
    // first but is written after corrected and count.
    ASSERT_TRUE(write_replacements_object(replacements, {{"a", "b", 2, 3}}));
    EXPECT_EQ(text_of(json::Value(replacements)),
              R"({"replacements":[{"corrected":"b","count":2,"heard":"a","lastMs":3}]})");

    // Empty lists and unset optionals leave no trace in a segment, so three members remain. Whole
    // doubles keep their ".0" in the text.
    Segment bare{0.5, 1.0, "hi", {}, {}, {}, {}, {}, {}};
    json::Object rec;
    ASSERT_TRUE(write_segments_member(rec, {bare}));
    EXPECT_EQ(text_of(json::Value(rec)), R"({"segments":[{"end":1.0,"start":0.5,"text":"hi"}]})");

    Segment tenth = bare;
    // The tree holds the float widened to double, so 0.1f shows the digits of the nearest float,
    // 0.10000000149011612, and not 0.1.
    tenth.speakerConfidence = 0.1f;
    json::Object one;
    ASSERT_TRUE(write_segments_member(one, {tenth}));
    EXPECT_NE(text_of(json::Value(one)).find(R"("speakerConfidence":0.10000000149011612)"), std::string::npos)
        << text_of(json::Value(one));

    // A recording without category says so; a summary without one leaves it out.
    json::Object parts;
    // The writers add to one shared object, and the text is sorted whatever the call order:
    // language is written after typeState here but comes out before it. Inside typeUndo the unset
    // members stay as null, unlike the category of a summary.
    ASSERT_TRUE(write_category_member(parts, std::nullopt));
    ASSERT_TRUE(write_summary_member(parts, Summary{}));
    ASSERT_TRUE(write_type_state_member(parts, std::nullopt));
    ASSERT_TRUE(write_language_member(parts, RecordingLanguage::Other));
    ASSERT_TRUE(write_type_undo_member(parts, TypeUndo{}));
    EXPECT_EQ(text_of(json::Value(parts)),
              R"({"category":null,"language":"other","summary":{"deadlines":[],"decisions":[],"openPoints":[],)"
              R"("participants":[],"summary":"","tasks":[],"title":""},"typeState":null,)"
              R"("typeUndo":{"category":null,"folderBefore":null,"folderMoved":false,"labelAdded":null}})");

    json::Object speakers;
    // The unset optionals and the empty list at the end are dropped, while the index and the
    // suggestion stay.
    ASSERT_TRUE(write_speakers_member(speakers, {SpeakerInfo{3, "p", std::nullopt, std::nullopt, {}}}));
    EXPECT_EQ(text_of(json::Value(speakers)), R"({"speakers":[{"index":3,"suggestion":"p"}]})");

    RecordingType type;
    type.id = "t";
    type.examples.model = "m";  // both lists empty: no "examples"
    auto type_value = write_recording_type_value(type);
    ASSERT_TRUE(type_value.has_value());
    // Comparing the keys alone pins the member set without tying the test to the default values. A
    // model without any example vectors must not bring "examples" back.
    EXPECT_EQ(keys_of(*type_value),
              (std::vector<std::string>{"autoTemplateId", "base", "builtin", "color", "deleted", "description",
                                        "folderId", "id", "instruction", "labelId", "name", "triggers",
                                        "updatedMs"}));
    // An unset label is written as null rather than left out, so the key can be looked up and
    // dereferenced here.
    EXPECT_TRUE(type_value->find("labelId")->is_null());

    llm::Template user;
    user.id = "u";
    auto tmpl = write_template_value(user);
    ASSERT_TRUE(tmpl.has_value());
    ASSERT_NE(tmpl->find("builtin"), nullptr);
    // The unset builtin must be present as null. The check before this one separates that from a
    // missing key, for which find returns a null pointer.
    EXPECT_TRUE(tmpl->find("builtin")->is_null());
    user.builtin = text::RefineFormat::WorkInstruction;
    // A set format is written as its hyphenated name, not as the number of the enumerator.
    EXPECT_EQ(*write_template_value(user)->find("builtin"), json::Value("work-instruction"));

    // The three numbers differ, so a mix-up shows in the text: 7 must land in color, 2 in
    // recordings and 9 in lastSeenMs.
    auto person = write_person_value(Person{"p", "A", "B", "AB", 7, 2, 9, true});
    ASSERT_TRUE(person.has_value());
    EXPECT_EQ(text_of(*person),
              R"({"color":7,"firstName":"A","id":"p","initials":"AB","isMe":true,"lastName":"B",)"
              R"("lastSeenMs":9,"recordings":2})");

    json::Object with_value;
    // A free value is nested as it is, here a list that mixes a number and a string.
    ASSERT_TRUE(write_value_member(with_value, parse(R"([1,"x"])")));
    EXPECT_EQ(text_of(json::Value(with_value)), R"({"value":[1,"x"]})");

    // The bits 11111011 11111111 split into 62, 63 and a padded 60, which gives "+", "/" and "8"
    // plus one "=". Two bytes thus cover both special characters of the standard alphabet and the
    // padding.
    EXPECT_EQ(encode_base64_bytes({0xfb, 0xff}), "+/8=");
}

// One NaN must not make a record unreadable on every other device: required
// numbers become 0, optional ones are left out.
TEST(codecWriters, NonFiniteNumbersStillReadBack) {
    // Start, end and the second word are required numbers and become 0.0, while the NaN confidence
    // is optional and disappears. The word list keeps its length of two, because the bad entry is
    // replaced and not removed.
    Segment s{std::nan(""), std::numeric_limits<double>::infinity(), "x", {0.5f, kNaN}, 1, kNaN, {}, {}, {}};
    json::Object rec;
    ASSERT_TRUE(write_segments_member(rec, {s}));
    const std::string text = text_of(json::Value(rec));
    EXPECT_EQ(text, R"({"segments":[{"end":0.0,"speaker":1,"start":0.0,"text":"x","words":[0.5,0.0]}]})");
    // Reading goes through the parsed text, as another device would do it, and not through the
    // tree that was just written.
    auto back = read_segment_list_value(parse(text).as_object()->at("segments"));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ((*back)[0].start, 0.0);
    EXPECT_EQ((*back)[0].words, (std::vector<float>{0.5f, 0.0f}));
    EXPECT_FALSE((*back)[0].speakerConfidence);

    RecordingType type;
    type.id = "t";
    // One list that is not empty is enough for "examples" to be written, even with no model set.
    // The NaN inside the vector becomes 0 and keeps its place.
    type.examples.positive = {{kNaN, 1.0f}};
    auto value = write_recording_type_value(type);
    ASSERT_TRUE(value.has_value());
    auto examples = read_type_examples_value(parse(text_of(*value)).as_object()->at("examples"));
    ASSERT_TRUE(examples.has_value()) << examples.error().message;
    EXPECT_EQ(examples->positive, (std::vector<std::vector<float>>{{0.0f, 1.0f}}));

    json::Object speakers;
    // A NaN probability leaves the same text as an unset one.
    ASSERT_TRUE(write_speakers_member(speakers, {SpeakerInfo{0, {}, kNaN, {}, {}}}));
    EXPECT_EQ(text_of(json::Value(speakers)), R"({"speakers":[{"index":0}]})");
}

// ---- Generated records --------------------------------------------------------------

struct Gen {
    std::mt19937 rng;
    // The store text writes a 32-bit float in its shortest form, the tree holds
    // it widened; the two are the same number only where the float is exact
    // in decimal, so only such records compare as trees.
    bool exact_floats;
    Gen(unsigned seed, bool exact) : rng(seed), exact_floats(exact) {}

    // Both ends are included: u(1) gives 0 or 1, and u(0) gives 0. Code that picks an index must
    // therefore pass the size minus one.
    std::uint64_t u(std::uint64_t max) { return std::uniform_int_distribution<std::uint64_t>(0, max)(rng); }
    bool coin() { return u(1) == 1; }
    std::string word() {
        // The words exercise escaping and UTF-8: a quote, a backslash, a tab, multi-byte
        // characters, a string of digits that must stay a string, and the empty string. The
        // literal after \xBC is split because the hex escape would otherwise swallow the following
        // "be".
        static const char* const words[] = {"Anna", "Besprechung", "\xC3\xBC" "ber", "a\"b", "x\\y", "tab\t",
                                            "\xE2\x80\x93", "12", ""};
        return words[u(std::size(words) - 1)];
    }
    std::string item() { return "Item " + std::to_string(u(99)); }  // clean: survives the summary rules
    // A present value can still be the empty string, so the round trip has to keep "" apart from
    // an unset optional.
    std::optional<std::string> opt_word() { return coin() ? std::optional(word()) : std::nullopt; }
    float f32() {
        // Quarter steps from -1000 to 1000 are exact in binary and short in decimal. A draw of
        // 4001 gives 1000.25 - 1000, which is 0.25.
        if (exact_floats) return static_cast<float>(u(8000)) / 4.0f - 1000.0f;
        return std::uniform_real_distribution<float>(-1e3f, 1e3f)(rng);
    }
    double f64() { return std::uniform_real_distribution<double>(0, 1e4)(rng); }
    template <class E>
    E pick(E last) {
        // Draws from 0 up to and including last, so the enumerators must run without gaps from 0.
        // One added behind the value passed as last would not be drawn until the callers are
        // changed.
        return static_cast<E>(u(static_cast<std::uint64_t>(last)));
    }
    std::vector<std::string> words(std::size_t max) {
        std::vector<std::string> out(u(max));
        for (auto& w : out) w = word();
        return out;
    }
    std::vector<std::string> items(std::size_t max) {
        std::vector<std::string> out(u(max));
        for (auto& w : out) w = item();
        return out;
    }

    Segment segment() {
        // Start and end are drawn independently, so a segment may end before it starts. The codec
        // has to carry the numbers, not judge them.
        Segment s{f64(), f64(), word(), {}, {}, {}, {}, {}, {}};
        for (std::size_t i = u(4); i > 0; --i) s.words.push_back(f32());
        if (coin()) s.speaker = static_cast<std::uint32_t>(u(5));
        if (coin()) s.speakerConfidence = f32();
        s.personId = opt_word();
        s.edited = opt_word();
        s.display = opt_word();
        return s;
    }

    Vorgang vorgang() {
        Vorgang v;
        v.id = word();
        v.kind = pick(VorgangKind::File);
        if (coin()) v.origin = pick(VorgangOrigin::File);
        v.status = pick(VorgangStatus::Error);
        // Uses the full 64-bit range. Values above 2^53 would lose digits if the number passed
        // through a double on the way.
        v.createdMs = u(std::numeric_limits<std::uint64_t>::max());
        v.recordedMs = u(1u << 30);
        v.durationSeconds = f64();
        v.speechSeconds = f64();
        v.source = word();
        v.mode = word();
        v.language = pick(RecordingLanguage::Other);
        v.targetApp = opt_word();
        v.targetBundle = opt_word();
        v.folderId = opt_word();
        v.labels = words(3);
        for (std::size_t i = u(4); i > 0; --i) v.segments.push_back(segment());
        v.rawText = word();
        v.rulesText = word();
        v.modelText = opt_word();
        v.text = word();
        v.inserted = coin();
        v.notInserted = coin();
        v.originalName = opt_word();
        v.title = word();
        if (coin()) {
            // The lists take items() and not words(), which could contain empty entries or a
            // trailing tab.
            Summary s{word(), word(), items(3), items(2), items(2), {}, items(2), items(2), {}, {}};
            if (coin()) s.category = pick(RecordingCategory::Meeting);
            v.summary = s;
        }
        for (std::size_t i = u(2); i > 0; --i) v.refined.push_back({word(), word(), u(1000), coin(), word()});
        if (coin()) v.anonymized = Anonymized{word(), {{word(), word(), word(), word()}}, words(2)};
        // The fixed middle values 1 to 4 all differ, so two swapped counters among them would show
        // up as an inequality.
        v.corrections = {static_cast<std::uint32_t>(u(9)), 1, 2, 3, 4, static_cast<std::uint32_t>(u(9))};
        v.modelCorrections = static_cast<std::uint32_t>(u(0xffffffffu));
        v.promptVersion = word();
        v.asrModel = word();
        v.llmModel = opt_word();
        v.timings = {u(9), u(9), u(9), u(9)};
        v.hasAudio = coin();
        v.errorCode = opt_word();
        if (coin()) v.category = pick(RecordingCategory::Meeting);
        for (std::size_t i = u(2); i > 0; --i) {
            SpeakerInfo si{static_cast<std::uint32_t>(u(4)), opt_word(), {}, {}, words(2)};
            if (coin()) si.probability = f32();
            if (coin()) si.level = pick(SpeakerLevel::Likely);
            v.speakers.push_back(si);
        }
        if (coin()) v.speakerCount = static_cast<std::uint32_t>(u(9));
        v.summaryStale = coin();
        v.typeId = opt_word();
        if (coin()) v.typeConfidence = static_cast<std::uint8_t>(u(255));
        if (coin()) v.typeState = pick(TypeState::Manual);
        // The category is set whenever an undo exists here; the null case is covered by the golden
        // text.
        if (coin()) v.typeUndo = TypeUndo{pick(RecordingCategory::Meeting), opt_word(), coin(), opt_word()};
        return v;
    }
};

TEST(codecRoundTrip, GeneratedRecordsComeBackEqual) {
    for (unsigned seed = 1; seed <= 60; ++seed) {
        SCOPED_TRACE(seed);
        // Even seeds use the exact quarter floats and odd seeds arbitrary ones. The trace names
        // the seed, so a failing record can be generated again.
        const bool exact = seed % 2 == 0;
        Gen g(seed, exact);
        const Vorgang v = g.vorgang();

        // Sync form through compact text.
        auto back = read_vorgang_value(parse(text_of(json::to_value(v))));
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, v);
        // The array shape reads as the same record.
        EXPECT_EQ(read_vorgang_value(json::to_value<Vorgang, json::AsArray<Vorgang>>(v)), v);

        // Store form and sync form are one.
        std::string store;
        write_vorgang_json(v, store);
        const json::Value stored = parse(store);
        // The reader for the sync form also takes the store text. This holds for odd seeds too,
        // because the shortest form of a float reads back as the same float.
        EXPECT_EQ(read_vorgang_value(stored), v);
        if (exact) EXPECT_EQ(text_of(json::to_value(v)), text_of(stored));

        // The members the object mapping assembles one by one match the whole record.
        json::Object parts;
        ASSERT_TRUE(write_language_member(parts, v.language));
        ASSERT_TRUE(write_segments_member(parts, v.segments));
        ASSERT_TRUE(write_summary_member(parts, v.summary));
        ASSERT_TRUE(write_refined_member(parts, v.refined));
        ASSERT_TRUE(write_anonymized_member(parts, v.anonymized));
        ASSERT_TRUE(write_corrections_member(parts, v.corrections));
        ASSERT_TRUE(write_timings_member(parts, v.timings));
        ASSERT_TRUE(write_category_member(parts, v.category));
        ASSERT_TRUE(write_speakers_member(parts, v.speakers));
        ASSERT_TRUE(write_type_state_member(parts, v.typeState));
        // An unset undo is skipped, so the loop that follows has nothing to compare for it.
        if (v.typeUndo) ASSERT_TRUE(write_type_undo_member(parts, v.typeUndo));
        const json::Value tree = json::to_value(v);
        // The loop runs from the parts to the whole: the tree may hold further members such as id,
        // but each part must be found there with an equal value. Both sides hold widened floats,
        // so this works for odd seeds as well.
        for (const auto& [key, member] : parts) {
            SCOPED_TRACE(key);
            const json::Value* whole = tree.find(key);
            ASSERT_NE(whole, nullptr);
            EXPECT_EQ(member, *whole);
        }

        Person p{g.word(), g.word(), g.word(), g.word(), static_cast<std::uint8_t>(g.u(255)),
                 static_cast<std::uint32_t>(g.u(99)), g.u(1u << 20), g.coin()};
        EXPECT_EQ(json::from_value<Person>(parse(text_of(*write_person_value(p)))), p);

        RecordingType t;
        t.id = g.word();
        t.name = g.word();
        t.base = g.pick(RecordingCategory::Meeting);
        t.triggers = g.words(3);
        t.labelId = g.opt_word();
        t.examples.model = g.opt_word();
        // The second vector is empty on purpose: an empty inner list must come back as a list and
        // not vanish.
        if (g.coin()) t.examples.positive = {{g.f32(), g.f32()}, {}};
        if (g.coin()) t.examples.negative = {{g.f32()}};
        if (t.examples.empty()) t.examples.model.reset();  // not written, so not read back
        t.builtin = g.coin();
        t.updatedMs = g.u(1u << 30);
        EXPECT_EQ(json::from_value<RecordingType>(parse(text_of(*write_recording_type_value(t)))), t);

        llm::Template tm;
        tm.id = g.word();
        tm.name = g.word();
        tm.order = static_cast<std::uint32_t>(g.u(9));
        if (g.coin()) tm.builtin = g.pick(text::RefineFormat::Entities);
        tm.deleted = g.coin();
        EXPECT_EQ(json::from_value<llm::Template>(parse(text_of(*write_template_value(tm)))), tm);

        std::vector<text::Replacement> reps{{g.word(), g.word(), static_cast<std::uint32_t>(g.u(9)), g.u(1u << 30)}};
        json::Object holder;
        ASSERT_TRUE(write_replacements_object(holder, reps));
        EXPECT_EQ(read_replacement_list_value(parse(text_of(holder.at("replacements")))), reps);
    }
}

}  // namespace
}  // namespace dovar::sync
