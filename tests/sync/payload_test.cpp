// The payload text every device writes and reads, and the shadow's field
// marks: what is accepted, what is refused, and the writer's exact text.

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "crypto/labels.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/sync/field_marks.hpp"
#include "dovar/sync/payload.hpp"

namespace dovar::sync {
namespace {

// The same clock text stands inside kMinimal and, spelled out, in many of the table texts below,
// so changing it here alone makes those comparisons fail.
constexpr std::string_view kHlc = "0001766000000000-00000-TV-AB12";
// Exact text the writer gives for minimal(): `fields` appears even when empty, while an unset
// `deleted` or `sealed` is left out. It also serves as a list element further down, so it has to
// stay a valid payload of its own.
constexpr std::string_view kMinimal =
    R"({"v":1,"kind":"recording","id":"x","hlc":"0001766000000000-00000-TV-AB12","device":"TV-AB12","fields":{}})";

// Sets just the four text members and leaves the rest at their defaults. The tests rely on those
// defaults being v = 1, no fields, and neither `deleted` nor `sealed`; each case then changes the
// one member it is about.
Payload minimal() {
    Payload p;
    p.kind = "recording";
    p.id = "x";
    p.hlc = kHlc;
    p.device = "TV-AB12";
    return p;
}

// A text that does not parse is recorded as a failure and yields a null value, so the caller can
// go on. EXPECT is needed here because the fatal ASSERT macros do not work in a function that
// returns a value.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// Both forms of the reader: the text and a value tree of it.
void expect_both(std::string_view text, const std::optional<Payload>& want) {
    auto from_text = read_payload_json(text);
    auto tree = json::parse_value(text);
    SCOPED_TRACE(std::string(text));
    if (want) {
        // A failed ASSERT leaves only this helper, so the loop over the table still reaches the
        // remaining cases. It also keeps the dereference below from touching an empty result.
        ASSERT_TRUE(from_text.has_value()) << from_text.error().message;
        EXPECT_EQ(*from_text, *want);
        ASSERT_TRUE(tree.has_value());
        auto from_value = read_payload_value(std::move(*tree));
        ASSERT_TRUE(from_value.has_value()) << from_value.error().message;
        EXPECT_EQ(*from_value, *want);
    } else {
        EXPECT_FALSE(from_text.has_value());
        // A text the tree parser already refuses (a repeated key) has no value form.
        if (tree) {
            // Reached by texts that are sound JSON but no payload, such as a `v` of -1 or 1.5. The
            // tree is moved from, here as in the branch above, so it must not be used again
            // afterwards.
            EXPECT_FALSE(read_payload_value(std::move(*tree)).has_value());
        }
    }
}

TEST(payload, ReaderTable) {
    // The five required members without braces, so that a case can append optional members, or
    // repeat one, before it closes the object.
    const std::string head = R"("v":1,"kind":"recording","id":"x","hlc":"0001766000000000-00000-TV-AB12","device":"TV-AB12")";
    Payload removed = minimal();
    // A null value is still an entry: `{"h":"h1","v":null}` gives a field with its mark and a null
    // value. Leaving `v` out altogether is refused, as the `{"t":{"h":"h1"}}` case shows.
    removed.fields["text"] = Versioned{"h1", json::Value()};
    Payload with_field = minimal();
    with_field.fields["title"] = Versioned{"h2", json::Value("T")};
    Payload v2 = minimal();
    v2.v = 2;
    Payload top = minimal();
    // The upper limit of an unsigned 32-bit number, 2^32 - 1. The refused 4294967296 further down
    // is the next number, so the two cases pin the boundary from both sides.
    top.v = 4'294'967'295u;
    Payload sealed = minimal();
    sealed.sealed = SealedFields{"f1", "AAE"};
    Payload deleted = minimal();
    deleted.deleted = std::string(kHlc);
    Payload odd_kind = minimal();
    // The reader checks the shape and not the meaning: an unknown kind and an empty id both come
    // through unchanged. Code that uses a payload cannot take a known kind for granted just
    // because reading succeeded.
    odd_kind.kind = "hologram";
    Payload empty_id = minimal();
    empty_id.id = "";

    // Null is not treated alike everywhere: `deleted` and `sealed` may be null or absent, `fields`
    // may be absent but not null. The array form goes v, kind, id, hlc, device, deleted, fields,
    // sealed, and may stop after device. A single field may likewise be an array, mark first and
    // value second, yet `fields` itself must be an object.
    const struct {
        std::string text;
        // Empty means that the text form, and the value form where the text parses at all, must be
        // refused.
        std::optional<Payload> want;
    } cases[] = {
        {"{" + head + "}", minimal()},
        {"{" + head + R"(,"fields":{}})", minimal()},
        {"{" + head + R"(,"deleted":null,"sealed":null})", minimal()},
        {"{" + head + R"(,"deleted":"0001766000000000-00000-TV-AB12"})", deleted},
        {"{" + head + R"(,"sealed":{"data":"AAE","folder":"f1"}})", sealed},
        {R"({"device":"TV-AB12","fields":{},"hlc":"0001766000000000-00000-TV-AB12","id":"x","kind":"recording","v":1})",
         minimal()},
        {"{" + head + R"(,"extra":[1,{"a":[]}],"more":null})", minimal()},
        {"{" + head + R"(,"fields":{"text":{"h":"h1","v":null}}})", removed},
        {"{" + head + R"(,"fields":{"title":{"v":"T","h":"h2"}}})", with_field},
        {"{" + head + R"(,"fields":{"title":["h2","T"]}})", with_field},
        {R"({"v":2,"kind":"recording","id":"x","hlc":"0001766000000000-00000-TV-AB12","device":"TV-AB12"})", v2},
        {R"({"v":4294967295,"kind":"recording","id":"x","hlc":"0001766000000000-00000-TV-AB12","device":"TV-AB12"})",
         top},
        {R"({"v":1,"kind":"hologram","id":"x","hlc":"0001766000000000-00000-TV-AB12","device":"TV-AB12"})", odd_kind},
        {R"({"v":1,"kind":"recording","id":"","hlc":"0001766000000000-00000-TV-AB12","device":"TV-AB12"})", empty_id},
        // The array form, in the table's order.
        {R"([1,"recording","x","0001766000000000-00000-TV-AB12","TV-AB12"])", minimal()},
        {R"([1,"recording","x","0001766000000000-00000-TV-AB12","TV-AB12",null,{"title":{"h":"h2","v":"T"}},null])",
         with_field},
        // Refused.
        {R"({"v":-1,"kind":"recording","id":"x","hlc":"h","device":"d"})", std::nullopt},
        {R"({"v":4294967296,"kind":"recording","id":"x","hlc":"h","device":"d"})", std::nullopt},
        {R"({"v":1.5,"kind":"recording","id":"x","hlc":"h","device":"d"})", std::nullopt},
        {"{" + head + R"(,"id":"y"})", std::nullopt},
        {R"({"v":1,"kind":"recording","id":"x","hlc":"h"})", std::nullopt},
        {R"({"kind":"recording","id":"x","hlc":"h","device":"d"})", std::nullopt},
        {R"({"v":1,"kind":7,"id":"x","hlc":"h","device":"d"})", std::nullopt},
        {"{" + head + R"(,"deleted":5})", std::nullopt},
        {"{" + head + R"(,"fields":null})", std::nullopt},
        {"{" + head + R"(,"fields":[]})", std::nullopt},
        {"{" + head + R"(,"fields":{"t":{"h":"h1"}}})", std::nullopt},
        {"{" + head + R"(,"fields":{"t":{"v":1}}})", std::nullopt},
        {"{" + head + R"(,"fields":{"t":{"h":"a","v":1},"t":{"h":"b","v":2}}})", std::nullopt},
        {"{" + head + R"(,"sealed":{"folder":"f1"}})", std::nullopt},
        {"{" + head + R"(,"sealed":"AAE"})", std::nullopt},
        {"null", std::nullopt},
        {"\"recording\"", std::nullopt},
    };
    for (const auto& c : cases) expect_both(c.text, c.want);
}

TEST(payload, MessagesNameTheMissingOrRepeatedMember) {
    // Everything but `device` is present, so the error can only be about that member. The kind is
    // checked besides the message because callers can tell a missing member from broken syntax by
    // it.
    auto missing = read_payload_json(R"({"v":1,"kind":"recording","id":"x","hlc":"h"})");
    ASSERT_FALSE(missing.has_value());
    EXPECT_EQ(missing.error().kind, json::ReadErrorKind::MissingField);
    EXPECT_NE(missing.error().message.find("device"), std::string::npos);
    // All required members are there and `id` comes twice, which makes the repetition the only
    // reason to refuse.
    auto twice = read_payload_json(R"({"v":1,"id":"x","kind":"recording","id":"y","hlc":"h","device":"d"})");
    ASSERT_FALSE(twice.has_value());
    EXPECT_NE(twice.error().message.find("id"), std::string::npos);
}

TEST(payload, NestingDeeperThan128Fails) {
    // Builds a text exactly `depth` levels deep. For 128 the value is 125 opening and 125 closing
    // brackets, and 3 + 125 = 128. The depth must be at least 4: at 3 the value would be empty and
    // the text no JSON, and below that the subtraction turns negative and the cast makes a huge
    // length of it.
    const auto nested = [](int depth) {
        // The payload object and `fields` and the Versioned object are three levels.
        std::string value(static_cast<std::size_t>(depth - 3), '[');
        value += std::string(static_cast<std::size_t>(depth - 3), ']');
        return R"({"v":1,"kind":"recording","id":"x","hlc":"h","device":"d","fields":{"t":{"h":"h","v":)" + value +
               "}}}";
    };
    // 128 is the last depth accepted and 129 the first refused, so a limit moved by one in either
    // direction fails here.
    EXPECT_TRUE(read_payload_json(nested(128)).has_value());
    const auto deep = read_payload_json(nested(129));
    ASSERT_FALSE(deep.has_value());
    EXPECT_NE(deep.error().message.find("deep"), std::string::npos);
}

TEST(payload, WriterGoldenTexts) {
    EXPECT_EQ(payload_json_text(minimal()), kMinimal);

    Payload deleted = minimal();
    deleted.deleted = std::string(kHlc);
    EXPECT_EQ(payload_json_text(deleted),
              R"({"v":1,"kind":"recording","id":"x","hlc":"0001766000000000-00000-TV-AB12","device":"TV-AB12",)"
              R"("deleted":"0001766000000000-00000-TV-AB12","fields":{}})");

    Payload full = minimal();
    full.kind = "profile";
    full.id = kProfileObjectId;
    // The members go in as b, a and are expected back as a, b, because the golden text has object
    // keys in sorted order. The string covers escaping: quotes and the control character are
    // written as escapes, ü as it is.
    full.fields["zeta"] = Versioned{"h2", parse(R"({"b":1,"a":[true,null,"\"q\"\u0001ü"]})")};
    // Added after zeta but expected before it: the order of insertion must not show in the text.
    // The null value is written out as `"v":null`, since the reader would refuse a field without
    // `v`.
    full.fields["alpha"] = Versioned{"h1", json::Value()};
    full.sealed = SealedFields{"f1", "AAE"};
    EXPECT_EQ(payload_json_text(full),
              R"({"v":1,"kind":"profile","id":"profile","hlc":"0001766000000000-00000-TV-AB12","device":"TV-AB12",)"
              R"("fields":{"alpha":{"h":"h1","v":null},"zeta":{"h":"h2","v":{"a":[true,null,"\"q\"\u0001ü"],"b":1}}},)"
              R"("sealed":{"folder":"f1","data":"AAE"}})");

    // What the writer puts down reads back as the same payload.
    auto back = read_payload_json(payload_json_text(full));
    ASSERT_TRUE(back.has_value());
    EXPECT_EQ(*back, full);

    // Appends, never replaces.
    std::string out = "[";
    write_payload_json(minimal(), out);
    EXPECT_EQ(out, "[" + std::string(kMinimal));
}

TEST(payload, ListAndSealedReaders) {
    const std::string list = "[" + std::string(kMinimal) + "," + std::string(kMinimal) + "]";
    json::TextReader reader(list);
    auto read = read_payload_list_json(reader);
    ASSERT_TRUE(read.has_value()) << read.error().message;
    EXPECT_EQ(read->size(), 2u);

    auto value = parse(list);
    // The same list function reads from a tree as well as from text, and both results have to be
    // equal.
    json::TreeReader tree(value);
    auto from_tree = read_payload_list_json(tree);
    ASSERT_TRUE(from_tree.has_value());
    EXPECT_EQ(*from_tree, *read);

    // The second element, `{}`, lacks the required members. One bad element fails the whole list;
    // the good one before it is not handed back as a partial result.
    const std::string bad = "[" + std::string(kMinimal) + ",{}]";
    json::TextReader bad_reader(bad);
    EXPECT_FALSE(read_payload_list_json(bad_reader).has_value());
    // A single payload object is not taken for a list of one.
    json::TextReader not_list(kMinimal);
    EXPECT_FALSE(read_payload_list_json(not_list).has_value());

    json::TextReader null_reader(" null");
    // The result has two layers: the outer one says whether reading worked, the inner one whether
    // there were sealed fields. A null succeeds with an empty inner value, so callers have to
    // check both.
    auto none = read_sealed_fields_json(null_reader);
    ASSERT_TRUE(none.has_value());
    EXPECT_FALSE(none->has_value());
    json::TextReader sealed_reader(R"({"folder":"f","data":"AA","x":1})");
    auto sealed = read_sealed_fields_json(sealed_reader);
    ASSERT_TRUE(sealed.has_value() && sealed->has_value());
    EXPECT_EQ(**sealed, (SealedFields{"f", "AA"}));
}

TEST(payload, VersionedInsertionReplacesAndReturnsTheOld) {
    VersionedFields fields;
    EXPECT_FALSE(insert_versioned_field(fields, "b", Versioned{"h1", json::Value(true)}).has_value());
    EXPECT_FALSE(insert_versioned_field(fields, "a", Versioned{"h0", json::Value()}).has_value());
    // The first two insertions return nothing because their keys were new. This one finds `b`
    // taken, hands back the entry with h1 and leaves h2 in its place, so the count stays at 2.
    auto old = insert_versioned_field(fields, "b", Versioned{"h2", json::Value("new")});
    ASSERT_TRUE(old.has_value());
    EXPECT_EQ(old->h, "h1");
    ASSERT_EQ(fields.size(), 2u);
    EXPECT_EQ(fields.begin()->first, "a");
    EXPECT_EQ(fields.at("b").h, "h2");

    // `b` comes first in the text, yet iteration starts at `a`: the order of the keys decides, not
    // the order of arrival.
    json::TextReader reader(R"({"b":{"h":"x","v":1},"a":{"h":"y","v":2}})");
    auto read = read_versioned_fields(reader);
    ASSERT_TRUE(read.has_value());
    EXPECT_EQ(read->begin()->first, "a");
}

// ---- field marks --------------------------------------------------------------------

TEST(field_mark, ReaderTable) {
    const FieldMark mark{"h1", "0123456789abcdef01234567"};
    // A field name that comes twice in the map keeps its last mark, unlike a payload's `fields`,
    // where that is refused. Inside one mark a repeated `hlc` or `hash` is an error. The array
    // form needs exactly two elements, so one and three both give InvalidLength. The hash is taken
    // as any text, whatever its length.
    const struct {
        std::string_view text;
        std::optional<FieldMarks> want;
        json::ReadErrorKind kind = json::ReadErrorKind::Syntax;
        // Left empty, this matches every message, because searching for an empty text succeeds at
        // position 0. Such a case checks only the refusal and, unless its text is empty, the kind.
        std::string_view message = {};
    } cases[] = {
        {R"({"t":["h1","0123456789abcdef01234567"]})", FieldMarks{{"t", mark}}},
        {R"({"t":{"hash":"0123456789abcdef01234567","x":{"deep":[1,{"y":null}]},"hlc":"h1"}})", FieldMarks{{"t", mark}}},
        {" \t\r\n{ } ", FieldMarks{}},
        {R"({"t":{"hlc":"old","hash":"old"},"t":["h1","0123456789abcdef01234567"]})", FieldMarks{{"t", mark}}},
        {R"({"a":["1","2"],"b":{"hlc":"3","hash":"anything"}})",
         FieldMarks{{"a", FieldMark{"1", "2"}}, {"b", FieldMark{"3", "anything"}}}},
        {R"({"t":["h1"]})", std::nullopt, json::ReadErrorKind::InvalidLength, "struct FieldMark with 2 elements"},
        {R"({"t":["h1","h",3]})", std::nullopt, json::ReadErrorKind::InvalidLength},
        {R"({"t":{"hlc":"h1"}})", std::nullopt, json::ReadErrorKind::MissingField, "hash"},
        {R"({"t":{}})", std::nullopt, json::ReadErrorKind::MissingField, "hlc"},
        {R"({"t":{"hlc":"a","hash":"b","hlc":"c"}})", std::nullopt, json::ReadErrorKind::Syntax, "duplicate field `hlc`"},
        {R"({"t":{"hash":"a","hlc":"b","hash":"c"}})", std::nullopt, json::ReadErrorKind::Syntax, "duplicate field `hash`"},
        {R"({"t":"h1"})", std::nullopt, json::ReadErrorKind::InvalidType, "struct FieldMark"},
        {R"({"t":{"hlc":1,"hash":"b"}})", std::nullopt, json::ReadErrorKind::InvalidType},
        {"null", std::nullopt, json::ReadErrorKind::InvalidType, "a map"},
        {"5", std::nullopt, json::ReadErrorKind::InvalidType, "a map"},
        {"", std::nullopt},
        {R"({"t" ["h","x"]})", std::nullopt, json::ReadErrorKind::Syntax, "':'"},
        {R"({"a":["h","x"] "b":["h","x"]})", std::nullopt, json::ReadErrorKind::Syntax, "','"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.text));
        json::TextReader reader(c.text);
        auto read = read_field_mark_map_json(reader);
        if (c.want) {
            ASSERT_TRUE(read.has_value()) << read.error().message;
            EXPECT_EQ(*read, *c.want);
        } else {
            ASSERT_FALSE(read.has_value());
            // For the empty text only the refusal counts; which kind of error it gives is left
            // open.
            if (!c.text.empty()) {
                EXPECT_EQ(read.error().kind, c.kind) << read.error().message;
            }
            EXPECT_NE(read.error().message.find(c.message), std::string::npos) << read.error().message;
        }
    }
}

TEST(field_mark, ShadowRecordAndInsertion) {
    json::TextReader bare("{}");
    // Both members are optional: `{}` is a valid shadow with no marks and no deletion. The text
    // read next also shows that an unknown member is skipped.
    auto empty = read_shadow_json(bare);
    ASSERT_TRUE(empty.has_value());
    EXPECT_TRUE(empty->fields.empty());
    EXPECT_FALSE(empty->deleted.has_value());
    json::TextReader full(R"({"deleted":"d1","fields":{"t":["h","x"]},"other":[]})");
    auto shadow = read_shadow_json(full);
    ASSERT_TRUE(shadow.has_value()) << shadow.error().message;
    EXPECT_EQ(shadow->deleted, "d1");
    EXPECT_EQ(shadow->fields.at("t").hash, "x");

    ShadowMap map;
    EXPECT_FALSE(insert_shadow_entry(map, "recording:a", *shadow).has_value());
    Shadow newer;
    newer.fields["u"] = FieldMark{"h2", "y"};
    // Replaces the whole entry and does not merge: afterwards the map holds only the mark for `u`,
    // while `t` and the deletion mark d1 live on in the returned previous shadow alone.
    auto previous = insert_shadow_entry(map, "recording:a", newer);
    ASSERT_TRUE(previous.has_value());
    EXPECT_EQ(*previous, *shadow);
    ASSERT_EQ(map.size(), 1u);
    EXPECT_EQ(map.at("recording:a"), newer);
}

TEST(sync_labels, AllLabelsDiffer) {
    // Written out by hand, so a new label is covered only once it is added here.
    const std::vector<std::string_view> all{labels::kSyncContext, labels::kBlock,      labels::kChain,
                                            labels::kKeyId,       labels::kWrap,       labels::kEntity,
                                            labels::kRecordKey,   labels::kPushEntryLine, labels::kBlockMarker};
    // A set drops repeated values, so two equal labels would make it smaller than the list.
    EXPECT_EQ(std::set<std::string_view>(all.begin(), all.end()).size(), all.size());
    for (const auto label : all) {
        // Allows newline and printable ASCII from space to `~`. Bytes from 0x80 up fail whether
        // char is signed or not: as negative numbers they miss the lower bound, as positive ones
        // the upper.
        for (const char c : label) EXPECT_TRUE(c == '\n' || (c >= 0x20 && c < 0x7F)) << label;
    }
}

}  // namespace
}  // namespace dovar::sync
