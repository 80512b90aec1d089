#pragma once
// A recording's transcript as text: plain text (also the body of DOCX files),
// Markdown, SRT and WebVTT, from the options the front-end sends. Pure
// functions of the recording, the people and the options; none fails.
//
// Every form is built from the segments' shown texts, as the recording view
// shows them; the stored text stands in only when no segment has any.

#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/library/vorgang.hpp"
#include "dovar/text/record_types.hpp"

namespace dovar::processing {

// The order is the internal value.
enum class TranscriptFormat : std::uint8_t { Txt = 0, Srt = 1, Vtt = 2, Docx = 3, Pdf = 4, Md = 5 };

constexpr auto json_enum(std::type_identity<TranscriptFormat>) {
    return json::enumeration<TranscriptFormat>("TranscriptFormat", {{"txt", TranscriptFormat::Txt},
                                                                    {"srt", TranscriptFormat::Srt},
                                                                    {"vtt", TranscriptFormat::Vtt},
                                                                    {"docx", TranscriptFormat::Docx},
                                                                    {"pdf", TranscriptFormat::Pdf},
                                                                    {"md", TranscriptFormat::Md}});
}

struct TranscriptOptions {
    TranscriptFormat format = TranscriptFormat::Txt;
    bool timestamps = false;  // start time of each paragraph
    bool speakers = false;    // speaker names allowed

    bool operator==(const TranscriptOptions&) const = default;
};

// Every key required, each once; the array form [format, timestamps, speakers] too.
constexpr auto json_record(std::type_identity<TranscriptOptions>) {
    using namespace json;
    return record("Options", field("format", &TranscriptOptions::format),
                  field("timestamps", &TranscriptOptions::timestamps),
                  field("speakers", &TranscriptOptions::speakers));
}

// The command argument read as options; the error's message is the reason of
// the invalid-args answer.
std::expected<TranscriptOptions, json::ReadError> read_transcript_options(json::Value value);

struct SubtitleCue {
    std::vector<std::string> lines;  // one or two; more for cues that start at once
    double start = 0.0;
    double end = 0.0;

    bool operator==(const SubtitleCue&) const = default;
};

// Whether labels are printed: the option is on and the recording has two
// speakers or an assigned person.
bool transcript_speaker_flag(std::span<const Segment> segments, const TranscriptOptions& options);

std::string render_transcript(const Vorgang& vorgang, std::span<const Person> people,
                              const TranscriptOptions& options);
// The plain text without times and names: what every export of "the text"
// of a recording writes.
std::string transcript_plain_text(const Vorgang& vorgang, std::span<const Person> people);

// The title's words joined by single spaces; "Dovar Ziror" when none.
std::string normalize_export_title(std::string_view title);

// A backslash before each of \ ` * _ [ ] # < > | & ~: CommonMark reads them
// all as the characters themselves, "&copy;" included.
std::string escape_markdown(std::string_view text);
// A paragraph's text for Markdown: escape_markdown, line breaks as spaces, and
// a backslash where the paragraph would start a list item, a rule, a setext
// underline or an ordered item ("-", "+", "=", "1." and "1)").
std::string escape_markdown_paragraph(std::string_view text);

// "0:05", "12:30", "1:02:03": whole seconds, halves away from zero, negative
// and NaN as 0.
std::string format_short_time(double seconds);
// "00:01:02,345" with the given separator before the milliseconds.
std::string format_cue_time(double seconds, char separator);

// Cues in order that never overlap, each shown at least 5/6 s where the gap
// to the next allows it and never past the recording's end.
std::vector<SubtitleCue> build_subtitle_cues(std::span<const Segment> segments, std::span<const Person> people,
                                             bool speaker_flag,
                                             double recording_end = std::numeric_limits<double>::infinity());
// The spacing of build_subtitle_cues, in order of start: each cue keeps its
// start; one that runs into the next ends where the next starts; cues that
// start in the same millisecond become one, their lines together; a short
// one is stretched up to 5/6 s into the gap after it, the last one no
// further than the recording's end.
void space_subtitle_cues(std::vector<SubtitleCue>& cues,
                         double recording_end = std::numeric_limits<double>::infinity());

// Words on lines of at most 42 characters; a longer word stands alone.
std::vector<std::string> wrap_cue_text(std::string_view text);

}  // namespace dovar::processing
