// The record layer: field types, object and array shapes, enumerations, maps
// and the error kinds, each checked on text and on a value tree.

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace dovar::json::test {

// Used to show both accepted forms of an enumeration: the plain string "likely" and the single-key
// object {"likely":null} read as the same enumerator.
enum class Level : std::uint8_t { Recognized, Likely };

// The std::type_identity tag carries the type without needing a value of it. The overload sits in
// the namespace of Level, so an unqualified call with that tag finds it by argument-dependent
// lookup.
constexpr auto json_enum(std::type_identity<Level>) {
    return enumeration<Level>("Level", {{"recognized", Level::Recognized}, {"likely", Level::Likely}});
}

enum class Plain : std::uint8_t { A, B };

// strings_only() turns the object form off: {"a":null} fails here with InvalidType expecting "a
// string", while the same shape is accepted for Level.
constexpr auto json_enum(std::type_identity<Plain>) {
    return enumeration<Plain>("Plain", {{"a", Plain::A}, {"b", Plain::B}}).strings_only();
}

// One field of each basic type, all defaulted, to try values one at a time.
struct Types {
    std::uint64_t u64 = 0;
    std::uint32_t u32 = 0;
    std::uint8_t u8 = 0;
    std::int64_t i64 = 0;
    bool flag = false;
    std::string text;
    double f64 = 0;
    float f32 = 0;
    std::vector<std::uint64_t> list;
    std::map<std::string, std::uint64_t> map;
    std::optional<std::string> opt;
    Level level = Level::Recognized;
    std::optional<Level> opt_level;
    Plain plain = Plain::A;
    Value any;
    // The two-path comparison in reads_ok relies on this operator. Being defaulted, it takes in a
    // new member by itself, but that member also needs a field entry in json_record below to be
    // read from JSON.
    bool operator==(const Types&) const = default;
};

// Keys match the member names except opt_level, which is read from "optLevel". The two presence
// rules differ on null: a defaulted field such as "u64" rejects it with InvalidType, while an
// optional_none field such as "opt" turns it into nullopt.
constexpr auto json_record(std::type_identity<Types>) {
    return record("Types", field("u64", &Types::u64, defaulted), field("u32", &Types::u32, defaulted),
                  field("u8", &Types::u8, defaulted), field("i64", &Types::i64, defaulted),
                  field("flag", &Types::flag, defaulted), field("text", &Types::text, defaulted),
                  field("f64", &Types::f64, defaulted), field("f32", &Types::f32, defaulted),
                  field("list", &Types::list, defaulted), field("map", &Types::map, defaulted),
                  field("opt", &Types::opt, optional_none), field("level", &Types::level, defaulted),
                  field("optLevel", &Types::opt_level, optional_none), field("plain", &Types::plain, defaulted),
                  field("any", &Types::any, defaulted));
}

// A record with every presence rule, in an order that exercises the array shape.
struct Entry {
    // Required, like created_ms: with no presence rule on the field, an object lacking the key
    // fails with MissingField.
    std::string id;
    std::uint64_t created_ms = 0;
    std::optional<std::string> note;
    // A non-zero default keeps an absent key (7) distinguishable from a key that was read as 0.
    std::uint32_t count = 7;
    // A non-empty default reveals whether reading replaces the list or appends to it: "labels":[]
    // must leave the list empty, not holding "inbox".
    std::vector<std::string> labels{"inbox"};
    bool operator==(const Entry&) const = default;
};

// The order of the fields is part of the format. It fixes the positions in the array shape, so
// ["r1",5,"n",3,["a"]] fills id, createdMs, note, count and labels in turn, and it decides which
// missing field an error names first.
constexpr auto json_record(std::type_identity<Entry>) {
    return record("Entry", field("id", &Entry::id), field("createdMs", &Entry::created_ms),
                  field("note", &Entry::note, optional_none), field("count", &Entry::count, defaulted),
                  field("labels", &Entry::labels, defaulted));
}

struct Outer {
    Entry entry;
    std::vector<Entry> more;
    std::map<std::string, std::string> tags;
    std::string mode = "offline";
    std::vector<std::string> langs{"de"};
    bool operator==(const Outer&) const = default;
};

constexpr auto json_record(std::type_identity<Outer>) {
    // Three per-field adjustments are declared here. LastWins lets a repeated key inside "tags"
    // overwrite the earlier one instead of failing, alias makes "recognitionMode" a second key for
    // mode, and null_as_absent makes "langs":null keep the default list although the field is not
    // optional.
    return record("Outer", field("entry", &Outer::entry), field("more", &Outer::more, defaulted),
                  field<LastWins<Codec<std::string>>>("tags", &Outer::tags, defaulted),
                  field("mode", &Outer::mode, defaulted).alias("recognitionMode"),
                  field("langs", &Outer::langs, defaulted).null_as_absent());
}

// Declared inside the struct as a hidden friend.
struct Pair {
    std::string name;
    std::uint32_t n = 0;
    bool operator==(const Pair&) const = default;
    // A friend defined inside the class is invisible to ordinary lookup. It is found only through
    // argument-dependent lookup, which works because Pair is a template argument of the tag type.
    friend constexpr auto json_record(std::type_identity<Pair>) {
        return record("Pair", field("name", &Pair::name), field("n", &Pair::n, defaulted));
    }
};

// Reads text directly and through a value tree; both must agree.
template <class T>
struct Both {
    std::expected<T, ReadError> text;
    std::expected<T, ReadError> tree;
};

// Runs the same text through from_text, and through parse_value followed by from_value, and
// returns both results without judging them. The callers decide whether success or failure was
// wanted.
template <class T>
Both<T> read_both(std::string_view text) {
    // The tree side starts as an error only to have something to hold until one of the two
    // branches below assigns it.
    Both<T> b{from_text<T>(text), std::unexpected(ReadError{})};
    auto v = parse_value(text);
    if (v) {
        b.tree = from_value<T>(std::move(*v));
    } else {
        // A parse failure is recast as a ReadError of kind Syntax, so that a malformed text can be
        // compared by kind on both paths in the same way.
        b.tree = std::unexpected(ReadError{ReadErrorKind::Syntax, v.error().message, v.error().offset});
    }
    return b;
}

// Passes only if both paths succeed and give equal values, so T needs operator==. The result goes
// to out only after all three checks; on failure *out keeps its former content, which is why the
// tests wrap the call in ASSERT_TRUE before looking at it.
template <class T>
::testing::AssertionResult reads_ok(std::string_view text, T* out = nullptr) {
    auto b = read_both<T>(text);
    // Both error checks must come before the comparison, since dereferencing a std::expected that
    // holds an error is undefined.
    if (!b.text) return ::testing::AssertionFailure() << "text path: " << b.text.error().message;
    if (!b.tree) return ::testing::AssertionFailure() << "tree path: " << b.tree.error().message;
    if (!(*b.text == *b.tree)) return ::testing::AssertionFailure() << "paths disagree";
    if (out != nullptr) *out = std::move(*b.text);
    return ::testing::AssertionSuccess();
}

// Passes only if both paths fail with the given kind and both messages contain in_message. An
// empty in_message, the default, skips the message check and leaves just the kind.
template <class T>
::testing::AssertionResult fails_with(std::string_view text, ReadErrorKind kind, std::string_view in_message = {}) {
    auto b = read_both<T>(text);
    // Iterates over pointers so the results are not copied and the address can tell which path is
    // being reported.
    for (const auto* r : {&b.text, &b.tree}) {
        const char* path = r == &b.text ? "text path" : "tree path";
        if (r->has_value()) return ::testing::AssertionFailure() << path << " read it";
        if (r->error().kind != kind) {
            return ::testing::AssertionFailure() << path << ": kind " << read_error_kind_text(r->error().kind) << " ("
                                                 << r->error().message << ")";
        }
        if (!in_message.empty() && r->error().message.find(in_message) == std::string::npos) {
            return ::testing::AssertionFailure() << path << ": message " << r->error().message;
        }
    }
    return ::testing::AssertionSuccess();
}

TEST(JsonRecord, ExactTypesWithoutConversion) {
    using K = ReadErrorKind;
    // InvalidType means the wrong sort of value, InvalidValue an integer or number outside the
    // range of the field. So 5.0 and 5e0 are the wrong type for u64, while -5 is an integer that
    // does not fit. -0 and 18446744073709551616, one above the u64 maximum, count as the wrong
    // type, but 9223372036854775808 for i64 is a valid u64 and therefore just out of range. For
    // elements of "list" and "map" the message names the element type.
    const struct {
        const char* text;
        K kind;
        const char* expected;  // part of the message
    } rejects[] = {
        {R"({"u64":5.0})", K::InvalidType, "u64"},
        {R"({"u64":5e0})", K::InvalidType, "u64"},
        {R"({"u64":-5})", K::InvalidValue, "u64"},
        {R"({"u64":-0})", K::InvalidType, "u64"},
        {R"({"u64":18446744073709551616})", K::InvalidType, "u64"},
        {R"({"u64":"5"})", K::InvalidType, "u64"},
        {R"({"u64":null})", K::InvalidType, "u64"},
        {R"({"u32":4294967296})", K::InvalidValue, "u32"},
        {R"({"u32":-1})", K::InvalidValue, "u32"},
        {R"({"u32":1.5})", K::InvalidType, "u32"},
        {R"({"u8":256})", K::InvalidValue, "u8"},
        {R"({"i64":9223372036854775808})", K::InvalidValue, "i64"},
        {R"({"i64":1.0})", K::InvalidType, "i64"},
        {R"({"flag":1})", K::InvalidType, "a boolean"},
        {R"({"flag":"true"})", K::InvalidType, "a boolean"},
        {R"({"flag":null})", K::InvalidType, "a boolean"},
        {R"({"text":12})", K::InvalidType, "a string"},
        {R"({"text":["a"]})", K::InvalidType, "a string"},
        {R"({"f64":"1.5"})", K::InvalidType, "f64"},
        {R"({"f32":true})", K::InvalidType, "f32"},
        {R"({"f32":1e39})", K::InvalidValue, "f32"},
        {R"({"list":{}})", K::InvalidType, "a sequence"},
        {R"({"list":[1,-2]})", K::InvalidValue, "u64"},
        {R"({"map":[]})", K::InvalidType, "a map"},
        {R"({"map":{"a":"1"}})", K::InvalidType, "u64"},
        {R"({"opt":5})", K::InvalidType, "a string"},
    };
    for (const auto& c : rejects) EXPECT_TRUE(fails_with<Types>(c.text, c.kind, c.expected)) << c.text;

    Types t;
    ASSERT_TRUE(reads_ok<Types>(
        R"({"u64":18446744073709551615,"u32":4294967295,"u8":255,"i64":-9223372036854775808,"flag":true,
            "text":"t\u00e9xt","f64":-2,"f32":16777217,"list":[1,2],"map":{"b":2,"a":1},"opt":"o","any":{"x":[1]}})",
        &t));
    EXPECT_EQ(t.u64, 18446744073709551615u);
    EXPECT_EQ(t.u32, 4294967295u);
    EXPECT_EQ(t.u8, 255);
    EXPECT_EQ(t.i64, INT64_MIN);
    EXPECT_TRUE(t.flag);
    // U+00E9 comes out as its two UTF-8 bytes.
    EXPECT_EQ(t.text, "t\xc3\xa9xt");
    EXPECT_EQ(t.f64, -2.0) << "integers read as f64";
    // 16777217 is 2^24 + 1, halfway between the floats 16777216 and 16777218; the tie goes to the
    // even one, 16777216. Loss of precision is accepted for f32, whereas leaving its range, as
    // 1e39 does, is an error.
    EXPECT_EQ(t.f32, 16777216.0f) << "nearest float";
    EXPECT_EQ(t.list, (std::vector<std::uint64_t>{1, 2}));
    EXPECT_EQ(t.map.at("a"), 1u);
    EXPECT_EQ(t.opt, "o");
    EXPECT_EQ(t.any, *parse_value(R"({"x":[1]})"));
}

TEST(JsonRecord, FloatFieldReadsTheDecimalText) {
    Types t;
    ASSERT_TRUE(reads_ok<Types>(R"({"f32":0.1,"f64":0.1})", &t));
    EXPECT_EQ(t.f32, 0.1f);
    EXPECT_EQ(t.f64, 0.1);
    // Double rounding through a double would give 1.0f here.
    ASSERT_TRUE(reads_ok<Types>(R"({"f32":1.000000059604644775390626})", &t));
    // The halfway point between 1.0f and the next float is 1.000000059604644775390625, and the
    // input is larger by one in the last digit, so the next float is nearest. A double cannot hold
    // that last digit: it would land exactly on the halfway point and then round to even, down to
    // 1.0f.
    EXPECT_EQ(t.f32, std::nextafter(1.0f, 2.0f));
}

TEST(JsonRecord, ObjectShape) {
    Entry e;
    ASSERT_TRUE(reads_ok<Entry>(R"({"id":"r1","createdMs":5})", &e));
    EXPECT_EQ(e, (Entry{"r1", 5, std::nullopt, 7, {"inbox"}})) << "absent keys take their defaults";

    // Unknown keys of every kind, including a key that differs only in case, are skipped.
    ASSERT_TRUE(reads_ok<Entry>(
        R"({"zzz":{"a":[1,{"b":null}]},"ID":"no","id":"r1","x":[[]],"createdMs":5,"n":null,"s":"\ud83d\ude00","f":1e300,"b":false})",
        &e));
    // The value "no" under "ID" comes before the real key, so a reader that ignored case would
    // meet it first.
    EXPECT_EQ(e.id, "r1");

    // Optional: null and absent give the same record.
    Entry with_null;
    Entry absent;
    ASSERT_TRUE(reads_ok<Entry>(R"({"id":"r","createdMs":1,"note":null})", &with_null));
    ASSERT_TRUE(reads_ok<Entry>(R"({"id":"r","createdMs":1})", &absent));
    EXPECT_EQ(with_null, absent);
    ASSERT_TRUE(reads_ok<Entry>(R"({"id":"r","createdMs":1,"note":"n","labels":[],"count":0})", &e));
    EXPECT_EQ(e, (Entry{"r", 1, "n", 0, {}})) << "a read list replaces the default one";

    using K = ReadErrorKind;
    // Keys are matched by exact case, so "ID" is skipped as unknown and id counts as missing.
    EXPECT_TRUE(fails_with<Entry>(R"({"ID":"r","createdMs":1})", K::MissingField, "`id`"));
    EXPECT_TRUE(fails_with<Entry>(R"({})", K::MissingField, "`id`")) << "first missing in declaration order";
    EXPECT_TRUE(fails_with<Entry>(R"({"id":"r"})", K::MissingField, "createdMs"));
    EXPECT_TRUE(fails_with<Entry>(R"({"id":"r","createdMs":1,"count":null})", K::InvalidType, "u32"))
        << "null for a field without the null rule";
    // A record is read from an object or an array; a bare string or null is neither, and the
    // message names the record type.
    EXPECT_TRUE(fails_with<Entry>(R"("r")", K::InvalidType, "struct Entry"));
    EXPECT_TRUE(fails_with<Entry>(R"(null)", K::InvalidType, "struct Entry"));
}

TEST(JsonRecord, RepeatedKeysFailOnText) {
    // A tree cannot hold these; the text path must reject them itself.
    const char* cases[] = {
        R"({"id":"a","createdMs":1,"id":"b"})",
        R"({"id":"a","createdMs":1,"junk":1,"junk":2})",
        R"({"id":"a","createdMs":1,"junk":{"x":1,"x":2}})",
        R"({"id":"a","createdMs":1,"junk":[{"x":1,"x":2}]})",
    };
    for (const char* text : cases) {
        // Calls from_text directly, because reads through a tree would stop at the parse. The
        // cases repeat a known key, an unknown key, and a key inside a skipped object or array, so
        // skipped values must be checked for repeats as well.
        const auto r = from_text<Entry>(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind, ReadErrorKind::Syntax) << text;
        // Confirms that the tree path rejects the same texts, already while parsing.
        EXPECT_FALSE(parse_value(text).has_value()) << text;
    }
}

TEST(JsonRecord, ArrayShape) {
    Entry e;
    ASSERT_TRUE(reads_ok<Entry>(R"(["r1",5,"n",3,["a"]])", &e));
    EXPECT_EQ(e, (Entry{"r1", 5, "n", 3, {"a"}}));
    // Three elements cover id, createdMs and note; count and labels then fall back to 7 and
    // {"inbox"}.
    ASSERT_TRUE(reads_ok<Entry>(R"(["r1",5,null])", &e)) << "trailing fields with defaults may be left out";
    EXPECT_EQ(e, (Entry{"r1", 5, std::nullopt, 7, {"inbox"}}));

    using K = ReadErrorKind;
    // The optional field without default must be there in an array.
    EXPECT_TRUE(fails_with<Entry>(R"(["r1",5])", K::InvalidLength, "invalid length 2, expected struct Entry with 5 elements"));
    EXPECT_TRUE(fails_with<Entry>(R"(["r1"])", K::InvalidLength, "invalid length 1, expected struct Entry with 5 elements"));
    EXPECT_TRUE(fails_with<Entry>(R"([])", K::InvalidLength, "invalid length 0"));
    EXPECT_TRUE(fails_with<Entry>(R"(["r1",5,null,3,[],{"x":1}])", K::InvalidLength,
                                  "invalid length 6, expected fewer elements in array"));
    // The reported length is the full number of elements, 8, not the 6 at which the surplus was
    // first noticed. The reader therefore has to count on to the end of the array.
    EXPECT_TRUE(fails_with<Entry>(R"(["r1",5,null,3,[],1,2,3])", K::InvalidLength, "invalid length 8"));
    // Elements are matched purely by position: 5 lands on id, which wants a string, although "r1"
    // follows it.
    EXPECT_TRUE(fails_with<Entry>(R"([5,"r1",null])", K::InvalidType, "a string"));
}

TEST(JsonRecord, Enumerations) {
    using K = ReadErrorKind;
    Types t;
    ASSERT_TRUE(reads_ok<Types>(R"({"level":"likely"})", &t));
    EXPECT_EQ(t.level, Level::Likely);
    ASSERT_TRUE(reads_ok<Types>(R"({"level":{"likely":null}})", &t));
    EXPECT_EQ(t.level, Level::Likely);
    // For the optional enumeration null means no value, whereas the plain "level" field rejects
    // null in the table below.
    ASSERT_TRUE(reads_ok<Types>(R"({"optLevel":null})", &t));
    EXPECT_EQ(t.opt_level, std::nullopt);
    ASSERT_TRUE(reads_ok<Types>(R"({"optLevel":{"recognized":null}})", &t));
    EXPECT_EQ(t.opt_level, Level::Recognized);

    // The cases pin the order of the checks. The number of keys comes first, so
    // {"nope":null,"other":null} complains about the map and not about the names. The name comes
    // next, so {"x":1} is UnknownVariant although its payload is wrong too. Only a known name gets
    // as far as the payload check, as in {"likely":1}. Names are case-sensitive: "Likely" is
    // unknown.
    const struct {
        const char* text;
        K kind;
        const char* expected;
    } rejects[] = {
        {R"({"level":{"likely":1}})", K::InvalidType, "unit variant"},
        {R"({"level":{"likely":{}}})", K::InvalidType, "unit variant"},
        {R"({"level":{}})", K::InvalidValue, "map with a single key"},
        {R"({"level":{"likely":null,"recognized":null}})", K::InvalidValue, "map with a single key"},
        {R"({"level":{"nope":null,"other":null}})", K::InvalidValue, "map with a single key"},
        {R"({"level":"Likely"})", K::UnknownVariant, "expected one of `recognized`, `likely`"},
        {R"({"level":{"x":null}})", K::UnknownVariant, "`x`"},
        {R"({"level":{"x":1}})", K::UnknownVariant, "`x`"},
        {R"({"level":1})", K::InvalidType, "string or map"},
        {R"({"level":null})", K::InvalidType, "string or map"},
        {R"({"level":["likely"]})", K::InvalidType, "string or map"},
        {R"({"plain":{"a":null}})", K::InvalidType, "a string"},
        {R"({"plain":"c"})", K::UnknownVariant, "`a`, `b`"},
    };
    for (const auto& c : rejects) EXPECT_TRUE(fails_with<Types>(c.text, c.kind, c.expected)) << c.text;
}

TEST(JsonRecord, NestedRecordsListsMapsAndAliases) {
    Outer o;
    // Each nested record chooses its shape independently: "entry" is an array, and "more" mixes an
    // object and an array in one list.
    ASSERT_TRUE(reads_ok<Outer>(
        R"({"entry":["a",1,null],"more":[{"id":"b","createdMs":2},["c",3,"n"]],"tags":{"k":"v"},"recognitionMode":"online"})",
        &o));
    EXPECT_EQ(o.entry.id, "a");
    ASSERT_EQ(o.more.size(), 2u);
    EXPECT_EQ(o.more[1].note, "n");
    EXPECT_EQ(o.tags.at("k"), "v");
    EXPECT_EQ(o.mode, "online") << "the alias key reads the field";
    EXPECT_EQ(o.langs, std::vector<std::string>{"de"});

    // "langs" is declared as a plain vector, so without null_as_absent on its field this null
    // would be an InvalidType error.
    ASSERT_TRUE(reads_ok<Outer>(R"({"entry":["a",1,null],"langs":null})", &o));
    EXPECT_EQ(o.langs, std::vector<std::string>{"de"}) << "null reads like the absent key";

    using K = ReadErrorKind;
    EXPECT_TRUE(fails_with<Outer>(R"({"entry":["a",1,null],"more":[{"id":"b"}]})", K::MissingField, "createdMs"))
        << "one bad element fails the whole record";
    EXPECT_TRUE(fails_with<Outer>(R"({"entry":5})", K::InvalidType, "struct Entry"));
    EXPECT_TRUE(fails_with<Outer>(R"({"more":[]})", K::MissingField, "entry"));

    // Key and alias together count as a repeat.
    EXPECT_FALSE(from_text<Outer>(R"({"entry":["a",1,null],"mode":"a","recognitionMode":"b"})").has_value());
}

TEST(JsonRecord, HiddenFriendDeclaration) {
    Pair p;
    ASSERT_TRUE(reads_ok<Pair>(R"({"name":"a"})", &p));
    EXPECT_EQ(p, (Pair{"a", 0}));
    std::vector<Pair> list;
    // The top-level type may be a list instead of a record. The second element gives its keys in
    // reverse order, which is fine for an object but would not be for an array.
    ASSERT_TRUE(reads_ok<std::vector<Pair>>(R"([["a",1],{"n":2,"name":"b"}])", &list));
    EXPECT_EQ(list, (std::vector<Pair>{{"a", 1}, {"b", 2}}));
    EXPECT_TRUE(fails_with<std::vector<Pair>>(R"([["a",1],{"n":2}])", ReadErrorKind::MissingField, "name"));
}

TEST(JsonRecord, MapRepeatPolicy) {
    // Outer::tags lets the last repeat win; the plain map in Types fails.
    const auto last = from_text<Outer>(R"({"entry":["a",1,null],"tags":{"k":"1","j":"x","k":"2"}})");
    // Checked with from_text alone, since reads_ok also needs a tree and a tree cannot hold the
    // repeated "k".
    ASSERT_TRUE(last.has_value()) << last.error().message;
    EXPECT_EQ(last->tags.at("k"), "2");
    // Three entries in the text leave two keys, "k" with its later value and "j".
    EXPECT_EQ(last->tags.size(), 2u);

    const auto strict = from_text<Types>(R"({"map":{"k":1,"k":2}})");
    ASSERT_FALSE(strict.has_value());
    EXPECT_EQ(strict.error().kind, ReadErrorKind::Syntax);
}

TEST(JsonRecord, TextErrorsAreSyntaxFirst) {
    // Apart from the malformed spot, each text has what Entry needs: a stray character after the
    // object, a number with a leading zero, a lone surrogate escape, and a trailing comma inside a
    // key that is skipped. The last shows that skipped values still have to be well-formed.
    const char* cases[] = {R"({"id":"a","createdMs":1}x)", R"({"id":"a","createdMs":01})", R"({"id":"a\ud800","createdMs":1})",
                           R"({"id":"a","createdMs":1,"extra":[1,]})"};
    for (const char* text : cases) {
        const auto r = from_text<Entry>(text);
        ASSERT_FALSE(r.has_value()) << text;
        EXPECT_EQ(r.error().kind, ReadErrorKind::Syntax) << text << ": " << r.error().message;
    }
}

// The element readers that hand-written readers step with.
template <class Src>
void read_elements(Src& src) {
    // The calls below must follow the element order of the array in the calling test, since each
    // one consumes the next element.
    auto arr = ArrayReader<Src>::open(src);
    // A failed ASSERT returns only from this function, which must return void for that reason; the
    // calling test goes on afterwards.
    ASSERT_TRUE(arr.has_value()) << arr.error().message;
    auto u = next_json_u64_element(*arr);
    // Two layers are checked: the outer one holds a read error, the inner one is empty at the end
    // of the array. Hence the double dereference for the element itself.
    ASSERT_TRUE(u.has_value() && u->has_value());
    EXPECT_EQ(**u, 7u);
    auto f = next_json_f64_element(*arr);
    ASSERT_TRUE(f.has_value() && f->has_value());
    EXPECT_EQ(**f, 2.5);
    auto s = next_json_string_element(*arr);
    ASSERT_TRUE(s.has_value() && s->has_value());
    EXPECT_EQ(**s, "s");
    auto none = next_json_opt_string_element(*arr);
    ASSERT_TRUE(none.has_value() && none->has_value());
    // A third layer appears here. The element exists, so the inner value is set, but what it holds
    // is nullopt for the JSON null. That keeps a null element apart from the end of the array.
    EXPECT_EQ(**none, std::nullopt);
    auto b = next_json_bool_element(*arr);
    ASSERT_TRUE(b.has_value() && b->has_value());
    EXPECT_TRUE(**b);

    // A nested object read with the object reader.
    auto obj_src = arr->template next<Value>();
    ASSERT_TRUE(obj_src.has_value());
    auto end = next_json_u64_element(*arr);
    ASSERT_TRUE(end.has_value());
    // Reaching the end is a successful read with an empty result, not an error.
    EXPECT_FALSE(end->has_value()) << "no more elements";
    EXPECT_FALSE(next_json_u64_element(*arr).value().has_value()) << "stays at the end";
}

TEST(JsonElementReaders, StepThroughArraysOnTextAndTrees) {
    const std::string text = R"([7,2.5,"s",null,true,{"n":1}])";
    TextReader tr(text);
    read_elements(tr);
    // The element reads stop at the end of the array; finish() is the separate step that closes
    // the read of the whole text.
    EXPECT_TRUE(tr.finish());
    Value v = *parse_value(text);
    TreeReader vr(v);
    read_elements(vr);
}

TEST(JsonElementReaders, ObjectValues) {
    const std::string text = R"({"a":5,"b":-1})";
    {
        TextReader r(text);
        auto obj = ObjectReader<TextReader>::open(r);
        ASSERT_TRUE(obj.has_value());
        auto k = obj->next_key();
        ASSERT_TRUE(k.has_value() && k->has_value());
        EXPECT_EQ(**k, "a");
        auto v = next_json_u64_value(*obj);
        ASSERT_TRUE(v.has_value());
        EXPECT_EQ(*v, 5u);
        // Each value call uses up the key obtained before it, so a second call without next_key()
        // in between is reported as an error and does not move on to "b".
        auto missing = next_json_u64_value(*obj);
        ASSERT_FALSE(missing.has_value()) << "a value requested without its key";
        EXPECT_NE(missing.error().message.find("value is missing"), std::string::npos);
    }
    {
        Value tree = *parse_value(text);
        TreeReader r(tree);
        auto obj = ObjectReader<TreeReader>::open(r);
        ASSERT_TRUE(obj.has_value());
        ASSERT_TRUE(obj->next_key().value().has_value());
        ASSERT_TRUE(obj->skip_value().has_value());
        // Only "a" was consumed, so end() fails because "b" is still unread. A caller that wants
        // to stop early has to skip the remaining entries first.
        const auto stopped = obj->end();
        ASSERT_FALSE(stopped.has_value());
        EXPECT_EQ(stopped.error().kind, ReadErrorKind::InvalidLength);
        EXPECT_NE(stopped.error().message.find("fewer elements in map"), std::string::npos);
    }
    {
        Value tree = *parse_value(text);
        TreeReader r(tree);
        auto obj = ObjectReader<TreeReader>::open(r);
        ASSERT_TRUE(obj->next_key().value().has_value());
        auto bad = next_json_u64_value(*obj);
        ASSERT_TRUE(bad.has_value());
        ASSERT_TRUE(obj->next_key().value().has_value());
        // The first value, 5, was read normally; -1 is an integer outside the u64 range and gives
        // InvalidValue, as it does for a record field.
        auto neg = next_json_u64_value(*obj);
        ASSERT_FALSE(neg.has_value());
        EXPECT_EQ(neg.error().kind, ReadErrorKind::InvalidValue);
    }
    {
        TextReader r{std::string_view(R"({"a":1,"a":2})")};
        auto obj = ObjectReader<TextReader>::open(r);
        ASSERT_TRUE(obj->next_key().value().has_value());
        ASSERT_TRUE(obj->skip_value().has_value());
        ASSERT_TRUE(obj->next_key().value().has_value());
        ASSERT_TRUE(obj->skip_value().has_value());
        // The second "a" is handed out like any other key, and its value can be skipped without an
        // error. The repeat surfaces only on the call that reaches the closing brace, so a caller
        // must step next_key() to the end before relying on what it read.
        EXPECT_FALSE(obj->next_key().has_value()) << "a repeated key is found at the end";
    }
    {
        TextReader r{std::string_view("[1]")};
        const auto obj = ObjectReader<TextReader>::open(r);
        // The shape is checked on opening, before any key is requested.
        ASSERT_FALSE(obj.has_value());
        EXPECT_EQ(obj.error().kind, ReadErrorKind::InvalidType);
    }
}

TEST(JsonElementReaders, AnyValueUnchanged) {
    const std::string text = R"({"b":[1,-2,3.5,"x",null,true],"a":{}})";
    TextReader r(text);
    const auto from_text_value = read_json_value(r);
    ASSERT_TRUE(from_text_value.has_value());
    // Reading a Value through the reader must give the same tree as parsing the text, with the
    // number kinds, null and nested containers intact.
    EXPECT_EQ(*from_text_value, *parse_value(text));

    Value tree = *parse_value(text);
    // Copied before the read, so the comparison does not depend on what the reader leaves behind
    // in tree.
    const Value copy = tree;
    TreeReader tr(tree);
    const auto taken = read_json_value(tr);
    ASSERT_TRUE(taken.has_value());
    EXPECT_EQ(*taken, copy);
}

}  // namespace dovar::json::test
