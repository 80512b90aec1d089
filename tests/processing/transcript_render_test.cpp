// Transcript rendering: golden text, Markdown, SRT and VTT of one recording,
// then the edge cases of times, titles, escaping, cues and the options.

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include "dovar/common/json_value.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/processing/transcript_render.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::processing {
namespace {

// Renders small hand-made recordings and compares the output character by character, then checks
// times, escaping and cue limits one at a time. The seg and fixture helpers feed render, which
// passes a one-person list to render_transcript; tests of timing call build_subtitle_cues directly
// and look at cue times and lines before any printing. Text and Markdown merge neighbouring
// segments into paragraphs, whereas subtitles keep segments in separate cues unless they start
// together. Labels depend on the interface language, set to English before each test.
Segment seg(double start, double end, std::string text, std::optional<std::uint32_t> speaker = std::nullopt,
            std::optional<std::string> person = std::nullopt) {
    Segment s;
    s.start = start;
    s.end = end;
    s.text = std::move(text);
    s.speaker = speaker;
    s.personId = std::move(person);
    return s;
}

Person anna() {
    Person p;
    p.id = "p-anna";
    p.firstName = "Anna";
    p.lastName = "Schmidt";
    return p;
}

// Two speakers, one of them an assigned person, German text, one edited
// segment that merges into the line before it.
Vorgang fixture() {
    Vorgang v;
    v.title = "Übergabe_Q3";
    // Keeps the uncorrected Genau, so output taken from the stored text would miss the edit and
    // fail.
    v.text = "Guten Morgen zusammen. Ja, hallo Anna. Wir müssen über die Größe reden. Genau Schöne Grüße";
    v.segments.push_back(seg(0.0, 4.2, "Guten Morgen zusammen.", 0, "p-anna"));
    Segment s1 = seg(4.2, 9.5, "Ja, hallo Anna. Wir müssen über die Größe reden.", 1);
    s1.words = {4.2f, 4.5f, 4.9f, 5.6f, 5.9f, 6.4f, 6.8f, 7.1f, 7.6f};
    v.segments.push_back(s1);
    Segment s2 = seg(9.5, 12.0, "Genau", 1);
    s2.edited = "Genau, übermorgen.";
    v.segments.push_back(s2);
    // Sits just before the hour: paragraph times round 3599.5 s up to 1:00:00, while cue times
    // print 00:59:59,500.
    v.segments.push_back(seg(3599.5, 3605.0, "Schöne Grüße", 0, "p-anna"));
    return v;
}

TranscriptOptions opts(TranscriptFormat f, bool timestamps, bool speakers) { return {f, timestamps, speakers}; }

class transcript_render : public ::testing::Test {
protected:
    void SetUp() override { set_ui_language("en"); }
    // The person list holds p-anna in each call, so a label with her name depends on a segment
    // carrying that id.
    std::string render(const Vorgang& v, TranscriptOptions o) {
        const std::vector<Person> people{anna()};
        return render_transcript(v, people, o);
    }
};

TEST_F(transcript_render, GoldenFormatsOfOneRecording) {
    const Vorgang v = fixture();
    // Speaker 2's two segments become one paragraph under the first one's time, 4.2 s shown as
    // 0:04, with the edit in place of the raw text.
    EXPECT_EQ(render(v, opts(TranscriptFormat::Txt, true, true)),
              "[0:00] Anna: Guten Morgen zusammen.\n\n"
              "[0:04] Speaker 2: Ja, hallo Anna. Wir müssen über die Größe reden. Genau, übermorgen.\n\n"
              "[1:00:00] Anna: Schöne Grüße");
    // Two spaces before a line break are Markdown's hard break; without them heading and text
    // would run into one line.
    EXPECT_EQ(render(v, opts(TranscriptFormat::Md, true, true)),
              "# Übergabe\\_Q3\n\n"
              "**Anna** · 0:00  \nGuten Morgen zusammen.\n\n"
              "**Speaker 2** · 0:04  \nJa, hallo Anna. Wir müssen über die Größe reden. Genau, übermorgen.\n\n"
              "**Anna** · 1:00:00  \nSchöne Grüße\n");
    // Cues are not merged: speaker 2 is named again for the second segment. The label counts
    // towards the 42 characters of a line: "Speaker 2: Ja, hallo Anna. Wir müssen über" fills
    // exactly 42, so die wraps.
    const std::string srt =
        "1\n00:00:00,000 --> 00:00:04,200\nAnna: Guten Morgen zusammen.\n\n"
        "2\n00:00:04,200 --> 00:00:09,500\nSpeaker 2: Ja, hallo Anna. Wir müssen über\ndie Größe reden.\n\n"
        "3\n00:00:09,500 --> 00:00:12,000\nSpeaker 2: Genau, übermorgen.\n\n"
        "4\n00:59:59,500 --> 01:00:05,000\nAnna: Schöne Grüße\n";
    // The timestamps option is off and the times stand all the same, since a cue is nothing
    // without them.
    EXPECT_EQ(render(v, opts(TranscriptFormat::Srt, false, true)), srt);
    EXPECT_EQ(render(v, opts(TranscriptFormat::Vtt, true, true)),
              "WEBVTT\n\n"
              "00:00:00.000 --> 00:00:04.200\nAnna: Guten Morgen zusammen.\n\n"
              "00:00:04.200 --> 00:00:09.500\nSpeaker 2: Ja, hallo Anna. Wir müssen über\ndie Größe reden.\n\n"
              "00:00:09.500 --> 00:00:12.000\nSpeaker 2: Genau, übermorgen.\n\n"
              "00:59:59.500 --> 01:00:05.000\nAnna: Schöne Grüße\n");
    // Without speakers no label; docx and pdf render as plain text.
    EXPECT_EQ(render(v, opts(TranscriptFormat::Docx, false, false)),
              "Guten Morgen zusammen.\n\nJa, hallo Anna. Wir müssen über die Größe reden. Genau, übermorgen.\n\n"
              "Schöne Grüße");
    EXPECT_EQ(render(v, opts(TranscriptFormat::Pdf, false, false)), render(v, opts(TranscriptFormat::Txt, false, false)));
}

TEST_F(transcript_render, PlainTextIsWhatTheViewShows) {
    Vorgang v;
    // The dictation's whole-text cleanup reads differently from its segments.
    v.text = "Eins zwei.";
    v.segments.push_back(seg(0, 2, "eins"));
    v.segments.back().display = "Eins.";
    v.segments.push_back(seg(2, 4, "zwei"));
    v.segments.back().display = "Zwei.";
    // Taken from the segments' displays, joined by a space; the stored text would give a small z.
    EXPECT_EQ(render(v, opts(TranscriptFormat::Txt, false, false)), "Eins. Zwei.");
    EXPECT_EQ(transcript_plain_text(v, {}), "Eins. Zwei.");
    // Speakers asked for, but one speaker without people: no flag, same text.
    EXPECT_EQ(render(v, opts(TranscriptFormat::Txt, false, true)), "Eins. Zwei.");
    // A single speaker merges into one paragraph.
    EXPECT_EQ(render(v, opts(TranscriptFormat::Txt, true, true)), "[0:00] Eins. Zwei.");
    v.segments[1].edited = "Drei.";
    EXPECT_EQ(render(v, opts(TranscriptFormat::Txt, false, false)), "Eins. Drei.");
    v.text.clear();
    v.segments[1].edited.reset();
    EXPECT_EQ(render(v, opts(TranscriptFormat::Txt, false, false)), "Eins. Zwei.");
    EXPECT_EQ(render(Vorgang{}, opts(TranscriptFormat::Txt, true, false)), "");
    // The stored text only when no segment has any.
    Vorgang stored;
    // The three spaces must come back untouched: the fallback returns the stored text as it is.
    // With timestamps asked for there is no segment text to put a time on, so the result is empty.
    stored.text = "Nur   gespeichert.";
    stored.segments.push_back(seg(0, 1, "  "));
    EXPECT_EQ(render(stored, opts(TranscriptFormat::Txt, false, false)), stored.text);
    EXPECT_EQ(render(stored, opts(TranscriptFormat::Txt, true, false)), "");
}

TEST_F(transcript_render, LabelsNeedTwoSpeakersOrAPerson) {
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::string expected;
    };
    // Two different speaker indexes, or one assigned person, turn labels on. Then a segment
    // without a person reads Speaker 1 for index 0, and one without an index gets no label at all.
    const std::vector<Case> cases = {
        {"one speaker", {seg(0, 1, "a", 0), seg(1, 2, "b", 0)}, "a b"},
        {"two speakers", {seg(0, 1, "a", 0), seg(1, 2, "b", 1)}, "Speaker 1: a\n\nSpeaker 2: b"},
        {"one person", {seg(0, 1, "a", 0, "p-anna"), seg(1, 2, "b", 0)}, "Anna: a\n\nSpeaker 1: b"},
        {"one person, no index", {seg(0, 1, "a", std::nullopt, "p-anna"), seg(1, 2, "b")}, "Anna: a\n\nb"},
    };
    for (const Case& c : cases) {
        Vorgang v;
        v.segments = c.segments;
        v.text = "unused";
        v.segments[0].edited = v.segments[0].text;  // lines, not the stored text
        EXPECT_EQ(render(v, opts(TranscriptFormat::Txt, false, true)), c.expected) << c.name;
    }
}

TEST_F(transcript_render, TimesTitlesAndEscaping) {
    const double nan = std::numeric_limits<double>::quiet_NaN();
    // Rounds to whole seconds, so 59.5 carries into the minute and 0.49 drops to zero. Hours show
    // once there is one. Negative and NaN times read as zero.
    const std::vector<std::pair<double, std::string>> short_times = {
        {3599.5, "1:00:00"}, {59.5, "1:00"}, {5, "0:05"}, {750, "12:30"}, {3723, "1:02:03"},
        {-3, "0:00"},        {nan, "0:00"},  {0.49, "0:00"}};
    for (const auto& [t, text] : short_times) EXPECT_EQ(format_short_time(t), text) << t;
    // Rounds to milliseconds, 62.5 ms going up to 063; 0.0625 is exact in binary, so the tie is
    // real. Hours take a third digit when needed: 360000 s are 100 h.
    const std::vector<std::pair<double, std::string>> cue_times = {
        {0.0625, "00:00:00,063"}, {-3, "00:00:00,000"}, {62.345, "00:01:02,345"},
        {nan, "00:00:00,000"},    {360000, "100:00:00,000"}};
    for (const auto& [t, text] : cue_times) EXPECT_EQ(format_cue_time(t, ','), text) << t;
    EXPECT_EQ(format_cue_time(62.345, '.'), "00:01:02.345");

    EXPECT_EQ(normalize_export_title("  Team   call  "), "Team call");
    EXPECT_EQ(normalize_export_title("\t\xE2\x80\x83 "), "Dovar Ziror");  // tab and em space only
    EXPECT_EQ(escape_markdown("1 < 2 | x"), "1 \\< 2 \\| x");
    EXPECT_EQ(escape_markdown("\\`*_[]#<>| ä-+!"), "\\\\\\`\\*\\_\\[\\]\\#\\<\\>\\| ä-+!");
    // Entities and strike-through stay text.
    EXPECT_EQ(escape_markdown("&copy; ~~x~~"), "\\&copy; \\~\\~x\\~\\~");
    // What a paragraph must not start with: list items, rules, setext
    // underlines, ordered items; line breaks become spaces.
    const std::vector<std::pair<std::string, std::string>> paragraphs = {
        {"---", "\\---"},
        {"- Strich", "\\- Strich"},
        {"+ Plus", "\\+ Plus"},
        {"=====", "\\====="},
        {"1. Punkt", "1\\. Punkt"},
        {"12) Klammer", "12\\) Klammer"},
        {"2025 war gut", "2025 war gut"},
        {"***", "\\*\\*\\*"},
        {"-->", "\\--\\>"},
        {"<>", "\\<\\>"},
        {"eins\n- zwei\r\n3. drei", "eins - zwei  3. drei"},
    };
    // The extra guard concerns the start alone: a dash, plus or equals sign is escaped once, a
    // number when a dot or closing bracket follows it. In the last row the joined line starts with
    // eins, so its later "- " and "3." stay; the CR LF pair gives two spaces.
    for (const auto& [text, escaped] : paragraphs) EXPECT_EQ(escape_markdown_paragraph(text), escaped) << text;

    Vorgang v;
    v.title = "  Team   call  ";
    EXPECT_EQ(render(v, opts(TranscriptFormat::Md, true, true)), "# Team call\n\n\n");
    v.title.clear();
    v.segments.push_back(seg(5, 6, "1 < 2 | x", 0));
    v.segments.push_back(seg(7, 8, "y", 1));
    // An empty title falls back to the default, and with speakers off the time stands without the
    // name and dot. The two speakers keep their own paragraphs even unnamed.
    EXPECT_EQ(render(v, opts(TranscriptFormat::Md, true, false)),
              "# Dovar Ziror\n\n0:05  \n1 \\< 2 \\| x\n\n0:07  \ny\n");
    EXPECT_EQ(render(v, opts(TranscriptFormat::Md, false, false)), "# Dovar Ziror\n\n1 \\< 2 \\| x\n\ny\n");
    EXPECT_EQ(render(Vorgang{}, opts(TranscriptFormat::Vtt, true, true)), "WEBVTT\n\n");
    // SRT readers refuse a file without cues: one empty cue instead.
    EXPECT_EQ(render(Vorgang{}, opts(TranscriptFormat::Srt, true, true)), "1\n00:00:00,000 --> 00:00:00,000\n\n");
}

TEST_F(transcript_render, LongSegmentSplitsIntoBoundedCues) {
    std::string text;
    // 20 long and 40 short words come to 379 characters with spaces. At most two lines of 42 per
    // cue call for at least five cues, and 20 s at up to 7 s each for three.
    for (int i = 0; i < 60; ++i) text += (i ? " " : "") + std::string(i % 3 == 0 ? "Wortgruppe" : "und");
    const std::vector<Segment> segments{seg(10.0, 30.0, text)};
    const auto cues = build_subtitle_cues(segments, {}, false);
    ASSERT_GT(cues.size(), 2u);
    EXPECT_DOUBLE_EQ(cues.front().start, 10.0);
    EXPECT_DOUBLE_EQ(cues.back().end, 30.0);
    std::string joined;
    for (std::size_t i = 0; i < cues.size(); ++i) {
        const SubtitleCue& c = cues[i];
        ASSERT_GE(c.lines.size(), 1u);
        ASSERT_LE(c.lines.size(), 2u);
        for (const auto& line : c.lines) EXPECT_LE(text::count_chars(line), 42u) << line;
        EXPECT_LE(c.end - c.start, 7.0 + 1e-9) << i;
        if (i > 0) {
            EXPECT_DOUBLE_EQ(c.start, cues[i - 1].end);
        }
        for (const auto& line : c.lines) joined += (joined.empty() ? "" : " ") + line;
    }
    EXPECT_EQ(joined, text);
}

TEST_F(transcript_render, CueCutsAtTheirLimits) {
    // Exactly 7.0 s from the first word to the next one still fits.
    Segment timed = seg(0.0, 8.0, "a b c d");
    timed.words = {0.0f, 3.5f, 7.0f, 7.5f};
    // Adding c would stretch the first cue to d's start at 7.5 s, so it closes after b; the last
    // word runs to the segment's end at 8.0.
    auto cues = build_subtitle_cues(std::vector<Segment>{timed}, {}, false);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0], (SubtitleCue{{"a b"}, 0.0, 7.0}));
    EXPECT_EQ(cues[1], (SubtitleCue{{"c d"}, 7.0, 8.0}));

    // Exactly two full lines of 42 characters; one more word is a third line.
    const std::string w1(42, 'x'), w2(42, 'z');
    cues = build_subtitle_cues(std::vector<Segment>{seg(0.0, 2.0, w1 + " " + w2 + " y")}, {}, false);
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_EQ(cues[0].lines, (std::vector<std::string>{w1, w2}));
    EXPECT_EQ(cues[1].lines, (std::vector<std::string>{"y"}));

    // Word times only when their count matches and the text is not edited.
    Segment s = seg(0.0, 30.0, "a b c");
    s.words = {0.0f, 1.0f, 2.0f};
    cues = build_subtitle_cues(std::vector<Segment>{s}, {}, false);
    // a and b end at 2.0 s, where c starts. With c the cue would run to the segment's end at 30.0,
    // far past 7 s, so c gets its own.
    ASSERT_EQ(cues.size(), 2u);
    EXPECT_DOUBLE_EQ(cues[1].start, 2.0);
    s.edited = "a b c";
    cues = build_subtitle_cues(std::vector<Segment>{s}, {}, false);
    // The edit has the same words, yet the times are dropped: each word gets a 10 s share of the
    // 30 s, so no two fit in one cue.
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_DOUBLE_EQ(cues[1].start, 10.0);
    s.edited.reset();
    s.words = {0.0f, 1.0f};
    EXPECT_EQ(build_subtitle_cues(std::vector<Segment>{s}, {}, false).size(), 3u);

    // A very short cue is shown 5/6 s; an empty segment gives none.
    cues = build_subtitle_cues(std::vector<Segment>{seg(1.0, 1.05, "kurz"), seg(2, 3, "  ")}, {}, false);
    ASSERT_EQ(cues.size(), 1u);
    EXPECT_DOUBLE_EQ(cues[0].end, 1.0 + 5.0 / 6.0);

    // Only a segment's first cue carries the speaker.
    const std::vector<Segment> two{seg(0, 6, std::string(40, 'q') + " " + std::string(40, 'r') + " s", 0),
                                   seg(20, 21, "t", 1)};
    // The label and 40 letters do not fit one line, so "Speaker 1:" stands alone above them. The
    // next cue holds 40 letters plus " s", exactly 42, and needs no room for a label.
    cues = build_subtitle_cues(two, {}, true);
    ASSERT_EQ(cues.size(), 3u);
    EXPECT_EQ(cues[0].lines[0], "Speaker 1:");
    EXPECT_EQ(cues[1].lines, (std::vector<std::string>{std::string(40, 'r') + " s"}));
    EXPECT_EQ(cues[2].lines, (std::vector<std::string>{"Speaker 2: t"}));
}

TEST_F(transcript_render, WebVttCueTextCannotOpenTagsEntitiesOrTimings) {
    // An ampersand already in an entity is escaped too, so the text shows as typed and is not
    // decoded. Escaping the closing angle bracket breaks up the arrow that marks a timing line.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"1 < 2 | x & y", "1 &lt; 2 | x &amp; y"},
        {"a --> b", "a --&gt; b"},
        {"<!-- weg -->", "&lt;!-- weg --&gt;"},
        {"&amp; <b>fett</b>", "&amp;amp; &lt;b&gt;fett&lt;/b&gt;"},
        {"-->", "--&gt;"},
    };
    for (const auto& [text, escaped] : cases) {
        Vorgang v;
        v.segments.push_back(seg(0, 2, text));
        EXPECT_EQ(render(v, opts(TranscriptFormat::Vtt, true, false)),
                  "WEBVTT\n\n00:00:00.000 --> 00:00:02.000\n" + escaped + "\n")
            << text;
        // SRT has no escapes: its readers take the text as it is.
        EXPECT_EQ(render(v, opts(TranscriptFormat::Srt, true, false)), "1\n00:00:00,000 --> 00:00:02,000\n" + text + "\n")
            << text;
    }
}

TEST_F(transcript_render, CuesNeverOverlapAndShortOnesAreStretchedIntoTheGap) {
    constexpr double kNoEnd = std::numeric_limits<double>::infinity();
    struct Case {
        const char* name;
        std::vector<Segment> segments;
        std::vector<std::pair<double, double>> times;
        std::vector<std::string> texts = {};  // each cue's lines joined by a space, when given
        double recording_end = kNoEnd;
    };
    constexpr double kRead = 5.0 / 6.0;
    // Each segment overlapping the next by 0.2 s, as recognisers often give
    // them: every cue starts with its segment, so the last ends in time.
    Case chain{"a chain overlapping by 0.2 s", {}, {}, {}, 400.2};
    // If a cue waited for the one before to end, 199 overlaps of 0.2 s would push the last one
    // back by 39.8 s. Instead each is cut at the next start, and the last ends at 398 + 2.2 =
    // 400.2.
    for (int i = 0; i < 200; ++i) {
        chain.segments.push_back(seg(2.0 * i, 2.0 * i + 2.2, "Satz" + std::to_string(i)));
        chain.times.emplace_back(2.0 * i, i + 1 < 200 ? 2.0 * (i + 1) : 400.2);
    }
    // A cue wants 5/6 s of reading time but gives way to the next start: 0.3 s grows to 0.5 where
    // the next begins there. Segments are taken by start, not list order. Equal starts, or ones
    // equal in printed milliseconds such as 3 and 3.0002, share a cue up to the later end, here 5.
    // A long segment interrupted at 2 does not come back after the short one. The recording's end
    // caps the last cue, at 1.5 instead of 1.83.
    const std::vector<Case> cases = {
        {"room after it", {seg(0, 0.3, "Ja."), seg(5, 7, "weiter")}, {{0, kRead}, {5, 7}}},
        {"the next one close", {seg(0, 0.3, "Ja."), seg(0.5, 2, "weiter")}, {{0, 0.5}, {0.5, 2}}},
        // Two people at once are shown together: no cue is pushed after the other.
        {"same start",
         {seg(3, 5, "eins"), seg(3, 4, "zwei"), seg(9, 10, "drei")},
         {{3, 5}, {9, 10}},
         {"eins zwei", "drei"}},
        {"same start in a chain",
         {seg(0, 2, "a"), seg(0, 1, "b"), seg(1.9, 3, "c"), seg(1.9, 2.5, "d"), seg(2.9, 4, "e")},
         {{0, 1.9}, {1.9, 2.9}, {2.9, 4}},
         {"a b", "c d", "e"}},
        // Printed at whole milliseconds the two would start at once.
        {"a fraction of a millisecond apart", {seg(3, 5, "eins"), seg(3.0002, 4, "zwei")}, {{3, 5}}, {"eins zwei"}},
        {"inside the one before", {seg(0, 6, "lang"), seg(2, 2.1, "kurz")}, {{0, 2}, {2, 2 + kRead}}},
        {"before the one before",
         {seg(5, 6, "später"), seg(2, 3, "früher")},
         {{2, 3}, {5, 6}},
         {"früher", "später"}},
        {"the last one", {seg(0, 1, "a"), seg(1, 1.1, "b")}, {{0, 1}, {1, 1 + kRead}}},
        {"the last one at the recording's end", {seg(0, 1, "a"), seg(1, 1.1, "b")}, {{0, 1}, {1, 1.5}}, {}, 1.5},
        chain,
    };
    for (const Case& c : cases) {
        const auto cues = build_subtitle_cues(c.segments, {}, false, c.recording_end);
        // Fatal because the loop below indexes times by cue.
        ASSERT_EQ(cues.size(), c.times.size()) << c.name;
        for (std::size_t i = 0; i < cues.size(); ++i) {
            EXPECT_NEAR(cues[i].start, c.times[i].first, 1e-9) << c.name << " " << i;
            EXPECT_NEAR(cues[i].end, c.times[i].second, 1e-9) << c.name << " " << i;
            if (i + 1 < cues.size()) {
                EXPECT_LE(cues[i].end, cues[i + 1].start) << c.name << " " << i;
            }
            if (i < c.texts.size()) {
                std::string text;
                for (const std::string& line : cues[i].lines) text += (text.empty() ? "" : " ") + line;
                EXPECT_EQ(text, c.texts[i]) << c.name << " " << i;
            }
        }
        if (!cues.empty()) {
            EXPECT_LE(cues.back().end, c.recording_end) << c.name;
        }
    }
}

TEST_F(transcript_render, WrapCueText) {
    const std::string long_word(50, 'w');
    // Unlike the PDF wrapping, a word over 42 characters is left whole on its own line, and the
    // words around it do not join it.
    EXPECT_EQ(wrap_cue_text("ab " + long_word + " cd"), (std::vector<std::string>{"ab", long_word, "cd"}));
    EXPECT_EQ(wrap_cue_text(long_word + " cd"), (std::vector<std::string>{long_word, "cd"}));
    // Characters, not bytes: two words of 20 two-byte letters share a line.
    const std::string umlauts = "ääääääääääääääääääää";
    // 20 + 1 + 20 are 41 characters but 81 bytes; with " x" it would be 43, one over the line's
    // 42.
    EXPECT_EQ(wrap_cue_text(umlauts + " " + umlauts + " x"),
              (std::vector<std::string>{umlauts + " " + umlauts, "x"}));
    EXPECT_TRUE(wrap_cue_text(" \n ").empty());
}

TEST_F(transcript_render, OptionsInTheirThreeForms) {
    struct Case {
        const char* json;
        std::optional<TranscriptOptions> value;
        std::string error;
    };
    // Options come as an object, as an array in the order format, timestamps, speakers, or with
    // the format as a one-key object holding null. Unknown keys are ignored, whereas an array
    // needs exactly three elements and its error differs for too few and too many.
    const std::vector<Case> cases = {
        {R"({"format":"srt","timestamps":true,"speakers":false,"other":1})", opts(TranscriptFormat::Srt, true, false), ""},
        {R"(["srt",true,false])", opts(TranscriptFormat::Srt, true, false), ""},
        {R"({"format":{"md":null},"timestamps":false,"speakers":true})", opts(TranscriptFormat::Md, false, true), ""},
        {R"(["srt",true])", std::nullopt, "invalid length 2, expected struct Options with 3 elements"},
        {R"(["srt",true,false,1])", std::nullopt, "invalid length 4, expected fewer elements in array"},
        {R"({"format":"txt","timestamps":true})", std::nullopt, "missing field `speakers`"},
        {R"({"format":"doc","timestamps":true,"speakers":true})", std::nullopt,
         "unknown variant `doc`, expected one of `txt`, `srt`, `vtt`, `docx`, `pdf`, `md`"},
        {R"({"format":"txt","timestamps":"yes","speakers":true})", std::nullopt,
         "invalid type: string \"yes\", expected a boolean"},
    };
    for (const Case& c : cases) {
        auto value = json::parse_value(c.json);
        ASSERT_TRUE(value.has_value()) << c.json;
        const auto read = read_transcript_options(std::move(*value));
        if (c.value) {
            ASSERT_TRUE(read.has_value()) << c.json << ": " << read.error().message;
            EXPECT_EQ(*read, *c.value);
        } else {
            ASSERT_FALSE(read.has_value()) << c.json;
            EXPECT_EQ(read.error().message, c.error) << c.json;
        }
    }
}

}  // namespace
}  // namespace dovar::processing
