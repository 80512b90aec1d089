// Field paths, field hashes, the shadow store and what a push sends.

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/blake3.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/payload_fields.hpp"
#include "sync_fixture.h"

namespace dovar::sync {
namespace {

namespace fs = std::filesystem;
using storage::ObjectKind;

// A text that fails to parse is reported and then read as a null value, so the calling test goes
// on instead of stopping. The move avoids copying large trees such as the 29,000 character case
// below.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// The map as one compact object text, paths in order.
std::string text_of(const FieldMap& fields) {
    // Every path becomes a plain member name here, slashes and "#" included. The expected texts in
    // the tables therefore have to be compact JSON with their members sorted by path.
    json::Object o;
    for (const auto& [path, v] : fields) o.emplace(path, v);
    return json::to_json(json::Value(std::move(o)));
}

// The reverse of text_of. The text must be a JSON object, because the result of as_object() is
// dereferenced without a check. The parsed value is kept in a local so that it outlives the loop
// over its members.
FieldMap map_of(std::string_view text) {
    FieldMap out;
    const json::Value v = parse(text);
    for (const auto& [k, e] : *v.as_object()) out.emplace(k, e);
    return out;
}

// The hashes are compared with the ones kept in the shadow store, so a change to the hash or to
// the text it is taken from would make unchanged fields look changed. The fixed digests catch
// that.
TEST(fieldHash, GoldenValues) {
    EXPECT_EQ(field_hash(json::Value()), "03f88b99c3d8073bba8948d6");
    EXPECT_EQ(field_hash(json::Value("abc")), "91d01d9c9b8a3c4e6eb3a6d4");
    // Member order and white space do not count: this line and the next parse to the same value
    // and must give one hash.
    EXPECT_EQ(field_hash(parse(R"({"a":1,"b":2})")), "8e80439b77ac62d4194499ed");
    EXPECT_EQ(field_hash(parse(R"({ "b": 2, "a": 1 })")), "8e80439b77ac62d4194499ed");
    // Integers stay integers.
    EXPECT_NE(field_hash(parse("1")), field_hash(parse("1.0")));
    // Both spellings parse to the same floating point number, so the hash follows the value and
    // not how it was typed.
    EXPECT_EQ(field_hash(parse("1.0")), field_hash(parse("1e0")));
    // Longer than the hasher's buffer: the same as hashing the whole text.
    const std::string big = "[\"" + std::string(20000, 'x') + "\",\"" + std::string(9000, 'y') + "\"]";
    // The text is 2 + 20000 + 3 + 9000 + 2 = 29007 characters long. It is already compact and
    // needs no escapes, so its bytes are what the value serializes to, and the field hash is the
    // first 24 hex digits of their BLAKE3 hash.
    EXPECT_EQ(field_hash(parse(big)), blake3_hex(big).substr(0, 24));
}

// The views point at string literals, so they stay valid for the whole run. The last member is the
// expected result as text_of writes it.
struct SplitCase {
    ObjectKind kind;
    std::string_view value;
    std::string_view fields;
};

TEST(splitObjectFields, PerKind) {
    // Lists of a recording become a "#len" mark plus one path per index, padded to five digits,
    // and a null list counts as length 0. Lists with ids get an "#order" mark: in the first
    // folders case {"x":1} and {"id":5} have no text id, so both take the empty id, the later one
    // stays at "folders/" and the order still lists "" twice. Maps get "#map", which keeps an
    // empty map apart from a missing one. Device-local members such as hasAudio, path or export
    // are left out, and a value that is no object goes whole under "value".
    const SplitCase cases[] = {
        {ObjectKind::Recording, R"({"id":"r","hasAudio":true,"segments":[{"t":1},{"t":2},{"t":3}],"refined":null})",
         R"({"id":"r","refined/#len":0,"segments/#len":3,"segments/00000":{"t":1},"segments/00001":{"t":2},"segments/00002":{"t":3}})"},
        {ObjectKind::Recording, R"({"segments":[]})", R"({"segments/#len":0})"},
        {ObjectKind::Folders, R"({"folders":[{"id":"a"},{"id":"b","n":1},{"x":1},{"id":5}],"labels":"no"})",
         R"({"folders/":{"id":5},"folders/#order":["a","b","",""],"folders/a":{"id":"a"},"folders/b":{"id":"b","n":1},"labels/#order":[]})"},
        {ObjectKind::Folders, R"({"folders":[{"id":"a","v":1},{"id":"a","v":2}]})",
         R"({"folders/#order":["a","a"],"folders/a":{"id":"a","v":2}})"},
        {ObjectKind::Document, R"({"id":"d","path":"p","linkedRoot":"l","modifiedMs":1,"text":"t"})",
         R"({"id":"d","text":"t"})"},
        {ObjectKind::KnowledgeState,
         R"({"notes":null,"excluded":{"s":1,"#x":2},"operations":[{"id":"o1"}],"linkedFolders":[],"export":null})",
         R"({"excluded/#map":true,"excluded/#x":2,"excluded/s":1,"notes/#map":true,"operations/#order":["o1"],"operations/o1":{"id":"o1"}})"},
        {ObjectKind::KnowledgeGraph, R"({"autoMerges":{"a":"b"}})", R"({"autoMerges/#map":true,"autoMerges/a":"b"})"},
        {ObjectKind::Dossier, R"({"dossiers":{}})", R"({"dossiers/#map":true})"},
        {ObjectKind::Person, R"({"id":"p","a/b":1,"segments":[1]})", R"({"a/b":1,"id":"p","segments":[1]})"},
        {ObjectKind::Template, R"([1,2])", R"({"value":[1,2]})"},
        {ObjectKind::Audio, R"("text")", R"({"value":"text"})"},
        {ObjectKind::Audio, R"(null)", R"({"value":null})"},
    };
    for (const SplitCase& c : cases) {
        // The source value is added to the message, since the loop would otherwise not say which
        // case failed.
        EXPECT_EQ(text_of(split_object_fields(c.kind, parse(c.value))), c.fields) << c.value;
    }
    // Index paths keep all their digits past five.
    json::Array many(100001, json::Value(1.5));
    // 100001 elements make 100000 the last index, the first with six digits. As text "100000"
    // sorts before "99999", so from this size on the order of the paths is no longer the order of
    // the elements.
    const FieldMap big = split_object_fields(ObjectKind::Recording, json::Object{{"segments", json::Value(many)}});
    EXPECT_TRUE(big.contains("segments/100000"));
    EXPECT_TRUE(big.contains("segments/99999"));
}

// The fields are given as one object text for map_of. An empty current stands for an object this
// device does not have yet and is passed on as a null pointer.
struct AssembleCase {
    ObjectKind kind;
    std::string_view fields;
    std::optional<std::string_view> current;
    std::string_view value;
};

TEST(assembleObjectFromFields, PerKind) {
    // The length must be a non-negative integer, so 2.0 and -1 both give an empty list even though
    // an element was sent. An element counts only if its index is below the length and its path is
    // written exactly as split_object_fields writes it: for index 1 that is "00001", while "0001"
    // and "000001" are dropped. With a length of 10^18 the work has to follow the elements
    // present, as a loop up to the length would not end. "value" stands for the whole object only
    // when it is the sole field; next to "id" it is an ordinary member.
    const AssembleCase cases[] = {
        // Missing and null elements are skipped; odd lengths give an empty list.
        {ObjectKind::Recording, R"({"segments/#len":3,"segments/00000":"a","segments/00001":null,"segments/00002":"c"})",
         std::nullopt, R"({"segments":["a","c"]})"},
        {ObjectKind::Recording, R"({"segments/#len":2.0,"segments/00000":"a"})", std::nullopt, R"({"segments":[]})"},
        {ObjectKind::Recording, R"({"segments/#len":-1,"segments/00000":"a"})", std::nullopt, R"({"segments":[]})"},
        {ObjectKind::Recording, R"({"segments/#len":0,"segments/00000":"a"})", std::nullopt, R"({"segments":[]})"},
        {ObjectKind::Recording, R"({"refined/#len":0})", std::nullopt, R"({"refined":[]})"},
        // Elements past the length and paths in another form are dropped.
        {ObjectKind::Recording,
         R"({"segments/#len":2,"segments/00000":"a","segments/00002":"c","segments/000001":"x","segments/0001":"y"})",
         std::nullopt, R"({"segments":["a"]})"},
        // A huge length with two elements rebuilds at once.
        {ObjectKind::Recording, R"({"segments/#len":1000000000000000000,"segments/00000":"a","segments/00001":"b"})",
         std::nullopt, R"({"segments":["a","b"]})"},
        // Device-local members come from the local value, or not at all, even when sent.
        {ObjectKind::Recording, R"({"id":"r","hasAudio":false})", std::nullopt, R"({"id":"r"})"},
        {ObjectKind::Recording, R"({"id":"r"})", R"({"hasAudio":true,"id":"old"})", R"({"hasAudio":true,"id":"r"})"},
        {ObjectKind::Document, R"({"id":"d"})", R"({"path":"p","linkedRoot":null,"title":"t"})",
         R"({"id":"d","linkedRoot":null,"path":"p"})"},
        // Order mark first, unlisted ids after, by id text; "#" ids are dropped.
        {ObjectKind::Folders,
         R"({"folders/#order":["c","a"],"folders/a":{"id":"a"},"folders/b":{"id":"b"},"folders/c":{"id":"c"},"folders/#x":{"id":"#x"}})",
         std::nullopt, R"({"folders":[{"id":"c"},{"id":"a"},{"id":"b"}]})"},
        {ObjectKind::Folders, R"({"folders/#order":["",""],"folders/":{"v":2}})", std::nullopt,
         R"({"folders":[{"v":2}]})"},
        {ObjectKind::Folders, R"({"folders/#order":"bad","folders/z":1,"folders/y":2})", std::nullopt,
         R"({"folders":[2,1]})"},
        {ObjectKind::KnowledgeState, R"({"notes/#map":true})", R"({"export":"e","linkedFolders":[1]})",
         R"({"export":"e","linkedFolders":[1],"notes":{}})"},
        {ObjectKind::KnowledgeState, R"({"excluded/#map":true,"excluded/#x":1,"excluded/s":2,"excluded/t":null})",
         std::nullopt, R"({"excluded":{"s":2}})"},
        // Top-level paths win over a split member of the same name; names with "/" are lost.
        {ObjectKind::Dossier, R"({"dossiers/#map":true,"dossiers":5,"a/b":1,"n":null})", std::nullopt,
         R"({"dossiers":5})"},
        {ObjectKind::Person, R"({"value":{"x":1}})", std::nullopt, R"({"x":1})"},
        {ObjectKind::Person, R"({"value":3,"id":"p"})", std::nullopt, R"({"id":"p","value":3})"},
    };
    for (const AssembleCase& c : cases) {
        const json::Value current = c.current ? parse(*c.current) : json::Value();
        // The local value is a source for device-local members only. Other local members, like the
        // title in the document case, do not come back when the fields lack them.
        const json::Value got = assemble_object_from_fields(c.kind, map_of(c.fields), c.current ? &current : nullptr);
        EXPECT_EQ(json::to_json(got), c.value) << c.fields;
    }
}

// The values avoid what a split cannot carry back: device-local members, null list elements,
// repeated ids and names with a slash. Inside these limits splitting and assembling must give an
// equal value, even with no local value to draw on.
TEST(assembleObjectFromFields, RoundTripsEveryShape) {
    const std::pair<ObjectKind, std::string_view> values[] = {
        {ObjectKind::Person, R"({"id":"p","color":3,"recordings":[1,2]})"},
        {ObjectKind::Recording, R"({"id":"r","segments":[{"a":1},{"b":2}],"refined":[]})"},
        {ObjectKind::Folders, R"({"folders":[{"id":"z"},{"id":"a"}],"labels":[{"id":"l"}]})"},
        {ObjectKind::KnowledgeState, R"({"notes":{"n1":{"text":"x"}},"operations":[{"id":"2"},{"id":"1"}]})"},
        {ObjectKind::Audio, R"(["not","an","object"])"},
    };
    for (const auto& [kind, text] : values) {
        const json::Value v = parse(text);
        // List order is part of the comparison: the folders "z", "a" and the operations "2", "1"
        // are out of id order on purpose, so only the "#order" mark can bring them back right.
        EXPECT_EQ(assemble_object_from_fields(kind, split_object_fields(kind, v), nullptr), v) << text;
    }
}

// Four cases in one walk: "a" and "b" match their marks, "c" has no mark and "d" has another hash.
// "gone" exists only in the shadow and is not reported, because the walk goes over local paths;
// payload_fields_for handles vanished ones.
TEST(nextChangedField, WalksOnlyChangedPaths) {
    const FieldMap local = map_of(R"({"a":{"x":1,"y":2},"b":"same","c":"new","d":"changed"})");
    Shadow shadow;
    // A mark is the clock followed by the hash. The members are swapped against the local value,
    // so this path counts as unchanged only if the hash ignores their order.
    shadow.fields["a"] = {"h1", field_hash(parse(R"({"y":2,"x":1})"))};
    shadow.fields["b"] = {"h1", field_hash(json::Value("same"))};
    shadow.fields["d"] = {"h1", field_hash(json::Value("old"))};
    shadow.fields["gone"] = {"h1", field_hash(json::Value("x"))};
    std::vector<std::string> changed;
    // The iterator is passed by reference and moves past each path it returns. That makes the loop
    // end and lets a caller resume where the last call stopped.
    auto at = local.begin();
    while (auto path = next_changed_field(at, local.end(), shadow)) changed.push_back(*path);
    EXPECT_EQ(changed, (std::vector<std::string>{"c", "d"}));
    // Asking again at the end is allowed and gives nothing.
    EXPECT_EQ(next_changed_field(at, local.end(), shadow), std::nullopt);
}

TEST(payloadFieldsFor, WriterRules) {
    // A path that vanished is sent as null and its mark then holds the hash of null. "nulled"
    // below is such a path: it is missing locally, but that was already sent.
    const std::string null_hash = field_hash(json::Value());
    Shadow known;
    known.fields["name"] = {"H0", field_hash(json::Value("Anna"))};
    known.fields["color"] = {"H0", field_hash(parse("1"))};
    known.fields["gone"] = {"H0", field_hash(json::Value("x"))};
    known.fields["nulled"] = {"H0", null_hash};
    // A shadow with no fields and only a deletion clock, as it stands after a deletion was pushed.
    Shadow deleted;
    deleted.deleted = "H0";

    // A null shadow means the object was never synced, an empty local means it does not exist
    // here.
    struct Case {
        std::string_view what;
        std::optional<std::string_view> local;
        const Shadow* shadow;
        std::optional<std::string_view> fields;  // none: nothing to send
        std::optional<std::string> deletion;
    };
    // One changed field sends the whole object: with color going from 1 to 2, color gets the new
    // clock H1 while name keeps H0, so the receiver can tell which value is newer. The vanished
    // "gone" is sent as null under H1, and "nulled" repeats its old clock. An empty object after a
    // deletion has no field to send but still makes a payload, since the deletion mark has to go.
    const Case cases[] = {
        {"new object", R"({"name":"Anna","color":1})", nullptr,
         R"({"color":{"h":"H1","v":1},"name":{"h":"H1","v":"Anna"}})", std::nullopt},
        {"one change, a vanished path, marks kept", R"({"name":"Anna","color":2})", &known,
         R"({"color":{"h":"H1","v":2},"gone":{"h":"H1","v":null},"name":{"h":"H0","v":"Anna"},"nulled":{"h":"H0","v":null}})",
         std::nullopt},
        {"nothing changed", R"({"name":"Anna","color":1,"gone":"x"})", &known, std::nullopt, std::nullopt},
        {"a deletion", std::nullopt, &known, "{}", "H1"},
        {"already deleted", std::nullopt, &deleted, std::nullopt, std::nullopt},
        {"never synced", std::nullopt, nullptr, std::nullopt, std::nullopt},
        {"back after a deletion", "{}", &deleted, "{}", std::nullopt},
    };
    for (const Case& c : cases) {
        const json::Value local = c.local ? parse(*c.local) : json::Value();
        auto got = payload_fields_for(ObjectKind::Person, c.local ? &local : nullptr, c.shadow, "H1");
        ASSERT_EQ(got.has_value(), c.fields.has_value()) << c.what;
        // The assertion above already matched the presence of a result, so only cases with nothing
        // to send leave here.
        if (!got) continue;
        Payload p;
        p.fields = got->fields;
        std::string text = payload_json_text(p);
        const auto at = text.find("\"fields\":");
        // The marker "fields": is 9 characters long, so the cut starts right after it. Taking 10
        // off the length also drops the brace that closes the payload, which works only while the
        // fields are its last member.
        EXPECT_EQ(text.substr(at + 9, text.size() - at - 10), *c.fields) << c.what;
        EXPECT_EQ(got->deleted, c.deletion) << c.what;
        // The stored shadow: the clocks sent and the hashes of the values sent.
        EXPECT_EQ(got->shadow.deleted, c.deletion) << c.what;
        // Equal sizes together with the lookup of each sent path below mean that the shadow holds
        // no mark for a path that was not sent.
        EXPECT_EQ(got->shadow.fields.size(), got->fields.size()) << c.what;
        for (const auto& [path, f] : got->fields) {
            EXPECT_EQ(got->shadow.fields.at(path), (FieldMark{f.h, field_hash(f.v)})) << c.what << path;
        }
    }
}

class ShadowStore : public sync_test::SyncTest {
protected:
    // Puts any text into the sealed file without going through the store, so the cache does not
    // learn of it. The assertion leaves only this helper, not the test that called it.
    void write_plain(std::string_view text) {
        fs::create_directories(shadow_store_path().parent_path());
        // The label has to be the one load_shadow_store opens the file with, or reading fails
        // before the text is looked at.
        ASSERT_TRUE(storage::write_sealed_file(shadow_store_path(), as_bytes(text), "Dovar Ziror shadow 1"));
    }
};

TEST_F(ShadowStore, ReadsEveryShapeAndRejectsMalformedFiles) {
    EXPECT_EQ(load_shadow_store(shadow_store_path())->size(), 0u);  // no file yet
    struct Case {
        std::string_view text;
        std::optional<std::string_view> written;  // none: E-APP-03
    };
    // Two shapes are read: an object with "fields" and "deleted", either of which may be missing,
    // and a pair of the form [fields, deleted] whose marks are [clock, hash]. Both are written
    // back in the object form. Unknown members like "extra" are skipped, but one bad entry rejects
    // the whole file. Repeats differ by level: a later object key or path replaces the earlier
    // one, while a repeated member inside a shadow or a mark is an error.
    const Case cases[] = {
        {"{}", "{}"},
        {" \n{\"k\":{}}\t", R"({"k":{"fields":{},"deleted":null}})"},
        {R"({"k":{"fields":{}}})", R"({"k":{"fields":{},"deleted":null}})"},
        {R"({"k":[{"p":["h1","aa"]},"D"],"x":1})", std::nullopt},  // a top-level value that is no shadow
        {R"({"k":[{"p":["h1","aa"]},"D"]})", R"({"k":{"fields":{"p":{"hlc":"h1","hash":"aa"}},"deleted":"D"}})"},
        {R"({"k":{"deleted":"1","fields":{"p":{"hash":"b","hlc":"h"}},"extra":[1]}})",
         R"({"k":{"fields":{"p":{"hlc":"h","hash":"b"}},"deleted":"1"}})"},
        // Later keys win, at the top and inside "fields".
        {R"({"k":{"deleted":"1"},"k":{"fields":{"p":{"hlc":"a","hash":"1"},"p":{"hlc":"b","hash":"2"}}}})",
         R"({"k":{"fields":{"p":{"hlc":"b","hash":"2"}},"deleted":null}})"},
        {"   ", std::nullopt},
        {"[]", std::nullopt},
        {"{} x", std::nullopt},
        {R"({"k":{"fields":{"p":{"hlc":"h"}}}})", std::nullopt},
        {R"({"k":{"fields":{"p":{"hlc":"h","hash":"a","hash":"b"}}}})", std::nullopt},
        {R"({"k":{"fields":{},"fields":{}}})", std::nullopt},
        {R"({"k":{"deleted":5}})", std::nullopt},
    };
    for (const Case& c : cases) {
        write_plain(c.text);
        auto got = load_shadow_store(shadow_store_path());
        if (!c.written) {
            ASSERT_FALSE(got.has_value()) << c.text;
            EXPECT_EQ(got.error().code, "E-APP-03") << c.text;
            // Compares the whole error, so any added detail would fail here even with the right
            // code.
            EXPECT_EQ(got.error(), app_error(ErrorCode::E_APP_03)) << c.text;
            continue;
        }
        ASSERT_TRUE(got.has_value()) << c.text;
        EXPECT_EQ(serialize_shadow_store(*got), *c.written) << c.text;
    }
    // A folder in its place reads as empty; a file that is not sealed fails as the reader says.
    fs::remove(shadow_store_path());
    // The file is removed first because a directory cannot be created over it. The directory stays
    // empty, so a plain remove is enough to clear it again.
    fs::create_directories(shadow_store_path());
    EXPECT_EQ(load_shadow_store(shadow_store_path())->size(), 0u);
    fs::remove(shadow_store_path());
    std::ofstream(shadow_store_path(), std::ios::binary) << "plain";
    EXPECT_FALSE(load_shadow_store(shadow_store_path()).has_value());
}

TEST_F(ShadowStore, KeysThatNeedEscapesComeBack) {
    ShadowMap map;
    // The key has a quote, a backslash and a non-ASCII letter, the path a line break, and the
    // clock a tab. The parse below checks the text as JSON, and the reload checks that the store's
    // own reader undoes the same escapes.
    map["person:a\"b\\c\u00e9"].fields["notes/\n#x"] = {"h\t", "00"};
    map["person:plain"].deleted = "D";
    const std::string text = serialize_shadow_store(map);
    EXPECT_TRUE(json::parse_value(text).has_value()) << text;
    write_plain(text);
    EXPECT_EQ(*load_shadow_store(shadow_store_path()), map);
}

// Saves write the kept text of unchanged objects: whatever way a shadow
// was changed, the file must hold exactly the map.
TEST_F(ShadowStore, SavesKeepNoStaleTextOfAChangedObject) {
    // Reads the file itself, past the cache. Comparing it with current() shows whether a save left
    // something out.
    const auto file_map = [] { return *load_shadow_store(shadow_store_path()); };
    // Returns a copy of the map, made before the temporary access ends. Each access in this test
    // sits in its own block so that it is gone before this lambda takes the store again.
    const auto current = [] { return lock_shadow_store()->view(); };
    {
        auto access = lock_shadow_store();
        ASSERT_TRUE(access.has_value());
        for (const char* key : {"person:a", "person:b", "person:c"}) access->entry(key).fields["name"] = {"h1", key};
        ASSERT_TRUE(access->save());
    }
    EXPECT_EQ(file_map(), current());
    {
        // Changed again after a save through the same access.
        auto access = lock_shadow_store();
        // The reference is used on both sides of a save without another call to entry(). The
        // second save must still see the deletion, so text kept by the first save may not be
        // reused for an object handed out in this access.
        Shadow& b = access->entry("person:b");
        b.fields["name"] = {"h2", "b2"};
        ASSERT_TRUE(access->save());
        b.deleted = "D";
        ASSERT_TRUE(access->save());
    }
    EXPECT_EQ(file_map(), current());
    EXPECT_EQ(file_map().at("person:b").deleted, "D");
    {
        auto access = lock_shadow_store();
        access->erase("person:a");
        // Erasing a key that is not there is allowed and changes nothing.
        access->erase("person:none");
        bool inserted = false;
        access->entry("person:d", &inserted).deleted = "E";
        EXPECT_TRUE(inserted);
        // An existing key clears the flag, so the value left from the call above is not read by
        // mistake.
        access->entry("person:c", &inserted);
        EXPECT_FALSE(inserted);
        ASSERT_TRUE(access->save());
    }
    EXPECT_EQ(file_map(), current());
    {
        // The whole map, changed after its text was kept.
        auto access = lock_shadow_store();
        // A change through the whole map names no key, so the store cannot tell which object was
        // touched. Here only one hash changes, and the save has to write it all the same.
        access->map()["person:c"].fields["name"].hash = "c3";
        access->map().erase("person:d");
        ASSERT_TRUE(access->save());
    }
    EXPECT_EQ(file_map(), current());
    // What is left after all blocks: a and d are erased, b has the second clock with its deletion,
    // and c has its first clock with the hash set through the map.
    EXPECT_EQ(serialize_shadow_store(file_map()),
              R"({"person:b":{"fields":{"name":{"hlc":"h2","hash":"b2"}},"deleted":"D"},)"
              R"("person:c":{"fields":{"name":{"hlc":"h1","hash":"c3"}},"deleted":null}})");
    // A reload after the app lock starts without kept texts.
    storage::clear_caches_on_lock();
    {
        auto access = lock_shadow_store();
        // Person c is not touched after the reload and has no kept text either, so the save must
        // build its text anew to keep it in the file.
        access->entry("person:b").deleted.reset();
        ASSERT_TRUE(access->save());
    }
    EXPECT_EQ(file_map(), current());
}

TEST_F(ShadowStore, CacheSavesAndIsReadAgainAfterTheLock) {
    {
        auto access = lock_shadow_store();
        ASSERT_TRUE(access.has_value());
        EXPECT_TRUE(access->map().empty());
        access->map()["person:p"].fields["name"] = {"h", "abc"};
        ASSERT_TRUE(access->save());
    }
    // The loader reads from disk, so this proves that the save reached the file and not only the
    // cache.
    EXPECT_EQ(serialize_shadow_store(*load_shadow_store(shadow_store_path())),
              R"({"person:p":{"fields":{"name":{"hlc":"h","hash":"abc"}},"deleted":null}})");
    // Another writer changes the file: the cache still holds its own copy ...
    write_plain(R"({"person:q":{}})");
    EXPECT_TRUE(lock_shadow_store()->map().contains("person:p"));
    // ... until the app lock drops it.
    storage::clear_caches_on_lock();
    EXPECT_TRUE(lock_shadow_store()->map().contains("person:q"));
    // A file that cannot be read leaves the cache unloaded, so the next step tries again.
    storage::clear_caches_on_lock();
    write_plain("[]");
    // The "[]" text is no valid store. The failure must not be remembered: the next call has to
    // read the file again and succeed once it is valid.
    EXPECT_FALSE(lock_shadow_store().has_value());
    write_plain("{}");
    EXPECT_TRUE(lock_shadow_store().has_value());
    // With true the call removes the file as well as the cached copy.
    drop_shadow_cache(true);
    EXPECT_FALSE(fs::exists(shadow_store_path()));
}

}  // namespace
}  // namespace dovar::sync
