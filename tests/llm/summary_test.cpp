// Summaries: reading the model's reply, the input and instruction texts, the
// summary step on a scripted generator, the follow-up job on the fake
// diariser, the token throttle, and one run on a tiny real model.

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "../asr/speaker_fakes.h"
#include "dovar/asr/diarization.hpp"
#include "dovar/asr/speaker_embedding.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/library/folders.hpp"
#include "dovar/library/follow_ups.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/people.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/library/type_hooks.hpp"
#include "dovar/llm/polish.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/llm/vorgang_token.hpp"
#include "dovar/storage/settings.hpp"
#include "dovar/text/unicode.hpp"
#include "polish_fixture.h"
#include "tiny_gguf.hpp"
#include "../support/catalog_model.h"
#include "../support/segments.h"
#include "../support/speaker_engines.h"
#include "../support/store_traffic.h"

namespace dovar::llm_test {
namespace {

using llm::ScriptedGenerator;

// ---- Reply reading ------------------------------------------------------------------------

TEST(summary_reply, GrammarIsTheSevenLinesOf467Bytes) {
    // Size and line count pin the grammar text: an edit that changes its length or adds a rule
    // fails here and has to be made on purpose. The two checks after them fix the first and the
    // last rule word for word.
    EXPECT_EQ(llm::kSummaryGrammar.size(), 467U);
    EXPECT_EQ(std::count(llm::kSummaryGrammar.begin(), llm::kSummaryGrammar.end(), '\n'), 7);
    EXPECT_TRUE(llm::kSummaryGrammar.starts_with("root ::= object\n"));
    EXPECT_TRUE(llm::kSummaryGrammar.ends_with("ws ::= | \" \" | \"\\n\" [ \\t]{0,20}\n"));
}

// These replies cover different ways to be unreadable: no object at all, an object that never
// closes, a null or a number where text belongs, a repeated key (known or unknown to the summary),
// and a trailing comma. They all have to end in the same error code, so callers need one branch
// for a bad reply.
TEST(summary_reply, UnreadableRepliesAreTheLanguageModelError) {
    const char* replies[] = {
        "Here is nothing of the kind.",
        R"(Sure: {"title": "Plan", "summary": "We agreed on the)",  // cut off by the budget
        R"({"title": null, "summary": "x"})",
        R"({"title": "a", "summary": 5})",
        R"({"title": "a", "title": "b"})",
        R"({"foo": 1, "foo": 2})",
        R"({"title": "a",})",
    };
    for (const char* reply : replies) {
        SCOPED_TRACE(reply);
        const auto read = llm::read_summary_reply(reply);
        // ASSERT leaves the test here when a reply was read after all, because error() may not be
        // read on a result that holds a value.
        ASSERT_FALSE(read);
        EXPECT_EQ(read.error().code, "E-LLM-01");
    }
}

// The title contains braces, one of them closing before it opens, so an end found by counting
// braces without regard to strings would be wrong. The stray {} at the end also rules out cutting
// from the first opening brace to the last closing one.
TEST(summary_reply, ObjectIsCutOutOfTalkAroundIt) {
    const auto read = llm::read_summary_reply(
        "Gerne, hier ist die Zusammenfassung: {\"title\": \"Plan {A} und }B{\", \"summary\": \"s\"} Viel Erfolg! {}");
    ASSERT_TRUE(read);
    EXPECT_EQ(read->title, "Plan {A} und }B{");
    EXPECT_EQ(read->summary, "s");
    // A missing title is an empty one, not an error.
    const auto bare = llm::read_summary_reply(R"({"summary": "nur das"})");
    ASSERT_TRUE(bare);
    EXPECT_EQ(bare->title, "");
}

// Models answer the same field in different shapes. This table fixes which shapes are accepted and
// which are dropped in silence; none of them makes the whole reply an error.
TEST(summary_reply, FlexibleListsTypeAndConfidence) {
    // Left-out lists are expected to be empty, and a left-out type or confidence is expected to be
    // absent, which is not the same as an empty string or 0.
    struct Case {
        const char* what;
        const char* json;
        std::vector<std::string> tasks;
        std::vector<std::string> deadlines;
        std::optional<std::string> type;
        std::optional<std::uint8_t> confidence;
    };
    // A confidence below one is taken as a fraction, so "0,85" becomes 85 and 0.5 becomes 50,
    // while 1 stays 1 and is not read as 100 percent. Values are held to 0 to 100: 140 gives 100
    // and -3 gives 0. For objects the values are joined in key order, so due, task, who gives
    // "Freitag – Angebot – Tom" whatever order the model wrote.
    const Case cases[] = {
        {"one string", R"({"tasks": "Bericht schreiben"})", {"Bericht schreiben"}, {}, {}, {}},
        {"null", R"({"tasks": null, "deadlines": null})", {}, {}, {}, {}},
        {"placeholders and markers",
         R"({"tasks": ["Keine weiteren Aufgaben vereinbart", "**Angebot senden**", "  ", "n/a", "__Ruf an__", 7, true]})",
         {"Angebot senden", "Ruf an"},
         {},
         {},
         {}},
        {"objects: values in key byte order",
         R"({"tasks": [{"task": "Angebot", "who": "Tom", "due": "Freitag"}, {"n": 3, "x": null}, {"a": []}],
             "deadlines": {"what": "Abgabe", "when": "Montag"}})",
         {"Freitag \xE2\x80\x93 Angebot \xE2\x80\x93 Tom", "3"},
         {"Abgabe \xE2\x80\x93 Montag"},
         {},
         {}},
        {"confidence 0,85", R"({"type": " Brief ", "confidence": "0,85"})", {}, {}, "Brief", 85},
        {"confidence 0,9", R"({"confidence": "0,9"})", {}, {}, {}, 90},
        {"confidence 85 %", R"({"confidence": "85 %"})", {}, {}, {}, 85},
        {"confidence 0.5", R"({"type": 12, "confidence": 0.5})", {}, {}, "12", 50},
        {"confidence 1", R"({"confidence": 1})", {}, {}, {}, 1},
        {"confidence 140", R"({"confidence": 140})", {}, {}, {}, 100},
        {"confidence -3", R"({"confidence": -3})", {}, {}, {}, 0},
        {"confidence true", R"({"type": "", "confidence": true})", {}, {}, {}, {}},
        {"confidence a word", R"({"type": [], "confidence": "sicher"})", {}, {}, {}, {}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        const auto read = llm::read_summary_reply(c.json);
        // The streamed message is evaluated only when the assertion fails, so error() is not
        // touched on a reply that was read.
        ASSERT_TRUE(read) << read.error().message;
        EXPECT_EQ(read->tasks, c.tasks);
        EXPECT_EQ(read->deadlines, c.deadlines);
        EXPECT_EQ(read->type, c.type);
        EXPECT_EQ(read->confidence, c.confidence);
    }
}

// Cleaning works on an already parsed summary: it strips quotes and markup, drops entries that end
// up empty and bounds the lengths.
TEST(summary_reply, CleaningBoundsTheFieldsAgainstTheInput) {
    Summary s;
    s.title = "\"\"**Quartalsplanung** im Team\"";
    s.summary = "Wir haben geplant.";
    // 25 tasks with number 2 emptied below show the order of the steps: empty entries go first,
    // then the list is cut to 20. What stays is 0, 1 and 3 to 20. Cutting first would leave 19
    // entries ending in "Aufgabe 19".
    for (int i = 0; i < 25; ++i) s.tasks.push_back("Aufgabe " + std::to_string(i));
    s.tasks[2] = "<b></b>";  // empty once the markup is gone
    // One entry of 400 characters, above the limit of 300 for a list entry that is checked below.
    s.deadlines = {std::string(400, 'x')};
    s.participants = {"  ungeprüft "};
    const Summary cleaned = llm::clean_summary_fields(s, "Eingabe");
    EXPECT_EQ(cleaned.title, "Quartalsplanung im Team");
    ASSERT_EQ(cleaned.tasks.size(), 20U);
    EXPECT_EQ(cleaned.tasks[1], "Aufgabe 1");
    EXPECT_EQ(cleaned.tasks[2], "Aufgabe 3");
    EXPECT_EQ(cleaned.tasks.back(), "Aufgabe 20");
    ASSERT_EQ(cleaned.deadlines.size(), 1U);
    EXPECT_EQ(text::count_chars(cleaned.deadlines[0]), 300U);
    EXPECT_EQ(cleaned.participants, s.participants);  // restricted later, not here

    Summary long_title;
    long_title.title = std::string(130, 'a');
    // Titles have their own, tighter limit: 130 characters come back as 120.
    EXPECT_EQ(text::count_chars(llm::clean_summary_fields(long_title, "").title), 120U);
    // Quotes at both ends go, however many there are, and the one inside the text stays.
    EXPECT_EQ(llm::trim_start_char("\"\"a \"b\"\"", U'"'), "a \"b");
}

// The model may name people who were never there, so its participants are held against the names
// known for the recording.
TEST(summary_reply, ParticipantsOnlyFromTheKnownNames) {
    const std::vector<std::string> known = {"Mira", "Tom"};
    Summary s;
    // "mira" and "TOM" match without regard to case and keep the reply's spelling. "Tomas" begins
    // with a known name but has to be dropped, so the whole name must match.
    s.participants = {"mira", "Eve", "TOM", "Tomas"};
    s.deadlines = {"Freitag"};
    s.category = RecordingCategory::Meeting;
    // Work on copies: the function changes its argument, and the cases below need the same
    // starting point.
    Summary meeting = s;
    llm::restrict_summary_participants(meeting, known);
    EXPECT_EQ(meeting.participants, (std::vector<std::string>{"mira", "TOM"}));
    EXPECT_EQ(meeting.deadlines, s.deadlines);

    Summary unknown = s;
    // An empty list of names means that nobody is known, not that anybody is allowed, so the
    // participants are emptied.
    llm::restrict_summary_participants(unknown, {});
    EXPECT_TRUE(unknown.participants.empty());

    Summary note = s;
    // A note loses its participants and its deadlines, even though "mira" is a known name and the
    // deadline was kept for the meeting above.
    note.category = RecordingCategory::Note;
    llm::restrict_summary_participants(note, known);
    EXPECT_TRUE(note.participants.empty());
    EXPECT_TRUE(note.deadlines.empty());

    // Read and cleaned: blanks around a lower-case name go, the case stays.
    const auto read = llm::read_summary_reply(R"({"participants": ["  mira  "]})");
    ASSERT_TRUE(read);
    Summary from_reply = *read;
    llm::restrict_summary_participants(from_reply, known);
    EXPECT_EQ(from_reply.participants, std::vector<std::string>{"mira"});
}

// The type in a reply is free text. It counts only if it names one of the offered candidates once
// blanks, quotation marks and case are set aside.
TEST(summary_reply, ReplyTypeNamesACandidate) {
    // The third candidate begins with an umlaut, so matching "ÄRGER" needs case folding beyond
    // ASCII.
    const std::vector<TypeCandidate> candidates = {
        {"protokoll", "Protokoll", "", "", std::nullopt},
        {"brief", "Brief", "", "", std::nullopt},
        {"ärger", "Ärger", "", "", std::nullopt},
    };
    struct Case {
        std::optional<std::string> type;
        std::optional<std::uint8_t> confidence;
        std::optional<llm::TypeProposal> expected;
    };
    // The proposal carries the candidate's id and not the spelling in the reply. A match without a
    // confidence is still a proposal, with confidence 0. Quotation marks with nothing inside, an
    // unknown name and a missing type give no proposal, even at confidence 90.
    const Case cases[] = {
        {"»brief«", 90, llm::TypeProposal{"brief", 90}},
        {" „Brief“ ", std::nullopt, llm::TypeProposal{"brief", 0}},
        {"'PROTOKOLL'", 40, llm::TypeProposal{"protokoll", 40}},
        {"ÄRGER", 70, llm::TypeProposal{"ärger", 70}},
        {"»«", 90, std::nullopt},
        {"Memo", 90, std::nullopt},
        {std::nullopt, 90, std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type.value_or("(none)"));
        Summary reply;
        reply.type = c.type;
        reply.confidence = c.confidence;
        EXPECT_EQ(llm::choose_reply_type(reply, candidates), c.expected);
    }
    Summary reply;
    reply.type = "Brief";
    // With no candidates offered, a type in the reply is ignored, whatever it says.
    EXPECT_EQ(llm::choose_reply_type(reply, {}), std::nullopt);
}

// ---- Input and instructions -----------------------------------------------------------------

Segment said(std::string text, std::optional<std::uint32_t> speaker, std::optional<std::string> person = {}) {
    // Leaving out the person makes a speaker who has a number but no name, which is how the tests
    // below build an unknown voice.
    Segment s;
    s.text = std::move(text);
    s.speaker = speaker;
    s.personId = std::move(person);
    return s;
}

// Neighbouring segments of one person are joined into a paragraph led by the first name. A voice
// without a person gets a paragraph of its own with no lead, and a person who speaks again is
// named again.
TEST(summary_input, KnownPeopleLeadTheirParagraphs) {
    // Mira has a surname and Tom has none. The surname appears neither in the text nor among the
    // participants.
    const std::vector<Person> people = {Person{"pm", "Mira", "Lang", "ML"}, Person{"pt", "Tom", "", "T"}};
    Vorgang v;
    // This differs from the joined segments on purpose, so the checks can tell which of the two
    // sources the input came from.
    v.text = "the record's own text";
    v.segments = {said("Hallo zusammen.", 0, "pm"), said("Guten Morgen.", 0, "pm"), said("Hallo Mira.", 1, "pt"),
                  said("Darf ich kurz?", 2), said("Klar.", 0, "pm")};
    const llm::SummaryInput input = llm::build_summary_input(v, people);
    EXPECT_EQ(input.text,
              "Mira: Hallo zusammen. Guten Morgen.\n\nTom: Hallo Mira.\n\nDarf ich kurz?\n\nMira: Klar.");
    // Mira speaks in two separate places but is listed once, and the names keep the order in which
    // they were first heard.
    EXPECT_EQ(input.participants, (std::vector<std::string>{"Mira", "Tom"}));

    // Numbered speakers only: the record's text.
    v.segments = {said("eins", 0), said("zwei", 1)};
    const llm::SummaryInput unnamed = llm::build_summary_input(v, people);
    // Once no segment leads to a known person, the segments are not used and the record's text
    // goes to the model unchanged.
    EXPECT_EQ(unnamed.text, v.text);
    EXPECT_TRUE(unnamed.participants.empty());
}

// A hint fixes the category in the instructions; without one the model is asked to classify. A
// dictation counts as a note here, because the instructions know just the two kinds.
TEST(summary_input, CategoryHint) {
    EXPECT_EQ(llm::summary_category_hint(std::nullopt), std::nullopt);
    EXPECT_EQ(llm::summary_category_hint(RecordingCategory::Dictation), RecordingCategory::Note);
    EXPECT_EQ(llm::summary_category_hint(RecordingCategory::Note), RecordingCategory::Note);
    EXPECT_EQ(llm::summary_category_hint(RecordingCategory::Meeting), RecordingCategory::Meeting);
}

// Whole instruction texts, German and English.
TEST(summary_input, InstructionTexts) {
    const std::vector<std::string> names = {"Mira", "Tom"};
    // The first candidate's instruction mixes both kinds of line break. Each becomes a single
    // blank in the expected text ("Anrede, Text Gruß"), so the instructions stay one running
    // paragraph.
    const std::vector<TypeCandidate> candidates = {
        {"brief", "Brief", "Ein Schreiben", "Anrede,\r\nText\nGruß", std::nullopt},
        {"memo", "Memo", "Kurz", "", std::nullopt},
    };
    // The inputs vary independently: the hint picks the opening, the names pick the sentence about
    // participants, and the last part comes from the candidates or the wish. When both are given,
    // the candidates win and the wish is left out, as in the third case.
    struct Case {
        const char* what;
        std::optional<RecordingCategory> hint;
        std::vector<std::string> names;
        bool english;
        std::vector<TypeCandidate> candidates;
        std::string wish;
        std::string expected;
    };
    const Case cases[] = {
        {"classification, German, no names",
         std::nullopt,
         {},
         false,
         {},
         "",
         "Ordne die Aufnahme zuerst ein und beginne das JSON mit \"category\": \"notiz\" oder \"meeting\". Ein Meeting "
         "ist ein Gespräch mehrerer Personen: Anrede, Rede und Gegenrede, mehrere Namen, »wir«, Rückfragen. Eine "
         "Notiz sind Gedanken, eine Idee oder ein Sprachmemo einer Person. Bei »notiz« nur title, summary (kurz) und "
         "tasks. Bei »meeting« zusätzlich \"participants\", \"decisions\", \"deadlines\" und \"openPoints\". Es sind "
         "keine Namen bekannt: \"participants\" bleibt leer."},
        {"classification, English, no names",
         std::nullopt,
         {},
         true,
         {},
         "",
         "First classify the recording and start the JSON with \"category\": \"notiz\" or \"meeting\". A meeting is a "
         "conversation of several people: greetings, speech and reply, several names, »we«, questions back. A note "
         "is thoughts, an idea or a voice memo of one person. For »notiz« only title, summary (short) and tasks. For "
         "»meeting« also \"participants\", \"decisions\", \"deadlines\" and \"openPoints\". No names are known: "
         "\"participants\" stays empty."},
        {"meeting, German, names and types",
         RecordingCategory::Meeting,
         names,
         false,
         candidates,
         "ignored with candidates",
         "Es ist ein Meeting: Beginne das JSON mit \"category\": \"meeting\" und gib zusätzlich \"participants\" und "
         "\"decisions\" an. Teilnehmer nur aus dieser Liste, erfinde keine Namen: Mira, Tom. Ordne die Aufnahme "
         "außerdem genau einer dieser Arten zu: »Brief«: Ein Schreiben (wenn gewählt, gestalte »summary« so: Anrede, "
         "Text Gruß); »Memo«: Kurz. Gib dazu \"type\" mit dem Namen der Art genau wie angegeben und \"confidence\" als "
         "ganze Zahl von 0 bis 100 an (wie sicher Du bist). Passt keine Art, setze \"type\": \"\" und \"confidence\": "
         "0."},
        {"meeting, English, names and types",
         RecordingCategory::Meeting,
         names,
         true,
         candidates,
         "",
         "It is a meeting: start the JSON with \"category\": \"meeting\" and also provide \"participants\" and "
         "\"decisions\". Participants only from this list, never invent names: Mira, Tom. Also assign the recording "
         "to exactly one of these types: »Brief«: Ein Schreiben (if chosen, shape \"summary\" like this: Anrede, Text "
         "Gruß); »Memo«: Kurz. Provide \"type\" with the name of the type exactly as given and \"confidence\" as a "
         "whole number from 0 to 100 (how sure you are). If no type fits, set \"type\": \"\" and \"confidence\": 0."},
        {"note, German, wish",
         RecordingCategory::Note,
         {},
         false,
         {},
         "Als\nListe",
         "Es ist eine Notiz einer Person: Beginne das JSON mit \"category\": \"notiz\". Nur title, summary (kurz) und "
         "tasks; keine Teilnehmer, keine Fristen. Es sind keine Namen bekannt: \"participants\" bleibt leer. Gestalte "
         "das Feld »summary« nach diesem Wunsch, ohne Inhalte zu ergänzen: Als Liste"},
        {"note, English, wish",
         RecordingCategory::Note,
         {"Mira"},
         true,
         {},
         "As a list",
         "It is a note by one person: start the JSON with \"category\": \"notiz\". Only title, summary (short) and "
         "tasks; no participants, no deadlines. Participants only from this list, never invent names: Mira. Shape "
         "the \"summary\" field according to this wish, without adding content: As a list"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // The whole text is compared, so a change to the wording of the instructions has to be
        // made in this table too, in both languages.
        EXPECT_EQ(llm::build_summary_instructions(c.hint, c.names, c.english, c.candidates, c.wish), c.expected);
    }
}

// The instruction of a type comes from the user and can be long, so it is shortened before it goes
// into the prompt.
TEST(summary_input, LongTypeInstructionIsCutAtAWord) {
    std::string instruction;
    while (instruction.size() < 600) instruction += "wort ";
    // One candidate with a one-letter name and description, so that nothing but the long
    // instruction could reach the limit.
    const std::vector<TypeCandidate> candidates = {{"t", "T", "D", instruction, std::nullopt}};
    const std::string out = llm::build_summary_instructions(RecordingCategory::Note, {}, true, candidates, "");
    const std::string_view open = " (if chosen, shape \"summary\" like this: ";
    const auto from = out.find(open) + open.size();
    // The first closing bracket after the marker ends the instruction, which holds because the
    // repeated words contain no bracket.
    const auto to = out.find(')', from);
    const std::string cut = out.substr(from, to - from);
    // A word with its blank takes five bytes, so whole words end at byte 394 or 399, both inside
    // this window. A much lower limit or a cut in the middle of a word would fail one of the three
    // checks.
    EXPECT_LE(cut.size(), 400U);
    EXPECT_GT(cut.size(), 390U);
    EXPECT_TRUE(cut.ends_with("wort")) << cut;
}

// ---- Token throttle ---------------------------------------------------------------------------

TEST_F(LlmFeatureTest, summary_stream_SendsTheWholeTextAtMostEvery80Ms) {
    // Time moves only when the test advances this clock, so the 80 ms limit can be checked to the
    // nanosecond without waiting.
    FakeClock clock(1000);
    llm::VorgangTokenStream stream("rec-1", "summary", clock);
    using std::chrono::milliseconds;
    // Pieces at 0, 50 and 100 ms: one event, at 100 ms, with all three.
    llm::stream_summary_piece(stream, "{\"ti");
    clock.advance(milliseconds(50));
    llm::stream_summary_piece(stream, "tle\":");
    clock.advance(milliseconds(50));
    llm::stream_summary_piece(stream, " \"Ä\"");
    auto tokens = events_named("vorgang-token");
    ASSERT_EQ(tokens.size(), 1U);
    // The payload holds the text collected so far, not the latest piece, so a listener that missed
    // an event loses nothing. The quotes are escaped for JSON and the umlaut is sent as it is.
    EXPECT_EQ(events_->events.back().second, R"({"id":"rec-1","field":"summary","text":"{\"title\": \"Ä\""})");

    // Exactly 80 ms later is still too soon; a clock that went back sends nothing.
    clock.advance(milliseconds(80));
    llm::stream_summary_piece(stream, "x");
    EXPECT_EQ(events_named("vorgang-token").size(), 1U);
    // One nanosecond more makes the gap longer than 80 ms, and the event goes out. Moving the
    // monotonic clock alone is enough, so the throttle does not depend on the time of day.
    clock.advance_monotonic(std::chrono::nanoseconds(1));
    llm::stream_summary_piece(stream, "y");
    EXPECT_EQ(events_named("vorgang-token").size(), 2U);
    // "x" caused no event of its own but is in the text: the throttle delays sending and drops no
    // piece.
    EXPECT_EQ(stream.text(), "{\"title\": \"Ä\"xy");

    // Without an application handle the pieces are still kept.
    platform::install_app_handle(nullptr);
    clock.advance(milliseconds(100));
    llm::stream_summary_piece(stream, "z");
    EXPECT_EQ(stream.text(), "{\"title\": \"Ä\"xyz");
    // Puts the fixture's event sink back in place of the null handle set above.
    platform::install_app_handle(events_);
}

// ---- The summary step --------------------------------------------------------------------------

// A scripted generator that first runs a hook (an edit while the model runs)
// and can send pieces through the request's callback.
class HookedGenerator final : public llm::Generator {
public:
    // The inner generator is shared with the fixture, so replies pushed there and the requests it
    // records stay reachable while this wrapper stands in front.
    explicit HookedGenerator(std::shared_ptr<ScriptedGenerator> inner) : inner_(std::move(inner)) {}
    Result<llm::GenerationOutput> generate(const llm::GenerationRequest& request) override {
        // The hook runs before the abort and before the scripted reply is taken. It therefore
        // falls after the step has built its request and before it sees any answer, which is the
        // gap where edits by the user have to be tested.
        if (during) during(request);
        // Leaves by an exception instead of an error result, so the caller has to cope with both.
        // The inner generator is not asked, so this call uses up no queued reply.
        if (throws) throw std::runtime_error("abort");
        return inner_->generate(request);
    }
    // The tests assign lambdas that refer to their local variables, so they set this back to null
    // before those variables go away.
    std::function<void(const llm::GenerationRequest&)> during;
    // Stays on until a test turns it off, so one setting makes all later calls throw as well.
    bool throws = false;

private:
    std::shared_ptr<ScriptedGenerator> inner_;
};

// Both roads into the knowledge base: the store's save of a done record and
// the summary job's hand-over.
class KnowledgeQueue final : public LibraryFollowUps {
public:
    // Both overrides write to one list, so a record that is saved as done and then handed over
    // shows up twice. The detached job below is recognised as finished by exactly that count.
    void queue_knowledge_source(std::string_view id) override { add(id); }
    void enqueue_recording_if_brain_enabled(std::string_view id) override { add(id); }
    void add(std::string_view id) {
        // The job can run on a thread of its own and add entries while the test polls count().
        std::lock_guard lock(mutex);
        queued.emplace_back(id);
    }
    std::size_t count() {
        std::lock_guard lock(mutex);
        return queued.size();
    }
    std::mutex mutex;
    // Tests that run the job on their own thread read this directly; a test with a running job
    // goes through count(), which takes the lock.
    std::vector<std::string> queued;
};

// Gives each test a library folder with two installed models, a scripted generator with a hook in
// front, a knowledge queue and fresh settings. Most tests follow one pattern: save a record, queue
// a reply, run the step, then check the stored record, the events and the diagnostics.
class SummaryStep : public LlmFeatureTest {
protected:
    void SetUp() override {
        LlmFeatureTest::SetUp();
        for (const char* folder : {"vorgaenge", "profil", "audio"}) std::filesystem::create_directories(root_ / folder);
        install("fast");
        install("quality");
        // Recording types are cached beyond a single test, so the caches are emptied here and
        // again in TearDown. Types added by one test would otherwise be offered in the next.
        clear_recording_type_caches();
        // Wraps the base fixture's generator, so generator().push() still decides the replies and
        // the hook gets its turn first.
        hooked_ = std::make_shared<HookedGenerator>(generator_);
        llm::set_generator(hooked_);
        queue_ = std::make_shared<KnowledgeQueue>();
        install_library_follow_ups(queue_);
        // The library asks through this hook whether a language model can be used. The lambda
        // looks it up at each call, so a test that removes the model folders gets the new answer.
        set_llm_available_hook([] { return models::llm_available(); });
        settings([](storage::Settings&) {});
    }
    // Takes back what SetUp installed globally before the base fixture ends, so nothing from this
    // test is called in a later one.
    void TearDown() override {
        set_llm_available_hook(nullptr);
        install_library_follow_ups(nullptr);
        llm::set_generator(nullptr);
        clear_recording_type_caches();
        LlmFeatureTest::TearDown();
    }

    // Starts from the defaults at each call, so a second call replaces the first and does not add
    // to it. A test that needs two settings has to change both in one lambda.
    static void settings(const std::function<void(storage::Settings&)>& change) {
        storage::testing::reset_settings_cell();
        storage::Settings s = storage::default_settings();
        s.dedivRecognition = false;
        change(s);
        storage::publish_settings(s);
    }

    // A transcribed recording saved as "processing".
    static Vorgang recording(std::string text, std::optional<RecordingCategory> category,
                             RecordingLanguage language = RecordingLanguage::De) {
        Vorgang v = new_vorgang(VorgangKind::Recording, VorgangOrigin::App, "microphone");
        v.status = VorgangStatus::Processing;
        v.language = language;
        // One minute is well under the 300 seconds from which a recording without a category falls
        // back to a meeting, so tests about length have to set their own duration.
        v.durationSeconds = 60;
        v.rawText = text;
        v.rulesText = text;
        // The text is moved last because the two copies above still need it.
        v.text = std::move(text);
        v.category = category;
        return v;
    }

    static Vorgang saved(const Vorgang& v) {
        // EXPECT is used because ASSERT can only stand in a function that returns nothing. The
        // record is handed back so that a test can build and save it in one expression.
        EXPECT_TRUE(save_vorgang(v));
        return v;
    }

    static Vorgang stored(const std::string& id) {
        auto v = load_vorgang(id);
        EXPECT_TRUE(v.has_value());
        // A record that cannot be loaded becomes an empty one. The failure is already noted above,
        // and the checks that follow run on defaults instead of reading an empty optional.
        return v ? *v : Vorgang{};
    }

    // Queues one reply for one call of the generator. It has to be queued before the step runs.
    void reply(std::string text) { generator().push(ScriptedGenerator::reply(std::move(text))); }

    std::string last_system_prompt() {
        const auto requests = generator().requests();
        // An empty string stands for "the model was not asked", so a search in the result simply
        // finds nothing.
        return requests.empty() ? std::string() : requests.back().system_prompt;
    }

    // "vorgang-progress" phases and "vorgang-updated", in order.
    std::vector<std::string> phases() {
        std::vector<std::string> out;
        // Events can be sent from the job's thread, so the list is read under its lock.
        std::lock_guard lock(events_->mutex);
        for (const auto& [event, payload] : events_->events) {
            if (event == "vorgang-updated") out.push_back("updated");
            if (event != "vorgang-progress") continue;
            auto v = json::parse_value(payload);
            // Progress events without a phase are skipped, so the result holds just the names a
            // test compares.
            if (v && v->find("phase")) out.push_back(*v->find("phase")->as_string());
        }
        return out;
    }

    std::optional<FinishedStep> step_named(std::string_view name) {
        // Returns the first step of that name. A test that runs several cases has to clear the
        // diagnostics in between, or it would look at the step of an earlier case.
        for (const FinishedStep& s : finished_steps()) {
            if (s.step == name) return s;
        }
        return std::nullopt;
    }

    static double metric(const FinishedStep& s, std::string_view name) {
        for (const auto& [k, v] : s.metrics) {
            if (k == name) return v;
        }
        // The checked metrics are counts and cannot be negative, so -1 means "not recorded". A
        // check for 0 therefore also proves that the metric is there.
        return -1;
    }

    std::shared_ptr<HookedGenerator> hooked_;
    std::shared_ptr<KnowledgeQueue> queue_;
};

// Carries things that have to be cleaned: markup in the summary, "Keine" as a task that is none, a
// known name in lower case and a name nobody knows.
constexpr std::string_view kMeetingReply =
    R"({"category": "meeting", "title": "Planung Q3", "summary": "Wir planen **Q3**.", "tasks": ["Angebot", "Keine"],
        "participants": ["mira", "Eve"], "deadlines": ["Freitag"], "decisions": ["Start im Mai"]})";

// The full path with everything in place: input from named speakers, one request, a cleaned reply,
// the saved record, the events, the diagnostics and the hand-over to the knowledge base.
TEST_F(SummaryStep, summary_MeetingOfKnownPeople) {
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"pm", "Mira", "", "M"}, Person{"pt", "Tom", "", "T"}}));
    // English on purpose: the instructions follow the language of the recording, while the reply
    // below is German and is stored as it comes.
    Vorgang v = recording("Hallo Tom. Hallo Mira. Und ich.", RecordingCategory::Meeting, RecordingLanguage::En);
    v.segments = {said("Hallo Tom.", 0, "pm"), said("Hallo Mira.", 1, "pt"), said("Und ich.", 2)};
    // Marks the summary as out of date, so the test can show that a successful step clears the
    // mark.
    v.summaryStale = true;
    saved(v);
    reply(std::string(kMeetingReply));
    // Published after the record was saved and before the step runs, so the step itself has to
    // read the setting.
    settings([](storage::Settings& s) { s.brainEnabled = true; });

    llm::generate_summary(v);

    const auto requests = generator().requests();
    ASSERT_EQ(requests.size(), 1U);
    const llm::GenerationRequest& r = requests[0];
    // The third voice has no person and no lead. The names in this text are the same ones the
    // instructions allow as participants.
    EXPECT_EQ(r.user_text, "Mira: Hallo Tom.\n\nTom: Hallo Mira.\n\nUnd ich.");
    EXPECT_EQ(r.model_path, model_file("quality"));
    EXPECT_EQ(r.max_new_tokens, 900U);
    EXPECT_FLOAT_EQ(r.temperature, 0.2f);
    EXPECT_EQ(r.grammar, std::string(llm::kSummaryGrammar));
    // The summary runs without a time limit; its length is bounded by the token budget above.
    EXPECT_FALSE(r.deadline.has_value());
    // A callback must be set, because it is what sends the growing text to the screen while the
    // model writes.
    EXPECT_TRUE(r.on_piece);
    // Checks only the end of the prompt: the instructions come last, after a blank line, and the
    // wording of the general part stays open here.
    EXPECT_TRUE(r.system_prompt.ends_with(
        "\n\nIt is a meeting: start the JSON with \"category\": \"meeting\" and also provide \"participants\" and "
        "\"decisions\". Participants only from this list, never invent names: Mira, Tom."))
        << r.system_prompt;

    const Vorgang after = stored(v.id);
    ASSERT_TRUE(after.summary);
    EXPECT_EQ(after.summary->title, "Planung Q3");
    EXPECT_EQ(after.summary->summary, "Wir planen Q3.");
    EXPECT_EQ(after.summary->tasks, std::vector<std::string>{"Angebot"});
    // "Eve" is gone because no saved person has that name; "mira" stays in the reply's spelling.
    EXPECT_EQ(after.summary->participants, std::vector<std::string>{"mira"});
    EXPECT_EQ(after.summary->deadlines, std::vector<std::string>{"Freitag"});
    EXPECT_EQ(after.summary->category, RecordingCategory::Meeting);
    EXPECT_FALSE(after.summary->type.has_value());
    // The record had no title, so it takes the one from the summary.
    EXPECT_EQ(after.title, "Planung Q3");
    EXPECT_EQ(after.status, VorgangStatus::Done);
    EXPECT_FALSE(after.summaryStale);
    EXPECT_EQ(after.llmModel, std::optional<std::string>("quality"));

    EXPECT_EQ(phases(), (std::vector<std::string>{"loading", "summary", "done", "updated"}));
    const auto step = step_named("summary");
    ASSERT_TRUE(step);
    EXPECT_TRUE(step->ok);
    EXPECT_EQ(step->op, v.id);
    EXPECT_EQ(step->name, "vorgang");
    EXPECT_EQ(metric(*step, "shortened"), 0);
    EXPECT_EQ(metric(*step, "type_candidates"), 0);
    // Counted after cleaning: the reply had two tasks, and the placeholder is not one of them.
    EXPECT_EQ(metric(*step, "tasks"), 1);
    EXPECT_FALSE(queue_->queued.empty());
    EXPECT_EQ(queue_->queued.back(), v.id);
}

TEST_F(SummaryStep, summary_InstructionsFollowCategoryLanguageAndType) {
    // Gives the built-in meeting type a wish of two lines. The last case expects it in the prompt,
    // with the line break turned into a blank.
    ASSERT_TRUE(modify_recording_types([](std::vector<RecordingType>& types) -> Result<bool> {
        for (RecordingType& t : types) {
            if (t.id == "meeting") t.instruction = "Als\nProtokoll";
        }
        return true;
    }));
    struct Case {
        const char* what;
        std::optional<RecordingCategory> category;
        RecordingLanguage language;
        std::optional<TypeState> state;
        std::string expected_end;
    };
    const Case cases[] = {
        {"dictation gets the note text", RecordingCategory::Dictation, RecordingLanguage::De, std::nullopt,
         "Beginne das JSON mit \"category\": \"notiz\". Nur title, summary (kurz) und tasks; keine Teilnehmer, keine "
         "Fristen. Es sind keine Namen bekannt: \"participants\" bleibt leer."},
        {"no category: classification", std::nullopt, RecordingLanguage::De, std::nullopt,
         "und \"openPoints\". Es sind keine Namen bekannt: \"participants\" bleibt leer."},
        {"French gets English", RecordingCategory::Note, RecordingLanguage::Fr, std::nullopt,
         "no participants, no deadlines. No names are known: \"participants\" stays empty."},
        {"suggested type: the wish of the category's built-in type", RecordingCategory::Meeting,
         RecordingLanguage::De, TypeState::Suggested,
         "Gestalte das Feld »summary« nach diesem Wunsch, ohne Inhalte zu ergänzen: Als Protokoll"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Vorgang v = recording("Ein Gedanke für später.", c.category, c.language);
        if (c.state) {
            // The id is only a suggestion here and must not steer the summary. The expected wish
            // belongs to the built-in type that fits the record's category.
            v.typeId = "elsewhere";
            v.typeState = c.state;
        }
        saved(v);
        // The same reply in all cases: what is checked is the prompt, which is fixed before the
        // model answers.
        reply(R"({"category": "meeting", "title": "T", "summary": "S"})");
        llm::generate_summary(v);
        const std::string prompt = last_system_prompt();
        EXPECT_TRUE(prompt.ends_with(c.expected_end)) << prompt;
        if (c.language == RecordingLanguage::Fr) {
            // Instructions exist in German and English. A French recording gets the English ones,
            // so the rule about the reply language has to be in the prompt as well.
            EXPECT_NE(prompt.find(llm::kReplyLanguageRule), std::string::npos);
        }
    }
}

TEST_F(SummaryStep, summary_CategoryOfTheRecordAndOfTheSummary) {
    // A dictation stays one; its summary is a note whatever the model says.
    Vorgang dictation = saved(recording("Bitte Brot kaufen und die Post holen.", RecordingCategory::Dictation));
    reply(R"({"category": "meeting", "title": "Einkauf", "summary": "Brot.", "participants": ["Mira"],
              "deadlines": ["heute"]})");
    llm::generate_summary(dictation);
    const Vorgang d = stored(dictation.id);
    // The record keeps the user's category although the model said "meeting". The summary beneath
    // it becomes a note and loses the deadline the model sent.
    EXPECT_EQ(d.category, RecordingCategory::Dictation);
    ASSERT_TRUE(d.summary);
    EXPECT_EQ(d.summary->category, RecordingCategory::Note);
    EXPECT_TRUE(d.summary->deadlines.empty());

    // Without a category the model's word decides both.
    Vorgang open = saved(recording("Eine Idee für das Wochenende.", std::nullopt));
    reply(R"({"category": "notiz", "title": "Idee", "summary": "Wochenende."})");
    llm::generate_summary(open);
    const Vorgang o = stored(open.id);
    ASSERT_TRUE(o.summary);
    // "notiz" in the reply is read as a note, for the summary and for a record that had no
    // category yet.
    EXPECT_EQ(o.summary->category, RecordingCategory::Note);
    EXPECT_EQ(o.category, RecordingCategory::Note);
}

// Whatever goes wrong with the model, the recording itself has to reach "done". The category then
// comes from the length, and the previous summary stays.
TEST_F(SummaryStep, summary_FailedSummaryStillFinishes) {
    struct Case {
        const char* what;
        double seconds;
        std::function<void()> arrange;
        RecordingCategory expected;
        std::string code;  // of the summary step; empty: no step
    };
    // The first two cases lie on either side of 300 seconds: 310 gives a meeting and 290 a note.
    // The others show an error result, an exception and a missing model, and just the last leaves
    // no summary step in the diagnostics.
    const Case cases[] = {
        {"no object, 310 s", 310, [this] { reply("Leider nicht."); }, RecordingCategory::Meeting, "E-LLM-01"},
        {"no object, 290 s", 290, [this] { reply("Leider nicht."); }, RecordingCategory::Note, "E-LLM-01"},
        {"generation error", 10,
         [this] { generator().push(std::unexpected(app_error_with_detail(ErrorCode::E_MODEL_04, "llm"))); },
         RecordingCategory::Note, "E-MODEL-04"},
        {"abort inside the generation", 10, [this] { hooked_->throws = true; }, RecordingCategory::Note, "E-LLM-01"},
        {"no model installed", 400,
         [this] {
             std::filesystem::remove_all(root_ / "modelle" / "fast");
             std::filesystem::remove_all(root_ / "modelle" / "quality");
         },
         RecordingCategory::Meeting, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Clears the diagnostics of the previous case. step_named() returns the first match and
        // would otherwise report an old failure. The writer is reset before its folder is removed
        // and made again.
        storage::testing::reset_diagnostics_writer();
        std::filesystem::remove_all(root_ / std::string(storage::kDiagnosticsFolder));
        std::filesystem::create_directories(root_ / std::string(storage::kDiagnosticsFolder));
        Vorgang v = recording("Ein Gedanke.", std::nullopt);
        v.durationSeconds = c.seconds;
        Summary old;
        // A recognisable older summary: a failed step must neither remove it nor put an empty one
        // in its place.
        old.title = "alt";
        v.summary = old;
        v.summaryStale = true;
        saved(v);
        events_->events.clear();
        c.arrange();
        llm::generate_summary(v);
        // Reset for the cases that follow, which need the generator to answer again.
        hooked_->throws = false;

        const Vorgang after = stored(v.id);
        EXPECT_EQ(after.status, VorgangStatus::Done);
        EXPECT_EQ(after.category, c.expected);
        EXPECT_EQ(after.summary, v.summary);
        // The old summary is still out of date after the failure, so the mark has to stay as well.
        EXPECT_TRUE(after.summaryStale);
        const std::vector<std::string> tail = {"done", "updated"};
        const auto seen = phases();
        ASSERT_GE(seen.size(), 2U);
        // Only the last two events are compared, because how many come before them depends on how
        // far the step got. The size check above keeps the iterator arithmetic inside the vector.
        EXPECT_EQ(std::vector<std::string>(seen.end() - 2, seen.end()), tail);
        const auto step = step_named("summary");
        if (c.code.empty()) {
            EXPECT_FALSE(step);
        } else {
            ASSERT_TRUE(step);
            EXPECT_FALSE(step->ok);
            EXPECT_EQ(step->code, c.code);
        }
    }
}

TEST_F(SummaryStep, summary_TitleOnlyReplacesAnEmptyOrAutomaticOne) {
    const std::string text = "Heute besprechen wir das neue Angebot für den Kunden.";
    struct Case {
        const char* what;
        std::string title;
        std::optional<std::string> renamed_meanwhile;
        std::string expected;
    };
    // A title counts as automatic when it equals what the first words of the text produce. The
    // third case starts as automatic and is renamed during the run, so the decision has to rest on
    // the stored title and not on the copy the step was started with.
    const Case cases[] = {
        {"empty", "", std::nullopt, "Angebot Kunde"},
        {"automatic", llm::title_from_first_words(text), std::nullopt, "Angebot Kunde"},
        {"renamed while the model ran", llm::title_from_first_words(text), "Mein Titel", "Mein Titel"},
        {"set by the user", "Vom Nutzer", std::nullopt, "Vom Nutzer"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        Vorgang v = recording(text, RecordingCategory::Note);
        v.title = c.title;
        saved(v);
        // Set anew for each case, because the lambda refers to the case and the record of this
        // pass.
        hooked_->during = [&](const llm::GenerationRequest&) {
            if (!c.renamed_meanwhile) return;
            ASSERT_TRUE(update_vorgang(v.id, [&](Vorgang& r) -> Status {
                r.title = *c.renamed_meanwhile;
                return {};
            }));
        };
        // The reply wraps the title in quotes and ends it with a full stop; the expected "Angebot
        // Kunde" has neither.
        reply(R"({"title": "\"Angebot Kunde.\"", "summary": "S"})");
        llm::generate_summary(v);
        EXPECT_EQ(stored(v.id).title, c.expected);
    }
    hooked_->during = nullptr;
}

TEST_F(SummaryStep, summary_ReplyTypeAssignsTheCandidate) {
    // Adds a type of the user whose base is a note, next to the built-in types.
    ASSERT_TRUE(modify_recording_types([](std::vector<RecordingType>& types) -> Result<bool> {
        RecordingType brief;
        brief.id = "brief";
        brief.name = "Brief";
        brief.description = "Ein Schreiben";
        brief.instruction = "Als Brief";
        brief.base = RecordingCategory::Note;
        brief.updatedMs = 1;
        types.push_back(brief);
        return true;
    }));
    settings([](storage::Settings& s) { s.detectTypes = true; });
    // Starts as a meeting so that the change to the new type's base category can be seen.
    Vorgang v = saved(recording("Sehr geehrte Frau Lang, anbei das Angebot.", RecordingCategory::Meeting));
    // The type comes back in quotation marks and lower case, as models tend to write it, and still
    // has to lead to "brief".
    reply(R"({"title": "Angebot", "summary": "S", "type": "»brief«", "confidence": 90})");
    llm::generate_summary(v);

    const std::string prompt = last_system_prompt();
    EXPECT_NE(prompt.find("»Brief«: Ein Schreiben (wenn gewählt, gestalte »summary« so: Als Brief)"),
              std::string::npos)
        << prompt;
    EXPECT_EQ(prompt.find("»Diktat«"), std::string::npos);  // dictation-based types are not offered
    const auto step = step_named("summary");
    ASSERT_TRUE(step);
    EXPECT_GE(metric(*step, "type_candidates"), 1);

    const Vorgang after = stored(v.id);
    EXPECT_EQ(after.typeId, std::optional<std::string>("brief"));
    EXPECT_EQ(after.typeState, TypeState::Auto);
    EXPECT_EQ(after.typeConfidence, std::optional<std::uint8_t>(90));
    EXPECT_EQ(after.category, RecordingCategory::Note);  // the type's base
    // The assignment was made by the program, so the earlier category is kept with it and the user
    // can go back.
    ASSERT_TRUE(after.typeUndo);
    EXPECT_EQ(after.typeUndo->category, RecordingCategory::Meeting);
    EXPECT_TRUE(step_named("type_detect"));
}

TEST_F(SummaryStep, summary_OnlyWhenDetectionIsAskedFor) {
    settings([](storage::Settings& s) { s.detectTypes = true; });
    // Detection is switched on, but an inserted recording is still not offered any types.
    Vorgang inserted = recording("Kurz notiert.", RecordingCategory::Note);
    inserted.inserted = true;
    saved(inserted);
    reply(R"({"title": "T", "summary": "S", "type": "Notiz", "confidence": 99})");
    llm::generate_summary(inserted);
    EXPECT_EQ(last_system_prompt().find("Ordne die Aufnahme außerdem"), std::string::npos);
    // The reply names a type with confidence 99 although none was offered. It must not be taken
    // over.
    EXPECT_FALSE(stored(inserted.id).typeState.has_value());
}

TEST_F(SummaryStep, summary_FailedReloadAndSaveStillAnnounceTheEnd) {
    // An id with no record file: the reload fails, the save fails, the events go out.
    Vorgang v = recording("Nie gespeichert.", RecordingCategory::Note);
    v.id = "not-a-uuid";
    reply(R"({"title": "T", "summary": "S"})");
    llm::generate_summary(v);
    // The same events as for a successful run: a listener waiting for the end gets it even though
    // nothing could be stored.
    EXPECT_EQ(phases(), (std::vector<std::string>{"loading", "summary", "done", "updated"}));

    // A recording id whose record is not there any more: nothing is written for it.
    const Vorgang gone = recording("Schon gelöscht.", RecordingCategory::Note);
    llm::generate_summary(gone);
    EXPECT_FALSE(load_vorgang(gone.id).has_value());
    const auto steps = finished_steps();
    // The failed save leaves a step with its own code under this recording's id, because the
    // events alone do not show that anything went wrong.
    EXPECT_TRUE(std::any_of(steps.begin(), steps.end(), [&](const FinishedStep& s) {
        return s.step == "save" && s.op == gone.id && !s.ok && s.code == "E-DATA-01";
    })) << "the diagnostics say why";
}

TEST_F(SummaryStep, summary_TypeChangeHookRunsTheStepThroughTheRunner) {
    int runs = 0;
    // Runs the work at once on the calling thread, so the result can be checked right after the
    // call, and counts how often the library used the runner.
    llm::install_type_change_jobs([&](std::function<void()> work) {
        ++runs;
        work();
    });
    Vorgang v = saved(recording("Ein Gedanke.", RecordingCategory::Note));
    reply(R"({"title": "T", "summary": "Neu"})");
    start_summary_job(v);
    start_auto_template_job(v.id);
    // One run for the summary job and one for the template job: both go through the same runner.
    EXPECT_EQ(runs, 2);
    const Vorgang after = stored(v.id);
    ASSERT_TRUE(after.summary);
    EXPECT_EQ(after.summary->summary, "Neu");
    // The runner refers to a local counter, so it has to be removed before the test ends.
    llm::install_type_change_jobs(nullptr);
    start_summary_job(v);  // nothing installed: nothing runs
    EXPECT_EQ(runs, 2);
}

// ---- The follow-up job ------------------------------------------------------------------------

class SummaryFollowup : public SummaryStep {
protected:
    void SetUp() override {
        SummaryStep::SetUp();
        // Publishing sets the catalog as a whole, so the language models are put in again together
        // with the speaker model.
        models::Catalog catalog = llm_catalog();
        catalog.push_back(test_support::catalog_model("diar", "diarization", models::ModelEngine::SherpaDiarization));
        models::publish_model_catalog(catalog);
        const auto folder = root_ / "modelle" / "diar";
        std::filesystem::create_directories(folder);
        // Placeholder files are enough: the model has to look installed, while the work is done by
        // the fake engine.
        for (const char* file : {"installed.json", "model.onnx", "embedding.onnx"}) std::ofstream(folder / file) << "{}";
        speakers_ = std::make_shared<asr_test::FakeSpeakerFactory>();
        test_support::install_speaker_engines(speakers_);
    }
    void TearDown() override {
        // The engines go first, since the base fixture then takes down the folder and the settings
        // they belong to.
        test_support::remove_speaker_engines();
        SummaryStep::TearDown();
    }

    // Two speakers: 0-5 s and 5-10 s.
    void two_turns() { speakers_->log->turns = std::vector<asr::EngineTurn>{{0, 5, 0, 0}, {5, 10, 1, 0}}; }

    // Without a person the segment belongs to an unnamed voice, and its times decide which of the
    // two turns it falls into.
    static Segment timed(double start, double end, std::string text, std::optional<std::string> person) {
        Segment s = test_support::timed_segment(start, end, std::move(text));
        s.personId = std::move(person);
        return s;
    }

    std::shared_ptr<asr_test::FakeSpeakerFactory> speakers_;
};

TEST_F(SummaryFollowup, summary_DiarisationCountsPeopleOnceThenSummarises) {
    // Mira starts at 4 recordings and Xaver at 1, both last seen at 10, so a changed counter can
    // be told from an untouched one.
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"pm", "Mira", "", "M", 0, 4, 10}, Person{"px", "Xaver", "", "X", 0, 1, 10}}));
    two_turns();
    Vorgang v = recording("Hallo. Wie geht es. Gut.", std::nullopt);
    v.durationSeconds = 10;
    // The first two segments fall into the turn from 0 to 5 seconds, the third into the one from 5
    // to 10, which gives two speakers. Mira has two segments but may be counted once.
    v.segments = {timed(0, 2, "Hallo.", "pm"), timed(2, 4, "Wie geht es.", "pm"), timed(6, 9, "Gut.", std::nullopt)};
    saved(v);
    reply(R"({"category": "meeting", "title": "Gespräch", "summary": "Kurz."})");
    FakeClock clock(1'800'000'000'000);

    // Ten seconds of silence at 16,000 samples a second, to match the duration and the turns. The
    // two flags ask for diarisation and then for the summary, and the fake clock supplies the time
    // noted for the people.
    llm::run_followup_job({v, std::vector<float>(16000 * 10, 0.0f), true, true}, {nullptr, &clock});

    const auto people = load_people();
    ASSERT_TRUE(people);
    EXPECT_EQ((*people)[0].recordings, 5U);
    EXPECT_EQ((*people)[0].lastSeenMs, 1'800'000'000'000U);
    // Xaver is not in this recording, so neither his count nor his date may move.
    EXPECT_EQ((*people)[1].recordings, 1U);
    EXPECT_EQ((*people)[1].lastSeenMs, 10U);

    const Vorgang after = stored(v.id);
    EXPECT_EQ(count_distinct_speakers(after.segments), 2U);
    EXPECT_EQ(after.category, RecordingCategory::Meeting);
    EXPECT_EQ(after.status, VorgangStatus::Done);
    ASSERT_TRUE(after.summary);
    // The diarised record already had its category: meeting instructions.
    EXPECT_NE(last_system_prompt().find("Es ist ein Meeting"), std::string::npos);
    // The first "updated" comes before the summary starts: the speakers are stored and shown
    // without waiting for the model.
    EXPECT_EQ(phases(), (std::vector<std::string>{"speakers", "updated", "loading", "summary", "done", "updated"}));
    const auto step = step_named("speakers");
    ASSERT_TRUE(step);
    EXPECT_TRUE(step->ok);
    EXPECT_EQ(metric(*step, "speakers"), 2);
}

TEST_F(SummaryFollowup, summary_FailedDiarisationIsDroppedAndThePlainFinishRuns) {
    ASSERT_TRUE(save_people(std::vector<Person>{Person{"pm", "Mira", "", "M", 0, 4, 10}}));
    // Fails while the engine is being built, before any sound is processed.
    speakers_->log->build_diarizer = false;  // the engine cannot be built
    settings([](storage::Settings& s) { s.brainEnabled = true; });
    Vorgang v = recording("Nur ich.", std::nullopt);
    v.durationSeconds = 20;
    v.segments = {timed(0, 2, "Nur ich.", "pm")};
    saved(v);

    // No summary is asked for, so the job has to finish the record by itself after the failure.
    llm::run_followup_job({v, std::vector<float>(16000, 0.0f), true, false});

    // The segment names Mira, but people are counted as part of a successful diarisation, so she
    // stays at 4.
    EXPECT_EQ((*load_people())[0].recordings, 4U);
    const Vorgang after = stored(v.id);
    EXPECT_EQ(after.status, VorgangStatus::Done);
    EXPECT_EQ(after.category, RecordingCategory::Note);
    EXPECT_FALSE(after.summary);
    EXPECT_TRUE(generator().requests().empty());
    // No "updated" follows "speakers" here, because the failed diarisation had nothing to store.
    EXPECT_EQ(phases(), (std::vector<std::string>{"speakers", "done", "updated"}));
    const auto step = step_named("speakers");
    ASSERT_TRUE(step);
    EXPECT_FALSE(step->ok);
    EXPECT_EQ(step->code, "E-MODEL-04");
    ASSERT_FALSE(queue_->queued.empty());
    EXPECT_EQ(queue_->queued.back(), v.id);
}

TEST_F(SummaryFollowup, summary_PlainFinishFallsBackToMeetingFromSpeakersOrLength) {
    struct Case {
        double seconds;
        std::vector<std::optional<std::uint32_t>> speakers;
        RecordingCategory expected;
    };
    // The limit of 300 seconds is included: 300 with one voice is a meeting. At 299 two segments
    // of the same speaker are still a note, since voices are counted and not segments. Two voices
    // make a meeting even at 10 seconds.
    const Case cases[] = {
        {300, {0}, RecordingCategory::Meeting},
        {299, {0, 0}, RecordingCategory::Note},
        {10, {0, 1}, RecordingCategory::Meeting},
    };
    for (const Case& c : cases) {
        Vorgang v = recording("Text.", std::nullopt);
        v.durationSeconds = c.seconds;
        for (const auto& s : c.speakers) v.segments.push_back(said("Text.", s));
        saved(v);
        // With both flags off, no samples are needed and nothing but the finish runs.
        llm::run_followup_job({v, {}, false, false});
        EXPECT_EQ(stored(v.id).category, c.expected) << c.seconds;
    }
}

TEST_F(SummaryFollowup, summary_DetachedThreadFinishesTheRecording) {
    // The whole summary step fits the thread's 2 MiB stack.
    settings([](storage::Settings& s) { s.brainEnabled = true; });
    Vorgang v = saved(recording("Wir planen das Angebot für den Kunden bis Freitag.", std::nullopt));
    reply(std::string(kMeetingReply));
    // Returns as soon as the thread is started, so the record may not be checked before the job is
    // known to be over.
    ASSERT_TRUE(llm::start_followup_job({v, {}, false, true}));
    // The job's last act is the knowledge queue (after the save of the done
    // record queued it once). Bounded wait, not a timing check.
    for (int i = 0; i < 1000 && queue_->count() < 2; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    // Two entries: one from saving the done record and one from the hand-over at the end. Once the
    // second is there, the record can be read without racing the job.
    ASSERT_EQ(queue_->count(), 2U);
    const Vorgang after = stored(v.id);
    EXPECT_EQ(after.status, VorgangStatus::Done);
    ASSERT_TRUE(after.summary);
    EXPECT_EQ(after.summary->title, "Planung Q3");
}

// ---- The user's hand in the record while the job runs ----------------------------------------

TEST_F(SummaryFollowup, summary_ARecordingDeletedWhileItsJobRunsStaysDeleted) {
    // Once the user has deleted a recording, a job that still holds a copy of it must not bring it
    // back, in the library, in the index or in any queue.
    struct Case {
        const char* what;
        bool diarize;
        bool summarize;
        bool in_diarisation;  // else while the model writes
    };
    const Case cases[] = {
        {"during the summary", false, true, false},
        {"during diarisation, summary after", true, true, true},
        {"during diarisation, plain finish after", true, false, true},
    };
    settings([](storage::Settings& s) { s.brainEnabled = true; });
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        // Made anew for each case, so the positions noted below belong to this case alone.
        test_support::StoreTrafficScope traffic;
        two_turns();
        Vorgang v = recording("Hallo. Wie geht es. Gut.", std::nullopt);
        v.durationSeconds = 10;
        v.segments = {timed(0, 2, "Hallo.", std::nullopt), timed(6, 9, "Gut.", std::nullopt)};
        saved(v);
        // 0 means that the deletion never ran. This is checked after the job, since otherwise a
        // hook that was not called could look like a success.
        std::size_t deleted_at = 0;
        const auto remove = [&] {
            ASSERT_TRUE(delete_recording_data(v.id));
            // Taken after the deletion, so its own entries lie before the mark and do not count as
            // traffic of the job.
            deleted_at = traffic->mark();
        };
        // One of the two hooks deletes in each case: this one while the speakers are worked out,
        // or the one below while the model writes.
        speakers_->log->during_process = c.in_diarisation ? std::function<void()>(remove) : nullptr;
        hooked_->during = [&](const llm::GenerationRequest&) {
            if (!c.in_diarisation) remove();
        };
        reply(R"({"title": "T", "summary": "S"})");
        // The generator keeps its requests across the cases, so the number before the run is the
        // yardstick.
        const std::size_t asked = generator().requests().size();

        llm::run_followup_job({v, std::vector<float>(16000 * 10, 0.0f), c.diarize, c.summarize});

        ASSERT_NE(deleted_at, 0U);
        EXPECT_FALSE(load_vorgang(v.id).has_value());
        const auto rows = load_index();
        ASSERT_TRUE(rows);
        EXPECT_TRUE(std::none_of(rows->begin(), rows->end(), [&](const IndexEntry& r) { return r.id == v.id; }));
        EXPECT_TRUE(traffic->about(v.id, deleted_at).empty()) << "nothing queued or journalled after the deletion";
        if (c.in_diarisation) EXPECT_EQ(generator().requests().size(), asked) << "no summary for a deleted recording";
    }
    speakers_->log->during_process = nullptr;
    hooked_->during = nullptr;
}

// The job works for a long time on a copy of the record. Its results have to be merged into what
// is stored at the end; writing back the copy would undo the user's edit.
TEST_F(SummaryFollowup, summary_EditsMadeDuringDiarisationSurviveTheJob) {
    struct Case {
        const char* what;
        std::function<void(Vorgang&)> edit;
        std::function<void(const Vorgang&)> check;
    };
    const Case cases[] = {
        {"a new title and text",
         [](Vorgang& r) {
             r.title = "Mein Titel";
             r.text = "Mein eigener Text.";
         },
         [](const Vorgang& after) {
             EXPECT_EQ(after.title, "Mein Titel");
             EXPECT_EQ(after.text, "Mein eigener Text.");
         }},
        {"a corrected segment",
         [](Vorgang& r) { apply_segment_edit(r.segments[1], "Sehr gut."); },
         [](const Vorgang& after) {
             ASSERT_EQ(after.segments.size(), 2U);
             EXPECT_EQ(after.segments[1].edited, std::optional<std::string>("Sehr gut."));
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        two_turns();
        Vorgang v = recording("Hallo. Gut.", std::nullopt);
        v.durationSeconds = 10;
        v.segments = {timed(0, 2, "Hallo.", std::nullopt), timed(6, 9, "Gut.", std::nullopt)};
        saved(v);
        int diarisations = 0;
        speakers_->log->during_process = [&] {
            // Edits on the first pass only. If the job runs the engine again because the record
            // has changed, a further edit would change it once more.
            if (++diarisations > 1) return;
            ASSERT_TRUE(update_vorgang(v.id, [&](Vorgang& r) -> Status {
                c.edit(r);
                return {};
            }));
        };
        reply(R"({"title": "Gespräch", "summary": "Kurz."})");

        llm::run_followup_job({v, std::vector<float>(16000 * 10, 0.0f), true, true});

        const Vorgang after = stored(v.id);
        // In the first case the reply's title "Gespräch" must not replace "Mein Titel", so the
        // edit has to outlive the summary as well as the diarisation.
        c.check(after);
        EXPECT_EQ(count_distinct_speakers(after.segments), 2U) << "the speakers still arrive";
        ASSERT_TRUE(after.summary);
        EXPECT_EQ(after.summary->summary, "Kurz.");
        EXPECT_EQ(after.status, VorgangStatus::Done);
    }
    speakers_->log->during_process = nullptr;
}

// Each job starts from its own copy and ends while the other is still running. Both the speakers
// and the summary have to be in the record afterwards, in either order.
TEST_F(SummaryFollowup, summary_TwoJobsOnOneRecordingKeepEachOthersResults) {
    for (const bool summary_first : {true, false}) {
        SCOPED_TRACE(summary_first ? "the summary ends during diarisation" : "diarisation ends during the summary");
        two_turns();
        Vorgang v = recording("Hallo. Gut.", std::nullopt);
        v.durationSeconds = 10;
        v.segments = {timed(0, 2, "Hallo.", std::nullopt), timed(6, 9, "Gut.", std::nullopt)};
        saved(v);
        reply(R"({"title": "Gespräch", "summary": "Kurz."})");
        const std::vector<float> samples(16000 * 10, 0.0f);
        bool nested = false;
        if (summary_first) {
            speakers_->log->during_process = [&] {
                // Lets the first call through and turns away further ones, so the nested job is
                // started once, however often the hook is called.
                if (std::exchange(nested, true)) return;
                llm::generate_summary(stored(v.id));
            };
            // Asks for diarisation alone: the plain finish at its end must leave the summary
            // written in the meantime in place.
            llm::run_followup_job({v, samples, true, false});
        } else {
            hooked_->during = [&](const llm::GenerationRequest&) {
                if (std::exchange(nested, true)) return;
                llm::run_followup_job({stored(v.id), samples, true, false});
            };
            llm::generate_summary(v);
        }
        // Proves that the second job really ran inside the first; without it the checks below
        // would not be about two jobs.
        ASSERT_TRUE(nested);
        const Vorgang after = stored(v.id);
        EXPECT_EQ(count_distinct_speakers(after.segments), 2U);
        ASSERT_TRUE(after.summary);
        EXPECT_EQ(after.summary->summary, "Kurz.");
        EXPECT_EQ(after.status, VorgangStatus::Done);
        // Both hooks refer to the record and the samples of this pass and must not outlive it.
        speakers_->log->during_process = nullptr;
        hooked_->during = nullptr;
    }
}

// The folder closes while the model writes, so the step has to save into a locked folder. The
// summary must arrive there and must not lie readable on the disk.
TEST_F(SummaryStep, summary_ARecordingMovedIntoALockedFolderKeepsItsSummarySealed) {
    // The word searched for at the end occurs here and not in the recording's text, so a hit can
    // only come from the summary.
    const std::string secret = "Das Angebot bleibt vertraulich.";
    StoredFolder vault;
    vault.id = "0193a000-0000-7000-8000-0000000f01d0";
    vault.name = "Tresor";
    // A stored lock hash is what makes this a folder with a lock. No password is entered in this
    // test; the folder is marked as open directly.
    vault.lockHash = "$argon2id$v=19$m=65536,t=3,p=1$c2FsdA$aGFzaA";
    ASSERT_TRUE(save_folders(std::vector<StoredFolder>{vault}));
    Vorgang v = saved(recording("Wir besprechen das Angebot für den Kunden.", std::nullopt));
    // While the model writes, the user opens the folder, files the recording
    // there and the folder closes again.
    hooked_->during = [&](const llm::GenerationRequest&) {
        // The order matters: open, move, close. When the scripted reply comes back, the record is
        // already in the folder and the folder is shut.
        mark_folder_unlocked(vault.id);
        const std::string ids[] = {v.id};
        ASSERT_TRUE(move_vorgaenge_to_folder(ids, vault.id));
        relock_all_folders();
    };
    // The sentence is put into the JSON as it is, which works because it has no quote, backslash
    // or line break.
    reply(R"({"title": "Angebot", "summary": ")" + secret + R"("})");

    llm::generate_summary(v);
    hooked_->during = nullptr;

    // Checked first: if the folder were still open, the search on the disk would prove nothing.
    ASSERT_TRUE(job_in_locked_folder(v.id)) << "the folder is closed";
    const Vorgang after = stored(v.id);
    EXPECT_EQ(after.folderId, std::optional<std::string>(vault.id)) << "the move stands";
    ASSERT_TRUE(after.summary) << "the summary is not lost";
    EXPECT_EQ(after.summary->summary, secret);
    EXPECT_EQ(after.status, VorgangStatus::Done);
    const auto rows = load_index();
    ASSERT_TRUE(rows);
    const auto row = std::find_if(rows->begin(), rows->end(), [&](const IndexEntry& r) { return r.id == v.id; });
    ASSERT_NE(row, rows->end());
    EXPECT_EQ(row->folderId, std::optional<std::string>(vault.id));
    // Nothing of the library holds the summary readable on the disk.
    for (const auto& entry : std::filesystem::recursive_directory_iterator(root_ / "vorgaenge")) {
        if (!entry.is_regular_file()) continue;
        // Read as raw bytes, since a sealed file is not text.
        std::ifstream in(entry.path(), std::ios::binary);
        const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        EXPECT_EQ(bytes.find("vertraulich"), std::string::npos) << entry.path();
    }
}

// ---- On a tiny real model ---------------------------------------------------------------------

// The real runtime with a smaller budget: a random model under the grammar
// rarely closes its object anyway, and a loaded test machine decodes slowly.
class CappedRuntime final : public llm::Generator {
public:
    Result<llm::GenerationOutput> generate(const llm::GenerationRequest& request) override {
        // Notes the budget the step asked for before it is cut, so the test can still check the
        // real value.
        budgets.push_back(request.max_new_tokens);
        llm::GenerationRequest capped = request;
        // With the usual 900 this gives 16; a smaller request would pass unchanged.
        capped.max_new_tokens = std::min<std::uint32_t>(request.max_new_tokens, 16);
        return llm::generate_text(capped);
    }
    std::vector<std::uint32_t> budgets;
};

TEST_F(SummaryStep, summary_TinyModelWithTheRealGrammar) {
    // Takes the place of the installed model file, so the step finds its usual path and the
    // runtime loads a real file.
    ASSERT_TRUE(llm::testing::write_tiny_llama(model_file("quality")));
    CappedRuntime runtime;
    Vorgang v = saved(recording("Wir treffen uns am Montag und planen das Angebot für den Kunden.", std::nullopt));

    // The runtime is handed in directly and goes ahead of the scripted generator installed by the
    // fixture.
    llm::generate_summary(v, {&runtime, nullptr});

    EXPECT_EQ(runtime.budgets, std::vector<std::uint32_t>{900});
    const Vorgang after = stored(v.id);
    EXPECT_EQ(after.status, VorgangStatus::Done);
    EXPECT_EQ(phases(), (std::vector<std::string>{"loading", "summary", "done", "updated"}));
    const auto step = step_named("summary");
    ASSERT_TRUE(step);
    // Random weights and 16 tokens leave both outcomes open: the object is closed in time, or the
    // reply is unreadable. Either way the record is done and the events are the same.
    if (step->ok) {
        // A missing metric reads as -1, so this check fails only when the step did not record one.
        EXPECT_GE(metric(*step, "tasks"), 0) << "a summary without the tasks metric";
        EXPECT_TRUE(after.summary);
    } else {
        EXPECT_EQ(step->code, "E-LLM-01");
    }

    // Now the model is cached: no "loading" (the scripted reply spares a second run).
    events_->events.clear();
    reply(R"({"title": "T", "summary": "S"})");
    // Without a generator handed in, the scripted one answers. The model loaded by the first run
    // is still in the cache, and that alone decides whether "loading" is announced.
    llm::generate_summary(stored(v.id));
    EXPECT_EQ(phases(), (std::vector<std::string>{"summary", "done", "updated"}));
    // Lets go of the loaded model. Left in the cache, it could take the "loading" phase away from
    // a later test that expects it.
    llm::release_llm_model_cache();
}

}  // namespace
}  // namespace dovar::llm_test
