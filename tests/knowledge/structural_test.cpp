// The structural part of a contribution: what follows from a source alone.

#include <gtest/gtest.h>

#include "dovar/knowledge/admission.hpp"
#include "dovar/knowledge/entity.hpp"
#include "dovar/knowledge/source.hpp"

namespace dovar::knowledge::test {
namespace {

// A fixed key of 32 bytes, each 7, built on first use. Entity ids depend on the key, so the code
// under test and the expected values must share it.
const Key32& key() {
    static const Key32 k = [] {
        std::array<std::uint8_t, 32> a{};
        a.fill(7);
        return Key32(std::span<const std::uint8_t, 32>(a));
    }();
    return k;
}

// Expected ids come from the same function as the real ones, so the tests check which kind and
// name went into an id and not its digits.
std::string id_of(NodeKind kind, std::string_view name) { return compute_entity_id(key(), kind, name); }

struct Fixture {
    std::unique_ptr<KnowledgeSource> source;
    BrainWorkItem item;
};

// Builds a document source and the work item that belongs to it, with document and hints both
// taken from that source. The id "doc", the time 42 and the fingerprint "fp-1" come back in the
// expected contributions. The title in the metadata is only a fallback: a title in the note's
// front matter takes its place.
Fixture note(std::string_view text) {
    DocumentMeta m;
    m.id = "doc";
    m.title = "Gespeichert";
    m.recordedMs = 42;
    Fixture f;
    f.source = make_document_source(m, std::string(text));
    f.item.document = f.source->search_document();
    f.item.hints = f.source->mention_hints();
    f.item.fingerprint = "fp-1";
    return f;
}

Person person(std::string id, std::string first, std::string last) {
    Person p;
    p.id = std::move(id);
    p.firstName = std::move(first);
    p.lastName = std::move(last);
    return p;
}

// "Eva Klein" matches the library person p1 and gets an id made from "@p1". "Eva" alone gets an id
// from the folded name, and an alias ties it to p1.
TEST(StructuralContribution, NotePeopleTagsAndLinks) {
    const std::vector<Person> library = {person("p1", "Eva", "Klein")};
    const auto people = index_known_people(key(), library);
    Fixture f = note("---\ntitle: Plan\ntags: [Projekt]\npeople: [Eva, Eva Klein]\n---\n# Kopf\n\nSiehe [[projekt]].\n");
    const Contribution c = refresh_structural_contribution(*f.source, f.item, key(), people, std::nullopt, 99);

    EXPECT_EQ(c.sourceId, "doc");
    EXPECT_EQ(c.kind, SourceKind::Document);
    EXPECT_EQ(c.title, "Plan");
    EXPECT_EQ(c.recordedMs, 42u);
    EXPECT_EQ(c.fingerprint, "fp-1");
    EXPECT_EQ(c.updatedMs, 99u);
    const std::string topic = id_of(NodeKind::Topic, "projekt");
    const std::string eva = id_of(NodeKind::Person, "eva");
    // The last field marks a mention as structural. The section lists are empty because front
    // matter and links cite no section.
    EXPECT_EQ(c.mentions, (std::vector<Mention>{
                              {eva, NodeKind::Person, "Eva", {}, false, std::nullopt, true},
                              {id_of(NodeKind::Person, "@p1"), NodeKind::Person, "Eva Klein", {}, false, "p1", true},
                              {topic, NodeKind::Topic, "Projekt", {}, false, std::nullopt, true},
                          }));
    EXPECT_EQ(c.aliases, (std::vector<Alias>{{eva, id_of(NodeKind::Person, "@p1"), true}}));
    // The tag "Projekt" and the link "projekt" fold to one topic.
    EXPECT_EQ(c.links, (std::vector<LinkRef>{{"projekt", topic, "projekt"}}));
    EXPECT_TRUE(c.quotes.empty());  // no mention cites a section
}

TEST(StructuralContribution, SpeakersAreReplacedAndTheModelsEntriesKept) {
    Fixture f = note("# Kopf\n\nErster Abschnitt.\n\n# Zwei\n\nZweiter Abschnitt.\n");
    // The stored contribution mixes both kinds of entry: those whose last flag is true are
    // structural and get replaced, and those with false came from the model and must survive.
    Contribution stored;
    stored.sourceId = "doc";
    stored.kind = SourceKind::Document;
    stored.extractionFingerprint = "fp-0";
    stored.mentions = {{"old-speaker", NodeKind::Person, "Alt", {0}, true, "p-old", true},
                       {"model", NodeKind::Topic, "Thema", {1}, false, std::nullopt, false}};
    stored.aliases = {{"s1", "s2", true}, {"m1", "m2", false}};
    stored.relations = {{"model", "x", "l", 1}};
    stored.similar = {{"other", 0.7f}};
    // The note itself names no speakers, so the hint is set by hand. It cites section 0.
    f.item.hints.speakers = {{"p-new", "Neu", {0}}};

    const Contribution c = refresh_structural_contribution(*f.source, f.item, key(), {}, stored, 5);
    // "old-speaker" is gone, the model's mention stays in front and the new speaker follows with
    // an id made from "@p-new".
    EXPECT_EQ(c.mentions, (std::vector<Mention>{
                              {"model", NodeKind::Topic, "Thema", {1}, false, std::nullopt, false},
                              {id_of(NodeKind::Person, "@p-new"), NodeKind::Person, "Neu", {0}, true, "p-new", true},
                          }));
    // The structural alias s1 to s2 is dropped, since this source yields none to replace it.
    EXPECT_EQ(c.aliases, (std::vector<Alias>{{"m1", "m2", false}}));
    EXPECT_EQ(c.relations, stored.relations);
    EXPECT_EQ(c.similar, stored.similar);
    EXPECT_EQ(c.extractionFingerprint, "fp-0");
    // One quote for each cited section: 0 from the speaker and 1 from the model's topic.
    ASSERT_EQ(c.quotes.size(), 2u);
    EXPECT_EQ(c.quotes.at(1).heading, "Zwei");

    // Refreshing an unchanged source gives the stored contribution but for its time.
    Contribution again = refresh_structural_contribution(*f.source, f.item, key(), {}, c, 6);
    // The times 5 and 6 differ, but the comparison leaves updatedMs out. A different title does
    // count as a change.
    EXPECT_TRUE(contribution_unchanged(again, c));
    EXPECT_EQ(again.updatedMs, 6u);
    again.title = "anders";
    EXPECT_FALSE(contribution_unchanged(again, c));
}

TEST(StructuralContribution, APersonNamedLikeAKeptSpeakerJoinsItsMention) {
    // The extraction after the structural refresh: the named person adds sections there.
    Fixture f = note("# A\n\nEins.\n\n# B\n\nZwei.\n");
    f.item.hints.speakers = {{"p1", "Anna Becker", {0}}};
    Contribution c = refresh_structural_contribution(*f.source, f.item, key(), {}, std::nullopt, 1);
    Extraction e;
    // The extraction names the speaker again, this time in section 1 and without a person id.
    e.people = {{"Anna Becker", {1}}};
    SourceText text{"doc", "A", source_sections(f.item.document.pieces)};
    (void)apply_extraction(c, "fp-1", e, key(), {}, "responsible", text);
    // The equal name leads to the speaker's mention, so no second one is added. Its sections
    // become the union of {0} and {1}, and the quotes grow to cover both.
    ASSERT_EQ(c.mentions.size(), 1u);
    EXPECT_EQ(c.mentions[0].sections, (std::vector<std::uint32_t>{0, 1}));
    EXPECT_EQ(c.quotes.size(), 2u);
}

}  // namespace
}  // namespace dovar::knowledge::test
