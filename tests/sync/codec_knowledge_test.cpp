// Reading and writing the knowledge records as value trees: the accept and
// reject rules every device must share, the exact trees written, and the
// way back through text and through the stores' own files.

#include <gtest/gtest.h>

#include <cmath>
#include <functional>
#include <limits>
#include <optional>
#include <random>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/sync/codecs/knowledge_records.hpp"

namespace dovar::sync {
namespace {

using json::ReadErrorKind;
namespace kn = knowledge;

// The compact text has its keys in byte order, so the expected texts below list members
// alphabetically and not in the order of the fields.
std::string text_of(const json::Value& v) { return json::to_json(v); }

// A mistyped table input is reported here with its text, and the reader under test then gets a
// default Value.
json::Value parse(std::string_view text) {
    auto v = json::parse_value(text);
    EXPECT_TRUE(v.has_value()) << text;
    return v ? std::move(*v) : json::Value();
}

// A reader under test: the record read, shown as the compact text of its
// value tree, or the reading error.
using Shown = std::expected<std::string, json::ReadError>;
using Reader = std::function<Shown(json::Value)>;

// Wraps a typed reader so that one untyped table runner serves them all. The record is read and
// then written again through codec C, so a row sees defaults filled in and keys put in order; an
// error passes through unchanged. C is named only where the type's default codec is not the wanted
// one, as with QuoteMapCodec or the tagged action.
template <class T, class C = json::Codec<T>, class F>
Reader shown(F read) {
    return [read](json::Value v) -> Shown {
        auto r = read(std::move(v));
        if (!r) return std::unexpected(r.error());
        return text_of(json::to_value<T, C>(*r));
    };
}

// One line of a table. With error set, the read must fail and expected is not looked at; otherwise
// the read must succeed and give exactly expected. A message that is left out matches any message.
struct Row {
    std::string_view what;
    std::string_view input;
    std::string_view expected;  // the record's text, when it reads
    std::optional<ReadErrorKind> error = std::nullopt;
    std::string_view message = {};  // part of the error's message
};

// The ASSERTs leave only this function. A row that fails one of them skips the rest of its own
// table, while the tables after it in the test still run.
void run(const Reader& reader, std::initializer_list<Row> rows) {
    for (const Row& row : rows) {
        // Names the row in every failure message, since all rows share the same checks.
        SCOPED_TRACE(std::string(row.what) + ": " + std::string(row.input));
        const Shown got = reader(parse(row.input));
        if (row.error) {
            ASSERT_FALSE(got.has_value()) << *got;
            EXPECT_EQ(got.error().kind, *row.error) << got.error().message;
            // Only a part of the message is compared, so a row pins the words that matter, such as
            // the missing field, and not the whole sentence.
            EXPECT_NE(got.error().message.find(row.message), std::string::npos) << got.error().message;
        } else {
            ASSERT_TRUE(got.has_value()) << got.error().message;
            EXPECT_EQ(*got, row.expected);
        }
    }
}

// What a state with nothing in it writes: every member is present, the maps and lists empty and
// export as null. No member is left out for being empty.
constexpr std::string_view kEmptyState =
    R"({"duplicateDecisions":{},"excluded":{},"export":null,"included":{},"linkedFolders":[],"notes":{},"operations":[]})";

// Every member of the state may be missing, so both {} and [] read. Null is taken for export, but
// not for a map such as excluded. Key names are matched exactly: "Excluded" is passed over as an
// unknown key, even though its value 3 would not fit. An array may hold at most the seven members;
// an eighth is refused.
TEST(codecKnowledgeState, ReaderTable) {
    run(shown<kn::UserState>(read_knowledge_state_value),
        {
            {"empty object", "{}", kEmptyState},
            {"empty array", "[]", kEmptyState},
            {"export null", R"({"export":null})", kEmptyState},
            {"excluded null", R"({"excluded":null})", "", ReadErrorKind::InvalidType, "a map"},
            {"operations as object", R"({"operations":{}})", "", ReadErrorKind::InvalidType, "a sequence"},
            {"eight elements", "[{},{},{},[],{},[],null,1]", "", ReadErrorKind::InvalidLength,
             "fewer elements in array"},
            {"string", R"("x")", "", ReadErrorKind::InvalidType, "struct UserState"},
            {"unknown keys pass", R"({"zz":{"a":[1]},"Excluded":3})", kEmptyState},
            {"mark array", R"({"excluded":{"s":[5]}})",
             R"({"duplicateDecisions":{},"excluded":{"s":{"deleted":false,"updatedMs":5}},"export":null,)"
             R"("included":{},"linkedFolders":[],"notes":{},"operations":[]})"},
            {"empty key kept", R"({"notes":{"":{"text":"t","updatedMs":1}}})",
             R"({"duplicateDecisions":{},"excluded":{},"export":null,"included":{},"linkedFolders":[],)"
             R"("notes":{"":{"text":"t","updatedMs":1}},"operations":[]})"},
        });
    // In the array shape the time comes first, so [5] is a mark with updatedMs 5 that is not
    // deleted. The time is required, and "UpdatedMs" does not count as it but as an unknown key.
    run(shown<kn::IdMap<kn::Mark>>(read_mark_map_value),
        {
            {"object", R"({"a":{"updatedMs":5}})", R"({"a":{"deleted":false,"updatedMs":5}})"},
            {"array", R"({"a":[5]})", R"({"a":{"deleted":false,"updatedMs":5}})"},
            {"no time", R"({"a":{"deleted":true}})", "", ReadErrorKind::MissingField, "updatedMs"},
            {"time in case", R"({"a":{"UpdatedMs":5}})", "", ReadErrorKind::MissingField, "updatedMs"},
            {"array of marks", R"([])", "", ReadErrorKind::InvalidType, "a map"},
        });
    // An action is either its name or an object with that one name and null. An object with no key
    // or with two names no single action, which is an invalid value; a payload other than null is
    // an invalid type. The names are exact, with a hyphen and in lower case.
    run(shown<kn::DuplicateAction>(read_duplicate_action_value),
        {
            {"string", R"("make-base")", R"("make-base")"},
            {"unit object", R"({"make-base":null})", R"("make-base")"},
            {"underscore", R"("make_base")", "", ReadErrorKind::UnknownVariant, "`include`, `make-base`, `delete`"},
            {"capital", R"("Include")", "", ReadErrorKind::UnknownVariant, "`include`"},
            {"object with a value", R"({"delete":1})", "", ReadErrorKind::InvalidType},
            {"two keys", R"({"delete":null,"include":null})", "", ReadErrorKind::InvalidValue},
            {"no key", "{}", "", ReadErrorKind::InvalidValue},
            {"number", "1", "", ReadErrorKind::InvalidType},
        });
    // The nested action may use its object form inside the array form of the decision. Here too
    // deleted defaults to false, while the action itself is required.
    run(shown<kn::IdMap<kn::DuplicateDecision>>(read_duplicate_decision_map_value),
        {
            {"array", R"({"k":[{"include":null},3]})", R"({"k":{"action":"include","deleted":false,"updatedMs":3}})"},
            {"no action", R"({"k":{"updatedMs":3}})", "", ReadErrorKind::MissingField, "action"},
        });
    // Both fields of a folder are required. An empty object is not taken for an empty list.
    run(shown<std::vector<kn::LinkedFolder>>(read_linked_folder_list_value),
        {
            {"both", R"([{"path":"/p","addedMs":2}])", R"([{"addedMs":2,"path":"/p"}])"},
            {"no time", R"([{"path":"/p"}])", "", ReadErrorKind::MissingField, "addedMs"},
            {"object", "{}", "", ReadErrorKind::InvalidType, "a sequence"},
        });
    run(shown<kn::IdMap<kn::Note>>(read_note_map_value),
        {
            {"no text", R"({"n":{"updatedMs":1}})", "", ReadErrorKind::MissingField, "text"},
        });
    // The array order is id, updatedMs, deleted, action. Two elements still report length 3: the
    // missing deleted falls back to its default, and the read fails only at index 3, where the
    // required action should be.
    run(shown<std::vector<kn::ManualOperation>>(read_manual_operation_list_value),
        {
            {"array form", R"([["id1",7,false,{"type":"split","node":"n"}]])",
             R"([{"action":{"node":"n","type":"split"},"deleted":false,"id":"id1","updatedMs":7}])"},
            {"without action", R"([["id1",7,false]])", "", ReadErrorKind::InvalidLength, "invalid length 3"},
            {"two elements", R"([["id1",7]])", "", ReadErrorKind::InvalidLength, "invalid length 3"},
        });
    // Null is a valid answer here and means that no target is set. A target that is given needs
    // its time as well.
    run(shown<std::optional<kn::ExportTarget>>(read_export_target_value),
        {
            {"null", "null", "null"},
            {"array", R"(["/x",true,4])", R"({"path":"/x","sync":true,"updatedMs":4})"},
            {"no time", R"({"path":"/x","sync":true})", "", ReadErrorKind::MissingField, "updatedMs"},
        });
    // The store has a single member, so its array shape is a list around the one map, and a second
    // element is too many. A dossier given as ["f","t",3] gets aiGenerated false. Times are
    // unsigned, so -1 is an invalid value and not an invalid type.
    run(shown<kn::DossierStore>(read_dossiers_value),
        {
            {"empty", "{}", R"({"dossiers":{}})"},
            {"array", R"([{"n":["f","t",3]}])",
             R"({"dossiers":{"n":{"aiGenerated":false,"fingerprint":"f","text":"t","updatedMs":3}}})"},
            {"two elements", R"([{},{}])", "", ReadErrorKind::InvalidLength, "fewer elements in array"},
            {"negative time", R"({"dossiers":{"n":{"fingerprint":"f","text":"t","updatedMs":-1}}})", "",
             ReadErrorKind::InvalidValue},
            {"dossiers null", R"({"dossiers":null})", "", ReadErrorKind::InvalidType, "a map"},
            {"number", "3", "", ReadErrorKind::InvalidType, "struct DossierStore"},
        });
    // The codec is named in full because a plain map of strings is wanted here. One value that is
    // not a string fails the whole map; the good entry beside it is not kept.
    run(shown<kn::IdMap<std::string>, json::MapOf<json::Codec<std::string>>>(read_string_map_value),
        {
            {"empty key", R"({"":"x"})", R"({"":"x"})"},
            {"number value", R"({"a":"b","c":1})", "", ReadErrorKind::InvalidType, "a string"},
            {"array", R"(["a"])", "", ReadErrorKind::InvalidType, "a map"},
        });
}

// The tagged form of a manual operation's action, in both shapes.
TEST(codecKnowledgeState, OperationActionTable) {
    // The object form may carry its tag in any place and may have extra keys. In the array form
    // the tag comes first and is not counted: ["rename","n1"] reports length 1 of 2, and ["split"]
    // lacks its 1 element. With no tag at all, {"node":"n"} and [] give the same error, a missing
    // `type`. Field order in the array is from, then into for a merge.
    run(shown<kn::OperationAction, kn::OperationActionCodec>(read_operation_action_value),
        {
            {"rename object", R"({"type":"rename","node":"n1","label":"New"})",
             R"({"label":"New","node":"n1","type":"rename"})"},
            {"rename array", R"(["rename","n1","New"])", R"({"label":"New","node":"n1","type":"rename"})"},
            {"merge array", R"(["merge","a","b"])", R"({"from":"a","into":"b","type":"merge"})"},
            {"tag anywhere, extra keys", R"({"node":"n1","type":"hide","extra":1})",
             R"({"node":"n1","type":"hide"})"},
            {"no tag", R"({"node":"n"})", "", ReadErrorKind::MissingField, "`type`"},
            {"empty array", "[]", "", ReadErrorKind::MissingField, "`type`"},
            {"hide without node", R"({"type":"hide"})", "", ReadErrorKind::MissingField, "`node`"},
            {"merge into a number", R"({"type":"merge","from":"a","into":5})", "", ReadErrorKind::InvalidType,
             "a string"},
            {"tag a number", R"({"type":3,"node":"n"})", "", ReadErrorKind::InvalidType, "variant identifier"},
            {"unknown tag", R"({"type":"Hide","node":"n"})", "", ReadErrorKind::UnknownVariant,
             "`rename`, `merge`, `split` or `hide`"},
            {"unknown tag in array", R"(["drop","n"])", "", ReadErrorKind::UnknownVariant},
            {"rename array short", R"(["rename","n1"])", "", ReadErrorKind::InvalidLength,
             "invalid length 1, expected struct variant OperationAction::Rename with 2 elements"},
            {"split array short", R"(["split"])", "", ReadErrorKind::InvalidLength,
             "struct variant OperationAction::Split with 1 element"},
            {"hide array long", R"(["hide","n","x"])", "", ReadErrorKind::InvalidLength, "fewer elements in array"},
            {"string", R"("hide")", "", ReadErrorKind::InvalidType, "internally tagged enum OperationAction"},
        });
}

TEST(codecKnowledgeGraph, ContributionTable) {
    // The smallest object that reads: six of the fifteen fields. The text below it shows what the
    // others become, empty lists and maps, or null.
    constexpr std::string_view kSix =
        R"({"sourceId":"s","kind":"recording","title":"T","recordedMs":5,"fingerprint":"f","updatedMs":9})";
    constexpr std::string_view kSixRead =
        R"({"aliases":[],"extractionFingerprint":null,"fingerprint":"f","folderId":null,"kind":"recording",)"
        R"("labels":[],"links":[],"mentions":[],"quotes":{},"recordedMs":5,"relations":[],"similar":[],)"
        R"("sourceId":"s","title":"T","updatedMs":9})";
    // The array shape has updatedMs in the fifteenth place. Since that field is required, no
    // shorter array can read, even though most of the fields before it have defaults. An array of
    // six already stops at index 6, the fingerprint. A list given as null is refused; only leaving
    // it out gives the empty list.
    run(shown<kn::Contribution>(read_contribution_value),
        {
            {"six required keys", kSix, kSixRead},
            {"without updatedMs",
             R"({"sourceId":"s","kind":"recording","title":"T","recordedMs":5,"fingerprint":"f"})", "",
             ReadErrorKind::MissingField, "updatedMs"},
            {"array of six", R"(["s","recording","T",5,null,[]])", "", ReadErrorKind::InvalidLength,
             "invalid length 6, expected struct Contribution with 15 elements"},
            {"array of fifteen", R"(["s","recording","T",5,null,[],"f",null,[],[],[],[],{},[],9])", kSixRead},
            {"array of sixteen", R"(["s","recording","T",5,null,[],"f",null,[],[],[],[],{},[],9,1])", "",
             ReadErrorKind::InvalidLength, "fewer elements in array"},
            {"null", "null", "", ReadErrorKind::InvalidType, "struct Contribution"},
            {"labels null",
             R"({"sourceId":"s","kind":"recording","title":"T","recordedMs":5,"fingerprint":"f","updatedMs":9,"labels":null})",
             "", ReadErrorKind::InvalidType, "a sequence"},
        });
    // Three fields are enough for a mention in the object form. The row with seven elements sets
    // each of them to something other than its default, so a wrong array order would show in the
    // text.
    run(shown<std::vector<kn::Mention>>(read_mention_list_value),
        {
            {"bare", R"([{"id":"e","kind":"person","label":"L"}])",
             R"([{"id":"e","kind":"person","label":"L","personRef":null,"sections":[],"speaks":false,"structural":false}])"},
            {"kind with a capital", R"([{"id":"e","kind":"Person","label":"L"}])", "", ReadErrorKind::UnknownVariant,
             "`recording`, `document`, `person`, `organization`, `topic`, `decision`, `task`"},
            {"array of seven", R"([["f","task","G",[1,2],true,"p",true]])",
             R"([{"id":"f","kind":"task","label":"G","personRef":"p","sections":[1,2],"speaks":true,"structural":true}])"},
        });
    // 4294967295 is the largest 32-bit value; one more is an invalid value, as is -1. A number
    // written as 2.0 is an invalid type although it is whole, so the way a number is spelled
    // decides as well.
    run(shown<std::vector<std::uint32_t>>(read_u32_list_value),
        {
            {"top", "[0,4294967295]", "[0,4294967295]"},
            {"negative", "[-1]", "", ReadErrorKind::InvalidValue, "u32"},
            {"too large", "[4294967296]", "", ReadErrorKind::InvalidValue, "u32"},
            {"float", "[2.0]", "", ReadErrorKind::InvalidType, "u32"},
        });
    // The array order is from, to, label, section, which differs from the alphabetical order of
    // the written keys. The section has no default.
    run(shown<std::vector<kn::RelationRef>>(read_relation_list_value),
        {
            {"array", R"([["a","b","l",3]])", R"([{"from":"a","label":"l","section":3,"to":"b"}])"},
            {"no section", R"([["a","b","l"]])", "", ReadErrorKind::InvalidLength, "struct RelationRef with 4"},
        });
    // The third field, structural, may be left off the array and is then false.
    run(shown<std::vector<kn::Alias>>(read_alias_list_value),
        {{"two of three", R"([["a","b"]])", R"([{"from":"a","into":"b","structural":false}])"}});
    // All that is checked here is that the label of a link is required, even when target and topic
    // are present.
    run(shown<std::vector<kn::LinkRef>>(read_link_list_value),
        {{"no label", R"([{"target":"t","topic":"e"}])", "", ReadErrorKind::MissingField, "label"}});
    // Keys are u32 numbers held as text, and each number has just one accepted spelling: "3"
    // reads, "03" does not, so two keys cannot mean the same quote. Written keys sort as text,
    // which puts "10" before "2". In the object form start and heading may be missing; in the
    // array form they need a place, if only as null, so [5] fails at index 1 while [null,null,"c"]
    // reads.
    run(shown<kn::QuoteMap, kn::QuoteMapCodec>(read_quote_map_value),
        {
            {"only text", R"({"3":{"text":"q"}})", R"({"3":{"heading":null,"start":null,"text":"q"}})"},
            {"numeric order kept in the tree as bytes", R"({"10":{"text":"b"},"2":{"text":"a"}})",
             R"({"10":{"heading":null,"start":null,"text":"b"},"2":{"heading":null,"start":null,"text":"a"}})"},
            {"zero", R"({"0":{"text":"q"}})", R"({"0":{"heading":null,"start":null,"text":"q"}})"},
            {"leading zero", R"({"03":{"text":"q"}})", "", ReadErrorKind::InvalidValue},
            {"letter", R"({"x":{"text":"q"}})", "", ReadErrorKind::InvalidValue, "number in quotes"},
            {"trailing letter", R"({"3a":{"text":"q"}})", "", ReadErrorKind::InvalidValue, "number in quotes"},
            {"negative", R"({"-1":{"text":"q"}})", "", ReadErrorKind::InvalidValue, "u32"},
            {"too large", R"({"4294967296":{"text":"q"}})", "", ReadErrorKind::InvalidValue, "u32"},
            {"fraction", R"({"1.5":{"text":"q"}})", "", ReadErrorKind::InvalidType, "u32"},
            {"empty key", R"({"":{"text":"q"}})", "", ReadErrorKind::InvalidValue},
            {"array of one", R"({"1":[5]})", "", ReadErrorKind::InvalidLength, "invalid length 1"},
            {"array of nulls and text", R"({"1":[null,null,"c"]})",
             R"({"1":{"heading":null,"start":null,"text":"c"}})"},
            {"array", "[]", "", ReadErrorKind::InvalidType, "a map"},
        });
    // A similar source is a bare pair of id and score, with no object form. The integer 1 is taken
    // as a score and written back as 1.0. A null score is refused, which is why the writer must
    // never put one down.
    run(shown<std::vector<kn::SimilarSource>, json::ListOf<kn::SimilarSourceCodec>>(read_similar_list_value),
        {
            {"integer score", R"([["a",1]])", R"([["a",1.0]])"},
            {"one element", R"([["a"]])", "", ReadErrorKind::InvalidLength, "invalid length 1"},
            {"three elements", R"([["a",1,2]])", "", ReadErrorKind::InvalidLength, "invalid length 3"},
            {"object", R"([{"sourceId":"a","score":1}])", "", ReadErrorKind::InvalidType, "a tuple of size 2"},
            {"null score", R"([["a",null]])", "", ReadErrorKind::InvalidType},
        });
    // Null reads as no record. A missing list of sections is empty in the object form. The array
    // needs the indexing time in fourth place, so three elements are too few.
    run(shown<std::optional<kn::Record>>(read_ingest_record_value),
        {
            {"null", "null", "null"},
            {"no sections, duplicateOf null", R"({"kind":"document","fingerprint":"f","indexedMs":2,"duplicateOf":null})",
             R"({"duplicateOf":null,"fingerprint":"f","indexedMs":2,"kind":"document","sections":[]})"},
            {"array short", R"(["document","f",[]])", "", ReadErrorKind::InvalidLength, "struct Record with 5"},
        });
}

// Codes are signed bytes. 127 and -128 are the ends that still read; one step further on either
// side fails as an invalid value instead of wrapping round. 1.0 and "1" fail as types, since only
// integers are taken.
TEST(codecKnowledgeVectors, ReaderTable) {
    run(shown<std::vector<std::int8_t>>(read_int8_vector_value),
        {
            {"ends", "[127,-128,0]", "[127,-128,0]"},
            {"empty", "[]", "[]"},
            {"128", "[128]", "", ReadErrorKind::InvalidValue},
            {"-129", "[-129]", "", ReadErrorKind::InvalidValue},
            {"1.0", "[1.0]", "", ReadErrorKind::InvalidType},
            {"string", R"(["1"])", "", ReadErrorKind::InvalidType},
            {"object", "{}", "", ReadErrorKind::InvalidType, "a sequence"},
        });
    // The vector is required and the kind is not. A kind may also come in the object form
    // {"topic":null}, and it is written back as the plain name. In the array form the kind needs
    // its place even when it is null, so ["topic"] is too short.
    run(shown<kn::IdMap<kn::LabelVector>>(read_label_vector_map_value),
        {
            {"only vector", R"({"l":{"vector":[1]}})", R"({"l":{"kind":null,"vector":[1]}})"},
            {"kind null", R"({"l":{"kind":null,"vector":[1]}})", R"({"l":{"kind":null,"vector":[1]}})"},
            {"kind", R"({"l":{"kind":{"topic":null},"vector":[]}})", R"({"l":{"kind":"topic","vector":[]}})"},
            {"no vector", R"({"l":{"kind":"topic"}})", "", ReadErrorKind::MissingField, "vector"},
            {"array of one", R"({"l":["topic"]})", "", ReadErrorKind::InvalidLength, "invalid length 1"},
            {"array with null kind", R"({"l":[null,[1]]})", R"({"l":{"kind":null,"vector":[1]}})"},
            {"null", "null", "", ReadErrorKind::InvalidType, "a map"},
        });
    // The codes travel as base64 of the signed bytes: "Af8=" holds the bytes 01 and ff, which are
    // 1 and -1. An integer scale is widened to 2.0, but null is refused. Text that is not proper
    // base64 does not fail the pack; that chunk comes back with empty codes and the others are
    // kept.
    run(shown<std::optional<search::VectorPack>>(read_vector_pack_value),
        {
            {"null", "null", "null"},
            {"integer scale", R"({"modelId":"m","dimensions":2,"chunks":[{"hash":"h","scale":2,"codes":"Af8="}]})",
             R"({"chunks":[{"codes":"Af8=","hash":"h","scale":2.0}],"dimensions":2,"modelId":"m"})"},
            {"no dimensions", R"({"modelId":"m","chunks":[]})", "", ReadErrorKind::MissingField, "dimensions"},
            {"negative dimensions", R"({"modelId":"m","dimensions":-1,"chunks":[]})", "",
             ReadErrorKind::InvalidValue},
            {"scale null", R"({"modelId":"m","dimensions":1,"chunks":[{"hash":"h","scale":null,"codes":""}]})", "",
             ReadErrorKind::InvalidType},
            // Codes that do not decode still read; the search index leaves that chunk out.
            {"bad codes", R"({"modelId":"m","dimensions":1,"chunks":[{"hash":"h","scale":1,"codes":"Af9"}]})",
             R"({"chunks":[{"codes":"","hash":"h","scale":1.0}],"dimensions":1,"modelId":"m"})"},
            {"array short", R"(["m",1])", "", ReadErrorKind::InvalidLength, "struct VectorPack with 3"},
        });
    // The same chunk type read as a list by itself. All three fields are required, so the codes
    // may not be left off the array.
    run(shown<std::vector<search::PackedVector>>(read_packed_vector_list_value),
        {{"array short", R"([["h",1]])", "", ReadErrorKind::InvalidLength, "struct PackedVector with 3"}});
}

// A pack may lack any of its eight members, so {} and [] read alike. The array begins with kind,
// version, record, contribution, model and source vector, and may stop early: six elements leave
// the label and search vectors at their defaults. Label vectors are a map and may be left out but
// not null. One code out of range, such as 300, fails the whole pack.
TEST(codecKnowledgeGraph, SourcePackTable) {
    run(shown<SourcePack>(read_source_pack_value),
        {
            {"empty", "{}",
             R"({"contribution":null,"labelVectors":{},"modelId":null,"record":null,"searchVectors":null,)"
             R"("sourceKind":null,"sourceVector":null,"sourceVersion":null})"},
            {"empty array", "[]",
             R"({"contribution":null,"labelVectors":{},"modelId":null,"record":null,"searchVectors":null,)"
             R"("sourceKind":null,"sourceVector":null,"sourceVersion":null})"},
            {"label vectors null", R"({"labelVectors":null})", "", ReadErrorKind::InvalidType, "a map"},
            {"kind and vector", R"(["document","v",null,null,"m",[1,-1]])",
             R"({"contribution":null,"labelVectors":{},"modelId":"m","record":null,"searchVectors":null,)"
             R"("sourceKind":"document","sourceVector":[1,-1],"sourceVersion":"v"})"},
            {"nine elements", "[null,null,null,null,null,null,{},null,1]", "", ReadErrorKind::InvalidLength,
             "fewer elements in array"},
            {"bad vector inside", R"({"sourceVector":[300]})", "", ReadErrorKind::InvalidValue},
        });
}

TEST(codecKnowledgeWriters, GoldenTexts) {
    // The checked writer and the plain one must agree on a state that both can write.
    EXPECT_EQ(text_of(write_knowledge_state_value(kn::UserState{})), kEmptyState);
    EXPECT_EQ(text_of(*write_knowledge_state_value_checked(kn::UserState{})), kEmptyState);

    kn::Contribution c;
    c.sourceId = "s";
    c.fingerprint = "f";
    // The quotes are added as 2, 10, 3 and come out as "10", "2", "3", because the keys of the
    // tree are ordered as text.
    c.quotes[2] = {std::nullopt, std::nullopt, "two"};
    // JSON has no infinity. The start of a quote may be null, so that is how this one is written.
    c.quotes[10] = {std::numeric_limits<double>::infinity(), "H", "ten"};
    c.quotes[3] = {0.5, std::nullopt, "three"};
    c.mentions.push_back({"e", kn::NodeKind::Person, "L", {1}, false, std::nullopt, false});
    // A score cannot be null, since the reader refuses it, so one that is not a number is written
    // as 0.0.
    c.similar.push_back({"o", std::numeric_limits<float>::quiet_NaN()});
    // The float is widened to double before it is written, so 0.1f appears as 0.10000000149011612,
    // the double nearest to what the float really holds.
    c.similar.push_back({"p", 0.1f});
    EXPECT_EQ(text_of(write_contribution_value(c)),
              R"({"aliases":[],"extractionFingerprint":null,"fingerprint":"f","folderId":null,"kind":"recording",)"
              R"("labels":[],"links":[],"mentions":[{"id":"e","kind":"person","label":"L","personRef":null,)"
              R"("sections":[1],"speaks":false,"structural":false}],"quotes":{"10":{"heading":"H","start":null,)"
              R"("text":"ten"},"2":{"heading":null,"start":null,"text":"two"},"3":{"heading":null,"start":0.5,)"
              R"("text":"three"}},"recordedMs":0,"relations":[],"similar":[["o",0.0],["p",0.10000000149011612]],)"
              R"("sourceId":"s","title":"","updatedMs":0})");
    // The non-finite score went down as 0, so the record still reads.
    EXPECT_TRUE(read_contribution_value(parse(text_of(write_contribution_value(c)))).has_value());

    kn::UserState state;
    // The initializer follows the field order id, updatedMs, deleted, action. The written text has
    // its keys sorted instead, and that includes the tag "type" among the fields of the action.
    state.operations.push_back({"o1", 4, false, kn::RenameNode{"n", "L"}});
    state.exportTarget = kn::ExportTarget{"/e", true, 5};
    const json::Value tree = write_knowledge_state_value(state);
    EXPECT_EQ(text_of(*tree.find("operations")),
              R"([{"action":{"label":"L","node":"n","type":"rename"},"deleted":false,"id":"o1","updatedMs":4}])");
    EXPECT_EQ(text_of(*tree.find("export")), R"({"path":"/e","sync":true,"updatedMs":5})");

    json::Object pack;
    // The members are put in one by one, each writer adding its own key to the shared object. The
    // order of the calls does not show in the text.
    ASSERT_TRUE(write_source_kind_member(pack, kn::SourceKind::Document));
    ASSERT_TRUE(write_source_vector_member(pack, std::nullopt));
    // An infinite scale is written as 0.0, again because the reader refuses null there. The absent
    // source vector two lines up may be null and is.
    ASSERT_TRUE(write_search_vectors_member(
        pack, search::VectorPack{"m", 2, {{"h", std::numeric_limits<float>::infinity(), {1, -1}}}}));
    // The list of pairs holds b before a, yet the written object has a first. The two vectors hold
    // the lowest and the highest code.
    const std::vector<std::pair<std::string, kn::LabelVector>> labels{{"b", {std::nullopt, {-128}}},
                                                                       {"a", {kn::NodeKind::Topic, {127}}}};
    ASSERT_TRUE(write_label_vectors_value(pack, "labelVectors", labels));
    ASSERT_TRUE(write_string_map_value(pack, "autoMerges", {{"x", "y"}}));
    EXPECT_EQ(text_of(json::Value(pack)),
              R"({"autoMerges":{"x":"y"},"kind":"document","labelVectors":{"a":{"kind":"topic","vector":[127]},)"
              R"("b":{"kind":null,"vector":[-128]}},"searchVectors":{"chunks":[{"codes":"Af8=","hash":"h",)"
              R"("scale":0.0}],"dimensions":2,"modelId":"m"},"sourceVector":null})");
    // The pack members the object mapping assembles read back as one pack.
    auto read = read_source_pack_value(json::Value(pack));
    ASSERT_TRUE(read.has_value()) << read.error().message;
    // kind and autoMerges are not among the members an empty pack writes, and they do not keep the
    // pack from being read.
    EXPECT_EQ(read->labelVectors.size(), 2u);
    ASSERT_TRUE(read->searchVectors.has_value());
    // The codes went out as "Af8=" and are numbers again after reading.
    EXPECT_EQ(read->searchVectors->chunks.at(0).codes, (std::vector<std::int8_t>{1, -1}));
}

// Both selections walk the wanted keys in the order given and leave out what the store cannot
// supply, without an error. The result may therefore be shorter than the request.
TEST(codecKnowledgeWriters, SelectionsKeepOrderAndSkipTheMissing) {
    kn::VectorStore store;
    store.labels["a"] = {kn::NodeKind::Person, {1}};
    store.labels["c"] = {std::nullopt, {3}};
    // Neither the order of the map nor complete: "b" has no vector, and "c" is asked for before
    // "a". The result is c, a.
    const std::vector<std::string> wanted{"c", "b", "a"};
    const auto picked = collect_sync_value_list(wanted, store);
    ASSERT_EQ(picked.size(), 2u);
    EXPECT_EQ(picked[0].first, "c");
    EXPECT_EQ(picked[1].first, "a");
    EXPECT_EQ(picked[1].second, store.labels["a"]);

    // A chunk can be packed only when the index has both its record, which gives the hash, and its
    // vector, which gives scale and codes. Key 7 has both, 8 has only a vector and 9 only a
    // record, so of the three keys asked for just 7 is left.
    search::SearchIndex index = search::make_search_index(2);
    search::ChunkRecord record;
    record.source = "s";
    record.hash = "h7";
    search::insert_chunk_record(index, 7, record);
    search::add_search_vector(index, 7, std::vector<std::int8_t>{5, -5}, 0.25f);
    search::add_search_vector(index, 8, std::vector<std::int8_t>{1, 1}, 1.0f);  // no chunk record
    // The same record object is used again with a new hash, so a chunk packed for key 9 by mistake
    // could be told from that of key 7.
    record.hash = "h9";
    search::insert_chunk_record(index, 9, record);  // no vector
    const std::vector<std::uint32_t> keys{9, 8, 7};
    const auto packed = encode_vector_pack_value(keys, index);
    ASSERT_EQ(packed.size(), 1u);
    EXPECT_EQ(packed[0], (search::PackedVector{"h7", 0.25f, {5, -5}}));
    json::Object holder;
    ASSERT_TRUE(write_search_vectors_member(holder, search::VectorPack{"m", 2, packed}));
    // 5 and -5 are the bytes 05 and fb, "Bfs=" in base64.
    EXPECT_EQ(text_of(*holder.at("searchVectors").find("chunks")), R"([{"codes":"Bfs=","hash":"h7","scale":0.25}])");
}

// ---- Round trips ------------------------------------------------------------------------

struct Gen {
    // The seed fixes the engine, so a failing seed can be run again. The distributions are left to
    // the standard library, so another library may draw other records from the same seed.
    explicit Gen(unsigned seed) : rng(seed) {}
    std::mt19937_64 rng;
    // Both ends are included: u(1) gives 0 or 1, and u(6) gives seven values. Every use as an
    // index or an enum has to pass the last valid value, not the count.
    std::uint64_t u(std::uint64_t n) { return std::uniform_int_distribution<std::uint64_t>(0, n)(rng); }
    bool coin() { return u(1) == 1; }
    std::string word() {
        // The parts include a quote, a backslash, a control character and letters of two bytes, so
        // the escaping is tried in keys and in values. A word has up to four parts and may be
        // empty.
        static constexpr std::string_view kParts[] = {"a", "Ä", "b\"", "\\", "é", "\x1f", "z", "0", "-"};
        std::string w;
        // The count is drawn once, in the loop's initializer. Drawn in the condition, it would
        // change with each pass. The loops below follow the same pattern.
        for (std::uint64_t i = 0, n = u(4); i < n; ++i) w += kParts[u(std::size(kParts) - 1)];
        return w;
    }
    std::optional<std::string> opt_word() { return coin() ? std::optional(word()) : std::nullopt; }
    // Eighths: the same number in the store's shortest text and in the tree's widened one.
    float f32() { return static_cast<float>(u(2000)) / 8.0f - 100.0f; }
    // Covers the values 0 to 6, the seven kinds listed in the mention table's error. The bound has
    // to follow if the enum changes.
    kn::NodeKind node_kind() { return static_cast<kn::NodeKind>(u(6)); }
    std::vector<std::int8_t> int8s() {
        std::vector<std::int8_t> v(u(5));
        // u(255) - 128 runs from -128 to 127, so both ends can occur. The subtraction is done in
        // int, before the value is narrowed.
        for (auto& x : v) x = static_cast<std::int8_t>(static_cast<int>(u(255)) - 128);
        return v;
    }

    // Fills every field, with lists that may be empty. The times go up to 2^50, well past 32 bits,
    // so a narrowed time would not come back equal.
    kn::Contribution contribution() {
        kn::Contribution c;
        c.sourceId = word();
        c.kind = coin() ? kn::SourceKind::Document : kn::SourceKind::Recording;
        c.title = word();
        c.recordedMs = u(1ull << 50);
        c.folderId = opt_word();
        for (std::uint64_t i = 0, n = u(2); i < n; ++i) c.labels.push_back(word());
        c.fingerprint = word();
        c.extractionFingerprint = opt_word();
        for (std::uint64_t i = 0, n = u(3); i < n; ++i) {
            // The draws stand in a braced list, which is evaluated from left to right. As plain
            // function arguments their order would be open, and a seed would not name one record.
            c.mentions.push_back({word(), node_kind(), word(), {static_cast<std::uint32_t>(u(0xffffffffu))}, coin(),
                                  opt_word(), coin()});
        }
        for (std::uint64_t i = 0, n = u(2); i < n; ++i) {
            c.relations.push_back({word(), word(), word(), static_cast<std::uint32_t>(u(99))});
        }
        for (std::uint64_t i = 0, n = u(2); i < n; ++i) c.aliases.push_back({word(), word(), coin()});
        for (std::uint64_t i = 0, n = u(2); i < n; ++i) c.links.push_back({word(), word(), word()});
        for (std::uint64_t i = 0, n = u(3); i < n; ++i) {
            // Keys from 0 to 20 mix one and two digits, where text order and number order differ.
            // A key drawn twice overwrites the first, so there may be fewer quotes than n.
            c.quotes[static_cast<std::uint32_t>(u(20))] = {
                coin() ? std::optional(static_cast<double>(f32())) : std::nullopt, opt_word(), word()};
        }
        for (std::uint64_t i = 0, n = u(2); i < n; ++i) c.similar.push_back({word(), f32()});
        c.updatedMs = u(1ull << 50);
        return c;
    }

    kn::UserState state() {
        kn::UserState s;
        for (std::uint64_t i = 0, n = u(2); i < n; ++i) s.excluded[word()] = {u(999), coin()};
        for (std::uint64_t i = 0, n = u(2); i < n; ++i) s.included[word()] = {u(999), coin()};
        for (std::uint64_t i = 0, n = u(2); i < n; ++i) {
            // u(2) covers the three actions include, make-base and delete.
            s.duplicateDecisions[word()] = {static_cast<kn::DuplicateAction>(u(2)), u(999), coin()};
        }
        for (std::uint64_t i = 0, n = u(2); i < n; ++i) s.linkedFolders.push_back({word(), u(999)});
        for (std::uint64_t i = 0, n = u(2); i < n; ++i) s.notes[word()] = {word(), u(999)};
        for (std::uint64_t i = 0, n = u(4); i < n; ++i) {
            kn::OperationAction a;
            // u(3) gives four cases, one for each variant of the action; the default branch is the
            // value 3. A new variant needs a higher bound and a case of its own, or it is never
            // generated.
            switch (u(3)) {
            case 0: a = kn::RenameNode{word(), word()}; break;
            case 1: a = kn::MergeNodes{word(), word()}; break;
            case 2: a = kn::SplitNode{word()}; break;
            default: a = kn::HideNode{word()}; break;
            }
            s.operations.push_back({word(), u(999), coin(), std::move(a)});
        }
        if (coin()) s.exportTarget = kn::ExportTarget{word(), coin(), u(999)};
        return s;
    }
};

// Sends a record through text and back, and then through its array shape, which is given to the
// reader directly as a tree. read may be any callable that takes a Value and returns an expected.
// A failed ASSERT ends this function only, not the test that called it.
template <class T, class F>
void expect_round_trip(const T& record, F read) {
    auto back = read(parse(text_of(json::to_value(record))));
    ASSERT_TRUE(back.has_value()) << back.error().message;
    EXPECT_EQ(*back, record);
    // The array shape reads as the same record.
    auto from_array = read(json::to_value<T, json::AsArray<T>>(record));
    ASSERT_TRUE(from_array.has_value()) << from_array.error().message;
    EXPECT_EQ(*from_array, record);
}

TEST(codecKnowledgeRoundTrip, GeneratedRecordsComeBackEqual) {
    // The seeds are fixed, so the same build checks the same records each time, and the trace
    // names the seed that failed.
    for (unsigned seed = 1; seed <= 40; ++seed) {
        SCOPED_TRACE(seed);
        Gen g(seed);
        const kn::Contribution c = g.contribution();
        // Uses the sync writer by its own name, while expect_round_trip further down goes through
        // the generic codec. The comparison after it ties the two forms together.
        auto back = read_contribution_value(parse(text_of(write_contribution_value(c))));
        ASSERT_TRUE(back.has_value()) << back.error().message;
        EXPECT_EQ(*back, c);
        // Store form and sync form are one.
        EXPECT_EQ(parse(json::to_json(c)), write_contribution_value(c));

        const kn::UserState s = g.state();
        auto state = read_knowledge_state_value(parse(text_of(write_knowledge_state_value(s))));
        ASSERT_TRUE(state.has_value()) << state.error().message;
        EXPECT_EQ(*state, s);
        EXPECT_EQ(parse(json::to_json(s)), write_knowledge_state_value(s));
        expect_round_trip(s, read_knowledge_state_value);
        for (const auto& op : s.operations) {
            // An action's array shape: the tag and then the variant's fields.
            json::Array shape{json::Value(std::string(kn::operation_type_name(op.action)))};
            // Builds the array by hand instead of taking it from the codec, so the field order is
            // stated here independently: node and label, from and into, or just node. The last
            // branch serves both split and hide.
            std::visit(
                [&](const auto& a) {
                    using A = std::decay_t<decltype(a)>;
                    if constexpr (std::is_same_v<A, kn::RenameNode>) {
                        shape.emplace_back(a.node);
                        shape.emplace_back(a.label);
                    } else if constexpr (std::is_same_v<A, kn::MergeNodes>) {
                        shape.emplace_back(a.from);
                        shape.emplace_back(a.into);
                    } else {
                        shape.emplace_back(a.node);
                    }
                },
                op.action);
            EXPECT_EQ(read_operation_action_value(json::Value(std::move(shape))), op.action);
        }

        // The record always has exactly one section, so it cannot equal a default one.
        kn::Record r{g.coin() ? kn::SourceKind::Document : kn::SourceKind::Recording, g.word(), {g.word()},
                     g.u(1ull << 40), g.opt_word()};
        // The reader gives an optional, since null is allowed there. This turns a null result into
        // a default Record, which then fails the comparison instead of an empty optional being
        // dereferenced.
        expect_round_trip(r, [](json::Value v) -> ReadResult<kn::Record> {
            auto read = read_ingest_record_value(std::move(v));
            if (!read) return std::unexpected(read.error());
            return read->value_or(kn::Record{});
        });
        expect_round_trip(c, read_contribution_value);

        kn::DossierStore d;
        // Words can repeat or be empty, so a later dossier may replace an earlier one under the
        // same key, and an empty key must survive the trip.
        for (std::uint64_t i = 0, n = g.u(3); i < n; ++i) d.dossiers[g.word()] = {g.word(), g.word(), g.u(99), g.coin()};
        expect_round_trip(d, read_dossiers_value);

        // Each optional member is present or not by chance, so packs with different gaps are
        // tried. The record and the contribution made above are used again as nested values.
        SourcePack p;
        if (g.coin()) p.sourceKind = kn::SourceKind::Document;
        p.sourceVersion = g.opt_word();
        if (g.coin()) p.record = r;
        if (g.coin()) p.contribution = c;
        p.modelId = g.opt_word();
        if (g.coin()) p.sourceVector = g.int8s();
        for (std::uint64_t i = 0, n = g.u(2); i < n; ++i) {
            p.labelVectors[g.word()] = {g.coin() ? std::optional(g.node_kind()) : std::nullopt, g.int8s()};
        }
        if (g.coin()) {
            // The dimensions are drawn apart from the lengths of the codes. The pack still has to
            // come back equal, so the reader does not compare the two.
            search::VectorPack vp{g.word(), g.u(8), {}};
            for (std::uint64_t i = 0, n = g.u(2); i < n; ++i) vp.chunks.push_back({g.word(), g.f32(), g.int8s()});
            p.searchVectors = vp;
        }
        expect_round_trip(p, read_source_pack_value);
    }
}

}  // namespace
}  // namespace dovar::sync
