// The summary's input text, its instruction paragraph and the reading and
// cleaning of the model's reply.

#include <algorithm>
#include <string>
#include <utility>

#include "dovar/common/utf8.hpp"
#include "dovar/llm/prompt.hpp"
#include "dovar/llm/summary.hpp"
#include "dovar/text/markup_guard.hpp"
#include "dovar/text/text_shapes.hpp"
#include "dovar/text/transcript_lines.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::llm {

// Seven lines, 467 bytes.
const std::string_view kSummaryGrammar =
    R"(root ::= object
value ::= object | array | string | number | ("true" | "false" | "null") ws
object ::= "{" ws ( string ":" ws value ("," ws string ":" ws value)* )? "}" ws
array ::= "[" ws ( value ("," ws value)* )? "]" ws
string ::= "\"" ( [^"\\\x7F\x00-\x1F] | "\\" (["\\/bfnrt] | "u" [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F] [0-9a-fA-F]) )* "\"" ws
number ::= ("-"? ([0-9] | [1-9] [0-9]{0,15})) ("." [0-9]+)? ([eE] [-+]? [0-9]{1,3})? ws
ws ::= | " " | "\n" [ \t]{0,20}
)";

namespace {

// ---- Fixed texts: [0] English, [1] German ------------------------------------------

constexpr std::string_view kMeetingSentence[] = {
    R"(It is a meeting: start the JSON with "category": "meeting" and also provide "participants" and "decisions".)",
    R"(Es ist ein Meeting: Beginne das JSON mit "category": "meeting" und gib zusätzlich "participants" und "decisions" an.)",
};
// The JSON keys and the value "notiz" are the same in both languages; only the prose around them
// is translated, so reading the reply does not depend on the prompt's language.
constexpr std::string_view kNoteSentence[] = {
    R"(It is a note by one person: start the JSON with "category": "notiz". Only title, summary (short) and tasks; no participants, no deadlines.)",
    R"(Es ist eine Notiz einer Person: Beginne das JSON mit "category": "notiz". Nur title, summary (kurz) und tasks; keine Teilnehmer, keine Fristen.)",
};
constexpr std::string_view kClassifySentence[] = {
    R"(First classify the recording and start the JSON with "category": "notiz" or "meeting". A meeting is a conversation of several people: greetings, speech and reply, several names, »we«, questions back. A note is thoughts, an idea or a voice memo of one person. For »notiz« only title, summary (short) and tasks. For »meeting« also "participants", "decisions", "deadlines" and "openPoints".)",
    R"(Ordne die Aufnahme zuerst ein und beginne das JSON mit "category": "notiz" oder "meeting". Ein Meeting ist ein Gespräch mehrerer Personen: Anrede, Rede und Gegenrede, mehrere Namen, »wir«, Rückfragen. Eine Notiz sind Gedanken, eine Idee oder ein Sprachmemo einer Person. Bei »notiz« nur title, summary (kurz) und tasks. Bei »meeting« zusätzlich "participants", "decisions", "deadlines" und "openPoints".)",
};
// Each row holds the text before and after the joined names. For Anna and Ben the English row
// gives "Participants only from this list, never invent names: Anna, Ben."
constexpr std::string_view kParticipantsSentence[][2] = {
    {"Participants only from this list, never invent names: ", "."},
    {"Teilnehmer nur aus dieser Liste, erfinde keine Namen: ", "."},
};
constexpr std::string_view kNoNamesSentence[] = {
    R"(No names are known: "participants" stays empty.)",
    R"(Es sind keine Namen bekannt: "participants" bleibt leer.)",
};
// Text before and after the joined candidates. The empty "type" it asks for when nothing fits is
// what choose_reply_type turns into no proposal.
constexpr std::string_view kTypesText[][2] = {
    {"Also assign the recording to exactly one of these types: ",
     R"(. Provide "type" with the name of the type exactly as given and "confidence" as a whole number from 0 to 100 (how sure you are). If no type fits, set "type": "" and "confidence": 0.)"},
    {"Ordne die Aufnahme außerdem genau einer dieser Arten zu: ",
     R"(. Gib dazu "type" mit dem Namen der Art genau wie angegeben und "confidence" als ganze Zahl von 0 bis 100 an (wie sicher Du bist). Passt keine Art, setze "type": "" und "confidence": 0.)"},
};
// Wraps a candidate's instruction and follows its description; it is left out for candidates
// without one.
constexpr std::string_view kInstructionSuffix[][2] = {
    {R"( (if chosen, shape "summary" like this: )", ")"},
    {" (wenn gewählt, gestalte »summary« so: ", ")"},
};
// Used only when no candidates are offered, for a type that already applies.
constexpr std::string_view kWishSentence[] = {
    R"(Shape the "summary" field according to this wish, without adding content: )",
    "Gestalte das Feld »summary« nach diesem Wunsch, ohne Inhalte zu ergänzen: ",
};

// CR LF, CR and LF each become one blank.
std::string line_breaks_to_blanks(std::string_view text) {
    // Keeps an instruction on one line of the prompt. "a\r\nb" becomes "a b" because the CR skips
    // the LF after it, while "a\n\nb" keeps two blanks.
    std::string out;
    out.reserve(text.size());
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\r') {
            if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            out += ' ';
        } else if (text[i] == '\n') {
            out += ' ';
        } else {
            out += text[i];
        }
    }
    return out;
}

bool ascii_equal_ignoring_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ascii_lowercase(a) == ascii_lowercase(b);
}

// Drops the flag that tells whether anything was cut, which the callers here do not need.
std::string cut_at_word(std::string_view text, std::size_t max_chars) {
    return truncate_text_at_word(text, max_chars).first;
}

}  // namespace

// ---- Input ---------------------------------------------------------------------------

SummaryInput build_summary_input(const Vorgang& recording, std::span<const Person> people) {
    // With at least one named speaker the text is a transcript, otherwise the plain recording
    // text. A line "Hello" by Anna followed by "Hi" without a person gives "Anna: Hello", an empty
    // line, then "Hi", and the participants are just Anna.
    const std::vector<text::TranscriptLine> lines = text::transcript_lines(recording.segments, people);
    SummaryInput input;
    for (const text::TranscriptLine& line : lines) {
        if (!line.person) continue;
        // Each name is listed once, in the order in which the people first speak.
        if (std::find(input.participants.begin(), input.participants.end(), *line.person) ==
            input.participants.end()) {
            input.participants.push_back(*line.person);
        }
    }
    if (input.participants.empty()) {
        // The empty participants list has effects later: the prompt says that no names are known,
        // and restrict_summary_participants removes every name the model gives.
        input.text = recording.text;
        return input;
    }
    for (std::size_t i = 0; i < lines.size(); ++i) {
        if (i > 0) input.text += "\n\n";
        if (lines[i].person) {
            input.text += *lines[i].person;
            input.text += ": ";
        }
        input.text += lines[i].text;
    }
    return input;
}

std::optional<RecordingCategory> summary_category_hint(std::optional<RecordingCategory> category) noexcept {
    // No category stays no hint, which makes the prompt ask the model to classify. Everything
    // except Meeting, Dictation included, becomes Note, as the prompt has sentences for these two
    // only.
    if (!category) return std::nullopt;
    return *category == RecordingCategory::Meeting ? RecordingCategory::Meeting : RecordingCategory::Note;
}

// ---- Instructions ----------------------------------------------------------------------

std::string build_summary_instructions(std::optional<RecordingCategory> category_hint,
                                       std::span<const std::string> participant_names, bool english,
                                       std::span<const TypeCandidate> type_candidates, std::string_view type_wish) {
    const std::size_t lang = english ? 0 : 1;
    std::string out;
    // The paragraph has a fixed order: the category sentence, the participants, then either the
    // type candidates or the wish.
    if (!category_hint) {
        out += kClassifySentence[lang];
    } else if (*category_hint == RecordingCategory::Meeting) {
        out += kMeetingSentence[lang];
    } else {
        out += kNoteSentence[lang];
    }
    out += ' ';
    if (participant_names.empty()) {
        out += kNoNamesSentence[lang];
    } else {
        out += kParticipantsSentence[lang][0];
        for (std::size_t i = 0; i < participant_names.size(); ++i) {
            if (i > 0) out += ", ";
            out += participant_names[i];
        }
        out += kParticipantsSentence[lang][1];
    }

    // Candidates win over the wish: if both are given, the wish is ignored, since each candidate
    // brings its own instruction.
    if (!type_candidates.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < type_candidates.size(); ++i) {
            const TypeCandidate& candidate = type_candidates[i];
            if (i > 0) joined += "; ";
            joined += "»";
            joined += candidate.name;
            joined += "«: ";
            joined += candidate.description;
            if (!candidate.instruction.empty()) {
                joined += kInstructionSuffix[lang][0];
                // Line breaks are replaced before the cut, so kTypeInstructionMaxChars applies to
                // the one-line form that enters the prompt.
                joined += cut_at_word(line_breaks_to_blanks(candidate.instruction), kTypeInstructionMaxChars);
                joined += kInstructionSuffix[lang][1];
            }
        }
        out += ' ';
        out += kTypesText[lang][0];
        out += joined;
        out += kTypesText[lang][1];
    } else if (!type_wish.empty()) {
        out += ' ';
        out += kWishSentence[lang];
        out += line_breaks_to_blanks(type_wish);
    }
    return out;
}

// ---- Reply reading ---------------------------------------------------------------------

Result<Summary> parse_summary_reply(std::string_view object_text) {
    // Expects the bare JSON object. read_summary_reply first cuts it out of the full reply.
    auto parsed = read_summary_json(object_text);
    if (!parsed) return fail(ErrorCode::E_LLM_01);
    return std::move(*parsed);
}

Result<Summary> read_summary_reply(std::string_view reply) {
    // The model may put other text around the object. A reply without an object and one with an
    // unreadable object both give E_LLM_01, so callers cannot tell them apart.
    const std::optional<std::string> object = text::extract_json_object(reply);
    if (!object) return fail(ErrorCode::E_LLM_01);
    return parse_summary_reply(*object);
}

std::string trim_start_char(std::string_view text, char32_t c) {
    // The one-character view points at the parameter c, which lives until trim_chars has returned.
    return std::string(text::trim_chars(text, std::u32string_view(&c, 1)));
}

std::vector<std::string> clean_summary_list(std::span<const std::string> items, std::string_view input_text) {
    std::vector<std::string> out;
    for (const std::string& item : items) {
        // The limit counts kept items, so an entry that is empty after cleaning takes no place. If
        // the second of four items cleans to nothing, the other three are kept as far as the limit
        // allows.
        if (out.size() == kSummaryListMaxItems) break;
        // Cut after sanitising, so that removed text does not use up the length allowed for an
        // item.
        std::string cleaned = cut_at_word(text::sanitize_model_output(input_text, item), kSummaryItemMaxChars);
        if (!cleaned.empty()) out.push_back(std::move(cleaned));
    }
    return out;
}

Summary clean_summary_fields(Summary summary, std::string_view input_text) {
    // The quotes are trimmed before the title is compared with the input, and the cut comes last
    // so that the length limit holds for the final text.
    const std::string title = trim_start_char(clean_summary_item(summary.title), U'"');
    summary.title = cut_at_word(text::sanitize_model_output(input_text, title), kSummaryTitleMaxChars);
    summary.summary = cut_at_word(text::sanitize_model_output(input_text, clean_summary_item(summary.summary)),
                                  kSummaryTextMaxChars);
    // The argument is a view of the very list being replaced. That works because
    // clean_summary_list builds a new vector before the assignment happens.
    summary.tasks = clean_summary_list(summary.tasks, input_text);
    summary.deadlines = clean_summary_list(summary.deadlines, input_text);
    summary.openPoints = clean_summary_list(summary.openPoints, input_text);
    return summary;
}

void restrict_summary_participants(Summary& summary, std::span<const std::string> known_names) {
    // Removes every participant without a match in known_names, so an empty list removes them all.
    // Outer white space and letter case do not matter: " anna " passes for "Anna" and is kept as
    // the model wrote it.
    std::erase_if(summary.participants, [&](const std::string& participant) {
        const std::string_view trimmed = text::trim_white_space(participant);
        return std::none_of(known_names.begin(), known_names.end(),
                            [&](const std::string& known) { return ascii_equal_ignoring_case(trimmed, known); });
    });
    // summary.category must be final by now, which is why generate_summary puts the record's
    // category in first. A note loses participants and deadlines even if the model supplied them,
    // but keeps its open points.
    if (summary.category == RecordingCategory::Note) {
        summary.participants.clear();
        summary.deadlines.clear();
    }
}

// Accepts only what was offered: the model's word must equal a candidate's whole name or id,
// ignoring case. Without a match there is no proposal rather than the nearest candidate.
std::optional<TypeProposal> choose_reply_type(const Summary& reply, std::span<const TypeCandidate> candidates) {
    if (!reply.type || candidates.empty()) return std::nullopt;
    static constexpr std::u32string_view kQuotes = U"\"'«»“”„";
    // White space is trimmed on both sides of the quote step. " » Interview « " loses its outer
    // blanks, then the quotes, then the inner blanks, which leaves "Interview".
    const std::string_view bare =
        text::trim_white_space(text::trim_chars(text::trim_white_space(*reply.type), kQuotes));
    if (bare.empty()) return std::nullopt;
    const std::string wanted = text::to_lowercase(bare);
    for (const TypeCandidate& candidate : candidates) {
        if (text::to_lowercase(candidate.name) == wanted || text::to_lowercase(candidate.id) == wanted) {
            // Returns the candidate's id, not the model's wording. The first match in list order
            // wins, and a missing confidence counts as 0.
            return TypeProposal{candidate.id, reply.confidence.value_or(0)};
        }
    }
    return std::nullopt;
}

}  // namespace dovar::llm
