/*
 * Tests the path from a source text to people, organizations, topics, relations, tasks and
 * decisions, first stage by stage, then as a whole. A source is split into parts, each reply is
 * read leniently, and its entries are cleaned, compared with the section text and mapped from part
 * numbers starting at 1 to zero-based source indexes. The later tests run extract_knowledge
 * through a globally set generator, which lets them watch requests, steps, the model lock and the
 * activity label. That label is shared state, so tests that set it put the old value back.
 */
#include "dovar/knowledge/extraction.hpp"
#include "dovar/knowledge/dossier_writer.hpp"
#include "dovar/text/plain_text.hpp"

#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <cmath>
#include <future>
#include <limits>
#include <string>
#include <vector>

#include "dovar/llm/knowledge_prompts.hpp"
#include "dovar/llm/prompt_tokens.hpp"
#include "model_support.h"
#include "tiny_gguf.hpp"

namespace dovar::knowledge::test {
namespace {

using Item = Extraction::Item;
using Statement = Extraction::Statement;
using Relation = Extraction::Relation;
using U32s = std::vector<std::uint32_t>;

// Writes each digest byte as two lowercase hex digits, high half first: 0xA7 becomes "a7". The 32
// bytes of SHA-256 therefore give 64 characters, the form used in the table below.
std::string sha256_hex(std::string_view text) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int size = 0;
    EVP_Digest(text.data(), text.size(), digest, &size, EVP_sha256(), nullptr);
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < size; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

// ---- Fixed texts ------------------------------------------------------------------------------

TEST(KnowledgePrompts, TextsAreFrozen) {
    struct Case {
        std::string_view text;
        std::size_t bytes;
        std::string_view sha;
    };
    // Length and hash pin every byte of the prompts and the grammar, so any edit to them, even of
    // a space, must be matched by new values here.
    const Case cases[] = {
        {llm::kExtractionInstructionEnglish, 815, "60b3c9ae7d93d568b6b6313f22a774d8ed7bfefa9eca50d26b9d45712f6143da"},
        {llm::kExtractionInstructionGerman, 918, "a55fb12c65123bfc192bf8acbb570f85ab64dfea7b4a6e56662cc8868015dbd9"},
        {llm::kExtractionGrammar, 1016, "8a8f3443bdae723c319e00dda1d3d563a8fc169b5686e4ea82259150031b7160"},
        {llm::kDossierSystemPromptEnglish, 409, "c67ad51770ed1c6a848f7935509d45c4a4eaf59d5dc284938a0b2feefbb7d704"},
        {llm::kDossierSystemPromptGerman, 424, "9014aaf002d40a75752160d7bcefd87d884e28f093c5a61cd14f92a6b8389a38"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(c.text.size(), c.bytes) << c.text.substr(0, 40);
        EXPECT_EQ(sha256_hex(c.text), c.sha) << c.text.substr(0, 40);
    }
    // Twelve line breaks and none at the end mean thirteen lines.
    EXPECT_EQ(std::count(llm::kExtractionGrammar.begin(), llm::kExtractionGrammar.end(), '\n'), 12);
    EXPECT_FALSE(llm::kExtractionGrammar.ends_with('\n'));
    EXPECT_EQ(llm::dossier_system_prompt("de"), llm::kDossierSystemPromptGerman);
    // A language without its own prompt gets the English one.
    EXPECT_EQ(llm::dossier_system_prompt("fr"), llm::kDossierSystemPromptEnglish);
}

TEST(KnowledgePrompts, GrammarLoadsOnATinyModel) {
    test_support::TempDataFolder folder("knowledge-grammar");
    const auto path = folder.root() / "tiny.gguf";
    ASSERT_TRUE(llm::testing::write_tiny_llama(path));
    auto model = llm::load_llama_model_file(path);
    ASSERT_TRUE(model);
    // The grammar text is only useful if the runtime can parse it against a loaded model's
    // vocabulary. A tiny generated model is enough for that, so no real weights are needed.
    EXPECT_TRUE(llm::grammar_usable(**model, std::string(llm::kExtractionGrammar)));
}

// ---- Parts ------------------------------------------------------------------------------------

TEST(ExtractionParts, TimeLabels) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    struct Case {
        std::optional<double> start;
        std::optional<std::string> heading;
        std::string label;
    };
    // Seconds are rounded before they are split: 3599.4 becomes 3599 and prints 59:59, while
    // 3599.5 becomes 3600 and prints 1:00:00. Hours appear only when there are any, and 3723 gives
    // 1:02:03. Negative and NaN starts count as zero. A start time wins over a heading, and with
    // neither the label is "-".
    const Case cases[] = {
        {0.0, std::nullopt, "0:00"},      {65.0, std::nullopt, "1:05"},   {3599.4, std::nullopt, "59:59"},
        {3599.5, std::nullopt, "1:00:00"}, {3723.0, std::nullopt, "1:02:03"}, {-3.0, std::nullopt, "0:00"},
        {nan, std::nullopt, "0:00"},      {0.5, std::nullopt, "0:01"},   {std::nullopt, "Plan", "Plan"},
        {std::nullopt, std::nullopt, "-"}, {12.0, "Plan", "0:12"},
    };
    for (const Case& c : cases) {
        SourceSection s;
        s.start = c.start;
        s.heading = c.heading;
        // The -99 only marks a missing start in the failure message.
        EXPECT_EQ(format_section_time(s), c.label) << c.start.value_or(-99);
    }
}

// Leaves start and heading unset, so the time field of the built line reads "-"; without a speaker
// the third field does too.
SourceSection section(std::string text, std::optional<std::string> speaker = std::nullopt) {
    SourceSection s;
    s.text = std::move(text);
    s.speaker = std::move(speaker);
    return s;
}

TEST(ExtractionParts, LinesAndPartBoundaries) {
    SourceText source{"s", "Titel", {section("Hallo", "Anna"), section("Welt")}};
    auto parts = build_extraction_chunks(source);
    ASSERT_EQ(parts.size(), 1U);
    EXPECT_EQ(parts[0].text, "# Titel\n[1 | - | Anna] Hallo\n[2 | - | -] Welt\n");

    // Title line (8 bytes) + line 1; the second line fills the part to exactly 6,000 bytes.
    const std::string first_line = "[1 | - | -] " + std::string(100, 'a') + "\n";
    const std::size_t room = 6000 - 8 - first_line.size() - std::string("[2 | - | -] \n").size();
    source.sections = {section(std::string(100, 'a')), section(std::string(room, 'b')), section("c")};
    parts = build_extraction_chunks(source);
    ASSERT_EQ(parts.size(), 2U);
    EXPECT_EQ(parts[0].text.size(), 6000U);
    EXPECT_EQ(parts[0].count, 2U);
    EXPECT_EQ(parts[1].text, "# Titel\n[1 | - | -] c\n");
    EXPECT_EQ(parts[1].first, 2U);

    // One byte more and the second section opens the next part as number 1.
    source.sections[1].text += 'b';
    parts = build_extraction_chunks(source);
    ASSERT_EQ(parts.size(), 2U);
    EXPECT_EQ(parts[0].count, 1U);
    EXPECT_TRUE(parts[1].text.starts_with("# Titel\n[1 | - | -] bb")) << parts[1].text.substr(0, 30);
    EXPECT_EQ(parts[1].first, 1U);
    // The section "c" joins the moved one, because the new part still has room for it.
    EXPECT_EQ(parts[1].count, 2U);

    // A section of 7 KB goes alone into a part, uncut.
    source.sections = {section("x"), section(std::string(7000, 'z')), section("y")};
    parts = build_extraction_chunks(source);
    // The small neighbours are not packed with the oversized section: x, z and y each get their
    // own part, even though x and y alone would fit together, since sections must stay in order.
    ASSERT_EQ(parts.size(), 3U);
    EXPECT_EQ(parts[1].count, 1U);
    EXPECT_GT(parts[1].text.size(), 7000U);
    EXPECT_EQ((std::vector<std::uint32_t>{parts[0].first, parts[1].first, parts[2].first}), (U32s{0, 1, 2}));

    // A title alone does not make a part, so an empty source causes no model call.
    EXPECT_TRUE(build_extraction_chunks(SourceText{"s", "T", {}}).empty());
}

// ---- Reading ----------------------------------------------------------------------------------

TEST(ExtractionReply, LenientFields) {
    struct Case {
        std::string json;
        std::string text;
        std::optional<std::uint32_t> number;
    };
    // Text and number are read independently from the same value. 2.5 keeps its text but is no
    // section number, and 4294967295 is the largest that fits while the next one gives none. In
    // strings, surrounding spaces and one leading plus are accepted for the number, yet the text
    // keeps them. Null, booleans, lists and objects read as empty text.
    const Case cases[] = {
        {R"("Anna")", "Anna", std::nullopt},  {"42", "42", 42},           {"2.5", "2.5", std::nullopt},
        {"-1", "-1", std::nullopt},           {"4294967295", "4294967295", 4294967295U},
        {"4294967296", "4294967296", std::nullopt},
        {R"(" +4 ")", " +4 ", 4},             {R"("12")", "12", 12},      {R"("+")", "+", std::nullopt},
        {R"("-3")", "-3", std::nullopt},      {R"("x")", "x", std::nullopt}, {R"("4294967296")", "4294967296", std::nullopt},
        {R"("++4")", "++4", std::nullopt},    {"null", "", std::nullopt}, {"true", "", std::nullopt},
        {"[1]", "", std::nullopt},            {"{}", "", std::nullopt},
    };
    for (const Case& c : cases) {
        auto v = json::parse_value(c.json);
        ASSERT_TRUE(v) << c.json;
        EXPECT_EQ(read_lenient_text(*v), c.text) << c.json;
        EXPECT_EQ(read_lenient_u32(*v), c.number) << c.json;
    }
    auto list = json::parse_value(R"([2, "3", " +4 ", "x", -1, 2.5])");
    // Entries that are no valid number are dropped one by one instead of failing the list, so "x",
    // -1 and 2.5 vanish and 2, 3, 4 remain in order.
    EXPECT_EQ(read_section_list(*list), (U32s{2, 3, 4}));
    // A bare number counts as a list of one.
    EXPECT_EQ(read_section_list(*json::parse_value("7")), (U32s{7}));
    EXPECT_EQ(read_section_list(*json::parse_value("null")), U32s{});
}

TEST(ExtractionReply, ShapesThatReadAndShapesThatDoNot) {
    const auto empty = read_extraction_reply("{}");
    ASSERT_TRUE(empty);
    EXPECT_EQ(*empty, Extraction{});

    // Entries may be objects with keys or arrays by position, and both forms can stand in one
    // list. Unknown keys such as "confidence" and "extra" are ignored. A blank owner becomes none,
    // the string "12" is read as section 12, and a missing or null section becomes 0, which the
    // later check treats as out of range.
    const auto read = read_extraction_reply(
        R"({"people": [{"name": "Anna", "confidence": 0.9}, ["Bert", [1, 2]]],
            "tasks": [{"text": "Angebot", "owner": "  ", "section": "12"}, ["Plan", "Anna"]],
            "decisions": [{"text": "Ja", "section": null}],
            "relations": [["Anna", "Bert", "kennt", 3]], "extra": {"x": [1]}})");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->people, (std::vector<Item>{{"Anna", {}}, {"Bert", {1, 2}}}));
    EXPECT_EQ(read->tasks, (std::vector<Statement>{{"Angebot", std::nullopt, 12}, {"Plan", "Anna", 0}}));
    EXPECT_EQ(read->decisions, (std::vector<Statement>{{"Ja", std::nullopt, 0}}));
    EXPECT_EQ(read->relations, (std::vector<Relation>{{"Anna", "Bert", "kennt", 3}}));
    // A name of the wrong type reads as empty text, so the entry survives reading; only the shape
    // of the lists and entries can make a reply fail here.
    EXPECT_EQ(read_extraction_reply(R"({"people": [{"name": true}]})")->people, (std::vector<Item>{{"", {}}}));

    // These fail as a whole: a list replaced by null or an object, entries that are bare strings,
    // a key given twice at the top or inside an entry, and text that is not strict JSON, such as a
    // trailing comma, a comment or an unclosed object.
    for (const char* bad : {R"({"people": null})", R"({"people": ["Anna"]})", R"({"topics": {}})",
                            R"({"people": [], "people": []})", R"({"people": [{"name": "a", "name": "b"}]})",
                            R"({"people": [],})", "{\"people\": [] // x\n}", "{"}) {
        EXPECT_FALSE(read_extraction_reply(bad)) << bad;
    }
}

// ---- Checking ---------------------------------------------------------------------------------

TEST(ExtractionCheck, CleaningTable) {
    struct Case {
        std::string in;
        std::size_t limit;
        std::optional<std::string> out;
    };
    // Quotes and markup signs are peeled from both ends, even when mixed as in '#Anna*'. A closing
    // U+201C goes, but U+201D stays. A line break vanishes without leaving a space, whereas a tab
    // with spaces shrinks to one space. Links, angle brackets and braces reject the text, as does
    // having nothing left. Text at the limit passes; one character more is refused, not cut.
    const Case cases[] = {
        {"Anna Müller", 80, "Anna Müller"},
        {"  **Anna**  ", 80, "Anna"},
        {"\u201EAnna\u201C", 80, "Anna"},
        {"\u201CAnna\u201D", 80, "Anna\u201D"},
        {"\u00ABAnna\u00BB", 80, "Anna"},
        {"'#Anna*'", 80, "Anna"},
        {"Anna\nM\u00FCller", 80, "AnnaM\u00FCller"},
        {"Anna\t  Bert", 80, "Anna Bert"},
        {"see HTTP://x", 80, std::nullopt},
        {"www.example.org", 80, std::nullopt},
        {"a <b>", 80, std::nullopt},
        {"{x}", 80, std::nullopt},
        {"\"\"", 80, std::nullopt},
        {std::string(80, 'a'), 80, std::string(80, 'a')},
        {std::string(81, 'a'), 80, std::nullopt},
        {std::string(40, 'l'), 40, std::string(40, 'l')},
        {std::string(41, 'l'), 40, std::nullopt},
        {std::string(300, 't'), 300, std::string(300, 't')},
        {std::string(301, 't'), 300, std::nullopt},
    };
    for (const Case& c : cases) EXPECT_EQ(clean_extracted_text(c.in, c.limit), c.out) << c.in;

    // Part numbers 1 to 5 map to 10 + n - 1, so 1 gives 10 and 5 gives 14. The values 0 and 6 lie
    // outside the part and are dropped, and the result is sorted without duplicates.
    EXPECT_EQ(map_section_numbers(U32s{5, 1, 0, 6, 1}, 10, 5), (U32s{10, 14}));
    EXPECT_TRUE(text_contains_word("anna mueller kam", "mueller"));
    // A longer word that merely begins with the searched one does not count, which is why
    // "muellers" does not prove "mueller".
    EXPECT_FALSE(text_contains_word("anna muellers kam", "mueller"));
    EXPECT_FALSE(text_contains_word("anna", ""));
}

// Holds the sections and builds the part around them for each check. The default first of 10 makes
// mapped indexes differ from the part's own numbers, so a forgotten mapping shows up in the
// results.
struct CheckedPart {
    std::vector<SourceSection> sections;
    std::string title = "Treffen";
    std::uint32_t first = 10;

    Extraction check(const Extraction& reply, std::vector<std::string> names = {}) const {
        const ExtractionPart part{first, static_cast<std::uint32_t>(sections.size()), sections, title};
        return check_extraction_part(reply, part, names);
    }
};

TEST(ExtractionCheck, GroundingLimitsAndSections) {
    CheckedPart part;
    part.sections = {section("Dr. Anna Müller und Bert sprechen mit der Firma Acme."),
                     section("Der Kunde Meier und Sprecher 1 planen Budgetplanungen."),
                     section("Team Nord trifft Schmidts Leute."), section("Ich komme."), section("Ende.")};
    Extraction reply;
    // "Dr. Anna Müller" is the same person as the first entry, so no second item appears, and its
    // section 2 is not added to the first one's 10 and 14. "Schmidt" occurs in the text only as
    // "Schmidts", and "Dora" neither there nor among the names, so both go.
    reply.people = {{"Anna Müller", {1, 5, 0, 6}}, {"Dr. Anna Müller", {2}}, {"Kunde Meier", {}},
                    {"Sprecher 1", {}}, {"Team Nord", {}}, {"Ich", {}}, {"Schmidt", {}}, {"Carla", {1}},
                    {"Dora", {}}, {"Bert", {3}}};
    // "Schmidts" stands in the text as a whole word and stays, while "Schmid" is only the start of
    // one and is dropped.
    reply.organizations = {{"Acme", {1}}, {"Schmidts", {}}, {"Schmid", {}}};
    // "Budget" is found through the prefix "budge" of "Budgetplanungen". "Nord Ost" stays because
    // "Nord" has four characters and occurs; "Ich du" has no word long enough to try.
    reply.topics = {{"Budget", {2}}, {"Budgetplanung", {}}, {"Leute", {}}, {"Nord Ost", {}}, {"Ich du", {}}};
    // The third relation joins Anna Müller with herself once the title and the umlaut spelling are
    // evened out. "Unbekannt" is not a kept entity. Section 6 of the fourth is out of range and
    // falls back to the part's first section, index 10.
    reply.relations = {{"Anna Müller", "Acme", "arbeitet bei", 1},   {"Anna Müller", "Carla", "kennt", 2},
                       {"Anna Müller", "Dr. Anna Mueller", "x", 1}, {"Bert", "Budget", std::string(41, 'l'), 6},
                       {"Bert", "Unbekannt", "x", 1}};
    // A statement with a bad section number is kept and placed at the part's first section, so 9
    // and 0 both become 10; item lists just lose such numbers. An unknown owner like "Dora" is
    // removed from the task without dropping it, but a text of 301 characters drops the whole
    // task.
    reply.tasks = {{"Angebot schreiben", "Carla", 2}, {"Plan", "Dora", 9}, {"Folien", "Bert", 0},
                   {std::string(301, 't'), std::nullopt, 1}};
    reply.decisions = {{"Ja", std::nullopt, 3}, {"Ja", std::nullopt, 3}};

    const Extraction out = part.check(reply, {"Carla"});
    // Stop words and inflected surnames are no people; "Carla" counts through the names.
    EXPECT_EQ(out.people, (std::vector<Item>{{"Anna Müller", {10, 14}}, {"Carla", {10}}, {"Bert", {12}}}));
    EXPECT_EQ(out.organizations, (std::vector<Item>{{"Acme", {10}}, {"Schmidts", {}}}));
    // Topics match by a five-character prefix; words under four characters are never tried.
    EXPECT_EQ(out.topics, (std::vector<Item>{{"Budget", {11}}, {"Budgetplanung", {}}, {"Leute", {}}, {"Nord Ost", {}}}));
    // Only kept entities may be joined, never one with itself; a too long label is emptied.
    EXPECT_EQ(out.relations, (std::vector<Relation>{{"Anna Müller", "Acme", "arbeitet bei", 10},
                                                    {"Anna Müller", "Carla", "kennt", 11},
                                                    {"Bert", "Budget", "", 10}}));
    EXPECT_EQ(out.tasks, (std::vector<Statement>{{"Angebot schreiben", "Carla", 11}, {"Plan", std::nullopt, 10},
                                                 {"Folien", "Bert", 10}}));
    // Equal statements are not merged, unlike people with the same name.
    EXPECT_EQ(out.decisions, (std::vector<Statement>{{"Ja", std::nullopt, 12}, {"Ja", std::nullopt, 12}}));
}

// The known names support a task owner, but a relation needs both ends among the entities kept
// from this reply. "Carla" is not in the reply's people, so the relation goes while her task keeps
// its owner.
TEST(ExtractionCheck, RelationToAPersonOnlyAmongTheNamesIsDropped) {
    CheckedPart part;
    part.sections = {section("Anna trifft Bert.")};
    Extraction reply;
    reply.people = {{"Anna", {1}}};
    reply.relations = {{"Anna", "Carla", "kennt", 1}};
    reply.tasks = {{"Plan", "Carla", 1}};
    const Extraction out = part.check(reply, {"Carla"});
    EXPECT_TRUE(out.relations.empty());
    ASSERT_EQ(out.tasks.size(), 1U);
    EXPECT_EQ(out.tasks[0].owner, "Carla");
}

TEST(ExtractionCheck, ThirtyPerListAtMost) {
    CheckedPart part;
    Extraction reply;
    std::string text;
    for (int i = 0; i < 35; ++i) {
        const std::string name = "Person" + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i);
        // The names must stand in the section text or they would be dropped before the limit is
        // reached. The task texts do not occur there and still count, since statements are not
        // compared with the text.
        text += name + " ";
        reply.people.push_back({name, {}});
        reply.tasks.push_back({"Aufgabe " + std::to_string(i), std::nullopt, 1});
    }
    part.sections = {section(text)};
    const Extraction out = part.check(reply);
    ASSERT_EQ(out.people.size(), 30U);
    // The cut takes the end of the list: the first 30 entries stay in reply order and the last 5
    // are lost.
    EXPECT_EQ(out.people.back().name, reply.people[29].name);
    EXPECT_EQ(out.tasks.size(), 30U);
}

// ---- The extraction over the model ------------------------------------------------------------

class ExtractKnowledge : public ModelStepTest {
public:
    // The size per section decides the number of parts. With 2,500 bytes a line takes 2,525, so
    // two lines and the title need 5,058 and a third would pass 6,000. With 5,000 bytes each
    // section fills a part of its own.
    static SourceText source_of(int sections, std::size_t bytes_each, std::string text = "Anna plant") {
        SourceText s{"src-1", "Titel", {}};
        for (int i = 0; i < sections; ++i) {
            s.sections.push_back(section(text + " " + std::string(bytes_each, 'x') + std::to_string(i)));
        }
        return s;
    }
};

// The object sits between other words and a second object follows. The tests expect Anna from the
// first one, so the reader must find where that object closes and ignore the rest.
constexpr std::string_view kAnnaReply =
    R"(Sure: {"people": [{"name": "Anna", "sections": [1]}], "organizations": [], "topics": [],
       "decisions": [{"text": "Start", "section": 1}], "tasks": [], "relations": []} and {"people": []})";

TEST_F(ExtractKnowledge, RequestsOnePerPartAndMergesThem) {
    install("quality");
    // One scripted reply serves both requests below, so each part reports Anna in its own section
    // 1.
    reply(std::string(kAnnaReply));
    // Three sections of ~2.5 KB: two parts; the second starts at index 2.
    const SourceText src = source_of(3, 2500);
    const auto result = extract_knowledge(src, true, {});
    ASSERT_TRUE(result) << result.error().code;
    const auto reqs = requests();
    ASSERT_EQ(reqs.size(), 2U);
    for (const auto& r : reqs) {
        EXPECT_EQ(r.model_path, model_file("quality"));
        EXPECT_EQ(r.max_new_tokens, 1200U);
        EXPECT_EQ(r.temperature, 0.0f);
        EXPECT_EQ(r.grammar, std::string(llm::kExtractionGrammar));
        EXPECT_EQ(r.system_prompt, llm::kExtractionInstructionEnglish);
        // The source text travels in the user text and must not leak into the system prompt, which
        // stays the same for every part.
        EXPECT_EQ(r.system_prompt.find("Anna plant"), std::string::npos);
    }
    const auto chunks = build_extraction_chunks(src);
    EXPECT_EQ(reqs[0].user_text, chunks[0].text);
    EXPECT_EQ(reqs[1].user_text, chunks[1].text);
    EXPECT_TRUE(reqs[1].user_text.starts_with("# Titel\n[1 | - | -] Anna plant"));

    // One person named in both parts: one item with the union; decisions stay twice.
    EXPECT_EQ(result->people, (std::vector<Item>{{"Anna", {0, 2}}}));
    // Section 1 of the first part is source index 0, and section 1 of the second part is index 2,
    // because that part starts there.
    EXPECT_EQ(result->decisions, (std::vector<Statement>{{"Start", std::nullopt, 0}, {"Start", std::nullopt, 2}}));

    const auto steps = finished_steps();
    // Each part finishes a step of its own, under the source's id.
    ASSERT_EQ(steps.size(), 2U);
    EXPECT_EQ(steps[0].step, "extract");
    EXPECT_EQ(steps[0].op, "src-1");
    EXPECT_TRUE(steps[0].ok);
    EXPECT_EQ(steps[0].metric("tokens"), 0);
}

TEST_F(ExtractKnowledge, UnreadableRepliesAndFailures) {
    install("quality");
    const SourceText src = source_of(3, 5000);  // three parts
    const std::string bad = R"({"people": null})";

    // The first part unreadable: the whole extraction fails, later parts untried.
    reply(bad);
    // This good reply is queued to show that it is not used: one request in total means the run
    // stopped after the first part.
    reply(std::string(kAnnaReply));
    auto result = extract_knowledge(src, true, {});
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "E-LLM-01");
    EXPECT_EQ(requests().size(), 1U);

    // After a good first part an unreadable second one is skipped.
    generator_ = std::make_shared<llm::ScriptedGenerator>();
    // A new generator starts with no queued replies and no recorded requests, so the count of 3
    // below covers this run alone.
    llm::set_generator(generator_);
    reply(std::string(kAnnaReply));
    reply(bad);
    reply(std::string(kAnnaReply));
    result = extract_knowledge(src, true, {});
    ASSERT_TRUE(result);
    EXPECT_EQ(requests().size(), 3U);
    // Index 1 is missing because its part was skipped; the parts around it still map to 0 and 2.
    EXPECT_EQ(result->people, (std::vector<Item>{{"Anna", {0, 2}}}));

    // A reply without an object, or cut off before it closes, is a failed run.
    for (const char* text : {"no object at all", R"({"people": [{"name": "Anna")"}) {
        generator_ = std::make_shared<llm::ScriptedGenerator>();
        llm::set_generator(generator_);
        reply(text);
        result = extract_knowledge(src, true, {});
        ASSERT_FALSE(result) << text;
        EXPECT_EQ(result.error().code, "E-LLM-01");
        EXPECT_EQ(finished_steps().back().code, "E-LLM-01");
    }
}

TEST_F(ExtractKnowledge, LanguageNoSectionsAndNoModel) {
    install("quality");
    reply(R"({})");
    // The flag selects the instruction language: false gives the German text, true the English
    // one. The empty object is a valid reply, so the call succeeds without finding anything.
    ASSERT_TRUE(extract_knowledge(source_of(1, 1), false, {}));
    ASSERT_EQ(requests().size(), 1U);
    EXPECT_EQ(requests()[0].system_prompt, llm::kExtractionInstructionGerman);

    const std::size_t steps = finished_steps().size();
    // Without sections there is no part, so the result is an empty success that makes no request
    // and finishes no step.
    auto none = extract_knowledge(SourceText{"s", "T", {}}, true, {});
    ASSERT_TRUE(none);
    EXPECT_EQ(*none, Extraction{});
    EXPECT_EQ(requests().size(), 1U);
    EXPECT_EQ(finished_steps().size(), steps);

    std::filesystem::remove_all(root_ / "modelle");
    const std::string before = llm::llm_activity();
    auto missing = extract_knowledge(source_of(1, 1), true, {});
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().code, "E-MODEL-01");
    // The detail "llm" is part of the expected error, so comparing the code alone would not be
    // enough.
    EXPECT_EQ(missing.error(), app_error_with_detail(ErrorCode::E_MODEL_01, "llm"));
    // The run ends before it can leave an activity label behind.
    EXPECT_EQ(llm::llm_activity(), before);
}

TEST_F(ExtractKnowledge, FastModelStandsInForQuality) {
    install("fast");
    reply("{}");
    ASSERT_TRUE(extract_knowledge(source_of(1, 1), true, {}));
    // With only the "fast" model installed, its file is used instead of reporting a missing model.
    EXPECT_EQ(requests().at(0).model_path, model_file("fast"));
}

// Notes the work label and the lock while it answers.
class WatchingGenerator final : public llm::Generator {
public:
    Result<llm::GenerationOutput> generate(const llm::GenerationRequest&) override {
        labels.push_back(llm::llm_activity());
        // The worker's lock is re-entrant for this thread and held.
        held.push_back(!std::async(std::launch::async, [] {
                            // The attempt runs on another thread, since a re-entrant lock would
                            // let the holding thread succeed and prove nothing. If it does get the
                            // lock, it must give it back on that same thread, and the entry is
                            // recorded as not held.
                            const bool got = llm::llm_model_lock().try_lock();
                            if (got) llm::llm_model_lock().unlock();
                            return got;
                        }).get());
        return llm::ScriptedGenerator::reply("{}");
    }
    std::vector<std::string> labels;
    std::vector<bool> held;
};

TEST_F(ExtractKnowledge, LabelAndLockDuringEachPart) {
    install("quality");
    auto watching = std::make_shared<WatchingGenerator>();
    llm::set_generator(watching);
    // The exchange returns the previous label, which is kept to be put back at the end; "before"
    // is a marker to recognise after the run.
    const std::string before = llm::exchange_llm_activity("before");
    ASSERT_TRUE(extract_knowledge(source_of(2, 5000), true, {}));
    EXPECT_EQ(watching->labels, (std::vector<std::string>{"knowledge.extract", "knowledge.extract"}));
    // Two sections of 5,000 bytes give two parts, so label and lock are each noted twice.
    EXPECT_EQ(watching->held, (std::vector<bool>{true, true}));
    // The run must restore the label it found, not simply clear it.
    EXPECT_EQ(llm::llm_activity(), "before");
    llm::exchange_llm_activity(before);
    EXPECT_TRUE(llm::llm_model_lock().try_lock());
    // Balances the successful attempt above, so that the shared lock is not left held for later
    // tests.
    llm::llm_model_lock().unlock();
}

}  // namespace
}  // namespace dovar::knowledge::test

namespace dovar::knowledge::test {
namespace {

// The real runtime with a small budget, keeping each reply.
class CappedRuntime final : public llm::Generator {
public:
    Result<llm::GenerationOutput> generate(const llm::GenerationRequest& request) override {
        // The request arrives as const, so the lower limit goes into a copy. Capping at 16 tokens
        // instead of the usual 1,200 keeps the run short while model path, grammar and prompts
        // pass through unchanged.
        llm::GenerationRequest capped = request;
        capped.max_new_tokens = std::min<std::uint32_t>(request.max_new_tokens, 16);
        auto out = llm::generate_text(capped);
        // A failed call leaves "<error>" in the list, so the count still matches the number of
        // calls and a later check shows what happened.
        replies.push_back(out ? out->text : std::string("<error>"));
        return out;
    }
    std::vector<std::string> replies;
};

TEST_F(ExtractKnowledge, OnATinyRealModel) {
    install("quality");
    // Overwrites the installed file with a model that can really be loaded.
    ASSERT_TRUE(llm::testing::write_tiny_llama(model_file("quality")));
    auto runtime = std::make_shared<CappedRuntime>();
    llm::set_generator(runtime);
    const std::string label = llm::exchange_llm_activity("before");

    const auto extraction = extract_knowledge(source_of(1, 10), true, {});
    ASSERT_EQ(runtime->replies.size(), 1U);
    const std::string& r = runtime->replies[0];
    ASSERT_TRUE(r.starts_with("{")) << r;
    // The model's weights carry no knowledge, so this opening comes from the grammar: a brace, at
    // most one space or line break, then the "people" key.
    std::string_view rest = std::string_view(r).substr(1);
    if (rest.starts_with(' ') || rest.starts_with('\n')) rest.remove_prefix(1);
    EXPECT_TRUE(rest.starts_with("\"people\":")) << r;
    // Sixteen tokens may end before the object closes, so success is not required; if the run
    // fails, it must be with the code for an unusable reply.
    if (!extraction) {
        EXPECT_EQ(extraction.error().code, "E-LLM-01");
    }

    const auto text = generate_knowledge_text("cluster-1", "cluster", "Name the terms.", "Anna\nBudget", 16);
    if (text) {
        // Stripping the markup a second time must change nothing, which shows that the returned
        // text has already been through it.
        EXPECT_EQ(*text, text::strip_markdown_markup(*text));
    } else {
        EXPECT_EQ(text.error().code, "E-LLM-01");
    }
    // The real runtime counts running generations, and both calls must have ended their own,
    // whether they succeeded or not.
    EXPECT_EQ(llm::active_generations(), 0U);
    EXPECT_EQ(llm::llm_activity(), "before");
    llm::exchange_llm_activity(label);
    // The runtime may keep the loaded model cached, so it is released here and the tiny model does
    // not stay in memory after the test.
    llm::release_llm_model_cache();
}

}  // namespace
}  // namespace dovar::knowledge::test
