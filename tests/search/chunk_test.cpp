// Chunking: sentences, the long-sentence cut, times, grouping with its carried
// sentence and tail merge, the title chunk, headers, embedding texts and the
// chunk hash; and the pieces of a recording.

#include <gtest/gtest.h>

#include <unistd.h>

#include "dovar/common/texts.hpp"
#include "dovar/search/chunk.hpp"
#include "dovar/text/unicode.hpp"
#include "support.h"

namespace dovar::search {
namespace {

// Wraps the text in a single piece without times or speaker and keeps only the sentence texts. The
// span merely views the local piece, which lives until the loop is done.
std::vector<std::string> sentences_of(const std::string& text) {
    TextPiece piece;
    piece.text = text;
    std::vector<std::string> out;
    for (const Sentence& s : split_into_sentences(std::span(&piece, 1))) out.push_back(s.text);
    return out;
}

// n distinct words that carry the sentence's number.
std::string words(std::size_t sentence, std::size_t n) {
    // words(2, 3) gives "s2w0 s2w1 s2w2". Because the sentence number is in every word, two
    // sentences with different numbers never compare equal, which the grouping test relies on.
    std::string out;
    for (std::size_t i = 0; i < n; ++i) {
        if (i > 0) out += ' ';
        out += "s" + std::to_string(sentence) + "w" + std::to_string(i);
    }
    return out;
}

TEST(search_chunk, SentenceSplitting) {
    struct Case {
        std::string text;
        std::vector<std::string> expected;
    };
    // A sentence ends at an end mark followed by white space and an opener: a capital, a digit, a
    // quote or a bracket. "Ja.Nein." lacks the space and "sie" is no opener, so neither is split.
    // Known abbreviations such as "Dr." and bare numbers such as "12." do not end a sentence, even
    // after a bracket as in "(Dr. Haus)", whereas "3a." does. A no-break space counts as white
    // space, and a text of white space alone gives no sentence.
    const std::vector<Case> cases = {
        {"Er kam. Sie ging.", {"Er kam.", "Sie ging."}},
        {"Er kam. sie ging.", {"Er kam. sie ging."}},
        {"Dr. Haus kam. Dann ging er.", {"Dr. Haus kam.", "Dann ging er."}},
        {"Am 3. Mai kam er.", {"Am 3. Mai kam er."}},
        {"Kapitel 3a. Dann", {"Kapitel 3a.", "Dann"}},
        {"z.B. Haus kam.", {"z.B.", "Haus kam."}},
        {"Sie kam (Dr. Haus) heute.", {"Sie kam (Dr. Haus) heute."}},
        {"Warte... Dann", {"Warte...", "Dann"}},
        {"e.g. This works.", {"e.g. This works."}},
        {"Usw. Dann", {"Usw. Dann"}},  // lower-cased before the lookup
        {"Seite 12. Dann", {"Seite 12. Dann"}},
        {"Wirklich?! Ja.", {"Wirklich?!", "Ja."}},
        {"Ja.Nein.", {"Ja.Nein."}},
        {"Er kam.    ", {"Er kam."}},
        {"Er sagte. »Nein«", {"Er sagte.", "»Nein«"}},
        {"Er sagte. „Nein“", {"Er sagte.", "„Nein“"}},
        {"Er kam. \"Ja\" (sagte er)", {"Er kam.", "\"Ja\" (sagte er)"}},
        {"Er kam. (Ja)", {"Er kam.", "(Ja)"}},
        {"Er kam… Dann ging er…", {"Er kam…", "Dann ging er…"}},
        {"Er kam.\u00A0Sie ging.", {"Er kam.", "Sie ging."}},
        {"Er kam. 3 Leute", {"Er kam.", "3 Leute"}},
        {" \t\n\u3000 ", {}},
        {"?!", {"?!"}},
        {"Er kam. ... Dann", {"Er kam. ...", "Dann"}},  // "." is no opener
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        EXPECT_EQ(sentences_of(c.text), c.expected);
    }
}

TEST(search_chunk, LongSentencesAreCutIntoRunsOf150Words) {
    // 320 words give runs of 150, 150 and 20, and the short second sentence makes the fourth
    // entry.
    const std::vector<std::string> cut = split_long_sentences({words(0, 320), "kurz  so"});
    ASSERT_EQ(cut.size(), 4U);
    EXPECT_EQ(text::split_words(cut[0]).size(), 150U);
    EXPECT_EQ(text::split_words(cut[1]).size(), 150U);
    EXPECT_EQ(text::split_words(cut[2]).size(), 20U);
    // Runs are joined again with single spaces, so the first one equals the first 150 generated
    // words.
    EXPECT_EQ(cut[0], words(0, 150));
    EXPECT_EQ(cut[3], "kurz  so");  // at most 150 words keep their spacing
    // Exactly 150 words is still within the limit and is not cut.
    EXPECT_EQ(split_long_sentences({words(0, 150)}).size(), 1U);
}

TEST(search_chunk, SentenceTimesShareThePieceByCharacters) {
    const std::string first = std::string(29, 'a') + ".";       // 30 characters
    const std::string second = "B" + std::string(68, 'b') + ".";  // 70 characters
    struct Case {
        std::optional<double> start, end;
        std::vector<std::pair<std::optional<double>, std::optional<double>>> expected;
    };
    // The ten seconds are shared out by characters: the first sentence has 30 of 100, so it ends
    // at 10 + 10 * 0.3 = 13, where the second begins. The space between the sentences is not
    // counted. An end that is absent or lies before the start makes both times equal to the start;
    // without a start there are no times at all, even if an end is known.
    const std::vector<Case> cases = {
        {10.0, 20.0, {{10.0, 13.0}, {13.0, 20.0}}},
        {5.0, std::nullopt, {{5.0, 5.0}, {5.0, 5.0}}},
        {8.0, 3.0, {{8.0, 8.0}, {8.0, 8.0}}},
        {std::nullopt, 9.0, {{std::nullopt, std::nullopt}, {std::nullopt, std::nullopt}}},
    };
    for (const Case& c : cases) {
        TextPiece piece;
        piece.text = first + " " + second;
        piece.start = c.start;
        piece.end = c.end;
        piece.speaker = "Anna";
        const std::vector<Sentence> s = split_into_sentences(std::span(&piece, 1));
        ASSERT_EQ(s.size(), 2U);
        for (std::size_t i = 0; i < 2; ++i) {
            EXPECT_EQ(s[i].start, c.expected[i].first) << i;
            EXPECT_EQ(s[i].end, c.expected[i].second) << i;
            EXPECT_EQ(s[i].speaker, "Anna");
            // Each sentence is one long run of letters, so it counts as one word despite its
            // length; the shares above come from characters and not from words.
            EXPECT_EQ(s[i].words, 1U);
        }
    }
}

TEST(search_chunk, Grouping) {
    struct S {
        std::size_t words;
        std::optional<std::string> speaker;
        std::optional<std::string> heading;
    };
    struct Case {
        std::string name;
        std::vector<S> sentences;
        std::vector<std::vector<std::size_t>> groups;
    };
    const std::optional<std::string> none;
    // A group that is still short may grow to 300 words: 79 + 221 fit, 79 + 222 do not. A group
    // with enough words closes earlier, as soon as the next sentence would take it over 150 or the
    // speaker changes. Thus 50 + 50 + 50 stays together, while the fourth 50 would make 200 and
    // starts a new group, which repeats the third sentence. A heading change closes at any size.
    // The tail is measured by its new words alone: 24 are merged back, 25 stand on their own.
    const std::vector<Case> cases = {
        {"150 is not over 150; the fourth closes and the third is carried",
         {{50, none, none}, {50, none, none}, {50, none, none}, {50, none, none}},
         {{0, 1, 2}, {2, 3}}},
        {"speaker change after 60 words continues", {{60, "A", none}, {30, "B", none}}, {{0, 1}}},
        {"speaker change after 80 words closes", {{80, "A", none}, {30, "B", none}}, {{0}, {1}}},
        {"heading change closes without carrying",
         {{10, none, "H1"}, {10, none, "H1"}, {10, none, "H2"}},
         {{0, 1}, {2}}},
        {"absent heading against a present one", {{10, none, none}, {10, none, "H"}}, {{0}, {1}}},
        {"tail of 24 merges without doubling the carried sentence",
         {{50, none, none}, {50, none, none}, {50, none, none}, {24, none, none}},
         {{0, 1, 2, 3}}},
        {"tail of 25 stays", {{50, none, none}, {50, none, none}, {50, none, none}, {25, none, none}},
         {{0, 1, 2}, {2, 3}}},
        {"300 words fit", {{79, none, none}, {221, none, none}}, {{0, 1}}},
        {"301 words close", {{79, none, none}, {222, none, none}}, {{0}, {1}}},
        {"one sentence closed alone carries nothing",
         {{10, none, none}, {295, none, none}, {30, none, none}},
         {{0}, {1}, {2}}},
        {"no sentences", {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::vector<Sentence> in;
        for (std::size_t i = 0; i < c.sentences.size(); ++i) {
            Sentence s;
            // The word count is set by hand and has to match the text, since no splitter fills it
            // in here.
            s.text = words(i, c.sentences[i].words);
            s.words = c.sentences[i].words;
            s.speaker = c.sentences[i].speaker;
            s.heading = c.sentences[i].heading;
            in.push_back(s);
        }
        std::vector<std::vector<std::size_t>> got;
        for (const auto& group : group_sentences_into_chunks(in)) {
            auto& ids = got.emplace_back();
            for (const Sentence& s : group) {
                // Turns each sentence back into its position in the input by comparing values,
                // which works because the texts differ. A sentence that is not found would give
                // in.size(), an index that no expected group contains.
                ids.push_back(static_cast<std::size_t>(std::find(in.begin(), in.end(), s) - in.begin()));
            }
        }
        EXPECT_EQ(got, c.groups);
    }
}

TEST(search_chunk, ChunksOfASource) {
    SourceText t;
    t.id = "r";
    t.title = "  Titel  ";
    // The first four pieces share the absent heading and are short, so the speaker changes do not
    // part them; only "Summary" opens a new chunk.
    t.pieces = {{1.0, 2.0, "Erst.", "Anna", std::nullopt},
                {std::nullopt, std::nullopt, "Dann.", std::nullopt, std::nullopt},
                {3.0, 4.0, "Noch.", "Ben", std::nullopt},
                {5.0, 6.0, "Mehr.", "Anna", std::nullopt},
                {std::nullopt, std::nullopt, "Fazit.", std::nullopt, "Summary"}};
    const std::vector<SourceChunk> chunks = chunk_source_text(t);
    ASSERT_EQ(chunks.size(), 3U);
    EXPECT_EQ(chunks[0], (SourceChunk{std::nullopt, std::nullopt, "Titel", std::nullopt, std::nullopt, ChunkRole::Title}));
    // The chunk runs from the first known start to the last known end, and the piece without times
    // in between does not disturb that. Speakers are listed once each in order of appearance, so
    // the second "Anna" adds nothing.
    EXPECT_EQ(chunks[1], (SourceChunk{1.0, 6.0, "Erst. Dann. Noch. Mehr.", "Anna, Ben", std::nullopt, ChunkRole::Body}));
    EXPECT_EQ(chunks[2], (SourceChunk{std::nullopt, std::nullopt, "Fazit.", std::nullopt, "Summary", ChunkRole::Body}));

    // A title of spaces gives no title chunk, but the header keeps it as it is.
    t.title = "   ";
    t.pieces.resize(1);
    const std::vector<SourceChunk> untitled = chunk_source_text(t);
    ASSERT_EQ(untitled.size(), 1U);
    EXPECT_EQ(untitled[0].role, ChunkRole::Body);
    SourceMeta m;
    m.title = "   ";
    // The three spaces of the title plus the space of the separator make the four before the first
    // bar. No category is set, so the kind word is left out together with its separator.
    EXPECT_EQ(chunk_embedding_text(build_source_header(m), untitled[0]), "    | 1970-01-01 | Anna\nErst.");

    t.title = "";
    t.pieces.clear();
    // Neither a title nor pieces: the result is empty, not a chunk with empty text.
    EXPECT_TRUE(chunk_source_text(t).empty());
}

TEST(search_chunk, HeaderDates) {
    // The first two values are one millisecond apart: the last moment of the year 9999 still has a
    // date, and everything later gives an empty one, up to the largest 64-bit number. The last
    // value is midnight UTC, so a conversion in a time zone west of it would show the day before.
    const std::vector<std::pair<std::uint64_t, std::string>> cases = {
        {253'402'300'799'999ULL, "9999-12-31"},
        {253'402'300'800'000ULL, ""},
        {18'446'744'073'709'551'615ULL, ""},
        {0, "1970-01-01"},
        {1'704'153'600'000ULL, "2024-01-02"},
    };
    for (const auto& [ms, date] : cases) {
        SourceMeta m;
        m.recordedMs = ms;
        EXPECT_EQ(build_source_header(m).date, date) << ms;
    }
}

TEST(search_chunk, HeaderKindWordsAndEmbeddingTexts) {
    struct Case {
        SourceKind kind;
        std::optional<std::string> category;
        std::string language;
        std::string kind_word;
    };
    // A document gets its word whatever its category says. For recordings the category is accepted
    // in English or German, in any case and with spaces around it, and the language decides only
    // the word that is put out; languages other than "de" get the English one. An unknown or
    // absent category gives an empty word.
    const std::vector<Case> cases = {
        {SourceKind::Document, std::nullopt, "de", "Dokument"},
        {SourceKind::Document, "note", "en", "Document"},
        {SourceKind::Recording, "dictation", "de", "Diktat"},
        {SourceKind::Recording, " Diktat ", "en", "Dictation"},
        {SourceKind::Recording, "note", "de", "Notiz"},
        {SourceKind::Recording, "NOTIZ", "fr", "Note"},
        {SourceKind::Recording, "besprechung", "de", "Meeting"},
        {SourceKind::Recording, "meeting", "en", "Meeting"},
        {SourceKind::Recording, std::nullopt, "de", ""},
        {SourceKind::Recording, "memo", "de", ""},
        {SourceKind::Recording, "note", "DE", "Note"},  // exactly "de" picks German
    };
    for (const Case& c : cases) {
        SourceMeta m;
        m.kind = c.kind;
        m.category = c.category;
        m.language = c.language;
        EXPECT_EQ(build_source_header(m).kindWord, c.kind_word) << c.category.value_or("-") << " " << c.language;
    }

    const SourceHeader h{"Plan", "2024-01-02", "Notiz"};
    SourceChunk body{1.0, 2.0, "Wir bauen.", "Anna, Ben", "Zusammenfassung", ChunkRole::Body};
    // The header parts, the speakers and the heading are joined on one line, with the chunk's text
    // on the next.
    EXPECT_EQ(chunk_embedding_text(h, body), "Plan | 2024-01-02 | Notiz | Anna, Ben | Zusammenfassung\nWir bauen.");
    SourceChunk title{std::nullopt, std::nullopt, "Plan", std::nullopt, std::nullopt, ChunkRole::Title};
    // A title chunk consists of the header line alone. Its own text is not added, since the header
    // already has the title, and there is no trailing line break.
    EXPECT_EQ(chunk_embedding_text(h, title), "Plan | 2024-01-02 | Notiz");
    // The chunk's text "Plan" does not step in when the header is empty, so the embedding text may
    // be empty.
    EXPECT_EQ(chunk_embedding_text(SourceHeader{"", "", ""}, title), "");
    EXPECT_EQ(chunk_embedding_text(SourceHeader{"", "", "Note"}, body),
              "Note | Anna, Ben | Zusammenfassung\nWir bauen.");
    // Times are not part of the text.
    SourceChunk moved = body;
    moved.start = 7.0;
    // A hash taken over this text therefore stays the same when only the times of a chunk move.
    EXPECT_EQ(chunk_embedding_text(h, moved), chunk_embedding_text(h, body));

    EXPECT_EQ(format_recording_category(RecordingCategory::Dictation), "dictation");
    EXPECT_EQ(format_recording_category(RecordingCategory::Note), "note");
    EXPECT_EQ(format_recording_category(RecordingCategory::Meeting), "meeting");
}

TEST(search_chunk, HashEqualsB3sumOfTheEmbeddingText) {
    // Umlauts, German quotes and the ellipsis take several bytes each, so this also shows that the
    // hash runs over the UTF-8 bytes of the text.
    const std::string text = "Plan | 2024-01-02 | Besprechung | Jürgen\nÄrger über „Zölle“ … ok.";
    const auto dir = std::filesystem::temp_directory_path() / ("dovar-chunk-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    test::write_bytes(dir / "text", text);
    const auto out = test::run_command(std::string(DOVAR_B3SUM) + " --no-names '" + (dir / "text").string() + "'");
    // Removed before the assertion, which would leave the test early and keep the directory.
    std::filesystem::remove_all(dir);
    ASSERT_TRUE(out);
    // b3sum prints a line break after the digest, so only its 64 hex digits are compared.
    EXPECT_EQ(chunk_hash(text), out->substr(0, 64));
    EXPECT_EQ(chunk_hash(text).size(), 64U);
}

// ---- The pieces of a recording ---------------------------------------------------

class search_chunk_recording : public ::testing::Test {
protected:
    // The interface language is shared by the whole process; without this step the last language
    // set here would carry over into later tests.
    void TearDown() override { set_ui_language(saved_); }
    // Read while the fixture is constructed, thus before a test body can change the language.
    std::string saved_ = current_ui_language();
};

// The default times explain the 0.0 and 1.0 in most of the expected pieces below.
Segment segment(std::string text, double start = 0.0, double end = 1.0) {
    Segment s;
    s.text = std::move(text);
    s.start = start;
    s.end = end;
    return s;
}

TEST_F(search_chunk_recording, RecordingPieces) {
    struct Case {
        std::string name;
        std::string language;
        Vorgang vorgang;
        std::vector<TextPiece> expected;
    };
    std::vector<Case> cases;
    {
        Vorgang v;
        // The three segments cover the order of choice: the first has all three texts and uses the
        // edited one, trimmed; the second falls back to the displayed one; the third has only the
        // recognised one.
        v.segments = {segment("erkannt"), segment("erkannt"), segment("erkannt")};
        v.segments[0].edited = " bearbeitet ";
        v.segments[0].display = "angezeigt";
        v.segments[1].display = "angezeigt";
        v.segments[2].start = 2.5;
        v.segments[2].end = 3.0;
        cases.push_back({"edited before display before recognised", "en", v,
                         {{0.0, 1.0, "bearbeitet", {}, {}}, {0.0, 1.0, "angezeigt", {}, {}},
                          {2.5, 3.0, "erkannt", {}, {}}}});
    }
    {
        Vorgang v;
        v.segments = {segment("erkannt"), segment("bleibt")};
        // A blank edited text still takes precedence over "erkannt", so the segment drops out
        // instead of falling back. The recording's full text is not used either, because another
        // segment still has something to say.
        v.segments[0].edited = "  ";
        v.text = "Ganzer Text";
        cases.push_back({"a blank edited text gives no piece", "en", v, {{0.0, 1.0, "bleibt", {}, {}}}});
    }
    {
        Vorgang v;
        // Only when no segment gives a piece does the full text step in, trimmed and without
        // times.
        v.segments = {segment("  "), segment("")};
        v.text = "  Ganzer Text  ";
        cases.push_back({"all segments blank: the recording's text", "en", v, {{{}, {}, "Ganzer Text", {}, {}}}});
    }
    // Speaker numbers count from 0 and labels from 1, so number 1 reads "Sprecher 2" or "Speaker
    // 2", depending on the interface language.
    for (const auto& [language, label] : {std::pair{"de", "Sprecher 2"}, std::pair{"en", "Speaker 2"}}) {
        Vorgang v;
        v.segments = {segment("eins"), segment("zwei")};
        v.segments[0].speaker = 0;
        v.segments[1].speaker = 1;
        const std::string first = std::string(language) == "de" ? "Sprecher 1" : "Speaker 1";
        cases.push_back({std::string("numbered speakers in ") + language, language, v,
                         {{0.0, 1.0, "eins", first, {}}, {0.0, 1.0, "zwei", label, {}}}});
    }
    {
        Vorgang v;
        v.segments = {segment("eins")};
        v.segments[0].speaker = 0;
        cases.push_back({"one speaker number alone gives no label", "en", v, {{0.0, 1.0, "eins", {}, {}}}});
    }
    {
        Vorgang v;
        v.segments = {segment("eins"), segment("zwei")};
        // The id is looked up in the list of people below, and "p1" gives "Anna" without the
        // "Berg". Unlike in the case before, the single speaker number gets a label here, while
        // the other segment belongs to a person.
        v.segments[0].personId = "p1";
        v.segments[1].speaker = 3;
        cases.push_back({"a person's display name", "en", v,
                         {{0.0, 1.0, "eins", "Anna", {}}, {0.0, 1.0, "zwei", "Speaker 4", {}}}});
    }
    for (const auto& [language, heading] : {std::pair{"de", "Zusammenfassung"}, std::pair{"en", "Summary"}}) {
        Vorgang v;
        v.segments = {segment("eins")};
        // Blank parts are skipped and the others joined by one space without trimming. " Kurz "
        // keeps its own spaces, so two of them stand before "Ja". The piece has no times and no
        // speaker, only the translated heading.
        Summary s;
        s.summary = " Kurz ";
        s.decisions = {"Ja", "  "};
        s.tasks = {"Tun"};
        s.openPoints = {"", "Offen"};
        v.summary = s;
        cases.push_back({std::string("summary piece in ") + language, language, v,
                         {{0.0, 1.0, "eins", {}, {}}, {{}, {}, " Kurz  Ja Tun Offen", {}, heading}}});
    }
    {
        Vorgang v;
        v.segments = {segment("eins")};
        // With nothing but blank parts there is no piece, not even one that carries the heading
        // alone.
        Summary s;
        s.summary = " ";
        s.decisions = {""};
        s.tasks = {"\t"};
        v.summary = s;
        cases.push_back({"a summary of blank parts gives no piece", "en", v, {{0.0, 1.0, "eins", {}, {}}}});
    }
    const std::vector<Person> people = {{"p1", "Anna", "Berg", "AB", 0, 0, 0, false}};
    for (Case& c : cases) {
        SCOPED_TRACE(c.name);
        // Has to come before the call below, because speaker labels and the summary heading follow
        // the language that is set at that moment.
        set_ui_language(c.language);
        c.vorgang.id = "r1";
        c.vorgang.title = "Titel";
        c.vorgang.recordedMs = 42;
        // The row has only an id, so the title and the recording time checked below must come from
        // the recording itself.
        IndexEntry row;
        row.id = "r1";
        const SourceText t = recording_source_text(c.vorgang, row, people);
        EXPECT_EQ(t.pieces, c.expected);
        EXPECT_EQ(t.id, "r1");
        EXPECT_EQ(t.title, "Titel");
        EXPECT_EQ(t.recordedMs, 42U);
        EXPECT_EQ(t.kind, SourceKind::Recording);
    }
}

TEST_F(search_chunk_recording, RecordingMeta) {
    Vorgang v;
    v.title = "T";
    v.recordedMs = 9;
    // The language in the meta data is that of the recording, not that of the interface.
    v.language = RecordingLanguage::Nl;
    v.segments = {segment("a"), segment("b"), segment("c")};
    // "zed" occurs twice and before "Anna"; the expected list is sorted and names each id once.
    // The ids are passed on as they are, without a lookup of names.
    v.segments[0].personId = "zed";
    v.segments[1].personId = "Anna";
    v.segments[2].personId = "zed";
    IndexEntry row;
    row.id = "r";
    row.folderId = "f";
    // Given out of alphabetical order to show that labels, unlike people, keep their order.
    row.labels = {"l2", "l1"};
    row.category = RecordingCategory::Meeting;
    const SourceMeta m = recording_source_meta(v, row);
    EXPECT_EQ(m.kind, SourceKind::Recording);
    EXPECT_EQ(m.title, "T");
    EXPECT_EQ(m.recordedMs, 9U);
    EXPECT_EQ(m.folderId, "f");
    EXPECT_EQ(m.labels, (std::vector<std::string>{"l2", "l1"}));
    EXPECT_EQ(m.category, "meeting");
    EXPECT_EQ(m.language, "nl");
    EXPECT_EQ(m.people, (std::vector<std::string>{"Anna", "zed"}));
    // The signature is computed from the index row, so it depends on the row's fields and not on
    // the segments.
    EXPECT_EQ(m.signature, recording_signature(row));
}

}  // namespace
}  // namespace dovar::search
