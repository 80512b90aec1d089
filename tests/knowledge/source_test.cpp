// Knowledge sources over recordings and documents, piece keys, word tokens
// and the MinHash parameters.

#include <gtest/gtest.h>

#include "dovar/common/texts.hpp"
#include "dovar/knowledge/hash_id.hpp"
#include "dovar/knowledge/source.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/text/unicode.hpp"
#include "support.h"

namespace dovar::knowledge::test {
namespace {

// Checks how recordings and documents become knowledge sources: text is cut into pieces, and
// titles, times, languages and mention hints are derived from transcript lines or from a note's
// front matter and body. Small builders supply numbered words, transcript lines and persons, so
// piece sizes and times can be worked out by hand. Later tests fix the plain-text form, the piece
// keys, the word tokens and the MinHash parameters to exact values. Tests that depend on the
// interface language set it and put it back at the end.
std::string words(std::size_t n, std::string_view stem = "w") {
    std::string out;
    for (std::size_t i = 1; i <= n; ++i) {
        if (!out.empty()) out += ' ';
        out += std::string(stem) + std::to_string(i);
    }
    return out;
}

// person and speaker are independent: a line may have a known person, only a speaker number, both
// or neither.
Segment segment(double start, double end, std::string text, std::optional<std::string> person = std::nullopt,
                std::optional<std::uint32_t> speaker = std::nullopt) {
    Segment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.personId = std::move(person);
    s.speaker = speaker;
    return s;
}

Person person(std::string id, std::string first) {
    Person p;
    p.id = std::move(id);
    p.firstName = std::move(first);
    return p;
}

std::size_t word_count(std::string_view t) { return text::split_words(t).size(); }

TEST(RecordingSource, WindowsTimesAndFallbackText) {
    struct Case {
        std::string name;
        std::vector<Segment> segments;
        std::string text;
        // words, start, end (-1: none)
        std::vector<std::tuple<std::size_t, double, double>> pieces;
    };
    // Pieces hold at most 180 words, and times are shared out by word count. 400 words over 40 s
    // make 10 words a second, so 180 words last 18 s: 10 to 28, 28 to 46, and the last 40 words
    // end at 50.
    const std::vector<Case> cases = {
        {"400 words from 10 s to 50 s",
         {segment(10, 50, words(400))},
         "",
         {{180, 10, 28}, {180, 28, 46}, {40, 46, 50}}},
        {"exactly 180 words", {segment(0, 9, words(180))}, "", {{180, 0, 9}}},
        {"a line without words gives nothing", {segment(0, 1, " \t "), segment(1, 2, "one")}, "", {{1, 1, 2}}},
        {"no lines: the final text, untimed", {}, words(181), {{180, -1, -1}, {1, -1, -1}}},
        {"neither lines nor text", {}, "  ", {}},
    };
    for (const Case& c : cases) {
        Vorgang v;
        v.segments = c.segments;
        v.text = c.text;
        const auto pieces = recording_pieces(v, {});
        ASSERT_EQ(pieces.size(), c.pieces.size()) << c.name;
        for (std::size_t i = 0; i < pieces.size(); ++i) {
            // The table's -1 stands for no time at all and is turned into nullopt below, so an
            // untimed piece may not report 0.
            const auto [n, start, end] = c.pieces[i];
            EXPECT_EQ(word_count(pieces[i].text), n) << c.name << " " << i;
            EXPECT_EQ(pieces[i].start, start < 0 ? std::nullopt : std::optional(start)) << c.name << " " << i;
            EXPECT_EQ(pieces[i].end, end < 0 ? std::nullopt : std::optional(end)) << c.name << " " << i;
            EXPECT_FALSE(pieces[i].heading) << c.name;
        }
    }
}

TEST(RecordingSource, OperationsAndSpeakerHints) {
    const std::string saved = current_ui_language();
    set_ui_language("en");
    Vorgang v;
    v.id = "rec-1";
    v.title = "Meeting";
    v.recordedMs = 77;
    v.language = RecordingLanguage::En;
    v.labels = {"l1"};
    v.folderId = "f1";
    v.category = RecordingCategory::Dictation;
    v.status = VorgangStatus::Done;
    v.text = "final";
    // The first line has 201 words, 200 numbered ones and "tail", so it is split in two. The line
    // break and the double blanks are there to show that white space is folded.
    v.segments = {segment(0, 4, words(200, "z") + "\n  tail", "p-b", 0), segment(4, 5, "Hallo  du", std::nullopt, 1),
                  segment(5, 6, "again", "p-b", 0), segment(6, 7, "me", "p-a", 2)};
    // The persons are passed with p-b first, so the order of the hints below cannot come from this
    // list.
    const std::vector<Person> people = {person("p-b", "Bea"), person("p-a", "Ann")};
    const auto s = make_recording_source(v, people);
    EXPECT_EQ(s->source_id(), "rec-1");
    EXPECT_EQ(s->source_kind(), SourceKind::Recording);
    EXPECT_EQ(s->source_title(), "Meeting");
    EXPECT_EQ(s->source_recorded_ms(), 77U);
    EXPECT_EQ(s->source_language(), 1);
    const ScopeFacts f = s->scope_facts();
    EXPECT_EQ(f.labels, std::vector<std::string>{"l1"});
    EXPECT_EQ(f.folder, "f1");
    EXPECT_TRUE(f.is_dictation);
    EXPECT_TRUE(f.is_done);

    const SourceDocument d = s->search_document();
    ASSERT_EQ(d.pieces.size(), 5U);  // 180 + 21 words, then one piece per other line
    EXPECT_EQ(d.id, "rec-1");
    EXPECT_EQ(d.kind, dovar::SourceKind::Recording);
    EXPECT_EQ(d.pieces[0].speaker, "Bea");
    // Two lines of one person: one hint with both lines' pieces; hints ordered by id.
    const MentionHints h = s->mention_hints();
    // Pieces 0 and 1 come from Bea's long line and 3 from her second one, while 4 is Ann's. Piece
    // 2 has only a speaker number and no person, so no hint mentions it.
    EXPECT_EQ(h.speakers, (std::vector<SpeakerHint>{{"p-a", "Ann", {4}}, {"p-b", "Bea", {0, 1, 3}}}));
    EXPECT_TRUE(h.people.empty() && h.tags.empty() && h.links.empty());
    // The stored text "final" does not show up: once there are lines, the plain text is built from
    // them.
    EXPECT_TRUE(s->plain_text().starts_with("z1 z2 "));
    EXPECT_TRUE(s->plain_text().ends_with("z200 tail Hallo du again me"));
    EXPECT_TRUE(s->source_text().starts_with("Bea: z1 z2"));
    EXPECT_TRUE(s->source_text().ends_with("\n\nBea: again\n\nAnn: me")) << s->source_text();
    // Speaker numbers count from 0 in the data and from 1 in the text, so speaker 1 without a
    // person reads "Speaker 2".
    EXPECT_NE(s->source_text().find("\n\nSpeaker 2: Hallo du\n\n"), std::string::npos) << s->source_text();

    // Not ready while unfinished or without text.
    for (const auto& [status, text] :
         {std::pair{VorgangStatus::Processing, "x"}, std::pair{VorgangStatus::Done, " "}}) {
        Vorgang w = v;
        w.status = status;
        w.text = text;
        // The copy keeps its lines, so in the second case the blank final text alone is enough to
        // make the recording not ready.
        EXPECT_FALSE(make_recording_source(w, people)->scope_facts().is_done);
    }
    set_ui_language(saved);
}

class DocumentSources : public KnowledgeTest {};

TEST_F(DocumentSources, OperationsOverTheNote) {
    DocumentMeta m;
    m.id = "doc";
    m.title = "Stored title";
    m.recordedMs = 5;
    // The tags are one comma-separated string and the people a list: both notations have to end up
    // as separate hints.
    const std::string note = "---\ntitle: Plan\ntags: a, b\npeople: [Eva]\n---\n# H\n\nText [[Link]]\n";
    const auto s = make_document_source(m, note);
    EXPECT_EQ(s->source_kind(), SourceKind::Document);
    // The title in the front matter wins over the stored one.
    EXPECT_EQ(s->source_title(), "Plan");
    EXPECT_EQ(s->source_recorded_ms(), 5U);
    EXPECT_EQ(s->source_text(), note);
    // The front matter turns into one compact line with its keys sorted, and the tags stay the
    // string they were; only the hints split them. The final line break is dropped.
    EXPECT_EQ(s->plain_text(), "{people:[\"Eva\"],tags:\"a, b\",title:\"Plan\"}\n# H\n\nText [[Link]]");
    const MentionHints h = s->mention_hints();
    EXPECT_TRUE(h.speakers.empty());
    EXPECT_EQ(h.people, std::vector<std::string>{"Eva"});
    EXPECT_EQ(h.tags, (std::vector<std::string>{"a", "b"}));
    EXPECT_EQ(h.links, std::vector<std::string>{"Link"});
    const SourceDocument d = s->search_document();
    EXPECT_EQ(d.title, "Plan");
    EXPECT_EQ(d.kind, dovar::SourceKind::Document);
    ASSERT_EQ(d.pieces.size(), 1U);
    EXPECT_EQ(d.pieces[0].heading, "H");
    const ScopeFacts f = s->scope_facts();
    EXPECT_TRUE(f.is_done && !f.is_dictation && f.labels.empty() && !f.folder);

    // A front-matter date wins over the stored time.
    EXPECT_EQ(make_document_source(m, "---\ndate: 1970-01-02\n---\n")->source_recorded_ms(), 86'400'000U);
    DocumentMeta broken = m;
    broken.error = "E-BRAIN-01";
    EXPECT_FALSE(make_document_source(broken, "")->scope_facts().is_done);
    // Starting again from m clears the error, so the deleted flag is tested alone.
    broken = m;
    broken.deleted = true;
    EXPECT_FALSE(make_document_source(broken, "")->scope_facts().is_done);

    const std::string saved = current_ui_language();
    set_ui_language("de");
    // s was built before the switch and still follows it: a document's language is the interface
    // language at the time of the call.
    EXPECT_EQ(s->source_language(), 0);
    set_ui_language("en");
    EXPECT_EQ(s->source_language(), 1);
    set_ui_language(saved);
}

TEST(DocumentPlainText, BodyLinesAndFrontMatter) {
    // Each result is the front matter in braces, a line break, then the body. Runs of blanks
    // shrink to one, runs of empty lines to one, and empty lines at either end go. An unclosed
    // front matter block stays in the body, while a closed one that holds a list is removed and
    // leaves empty braces. Some literals are split in two because a hex escape would otherwise
    // swallow a following b, c or d.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"body", "{}\nbody"},
        {"\xEF\xBB\xBF\n\n  a   b \r\n\r\n\r\nc\rd\n\n\n", "{}\na b\n\nc\nd"},
        {"---\r\ntitle: Plan\r\ntags: a, b\r\n---\r\nx", "{tags:\"a, b\",title:\"Plan\"}\nx"},
        {"---\nn: 1\nq: \"\\u00e4\\\"\"\nl: [1, [true, ~]]\n---\n", "{l:[1,[true,null]],n:1,q:\"ä\\\"\"}\n"},
        {"", "{}\n"},
        // White space beyond ASCII parts words too; other bytes stay as they are.
        {"a\xC2\xA0" "b\xE3\x80\x80" "c\xC2\x85" "d \t\v\fe", "{}\na b c d e"},
        {"\xE2\x80\x83 x\xE2\x80\xA8", "{}\nx"},
        {"a\xE2\x80\x8B" "b \xFF  c\xC2", "{}\na\xE2\x80\x8B" "b \xFF c\xC2"},
        // The edges of the front matter that the note's terms read as well.
        {"\xEF\xBB\xBF---\nt: 1\n---\nbody", "{t:1}\nbody"},
        {"\xEF\xBB\xBF\xEF\xBB\xBF---\nt: 1\n---\nx", "{t:1}\nx"},
        {"---\nt: 1\n---", "{t:1}\n"},
        {"---\nt: 1\nbody", "{}\n---\nt: 1\nbody"},
        {"---\n- a\n---\nx", "{}\nx"},
    };
    DocumentMeta meta;
    meta.id = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
    meta.title = "t";
    for (const auto& [in, out] : cases) {
        EXPECT_EQ(document_plain_text(in), out) << in;
        // The source reads the front matter once for its terms and its plain text.
        EXPECT_EQ(make_document_source(meta, in)->plain_text(), out) << in;
    }
}

TEST_F(DocumentSources, LoadingByIdAndKind) {
    const std::string id = "0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5b";
    // Loading needs both halves: the file stored under the id here and the metadata entry added
    // below.
    ASSERT_TRUE(write_document_file(id, "# Imported\n\nbody"));
    DocumentMeta m;
    m.id = id;
    m.title = "t";
    ASSERT_TRUE(update_knowledge_documents([&](std::vector<DocumentMeta>& l) -> Result<bool> {
        l.push_back(m);
        return true;
    }));
    auto s = load_knowledge_source(id, true, {});
    ASSERT_TRUE(s);
    // The note has no front matter, so its heading supplies the title and wins over the stored
    // "t".
    EXPECT_EQ((*s)->source_title(), "Imported");
    // The id differs from the stored one in its last digit only.
    EXPECT_EQ(load_knowledge_source("0190a5b2-7c3d-7e4f-8a9b-0c1d2e3f4a5c", true, {}).error().code, "E-DATA-01");
    // The flag chooses documents or recordings. The id exists only as a document, so looking for a
    // recording fails; there is no fallback to the other kind.
    EXPECT_FALSE(load_knowledge_source(id, false, {}));
}

TEST(TextPieceKeys, FourPartsWithTwoDecimals) {
    TextPiece timed{12.5, 14.0, "text", "Bea", "H"};
    TextPiece bare{std::nullopt, std::nullopt, "text", std::nullopt, std::nullopt};
    // As a double, 0.005 lies slightly above the half, so two decimals give 0.01 and not 0.00.
    TextPiece rounded{0.005, std::nullopt, "t", std::nullopt, std::nullopt};
    const auto keys = text_piece_keys(std::vector{timed, bare, rounded});
    ASSERT_EQ(keys.size(), 3U);
    // The key is made of text, start, speaker and heading. The end time 14.0 is not part of it, so
    // two pieces that differ only there share a key.
    EXPECT_EQ(keys[0], hash_id_parts({"text", "12.50", "Bea", "H"}));
    // Missing parts remain as empty strings, which keeps four parts in fixed places.
    EXPECT_EQ(keys[1], hash_id_parts({"text", "", "", ""}));
    EXPECT_EQ(keys[2], hash_id_parts({"t", "0.01", "", ""}));
    EXPECT_EQ(keys[0].size(), 32U);
}

TEST(NextWordToken, LettersAndDigitsLowerCased) {
    // The literal is split because the hex escape would otherwise take in the letters abc.
    const std::string t =
        "Straße, ÄRGER-2x\xFF"
        "abc  İ ½ _x";
    std::vector<std::string> got;
    std::size_t pos = 0;
    while (auto w = next_word_token(t, pos)) got.push_back(*w);
    // The hyphen, the invalid byte and the underscore all separate words, while ½ counts as part
    // of one. The dotted capital İ becomes two code points in lower case, an i and a combining
    // dot.
    EXPECT_EQ(got, (std::vector<std::string>{"straße", "ärger", "2x", "abc", "i\xCC\x87", "½", "x"}));
    // The call that finds no further word still moves the position to the end of the text.
    EXPECT_EQ(pos, t.size());
    std::size_t end = 0;
    EXPECT_FALSE(next_word_token(" ,.", end));
}

TEST(MinHash, FrozenParameters) {
    const auto& p = minhash_parameters();
    // The same address on both calls: the table exists once and is not rebuilt for each caller.
    EXPECT_EQ(&p, &minhash_parameters());
    // Signatures are compared value by value, so ones made with different parameters would no
    // longer match for equal texts. Changing these numbers would make stored signatures useless
    // for comparison.
    EXPECT_EQ(p[0].a, 0x0e3a14a897b62728ULL);
    EXPECT_EQ(p[0].b, 0x1771ab46595e2cc5ULL);
    EXPECT_EQ(p[1].a, 0x0bc587c14c329762ULL);
    EXPECT_EQ(p[1].b, 0x01332080607ff29cULL);
    EXPECT_EQ(p[127].a, 0x0a422c488de755e2ULL);
    EXPECT_EQ(p[127].b, 0x04b597970ac9875fULL);
    for (const MinHashPair& q : p) {
        // a lies between 1 and 2^61 − 2, while b may also be 0. In the usual a·x + b form, an a of
        // 0 would give all inputs the same hash.
        EXPECT_GE(q.a, 1U);
        EXPECT_LT(q.a, (std::uint64_t{1} << 61) - 1);
        EXPECT_LT(q.b, (std::uint64_t{1} << 61) - 1);
    }
}

}  // namespace
}  // namespace dovar::knowledge::test
