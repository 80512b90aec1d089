// The strict text reader: what RFC 8259 text is accepted, what is not, and the
// value tree built from it.

#include "dovar/common/json_reader.hpp"
#include "dovar/common/json_secure.hpp"
#include "dovar/common/json_value.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <limits>
#include <new>
#include <string>

namespace dovar::json {
namespace {

// The text is a std::string and not a C string so that a case can contain a NUL byte. The name
// identifies the case in a failure message.
struct TextCase {
    std::string name;
    std::string text;
};

// The name comes first because many texts hold control characters or invalid UTF-8 that can't be
// read in the output.
std::string show(const TextCase& c) { return c.name + ": " + c.text; }

TEST(JsonParse, AcceptsWellFormedText) {
    // Several rows sit on a limit whose other side is among the rejected texts: F4 8F BF BF is
    // U+10FFFF and F4 90 80 80 would be U+110000, while ED 9F BF is U+D7FF and ED A0 80 would be
    // the surrogate U+D800. Numbers differ by direction: 1e-400 is accepted as zero, but 1e400 is
    // an error.
    const TextCase cases[] = {
        {"empty object", "{}"},
        {"empty array", "[]"},
        {"scalars at top level", "0"},
        {"string at top level", "\"x\""},
        {"literals", "[true,false,null]"},
        {"white space everywhere", " \t\r\n{ \"a\" : [ 1 , 2 ] , \"b\" : { } } \n"},
        {"zero forms", "[0,-0,0.0,0e0,0E+1,-0.0e-0]"},
        {"exponents", "[1e3,1E3,1e+3,1e-3,2.5E-10]"},
        {"integer too big for u64 is a float", "18446744073709551616"},
        {"escapes", R"("\" \\ \/ \b \f \n \r \t \u0041 \u00e9 \ud83d\ude00")"},
        {"escaped NUL", R"("\u0000")"},
        {"DEL is not a control character", "\"\x7f\""},
        {"two-byte UTF-8", "\"caf\xc3\xa9\""},
        {"three-byte UTF-8", "\"\xe2\x82\xac\""},
        {"four-byte UTF-8", "\"\xf0\x9f\x98\x80\""},
        {"largest code point", "\"\xf4\x8f\xbf\xbf\""},
        {"last code point before surrogates", "\"\xed\x9f\xbf\""},
        {"first code point after surrogates", "\"\xee\x80\x80\""},
        {"tiny float underflows to zero", "1e-400"},
        {"keys equal up to case are distinct", R"({"a":1,"A":2})"},
        {"same key in sibling objects", R"([{"a":1},{"a":2}])"},
    };
    for (const auto& c : cases) {
        const auto v = parse_value(c.text);
        // Only acceptance is checked here; the decoded values have their own tests. error() is
        // read just when there is no value.
        EXPECT_TRUE(v.has_value()) << show(c) << " -> " << (v ? "" : v.error().message);
    }
}

TEST(JsonParse, RejectsMalformedText) {
    const TextCase cases[] = {
        {"empty text", ""},
        {"only white space", "  \n"},
        {"text after the value", "{}x"},
        {"second value", "1 2"},
        {"byte-order mark", "\xef\xbb\xbf{}"},
        {"form feed is not white space", "\f{}"},
        {"vertical tab is not white space", "[1,\v2]"},
        {"no-break space is not white space", "\xc2\xa0{}"},
        {"trailing comma in array", "[1,]"},
        {"leading comma in array", "[,1]"},
        {"trailing comma in object", R"({"a":1,})"},
        {"missing colon", R"({"a" 1})"},
        {"number as key", "{1:2}"},
        {"unquoted key", "{a:1}"},
        {"single quotes", "['a']"},
        {"unclosed array", "[1,2"},
        {"unclosed object", R"({"a":1)"},
        {"unterminated string", "\"abc"},
        {"truncated literal", "tru"},
        {"capitalised literal", "True"},
        {"leading zero", "01"},
        {"negative leading zero", "-01"},
        {"plus sign", "+1"},
        {"no integer part", ".5"},
        {"no fraction digits", "1."},
        {"lone minus", "-"},
        {"no exponent digits", "1e"},
        {"signed empty exponent", "1e+"},
        {"hex", "0x10"},
        {"two points", "1.5.2"},
        {"infinity", "Infinity"},
        {"nan", "NaN"},
        {"float overflow", "1e400"},
        {"lone high surrogate", R"("\ud800")"},
        {"lone low surrogate", R"("\udc00")"},
        {"high surrogate then letter", R"("\ud800\u0041")"},
        {"high surrogate then text", R"("\ud800x")"},
        {"reversed pair", R"("\ude00\ud83d")"},
        {"unknown escape", R"("\x41")"},
        {"short \\u escape", R"("\u12")"},
        {"non-hex \\u escape", R"("\u12g4")"},
        {"raw NUL", std::string("\"a\0b\"", 5)},
        {"raw tab", "\"a\tb\""},
        {"raw line feed", "\"a\nb\""},
        {"overlong two-byte slash", "\"\xc0\xaf\""},
        {"overlong C1", "\"\xc1\xbf\""},
        {"overlong three-byte", "\"\xe0\x80\xaf\""},
        {"overlong four-byte", "\"\xf0\x80\x80\xaf\""},
        {"UTF-8 encoded surrogate", "\"\xed\xa0\x80\""},
        {"above U+10FFFF", "\"\xf4\x90\x80\x80\""},
        {"F5 lead byte", "\"\xf5\x80\x80\x80\""},
        {"stray continuation byte", "\"\x80\""},
        {"truncated sequence before quote", "\"\xc3\""},
        {"truncated sequence at end", "\"\xe2\x82"},
        {"invalid UTF-8 in a key", "{\"\xff\":1}"},
        {"duplicate key", R"({"a":1,"a":2})"},
        {"duplicate key at depth 3", R"({"x":{"y":{"c":1,"b":0,"c":2}}})"},
        {"duplicate key inside arrays", R"([[{"c":1,"c":{}}]])"},
        {"duplicate key after escapes", R"({"a":1,"\u0061":2})"},
    };
    for (const auto& c : cases) {
        const auto v = parse_value(c.text);
        EXPECT_FALSE(v.has_value()) << show(c);
    }
}

// Exactly 128 open containers are allowed and the next one is refused, for arrays, for objects and
// for a mix of both.
TEST(JsonParse, NestingDepthStopsAt128) {
    // Builds depth opening characters followed by as many closing ones, so nested(2, '[', ']') is
    // "[[]]".
    auto nested = [](int depth, char open, char close) {
        return std::string(static_cast<std::size_t>(depth), open) + std::string(static_cast<std::size_t>(depth), close);
    };
    EXPECT_TRUE(parse_value(nested(128, '[', ']')).has_value());
    EXPECT_FALSE(parse_value(nested(129, '[', ']')).has_value());

    std::string objects;
    for (int i = 0; i < 128; ++i) objects += "{\"k\":";
    // The number in the innermost object is a scalar and adds no level, so the text is exactly 128
    // deep.
    objects += "1" + std::string(128, '}');
    EXPECT_TRUE(parse_value(objects).has_value());
    // One array around the 128 objects makes 129 levels. It fails only if arrays and objects share
    // one count.
    EXPECT_FALSE(parse_value("[" + objects + "]").has_value());

    // Depth is about nesting, not about how many containers there are.
    std::string wide = "[";
    // Gives 2001 containers but never more than three open at once. A counter that was not lowered
    // when a container closes would pass 128 early and refuse the text.
    for (int i = 0; i < 1000; ++i) wide += (i ? ",[[]]" : "[[]]");
    EXPECT_TRUE(parse_value(wide + "]").has_value());
}

TEST(JsonParse, ErrorsTellWhereReadingStopped) {
    // Offsets are bytes counted from zero. In "[1 2]" reading stops at the 2, index 3, where a
    // comma or bracket was needed. A bad literal or escape is reported at its start: "  tru" gives
    // 2 and not the end of the text, and the lone surrogate gives 2, the index of its backslash.
    const struct {
        const char* text;
        std::size_t offset;
    } cases[] = {{"{}x", 2}, {"[1,]", 3}, {"[1 2]", 3}, {"\"ab\x01\"", 3}, {"  tru", 2}, {"[\"\\ud800\"]", 2}};
    for (const auto& c : cases) {
        const auto v = parse_value(c.text);
        ASSERT_FALSE(v.has_value()) << c.text;
        EXPECT_EQ(v.error().offset, c.offset) << c.text << ": " << v.error().message;
        EXPECT_FALSE(v.error().message.empty());
    }
}

TEST(JsonParse, NumbersKeepTheirKindAndText) {
    // An integer fills the field of its kind and leaves the other at zero, while f holds the
    // nearest double in every row. A number that fits neither 64-bit type becomes a Float, as does
    // one written with a fraction or an exponent: 5 is Unsigned, but 5.0 and 5e0 are not.
    const struct {
        const char* text;
        NumberKind kind;
        std::uint64_t u;
        std::int64_t i;
        double f;
    } cases[] = {
        {"0", NumberKind::Unsigned, 0, 0, 0.0},
        {"5", NumberKind::Unsigned, 5, 0, 5.0},
        {"18446744073709551615", NumberKind::Unsigned, std::numeric_limits<std::uint64_t>::max(), 0, 18446744073709551615.0},
        {"18446744073709551616", NumberKind::Float, 0, 0, 18446744073709551616.0},
        {"123456789012345678901234567890", NumberKind::Float, 0, 0, 123456789012345678901234567890.0},
        {"-1", NumberKind::Negative, 0, -1, -1.0},
        {"-9223372036854775808", NumberKind::Negative, 0, std::numeric_limits<std::int64_t>::min(), -9223372036854775808.0},
        {"-9223372036854775809", NumberKind::Float, 0, 0, -9223372036854775809.0},
        {"5.0", NumberKind::Float, 0, 0, 5.0},
        {"5e0", NumberKind::Float, 0, 0, 5.0},
        {"1E+3", NumberKind::Float, 0, 0, 1000.0},
        {"-2.5e-3", NumberKind::Float, 0, 0, -0.0025},
        {"0.1", NumberKind::Float, 0, 0, 0.1},
    };
    for (const auto& c : cases) {
        const auto v = parse_value(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        // The pointer leads into the parsed value, so v has to stay alive while n is used. It is
        // null for a value that is not a number.
        const Number* n = v->as_number();
        ASSERT_NE(n, nullptr) << c.text;
        EXPECT_EQ(n->kind, c.kind) << c.text;
        EXPECT_EQ(n->u, c.u) << c.text;
        EXPECT_EQ(n->i, c.i) << c.text;
        // Exact comparison is right here, because the literal in the table and the parsed text are
        // the same decimal number rounded to the nearest double.
        EXPECT_EQ(n->f, c.f) << c.text;
        // The spelling is kept as written, including the capital E and the plus sign of "1E+3".
        EXPECT_EQ(n->raw, c.text);
    }

    // "-0" has no negative integer form; as a float it keeps its sign.
    const auto z = parse_value("-0");
    ASSERT_TRUE(z.has_value());
    EXPECT_EQ(z->as_number()->kind, NumberKind::Float);
    // The sign has to be asked for directly, since -0.0 == 0.0 is true and a comparison would not
    // notice a lost sign.
    EXPECT_TRUE(std::signbit(z->as_number()->f));
}

TEST(JsonParse, StringsAreDecoded) {
    // The pair D83D DE00 combines to 0x10000 + (0x3D << 10) + 0x200 = 0x1F600, which is F0 9F 98
    // 80 in UTF-8. The expected value is a std::string so that the decoded NUL counts as one of
    // three bytes. In the last row the space after \xa9 ends the C++ hex escape, which would
    // otherwise take in the digits that follow.
    const struct {
        const char* text;
        std::string value;
    } cases[] = {
        {R"("plain")", "plain"},
        {R"("\"\\\/\b\f\n\r\t")", "\"\\/\b\f\n\r\t"},
        {R"("\u0041\u00e9\u20ac")", "A\xc3\xa9\xe2\x82\xac"},
        {R"("\uD83D\uDE00")", "\xf0\x9f\x98\x80"},
        {R"("a\u0000b")", std::string("a\0b", 3)},
        {"\"caf\xc3\xa9 \xf0\x9f\x98\x80\"", "caf\xc3\xa9 \xf0\x9f\x98\x80"},
        // Long enough for the wide scan, with the special byte past the first block.
        {R"("0123456789abcdefghij\nklmnopqrstuvwxyz")", "0123456789abcdefghij\nklmnopqrstuvwxyz"},
        {"\"0123456789abcdef\xc3\xa9 0123456789abcdef\"", "0123456789abcdef\xc3\xa9 0123456789abcdef"},
    };
    for (const auto& c : cases) {
        const auto v = parse_value(c.text);
        ASSERT_TRUE(v.has_value()) << c.text;
        // as_string() is dereferenced on the next line, so a value of another type must stop the
        // test here.
        ASSERT_TRUE(v->is_string());
        EXPECT_EQ(*v->as_string(), c.value) << c.text;
    }
}

TEST(JsonParse, BuildsTreeWithSortedUniqueKeys) {
    const auto v = parse_value(R"({"b":[1,"x",null],"a":{"z":true,"y":false},"B":-3})");
    ASSERT_TRUE(v.has_value());
    ASSERT_TRUE(v->is_object());
    std::string order;
    // The text lists b, a, B, so the expected order can't come from the order of insertion.
    for (const auto& [k, _] : *v->as_object()) order += k;
    EXPECT_EQ(order, "Bab");  // byte order: upper case first
    // as_bool() returns a pointer, and y is false. Comparing with null tells a stored false from a
    // value that is no boolean.
    EXPECT_EQ(v->find("a")->find("y")->as_bool() != nullptr, true);
    EXPECT_EQ(*v->find("a")->find("z")->as_bool(), true);
    EXPECT_EQ(v->find("b")->as_array()->size(), 3u);
    EXPECT_TRUE((*v->find("b")->as_array())[2].is_null());
    // A missing key gives a null pointer, not an error, so chained calls like the ones above are
    // valid only for keys known to exist.
    EXPECT_EQ(v->find("c"), nullptr);
    EXPECT_EQ(v->find("a")->find("missing"), nullptr);
    EXPECT_EQ(Value(5.0).find("a"), nullptr) << "find on a non-object";
}

TEST(JsonParse, RepeatedKeysFailOrLastWins) {
    const std::string text = R"({"a":{"b":{"c":1,"c":[2]}},"a2":0})";
    const auto rejected = parse_value(text);
    ASSERT_FALSE(rejected.has_value());
    // The message must name the repeated key, in quotes, even though it sits three objects deep.
    EXPECT_NE(rejected.error().message.find("\"c\""), std::string::npos) << rejected.error().message;

    // The same text is accepted in this mode, so the difference comes from the mode alone.
    const auto kept = parse_value(text, Repeats::LastWins);
    ASSERT_TRUE(kept.has_value());
    const Value* c = kept->find("a")->find("b")->find("c");
    ASSERT_NE(c, nullptr);
    // The first c is the number 1 and the second an array, so a null pointer here would mean that
    // the first one had stayed.
    ASSERT_NE(c->as_array(), nullptr) << "the later value replaces the earlier one";
    EXPECT_EQ((*c->as_array())[0].as_number()->u, 2u);
    // One entry is left: the later value replaced the earlier one and was not added beside it.
    EXPECT_EQ(kept->find("a")->find("b")->as_object()->size(), 1u);
}

TEST(JsonParse, NumbersCompareByValueNotText) {
    // Both sides have the same kind and the same double but different raw text, so the raw text
    // must not take part in the comparison.
    EXPECT_EQ(*parse_value("1.0"), *parse_value("1.00"));
    EXPECT_EQ(*parse_value("[1e2]"), *parse_value("[100.0]"));
    EXPECT_NE(*parse_value("100"), *parse_value("100.0")) << "kinds differ";
    // A number built in code has no source text, and it must still equal a parsed 7. f is set
    // along with u because the parser fills both.
    Number built;
    built.kind = NumberKind::Unsigned;
    built.u = 7;
    built.f = 7;
    EXPECT_EQ(*parse_value("7"), Value(built));
}

TEST(JsonTextReader, PullsValuesInPlace) {
    const std::string text = R"( {"k": ["plain", "esc\naped", 12, -4, 2.5, true, null]} )";
    // The reader works on the caller's text, so text has to outlive it and the views taken from
    // it.
    TextReader r(text);
    ASSERT_TRUE(r.begin_object());
    std::string_view key;
    // The flag says whether this is the first member or element. It is true once per container,
    // and the later calls pass false so that a comma is expected first.
    ASSERT_EQ(r.next_member(true, key), Step::Value);
    EXPECT_EQ(key, "k");
    ASSERT_TRUE(r.begin_array());

    ASSERT_EQ(r.next_element(true), Step::Value);
    std::string_view s;
    ASSERT_TRUE(r.read_string(s));
    EXPECT_EQ(s, "plain");
    // A string without escapes is returned as a view into the source, which the address check
    // proves.
    EXPECT_TRUE(s.data() >= text.data() && s.data() < text.data() + text.size()) << "no copy without escapes";

    // This string contains an escape, so its decoded form differs from the source bytes and can't
    // be a view of them.
    ASSERT_EQ(r.next_element(false), Step::Value);
    ASSERT_TRUE(r.read_string(s));
    EXPECT_EQ(s, "esc\naped");

    // One NumberRef is reused for all three numbers, so each read has to set the kind anew.
    NumberRef n;
    ASSERT_EQ(r.next_element(false), Step::Value);
    ASSERT_TRUE(r.read_number(n));
    EXPECT_EQ(n.kind, NumberKind::Unsigned);
    EXPECT_EQ(n.u, 12u);
    ASSERT_EQ(r.next_element(false), Step::Value);
    ASSERT_TRUE(r.read_number(n));
    EXPECT_EQ(n.kind, NumberKind::Negative);
    EXPECT_EQ(n.i, -4);
    ASSERT_EQ(r.next_element(false), Step::Value);
    ASSERT_TRUE(r.read_number(n));
    EXPECT_EQ(n.raw, "2.5");

    ASSERT_EQ(r.next_element(false), Step::Value);
    // peek() only names the kind of the next value. The value still has to be read or skipped
    // before the next step.
    EXPECT_EQ(r.peek(), Kind::Bool);
    ASSERT_TRUE(r.skip());
    ASSERT_EQ(r.next_element(false), Step::Value);
    EXPECT_EQ(r.peek(), Kind::Null);
    ASSERT_TRUE(r.read_null());
    // End also consumes the closing bracket, so the object is continued right away and no separate
    // call closes the array.
    EXPECT_EQ(r.next_element(false), Step::End);
    EXPECT_EQ(r.next_member(false, key), Step::End);
    // finish() accepts the trailing space but would refuse further text. Reaching End does not
    // count as a failure, as the next line checks.
    EXPECT_TRUE(r.finish());
    EXPECT_FALSE(r.failed());
}

TEST(JsonTextReader, SkipChecksWhatItSkips) {
    // Skipping must apply the same rules as building a tree: repeated keys at any depth, lone
    // surrogates, trailing commas and invalid UTF-8 are all errors, although no value is handed
    // out.
    const char* bad[] = {R"({"a":1,"a":2})", R"([{"x":[{"a":1,"a":2}]}])", "[\"\\ud800\"]", "[1,]", "\"\xc0\xaf\""};
    for (const char* text : bad) {
        TextReader r{std::string_view(text)};
        // finish() runs only after a successful skip, so an error from either call counts.
        EXPECT_FALSE(r.skip() && r.finish()) << text;
        EXPECT_EQ(r.error().kind, ReadErrorKind::Syntax) << text;
    }
    // Keys are compared within one object only. The same "a" in a nested object and in two
    // siblings is no repeat.
    TextReader ok{std::string_view(R"({"a":{"a":1},"b":[{"a":1},{"a":2}]})")};
    EXPECT_TRUE(ok.skip() && ok.finish()) << ok.error().message;
}

// A secret typed with escapes (words on several lines, quotes, accents):
// its unescaped bytes go where the caller asked, and no buffer of the
// reader's keeps them. The reader lives in storage the test owns, so what it
// leaves there (its short-string buffer among it) can be read once it is gone.
TEST(JsonTextReader, SecretsLeaveNoUnescapedCopyInTheReader) {
    // The raw literals hold the escapes as typed, so text and bytes differ in every row and
    // finding bytes can only mean a decoded copy.
    const struct {
        const char* name;
        std::string_view text;
        std::string_view bytes;
    } cases[] = {
        {"words on two lines", R"("alpha\nbeta")", "alpha\nbeta"},
        {"an accent", R"("caf\u00e9")", "caf\xc3\xa9"},
        {"quotes", R"("say \"x\"")", "say \"x\""},
        {"a surrogate pair", R"("ok \ud83d\ude00")", "ok \xf0\x9f\x98\x80"},
    };
    // Into a SecureString; passed over, as the command layer does to find an
    // argument's text; taken into a tree, as arguments are.
    enum class Way { Secret, Skip, Tree };
    for (const auto& c : cases) {
        for (const Way way : {Way::Secret, Way::Skip, Way::Tree}) {
            // Names the case and the way in each failure inside the loop, since all twelve
            // combinations run the same checks.
            SCOPED_TRACE(std::string(c.name) + (way == Way::Secret ? ", secret" : way == Way::Skip ? ", skip" : ", tree"));
            // Zero-filled and aligned for the reader, which is built in place so that its bytes
            // can still be inspected after it is destroyed.
            alignas(TextReader) std::array<unsigned char, sizeof(TextReader)> storage{};
            auto* reader = new (storage.data()) TextReader(c.text);
            SecureString secret;
            bool ok = false;
            if (way == Way::Secret) {
                ok = read(*reader, secret);
            } else if (way == Way::Skip) {
                ok = reader->skip();
                // Skipping returns no value, so the expected bytes are put in by hand to let the
                // shared comparison below hold. What counts for this way is the search in the
                // storage.
                secret.assign(c.bytes);
            } else {
                Value tree;
                ok = reader->take_value(tree);
                // The pointer is null if the value is not a string, and ok is tested before the
                // text is used.
                if (std::string* text = tree.as_string(); ok && text != nullptr) {
                    secret.assign(*text);
                    zeroize_free_bytes(*text);
                }
            }
            ok = ok && reader->finish();
            // The message is copied now because the error belongs to the reader, which is gone
            // after the next line.
            const std::string message = reader->error().message;
            // An object made with placement new is not destroyed by its storage, so the destructor
            // is called by hand, and it must run before the bytes are searched.
            reader->~TextReader();
            ASSERT_TRUE(ok) << message;
            EXPECT_EQ(secret.view(), c.bytes);
            // The length is passed because the storage contains zero bytes, at which a C string
            // would end.
            const std::string_view left(reinterpret_cast<const char*>(storage.data()), storage.size());
            EXPECT_EQ(left.find(c.bytes), std::string_view::npos);
        }
    }
}

TEST(JsonNumberRef, FloatFromTheDecimalTextItself) {
    // Halfway between 1 and the next float, plus a little: a double in between
    // would round to the halfway point and then to even (1.0f).
    const std::string text = "1.000000059604644775390626";
    // The number refers back to its text, and to_f32() needs that text: the double in it has
    // already lost the last digit.
    NumberRef n;
    TextReader r(text);
    ASSERT_TRUE(r.read_number(n));
    float f = 0;
    ASSERT_TRUE(n.to_f32(f));
    // The text lies just above 1 + 2^-24, the middle between 1 and the next float 1 + 2^-23, so
    // the correct result is the upper neighbour.
    EXPECT_EQ(f, std::nextafter(1.0f, 2.0f));
    // The extra 1e-24 is far below the spacing of doubles near 1, about 2.2e-16, so stod() returns
    // the exact middle and the cast rounds it to the even 1.0f.
    EXPECT_EQ(static_cast<float>(std::stod(text)), 1.0f) << "the double path would differ";

    // Too large is a failure and too small is not: 3.5e38 is above the largest float, while 1e-50
    // rounds to zero and is accepted with either sign.
    const struct {
        const char* text;
        bool ok;
    } ranges[] = {{"3.4028235e38", true}, {"3.5e38", false}, {"1e-50", true}, {"-1e-50", true}, {"1e39", false}};
    for (const auto& c : ranges) {
        TextReader rr{std::string_view(c.text)};
        // Each of these numbers fits a double, so reading succeeds and only the conversion to
        // float can fail.
        ASSERT_TRUE(rr.read_number(n));
        EXPECT_EQ(n.to_f32(f), c.ok) << c.text;
    }
}

}  // namespace
}  // namespace dovar::json
