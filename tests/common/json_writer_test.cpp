// The writer: number and string forms, compact and pretty layout, sinks, and
// round trips through the readers.

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"

#include <gtest/gtest.h>

#include <bit>
#include <charconv>
#include <cmath>
#include <cstring>
#include <limits>
#include <map>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace dovar::json::test_writer {

// The return value of format_f64 marks where the text in buf ends, so buf needs no closing zero.
// 40 bytes leave room: the longest forms, such as -0.0000012345678901234567, take 25.
std::string f64_text(double v) {
    char buf[40];
    return std::string(buf, format_f64(buf, v));
}
std::string f32_text(float v) {
    char buf[40];
    return std::string(buf, format_f32(buf, v));
}

// The rules the table pins down: the fewest digits that still read back to the same double, ".0"
// on whole numbers so they stay floats, and an exponent without a plus sign from 1e21 up and below
// 1e-6. 1e20 and 1e-6 are therefore the last round values written out in full. 9007199254740993 is
// 2^53 + 1, which no double holds; the literal is already ...992 before the formatter sees it.
TEST(JsonWriter, FloatForms) {
    const struct {
        double v;
        const char* text;
    } doubles[] = {
        {16.0, "16.0"},
        {0.0, "0.0"},
        {-0.0, "-0.0"},
        {0.1, "0.1"},
        {-2.5, "-2.5"},
        {0.0521, "0.0521"},
        {1e21, "1e21"},
        {1e-7, "1e-7"},
        {1.5e-7, "1.5e-7"},
        {-1e-7, "-1e-7"},
        {1e-6, "0.000001"},
        {1.25e-6, "0.00000125"},
        {1e20, "100000000000000000000.0"},
        {123456789012345680000.0, "123456789012345680000.0"},
        {999999999999999900000.0, "999999999999999900000.0"},
        {1.5e300, "1.5e300"},
        {5e-324, "5e-324"},
        {std::numeric_limits<double>::max(), "1.7976931348623157e308"},
        {9007199254740993.0, "9007199254740992.0"},
        {0.30000000000000004, "0.30000000000000004"},
    };
    for (const auto& c : doubles) EXPECT_EQ(f64_text(c.v), c.text) << c.text;

    // Floats need a formatter of their own width. Widened to double first, 0.1f would come out as
    // 0.10000000149011612 instead of 0.1.
    const struct {
        float v;
        const char* text;
    } floats[] = {
        {0.1f, "0.1"},
        {16.0f, "16.0"},
        {-0.0f, "-0.0"},
        {1e-7f, "1e-7"},
        {1e-6f, "0.000001"},
        {0.3f, "0.3"},
        {16777216.0f, "16777216.0"},
        {std::numeric_limits<float>::max(), "3.4028235e38"},
        {std::numeric_limits<float>::denorm_min(), "1e-45"},
    };
    for (const auto& c : floats) EXPECT_EQ(f32_text(c.v), c.text) << c.text;
}

TEST(JsonWriter, FloatTextReadsBackToTheSameBits) {
    // The fixed seed repeats the same values in each run, so a failure can be reproduced.
    std::mt19937_64 rng(20240611);
    for (int i = 0; i < 100000; ++i) {
        // Drawing raw bit patterns instead of values reaches both signs, the subnormals and the
        // whole range of exponents. About one pattern in 2048 is an infinity or a NaN, which has
        // no number text and is skipped.
        const double d = std::bit_cast<double>(rng());
        if (!std::isfinite(d)) continue;
        const std::string t = f64_text(d);
        double back = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), back);
        ASSERT_EQ(r.ec, std::errc{}) << t;
        // Compared as bits because 0.0 == -0.0 holds for doubles, and a lost minus sign would go
        // unnoticed.
        ASSERT_EQ(std::bit_cast<std::uint64_t>(back), std::bit_cast<std::uint64_t>(d)) << t;
        // from_chars is laxer than JSON, for instance it takes "1.", so the text must also pass
        // the JSON parser.
        ASSERT_TRUE(parse_value(t).has_value()) << t;
    }
    for (int i = 0; i < 100000; ++i) {
        const float f = std::bit_cast<float>(static_cast<std::uint32_t>(rng()));
        if (!std::isfinite(f)) continue;
        const std::string t = f32_text(f);
        // Read straight into a float, so the decimal text is rounded once, at the width it was
        // written for.
        float back = 0;
        const auto r = std::from_chars(t.data(), t.data() + t.size(), back);
        ASSERT_EQ(r.ec, std::errc{}) << t;
        ASSERT_EQ(std::bit_cast<std::uint32_t>(back), std::bit_cast<std::uint32_t>(f)) << t;
    }
}

TEST(JsonWriter, ScalarsAndNonFinite) {
    std::string out;
    Writer w(out);
    w.begin_array();
    // Both integer limits must come out digit for digit; passing through a double would turn 2^64
    // - 1 into 2^64.
    w.u64(std::numeric_limits<std::uint64_t>::max());
    w.i64(std::numeric_limits<std::int64_t>::min());
    // JSON has no text for NaN or the infinities, so null takes their place and the array keeps
    // its element count.
    w.f64(std::nan(""));
    w.f64(INFINITY);
    w.f32(-INFINITY);
    // A whole double keeps its ".0", which tells it apart from an integer 16.
    w.f64(16);
    w.boolean(false);
    w.null();
    w.end_array();
    EXPECT_EQ(out, "[18446744073709551615,-9223372036854775808,null,null,null,16.0,false,null]");

    std::string member;
    Writer m(member);
    m.begin_object();
    m.key("x");
    // The key is already in the output at this point. Writing nothing for the NaN would leave "x":
    // without a value and break the text.
    m.f64(std::nan(""));
    m.end_object();
    EXPECT_EQ(member, R"({"x":null})");
}

TEST(JsonWriter, StringEscapes) {
    const struct {
        // A std::string and not a char pointer, because one input holds a zero byte and is built
        // with an explicit length of 4.
        std::string in;
        std::string out;
    } cases[] = {
        {"plain", R"("plain")"},
        {"\"\\", R"("\"\\")"},
        {"\b\f\n\r\t", R"("\b\f\n\r\t")"},
        {std::string("\0\x01\x1f\x7f", 4), "\"\\u0000\\u0001\\u001f\x7f\""},
        {"/ stays", R"("/ stays")"},
        {"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80", "\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\""},
        {"a long run of plain text before the \"quote\" and more", R"("a long run of plain text before the \"quote\" and more")"},
        // Bytes that are not UTF-8 become U+FFFD so the text always reads back.
        {"a\xff" "b\xc3", "\"a\xef\xbf\xbd" "b\xef\xbf\xbd\""},
        {"\xed\xa0\x80", "\"\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd\""},
    };
    for (const auto& c : cases) {
        std::string out;
        Writer(out).string(c.in);
        EXPECT_EQ(out, c.out);
        const auto back = parse_value(out);
        // Only readability is checked here, as the inputs with broken UTF-8 come back with U+FFFD
        // and so differ from c.in.
        ASSERT_TRUE(back.has_value()) << out;
    }
    // Keys go through the same escaping.
    std::string out;
    Writer w(out);
    w.begin_object();
    w.key("a\"b\n");
    w.u64(1);
    w.end_object();
    EXPECT_EQ(out, R"({"a\"b\n":1})");
}

TEST(JsonWriter, PrettyLayout) {
    // "b" stands before "a" in this text but after it in both outputs: a parsed object is written
    // in name order, not in input order.
    const auto v = parse_value(R"({"b":[1,{"x":null},[],{}],"a":"s","c":{"d":{"e":true}},"e":[],"f":{}})");
    ASSERT_TRUE(v.has_value());
    // Each level indents by two spaces, and an empty array or object stays on one line as [] or
    // {}, also inside other containers.
    const char* expected =
        "{\n"
        "  \"a\": \"s\",\n"
        "  \"b\": [\n"
        "    1,\n"
        "    {\n"
        "      \"x\": null\n"
        "    },\n"
        "    [],\n"
        "    {}\n"
        "  ],\n"
        "  \"c\": {\n"
        "    \"d\": {\n"
        "      \"e\": true\n"
        "    }\n"
        "  },\n"
        "  \"e\": [],\n"
        "  \"f\": {}\n"
        "}";
    EXPECT_EQ(to_json(*v, Layout::Pretty), expected);
    EXPECT_EQ(to_json(*v), R"({"a":"s","b":[1,{"x":null},[],{}],"c":{"d":{"e":true}},"e":[],"f":{}})");
    EXPECT_EQ(to_json(Value(Object{}), Layout::Pretty), "{}");
    EXPECT_EQ(to_json(Value(Array{}), Layout::Pretty), "[]");
    EXPECT_EQ(to_json(Value("x"), Layout::Pretty), "\"x\"");

    // Deep enough to need more indentation than one block of spaces.
    std::string deep(40, '[');
    deep += std::string(40, ']');
    const auto d = parse_value(deep);
    ASSERT_TRUE(d.has_value());
    const std::string pretty = to_json(*d, Layout::Pretty);
    // The innermost of the 40 arrays is empty and sits inside 39 others, so its line starts with
    // 39 * 2 = 78 spaces.
    EXPECT_NE(pretty.find("\n" + std::string(78, ' ') + "[]\n"), std::string::npos);
    EXPECT_EQ(*parse_value(pretty), *d);
}

// The defaulted comparison is what lets the test below compare whole maps of these records.
struct Bench {
    std::optional<double> rtf;
    std::optional<double> prefill_tps;
    std::optional<double> decode_tps;
    std::uint64_t measured_ms = 0;
    bool operator==(const Bench&) const = default;
};

// The parameter carries only the type, so the description is picked by overload without building a
// Bench. The order of the fields here is the order in the output.
constexpr auto json_record(std::type_identity<Bench>) {
    return record("Benchmark", field("rtf", &Bench::rtf, optional_none), field("prefillTps", &Bench::prefill_tps, optional_none),
                  field("decodeTps", &Bench::decode_tps, optional_none), field("measuredMs", &Bench::measured_ms));
}

TEST(JsonWriter, PrettyRecordsInAnOrderedMap) {
    // The entries are listed with "whisper-small" first, yet "llm" is written first because
    // std::map sorts its keys. Inside each record the order of json_record holds, so "rtf" comes
    // before "decodeTps".
    const std::map<std::string, Bench> file{{"whisper-small", {0.25, std::nullopt, std::nullopt, 1700000000000}},
                                            {"llm", {std::nullopt, 100.0, 0.0521, 5}}};
    const char* expected =
        "{\n"
        "  \"llm\": {\n"
        "    \"rtf\": null,\n"
        "    \"prefillTps\": 100.0,\n"
        "    \"decodeTps\": 0.0521,\n"
        "    \"measuredMs\": 5\n"
        "  },\n"
        "  \"whisper-small\": {\n"
        "    \"rtf\": 0.25,\n"
        "    \"prefillTps\": null,\n"
        "    \"decodeTps\": null,\n"
        "    \"measuredMs\": 1700000000000\n"
        "  }\n"
        "}";
    // An empty optional is written as null here, not left out. 100.0 keeps its ".0" as a double,
    // while the integer 1700000000000, too large for 32 bits, has none.
    const std::string text = to_json(file, Layout::Pretty);
    EXPECT_EQ(text, expected);
    const auto back = from_text<std::map<std::string, Bench>>(text);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, file);
    EXPECT_EQ(to_json(std::map<std::string, Bench>{}, Layout::Pretty), "{}");
}

enum class Kind2 : std::uint8_t { Dictation, Note };
// Ties each enumerator to its text; Kind2::Note is written as "note" and not as its number 1.
constexpr auto json_enum(std::type_identity<Kind2>) {
    return enumeration<Kind2>("Kind2", {{"dictation", Kind2::Dictation}, {"note", Kind2::Note}});
}

// Holds one member for each kind of field the writer has to handle. folder and cloud share a type,
// as do labels and extra, so that a difference in output can only come from their rules in
// json_record.
struct Row {
    std::string id;
    std::string title;
    std::uint64_t created_ms = 0;
    double duration = 0;
    float gain = 0;
    std::uint32_t words = 0;
    bool starred = false;
    std::optional<std::string> folder;
    std::optional<std::string> cloud;
    std::vector<std::string> labels;
    std::vector<std::string> extra;
    Kind2 kind = Kind2::Dictation;
    std::map<std::string, std::string> meta;
    bool operator==(const Row&) const = default;
};

// An empty folder is written as null, while an empty cloud is left out altogether. extra is left
// out when it has no elements. meta is marked defaulted like extra but has no emit rule, so it is
// written.
constexpr auto json_record(std::type_identity<Row>) {
    return record("Row", field("id", &Row::id), field("title", &Row::title), field("createdMs", &Row::created_ms),
                  field("duration", &Row::duration), field("gain", &Row::gain), field("words", &Row::words),
                  field("starred", &Row::starred), field("folder", &Row::folder, optional_none),
                  field("cloud", &Row::cloud, optional_none).only_when_present(), field("labels", &Row::labels),
                  field("extra", &Row::extra, defaulted).only_when_not_empty(), field("kind", &Row::kind),
                  field("meta", &Row::meta, defaulted));
}

// The values are matched to the members of Row by position, so a member added or moved there must
// be added or moved here too. words is the largest 32-bit value, and meta lists "b" before "a" to
// show that the output is sorted.
Row sample_row() {
    return Row{"0f8fad5b-d9cb-469f-a165-70867728950e",
               "Caf\xc3\xa9 \"notes\"\n\ttab \xf0\x9f\x98\x80",
               1718000000123,
               12.5,
               0.1f,
               4294967295u,
               true,
               std::nullopt,
               std::nullopt,
               {"l1", "l2"},
               {},
               Kind2::Note,
               {{"b", "2"}, {"a", "1"}}};
}

TEST(JsonWriter, RecordsInDeclarationOrderWithEmitRules) {
    Row r = sample_row();
    // cloud and extra are empty in the sample, so neither name may appear in this text; both must
    // show up once they are filled below.
    EXPECT_EQ(to_json(r),
              R"({"id":"0f8fad5b-d9cb-469f-a165-70867728950e","title":"Café \"notes\"\n\ttab 😀","createdMs":1718000000123,)"
              R"("duration":12.5,"gain":0.1,"words":4294967295,"starred":true,"folder":null,"labels":["l1","l2"],)"
              R"("kind":"note","meta":{"a":"1","b":"2"}})");
    r.cloud = "https://x";
    r.extra = {"e"};
    const std::string text = to_json(r);
    EXPECT_NE(text.find(R"("cloud":"https://x")"), std::string::npos);
    EXPECT_NE(text.find(R"("extra":["e"])"), std::string::npos);

    std::string arr;
    write_json<Row, AsArray<Row>>(arr, sample_row());
    // The array form has values without names. 44 characters cover [" (2), the id (36), "," (3)
    // and Caf (3), stopping just before the two-byte é.
    EXPECT_EQ(arr.substr(0, 44), R"(["0f8fad5b-d9cb-469f-a165-70867728950e","Caf)");
    // The same from_text<Row> call that takes the object form takes the array form, without being
    // told which one it gets.
    const auto back = from_text<Row>(arr);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, sample_row());
}

TEST(JsonWriter, RecordRoundTrips) {
    Row r = sample_row();
    r.cloud = "c";
    r.folder = "f";
    r.extra = {"x", ""};
    // Small enough to be written with an exponent, as -1e-9; the gain below is the largest finite
    // float.
    r.duration = -1e-9;
    r.gain = 3.4028235e38f;
    for (const Layout layout : {Layout::Compact, Layout::Pretty}) {
        const std::string text = to_json(r, layout);
        const auto back = from_text<Row>(text);
        ASSERT_TRUE(back.has_value()) << back.error().message << "\n" << text;
        EXPECT_EQ(*back, r);
        // The second way back goes through a Value tree. There 3.4028235e38 is a double slightly
        // above the largest float, so the conversion must round it to that float and not refuse it
        // as out of range.
        const auto tree = from_value<Row>(*parse_value(text));
        ASSERT_TRUE(tree.has_value()) << tree.error().message;
        EXPECT_EQ(*tree, r);
    }
}

TEST(JsonWriter, ValueTreeRoundTrips) {
    const std::string text =
        R"({"a":[1,-1,1.5,1e300,"x\u0001",true,false,null],"b":{"":{},"\u00e9":[]},"c":18446744073709551615,"d":-9223372036854775808,"e":-0.0})";
    const auto v = parse_value(text);
    ASSERT_TRUE(v.has_value());
    const std::string once = to_json(*v);
    EXPECT_EQ(once,
              "{\"a\":[1,-1,1.5,1e300,\"x\\u0001\",true,false,null],\"b\":{\"\":{},\"\xc3\xa9\":[]},"
              "\"c\":18446744073709551615,\"d\":-9223372036854775808,\"e\":-0.0}");
    const auto again = parse_value(once);
    ASSERT_TRUE(again.has_value());
    EXPECT_EQ(*again, *v);
    EXPECT_EQ(to_json(*again), once) << "writing is stable";
    EXPECT_EQ(*parse_value(to_json(*v, Layout::Pretty)), *v);
}

TEST(JsonWriter, TreeWriterBuildsTheSameValue) {
    Row r = sample_row();
    r.gain = 0.5f;  // exact in both widths, so text and tree agree
    // to_value builds the tree directly, and the next check compares it with the tree parsed from
    // the written text.
    const Value tree = to_value(r);
    EXPECT_EQ(tree, *parse_value(to_json(r)));
    const auto back = from_value<Row>(tree);
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, r);

    // A 32-bit float is widened exactly, not shortened as decimal text.
    r.gain = 0.1f;
    const Value widened = to_value(r);
    // The tree holds 0.10000000149011612 here, whereas the text says 0.1. The comparison of text
    // and tree above would fail with this gain.
    EXPECT_EQ(widened.find("gain")->as_number()->f, static_cast<double>(0.1f));

    // Takes the same calls as Writer but builds a Value, which take() hands over once the
    // outermost container is closed.
    TreeWriter w;
    w.begin_object();
    w.key("k");
    w.u64(1);
    w.key("k");
    w.i64(-2);
    w.key("n");
    w.f64(std::nan(""));
    w.end_object();
    const Value replaced = w.take();
    EXPECT_EQ(replaced.find("k")->as_number()->i, -2) << "a repeated key replaces";
    EXPECT_TRUE(replaced.find("n")->is_null());
}

TEST(JsonWriter, CallerSuppliedBuffers) {
    const Row r = sample_row();
    const std::string expected = to_json(r, Layout::Pretty);

    // A string with another allocator is a different type from std::string, so the contents are
    // compared through a string_view.
    std::basic_string<char, std::char_traits<char>, ZeroingAllocator<char>> zs;
    write_json(zs, r, Layout::Pretty);
    EXPECT_EQ(std::string_view(zs.data(), zs.size()), expected);

    std::vector<char, ZeroingAllocator<char>> zv;
    write_json(zv, r, Layout::Pretty);
    EXPECT_EQ(std::string_view(zv.data(), zv.size()), expected);

    // The elements are bytes, not chars, which is why the view needs a cast.
    SecureBytes bytes;
    write_json(bytes, r, Layout::Pretty);
    EXPECT_EQ(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()), expected);
    TextReader reader{std::span<const std::uint8_t>(bytes)};
    Row back;
    // finish() runs only after read() has succeeded, and the error message comes from the reader
    // whichever of the two fails.
    ASSERT_TRUE(read(reader, back) && reader.finish()) << reader.error().message;
    EXPECT_EQ(back, r);

    SecureString secret;
    write_json(secret, r);
    EXPECT_EQ(secret.view(), to_json(r));

    // Appends: what was in the buffer stays.
    std::string prefixed = "x=";
    write_json(prefixed, 5u);
    EXPECT_EQ(prefixed, "x=5");
}

}  // namespace dovar::json::test_writer
