// Entity ids, their key, the matching of names to the library's people and
// the writing of an extraction into a contribution with its quotes.

#include <gtest/gtest.h>

#include <array>

#include "dovar/common/hex.hpp"
#include "dovar/knowledge/entity.hpp"
#include "dovar/storage/keychain.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "support.h"

namespace dovar::knowledge::test {
namespace {

// Expects exactly 64 hex digits, since the decoded bytes are copied into an array of 32.
Key32 key_from_hex(std::string_view hex) {
    const auto bytes = hex_decode(hex).value();
    std::array<std::uint8_t, 32> a{};
    std::copy(bytes.begin(), bytes.end(), a.begin());
    return Key32(std::span<const std::uint8_t, 32>(a));
}

const Key32& test_key() {
    // Built once and kept to the end of the program, so the returned reference stays valid for any
    // scope or call that uses it.
    static const Key32 k = key_from_hex("000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f");
    return k;
}

Person person(std::string id, std::string first, std::string last) {
    Person p;
    p.id = std::move(id);
    p.firstName = std::move(first);
    p.lastName = std::move(last);
    return p;
}

// The tests pass names in their folded form, such as "rechnung pruefen" for "Rechnung prüfen",
// because that form is what the expected ids are made of.
std::string id_of(NodeKind kind, std::string_view name) { return compute_entity_id(test_key(), kind, name); }

TEST(EntityId, IsTheHmacOfKindSeparatorAndName) {
    // printf 'organization\x1facme gmbh' | openssl dgst -sha256 -mac HMAC -macopt hexkey:0001…1f
    EXPECT_EQ(id_of(NodeKind::Organization, "acme gmbh"),
              "cc483ca817cc0d6e86b248a395d6ec55be0cdfa359495cc5388432fb331e7e76");
    // The kind is part of the hashed message, so a topic and an organization of the same name
    // remain two entities.
    EXPECT_NE(id_of(NodeKind::Topic, "acme gmbh"), id_of(NodeKind::Organization, "acme gmbh"));
}

TEST(EntityId, AScopeGivesTheSameIdsForEveryKindAndKey) {
    const std::string org = id_of(NodeKind::Organization, "acme gmbh");
    const std::string topic = id_of(NodeKind::Topic, "acme gmbh");
    const Key32 other = key_from_hex("1f1e1d1c1b1a191817161514131211100f0e0d0c0b0a09080706050403020100");
    // Made before the scope opens, so that the ids inside it are compared with ones computed
    // without it.
    const std::string other_org = compute_entity_id(other, NodeKind::Organization, "acme gmbh");
    {
        // Ids remembered by the scope have to be told apart by kind and key as well as by name. A
        // lookup by name alone would give the organization's id to the topic, or this key's id to
        // the other key.
        EntityIdScope scope(test_key());
        for (int round = 0; round < 2; ++round) {  // the second round is answered from the ids made
            EXPECT_EQ(id_of(NodeKind::Organization, "acme gmbh"), org);
            EXPECT_EQ(id_of(NodeKind::Topic, "acme gmbh"), topic);
            EXPECT_EQ(compute_entity_id(other, NodeKind::Organization, "acme gmbh"), other_org);
        }
    }
    EXPECT_EQ(id_of(NodeKind::Organization, "acme gmbh"), org);
}

TEST(EntityId, LocalKeyIsHkdfOfTheDataKeyWithTheKnowledgeLabels) {
    // openssl kdf -keylen 32 -kdfopt digest:SHA256 -kdfopt hexkey:0001…1f
    //   -kdfopt salt:dovar-knowledge -kdfopt info:dovar-knowledge-entity-id-v1 HKDF
    const auto local = derive_local_entity_id_key(test_key());
    ASSERT_TRUE(local);
    // The result is compared with a value from an outside HKDF tool, which pins the salt and info
    // labels. Changing either would give every entity a new id.
    EXPECT_EQ(hex_encode(ByteSpan(local->data(), 32)),
              "db7883a63fdac65acf8c3e787ad4350ab2fe67d45ed0080d59b6e4e88a771f57");
}

class EntityKeyTest : public KnowledgeTest {
protected:
    void SetUp() override {
        KnowledgeTest::SetUp();
        // The cached key and the key source outlive a single test, so both are reset before and
        // after each one; otherwise a vault key set in one test would reach the next.
        forget_entity_id_key();
        storage::set_entity_key_source({});
    }
    void TearDown() override {
        // Undone in reverse, while the base fixture is still in place.
        storage::set_entity_key_source({});
        forget_entity_id_key();
        KnowledgeTest::TearDown();
    }
};

TEST_F(EntityKeyTest, WithoutAVaultTheKeyComesFromTheDataKey) {
    const auto data = storage::keychain_secret_32(storage::KeychainItem::DataKey);
    ASSERT_TRUE(data);
    const auto key = derive_entity_id_key();
    ASSERT_TRUE(key);
    // With no key source set, the entity key is the HKDF of the keychain's data key and not the
    // data key itself.
    EXPECT_EQ(*key, *derive_local_entity_id_key(*data));
}

TEST_F(EntityKeyTest, TheVaultKeyIsUsedAsItIs) {
    const Key32 vault = key_from_hex("ffeeddccbbaa99887766554433221100ffeeddccbbaa99887766554433221100");
    // The lambda holds its own copy of the key, as the source remains set after this test body has
    // ended.
    storage::set_entity_key_source([vault] { return std::optional<Key32>(vault); });
    const auto key = derive_entity_id_key();
    ASSERT_TRUE(key);
    EXPECT_EQ(*key, vault);
}

TEST_F(EntityKeyTest, AKeychainFailureIsEApp04AndCachesNothing) {
    // Without this a data key kept in memory could answer, and the failing keychain would not be
    // asked.
    storage::clear_key_cache();
    folder_.secrets()->fail_always(platform::SecretStoreError::Unavailable);
    const auto key = derive_entity_id_key();
    ASSERT_FALSE(key);
    EXPECT_EQ(key.error().code, "E-APP-04");
    EXPECT_FALSE(testing::entity_key_cache_state().first);

    folder_.secrets()->fail_always(std::nullopt);
    // The failure was not remembered, so the next call reads the keychain again and succeeds.
    EXPECT_TRUE(derive_entity_id_key());
}

TEST_F(EntityKeyTest, DroppingTheCachesZeroesTheKey) {
    ASSERT_TRUE(derive_entity_id_key());
    auto [valid, bytes] = testing::entity_key_cache_state();
    ASSERT_TRUE(valid);
    // Makes sure there is something to erase, or the zero check at the end would prove nothing.
    ASSERT_FALSE(bytes.is_zero());

    clear_knowledge_caches();
    std::tie(valid, bytes) = testing::entity_key_cache_state();
    EXPECT_FALSE(valid);
    // Clearing the flag is not enough: the key bytes themselves must be gone from memory.
    EXPECT_TRUE(bytes.is_zero());
}

TEST(EntityPeople, MatchByName) {
    const std::vector<Person> library = {
        person("p1", "Anna", "Becker"),   person("p2", "Jonas", "Weber"), person("p3", "Jonas", "Roth"),
        person("p4", "Lena", "Müller"),   person("p5", "Piotr", "Nowak"),       person("p6", "Anna", "Becker"),
    };
    const auto people = index_known_people(test_key(), library);
    // A person of the library gets an id made from "@" and the person id, not from the name. Two
    // people with the same name thus stay apart, and a changed name keeps its node.
    const auto node = [&](std::string_view pid) { return id_of(NodeKind::Person, "@" + std::string(pid)); };
    struct Case {
        const char* name;
        PersonMatch expected;
    };
    // A full name leads straight to the person's node. A first or last name alone keeps a node of
    // its own and adds an alias to the person, provided only one fits: "Weber" points to p2, while
    // "Jonas" fits p2 and p3 and points to neither. Titles and case are ignored, and an unknown or
    // empty name has no alias.
    const std::vector<Case> cases = {
        {"Dr. ANNA becker", {node("p1"), "p1", std::nullopt}},  // full name, the first entry wins
        {"Lena Mueller", {node("p4"), "p4", std::nullopt}},     // umlauts fold
        {"Lena", {id_of(NodeKind::Person, "lena"), std::nullopt, std::pair{id_of(NodeKind::Person, "lena"), node("p4")}}},
        {"Nowak", {id_of(NodeKind::Person, "nowak"), std::nullopt, std::pair{id_of(NodeKind::Person, "nowak"), node("p5")}}},
        // Two people share the first name and none has it as last name: no alias.
        {"Jonas", {id_of(NodeKind::Person, "jonas"), std::nullopt, std::nullopt}},
        {"Weber", {id_of(NodeKind::Person, "weber"), std::nullopt, std::pair{id_of(NodeKind::Person, "weber"), node("p2")}}},
        {"Unbekannt", {id_of(NodeKind::Person, "unbekannt"), std::nullopt, std::nullopt}},
        {"", {id_of(NodeKind::Person, ""), std::nullopt, std::nullopt}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(match_person_by_name(test_key(), people, c.name), c.expected);
    }
}

Contribution stored_contribution() {
    Contribution c;
    c.sourceId = "src-1";
    // Must equal the fingerprint handed to apply_extraction, or the extraction is not applied.
    c.fingerprint = "fp";
    // Kept: a structural speaker and alias. Replaced: an earlier extraction's entries.
    c.mentions.push_back(Mention{id_of(NodeKind::Person, "@p1"), NodeKind::Person, "Anna Becker", {2}, true, "p1", true});
    c.mentions.push_back(Mention{"old", NodeKind::Topic, "Alt", {0}, false, std::nullopt, false});
    c.aliases.push_back(Alias{"a", "b", true});
    c.aliases.push_back(Alias{"c", "d", false});
    c.relations.push_back(RelationRef{"x", "y", "z", 0});
    return c;
}

SourceText three_sections() {
    // The extraction refers to these sections by index, 0 to 2.
    return SourceText{"src-1", "Titel", {{0.0, "Budget besprochen.", "Anna", {}}, {5.5, "Acme liefert.", {}, "Plan"},
                                         {9.0, "Jonas schreibt.", {}, {}}}};
}

TEST(EntityExtraction, ReplacesTheEarlierExtractionAndKeepsStructure) {
    const std::vector<Person> library = {person("p1", "Anna", "Becker"), person("p2", "Jonas", "Weber")};
    const auto people = index_known_people(test_key(), library);
    Extraction e;
    // The first name is that of the stored speaker, who already has section 2. The result must
    // hold 0 and 2 once each.
    e.people = {{"anna becker", {0, 2}}, {"Jonas", {2}}};
    e.organizations = {{"Acme GmbH", {1}}};
    // Both spellings fold to one id but are kept as two mentions, each with its own label.
    e.topics = {{"Budget", {0}}, {"budget", {0}}};
    e.decisions = {{"Budget freigeben", std::nullopt, 0}};
    // Jonas is among the extracted people, so his task gets a relation to him. "Niemand" is not,
    // and that task remains without one.
    e.tasks = {{"Angebot schreiben", "Jonas", 2}, {"Rechnung prüfen", "Niemand", 1}};
    // The second relation is dropped because "Unbekannt" does not occur among the extracted names.
    e.relations = {{"Jonas", "Acme GmbH", "arbeitet mit", 1}, {"Jonas", "Unbekannt", "kennt", 1}};

    Contribution c = stored_contribution();
    const auto labels = apply_extraction(c, "fp", e, test_key(), people, "verantwortlich", three_sections());

    const std::string anna = id_of(NodeKind::Person, "@p1");
    const std::string jonas = id_of(NodeKind::Person, "jonas");
    const std::string acme = id_of(NodeKind::Organization, "acme gmbh");
    const std::string budget = id_of(NodeKind::Topic, "budget");
    // Tasks and decisions carry the source id in their name, so equal wording in two sources gives
    // two nodes. The literal is split because a hex escape takes in all hex digits that follow,
    // and the "a" of "angebot" would become part of it.
    const std::string task = id_of(NodeKind::Task, "src-1\x1f" "angebot schreiben");
    const std::string open = id_of(NodeKind::Task, "src-1\x1f" "rechnung pruefen");
    const std::string decision = id_of(NodeKind::Decision, "src-1\x1f" "budget freigeben");
    const std::vector<Mention> mentions = {
        // The person named like the kept speaker adds its sections there.
        {anna, NodeKind::Person, "Anna Becker", {0, 2}, true, "p1", true},
        {jonas, NodeKind::Person, "Jonas", {2}, false, std::nullopt, false},
        {acme, NodeKind::Organization, "Acme GmbH", {1}, false, std::nullopt, false},
        {budget, NodeKind::Topic, "Budget", {0}, false, std::nullopt, false},
        {budget, NodeKind::Topic, "budget", {0}, false, std::nullopt, false},
        {decision, NodeKind::Decision, "Budget freigeben", {0}, false, std::nullopt, false},
        {task, NodeKind::Task, "Angebot schreiben", {2}, false, std::nullopt, false},
        {open, NodeKind::Task, "Rechnung prüfen", {1}, false, std::nullopt, false},
    };
    EXPECT_EQ(c.mentions, mentions);
    // The structural alias stays and the extracted one from "c" to "d" is gone. The new alias
    // arises because "Jonas" is the first name of p2 alone in this library.
    EXPECT_EQ(c.aliases, (std::vector<Alias>{{"a", "b", true}, {jonas, id_of(NodeKind::Person, "@p2"), false}}));
    // The relation stored before is gone. The one made from the task comes first and has the label
    // passed by the caller and the task's section, 2.
    EXPECT_EQ(c.relations, (std::vector<RelationRef>{{task, jonas, "verantwortlich", 2}, {jonas, acme, "arbeitet mit", 1}}));
    EXPECT_EQ(c.extractionFingerprint, "fp");
    // The keys are in ascending order, so 0 and 1 at the front and 2 at the end leave no room for
    // a further quote.
    EXPECT_EQ(std::vector<std::uint32_t>({0, 1, 2}),
              (std::vector<std::uint32_t>{c.quotes.begin()->first, std::next(c.quotes.begin())->first,
                                          c.quotes.rbegin()->first}));
    EXPECT_EQ(c.quotes.at(1), (QuoteRef{5.5, "Plan", "Acme liefert."}));
    // Labels are returned for organizations and topics, but not for people, tasks or decisions.
    EXPECT_EQ(labels, (std::vector<LabelItem>{{acme, NodeKind::Organization, "Acme GmbH"},
                                              {budget, NodeKind::Topic, "Budget"},
                                              {budget, NodeKind::Topic, "budget"}}));

    // Twice gives the same contribution.
    Contribution again = c;
    (void)apply_extraction(again, "fp", e, test_key(), people, "verantwortlich", three_sections());
    // The second run has to remove the entries of the first before adding its own, and must not
    // list the speaker's sections twice.
    EXPECT_EQ(again, c);

    // The same organisation in another source has the same id; the same task another.
    Contribution other;
    other.sourceId = "src-2";
    other.fingerprint = "g";
    (void)apply_extraction(other, "g", e, test_key(), people, "responsible", three_sections());
    // The order of mentions is people, organizations, topics, decisions, tasks. With two people
    // first, the organization is at 2 and the first task at 6.
    EXPECT_EQ(other.mentions[2].id, acme);
    EXPECT_NE(other.mentions[6].id, task);
}

TEST(EntityExtraction, AnotherTextsFingerprintChangesNothing) {
    Contribution c = stored_contribution();
    const Contribution before = c;
    Extraction e;
    e.topics = {{"Budget", {0}}};
    // The contribution was made from the text "fp", so section numbers that belong to "newer"
    // could point to the wrong places. Nothing is written, and even the earlier topic "Alt" stays.
    EXPECT_TRUE(apply_extraction(c, "newer", e, test_key(), {}, "responsible", three_sections()).empty());
    EXPECT_EQ(c, before);
}

TEST(EntityQuotes, CutAtAWordAndSkipMissingSections) {
    std::string long_text(267, 'a');
    long_text += ' ';
    long_text += std::string(232, 'b');  // 500 characters; 280 falls inside the b-word, 12 bytes after the space
    const std::string hundred(100, 'c');
    Contribution c;
    // Section 7 does not exist and is skipped, and section 1 is named twice but quoted once, which
    // leaves two quotes.
    c.mentions.push_back(Mention{"m", NodeKind::Topic, "x", {7, 1, 0, 1}, false, std::nullopt, false});
    build_contribution_quotes(c, std::vector<SourceSection>{{1.0, long_text, {}, {}}, {{}, hundred, {}, "H"}});
    ASSERT_EQ(c.quotes.size(), 2u);
    // The cut goes back from 280 to the last space, at 267, and that space is not kept.
    EXPECT_EQ(c.quotes.at(0).text, std::string(267, 'a'));
    EXPECT_EQ(c.quotes.at(0).start, 1.0);
    // A text below the limit is quoted whole, and a section without a start time gives a quote
    // without one.
    EXPECT_EQ(c.quotes.at(1), (QuoteRef{std::nullopt, "H", hundred}));
}

}  // namespace
}  // namespace dovar::knowledge::test
