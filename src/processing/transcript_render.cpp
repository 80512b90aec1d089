#include "dovar/processing/transcript_render.hpp"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <iterator>
#include <limits>

#include "dovar/text/plain_text.hpp"
#include "dovar/text/transcript_lines.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::processing {
namespace {

inline constexpr std::size_t kCueLineChars = 42;
inline constexpr double kCueMaxSeconds = 7.0;
inline constexpr double kCueMinSeconds = 0.2;
// The shortest time a cue is shown for when the gap to the next allows it:
// 20 frames at 24 per second, the usual minimum for reading a short cue.
inline constexpr double kCueReadableSeconds = 5.0 / 6.0;
inline constexpr std::string_view kHeaderJoin = " \xC2\xB7 ";  // " · "

// max(t, 0) × scale rounded half away from zero; NaN as 0, huge values capped
// where the text stays short and the conversion defined.
std::uint64_t rounded_units(double seconds, double scale) {
    if (std::isnan(seconds) || seconds <= 0.0) return 0;
    const double v = std::round(seconds * scale);
    constexpr double kCap = 9.0e15;
    if (!(v < kCap)) return static_cast<std::uint64_t>(kCap);
    return static_cast<std::uint64_t>(v);
}

std::string_view shown_text(const Segment& s) {
    if (s.edited) return *s.edited;
    if (s.display) return *s.display;
    return s.text;
}

std::string join_words(std::span<const std::string_view> words, std::size_t from, std::size_t to) {
    std::string out;
    for (std::size_t i = from; i <= to; ++i) {
        if (i != from) out += ' ';
        out.append(words[i]);
    }
    return out;
}

// The transcript as the recording view shows it: the segments' shown texts,
// a paragraph per change of speaker. The stored text of a recording can be
// the dictation's whole-text cleanup, which reads differently from what the
// view shows; it is used only when no segment has any text.
std::string plain_text(const Vorgang& v, std::span<const Person> people, const TranscriptOptions& o, bool flag) {
    const std::vector<text::TranscriptLine> lines = text::transcript_lines(v.segments, people);
    if (lines.empty()) return o.timestamps || flag ? std::string() : v.text;
    std::string out;
    bool first = true;
    for (const text::TranscriptLine& line : lines) {
        if (!first) out += "\n\n";
        first = false;
        if (o.timestamps) {
            out += '[';
            out += format_short_time(line.start);
            out += "] ";
        }
        if (flag && line.label) {
            out += *line.label;
            out += ": ";
        }
        out += line.text;
    }
    return out;
}

std::string markdown(const Vorgang& v, std::span<const Person> people, const TranscriptOptions& o, bool flag) {
    std::string out = "# " + escape_markdown(normalize_export_title(v.title)) + "\n\n";
    bool first = true;
    for (const text::TranscriptLine& line : text::transcript_lines(v.segments, people)) {
        if (!first) out += "\n\n";
        first = false;
        std::string header;
        if (flag && line.label) header = "**" + escape_markdown(*line.label) + "**";
        if (o.timestamps) {
            if (!header.empty()) header += kHeaderJoin;
            header += format_short_time(line.start);
        }
        if (!header.empty()) {
            out += header;
            out += "  \n";
        }
        out += escape_markdown_paragraph(line.text);
    }
    out += '\n';
    return out;
}

// Cue text as WebVTT reads it: "&", "<" and ">" as character references, so
// no text can open a tag or an entity, or end the cue timing with "-->".
void append_vtt_text(std::string& out, std::string_view text) {
    for (const char c : text) {
        switch (c) {
        case '&': out += "&amp;"; break;
        case '<': out += "&lt;"; break;
        case '>': out += "&gt;"; break;
        default: out += c; break;
        }
    }
}

std::string subtitles(const Vorgang& v, std::span<const Person> people, bool flag, bool vtt) {
    std::string out = vtt ? "WEBVTT\n\n" : "";
    const char sep = vtt ? '.' : ',';
    // A recording without a known length leaves the last cue unbounded.
    const double end = v.durationSeconds > 0.0 ? v.durationSeconds : std::numeric_limits<double>::infinity();
    const std::vector<SubtitleCue> cues = build_subtitle_cues(v.segments, people, flag, end);
    // SRT readers refuse a file without a cue; one empty cue keeps the file
    // valid and shows nothing.
    if (cues.empty() && !vtt) return "1\n00:00:00,000 --> 00:00:00,000\n\n";
    std::size_t k = 0;
    for (const SubtitleCue& cue : cues) {
        if (k != 0) out += '\n';
        ++k;
        if (!vtt) {
            out += std::to_string(k);
            out += '\n';
        }
        out += format_cue_time(cue.start, sep);
        out += " --> ";
        out += format_cue_time(cue.end, sep);
        out += '\n';
        for (std::size_t i = 0; i < cue.lines.size(); ++i) {
            if (i != 0) out += '\n';
            if (vtt) {
                append_vtt_text(out, cue.lines[i]);
            } else {
                out += cue.lines[i];
            }
        }
        out += '\n';
    }
    return out;
}

}  // namespace

std::expected<TranscriptOptions, json::ReadError> read_transcript_options(json::Value value) {
    return json::from_value<TranscriptOptions>(std::move(value));
}

std::string transcript_plain_text(const Vorgang& vorgang, std::span<const Person> people) {
    return plain_text(vorgang, people, TranscriptOptions{}, false);
}

bool transcript_speaker_flag(std::span<const Segment> segments, const TranscriptOptions& options) {
    return options.speakers && text::distinct_segment_speakers(segments);
}

std::string render_transcript(const Vorgang& vorgang, std::span<const Person> people,
                              const TranscriptOptions& options) {
    const bool flag = transcript_speaker_flag(vorgang.segments, options);
    switch (options.format) {
    case TranscriptFormat::Srt: return subtitles(vorgang, people, flag, false);
    case TranscriptFormat::Vtt: return subtitles(vorgang, people, flag, true);
    case TranscriptFormat::Md: return markdown(vorgang, people, options, flag);
    case TranscriptFormat::Txt:
    case TranscriptFormat::Docx:
    case TranscriptFormat::Pdf: break;
    }
    return plain_text(vorgang, people, options, flag);
}

std::string normalize_export_title(std::string_view title) {
    const auto words = text::split_words(title);
    if (words.empty()) return "Dovar Ziror";
    return text::join_text(std::span<const std::string_view>(words), " ");
}

std::string escape_markdown(std::string_view text) {
    std::string out;
    out.reserve(text.size() + text.size() / 8);
    for (const char c : text) {
        switch (c) {
        case '\\':
        case '`':
        case '*':
        case '_':
        case '[':
        case ']':
        case '#':
        case '<':
        case '>':
        case '|':
        case '&':
        case '~': out += '\\'; break;
        default: break;
        }
        out += c;
    }
    return out;
}

std::string escape_markdown_paragraph(std::string_view text) {
    // Line breaks inside the text would start new blocks; in a paragraph
    // they read as spaces anyway.
    std::string flat;
    flat.reserve(text.size());
    for (const char c : text) flat += c == '\n' || c == '\r' ? ' ' : c;
    const std::string_view line = text::trim_white_space(flat);
    std::string out;
    // A paragraph that begins like a list item, a rule, a setext underline or
    // an ordered item would be read as one.
    std::size_t digits = 0;
    while (digits < line.size() && digits < 10 && line[digits] >= '0' && line[digits] <= '9') ++digits;
    if (!line.empty() && (line.front() == '-' || line.front() == '+' || line.front() == '=')) {
        out += '\\';
        out += escape_markdown(line);
    } else if (digits > 0 && digits < line.size() && (line[digits] == '.' || line[digits] == ')')) {
        out.append(line.substr(0, digits));
        out += '\\';
        out += escape_markdown(line.substr(digits));
    } else {
        out += escape_markdown(line);
    }
    return out;
}

std::string format_short_time(double seconds) {
    const std::uint64_t s = rounded_units(seconds, 1.0);
    char buf[48];
    if (s < 3600) {
        std::snprintf(buf, sizeof buf, "%llu:%02llu", static_cast<unsigned long long>(s / 60),
                      static_cast<unsigned long long>(s % 60));
    } else {
        std::snprintf(buf, sizeof buf, "%llu:%02llu:%02llu", static_cast<unsigned long long>(s / 3600),
                      static_cast<unsigned long long>(s % 3600 / 60), static_cast<unsigned long long>(s % 60));
    }
    return buf;
}

std::string format_cue_time(double seconds, char separator) {
    const std::uint64_t ms = rounded_units(seconds, 1000.0);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%02llu:%02llu:%02llu%c%03llu", static_cast<unsigned long long>(ms / 3'600'000),
                  static_cast<unsigned long long>(ms % 3'600'000 / 60'000),
                  static_cast<unsigned long long>(ms % 60'000 / 1000), separator,
                  static_cast<unsigned long long>(ms % 1000));
    return buf;
}

std::vector<std::string> wrap_cue_text(std::string_view text) {
    std::vector<std::string> lines;
    std::size_t line_chars = 0;
    for (const std::string_view word : text::split_words(text)) {
        const std::size_t n = text::count_chars(word);
        if (!lines.empty() && line_chars + 1 + n <= kCueLineChars) {
            lines.back() += ' ';
            lines.back().append(word);
            line_chars += 1 + n;
        } else {
            lines.emplace_back(word);
            line_chars = n;
        }
    }
    return lines;
}

std::vector<SubtitleCue> build_subtitle_cues(std::span<const Segment> segments, std::span<const Person> people,
                                             bool speaker_flag, double recording_end) {
    std::vector<SubtitleCue> cues;
    const text::DisplayNames names = text::speaker_display_names(segments, people);
    const bool numbered = text::distinct_segment_speakers(segments);
    for (const Segment& seg : segments) {
        const std::string_view shown = text::trim_white_space(shown_text(seg));
        const std::vector<std::string_view> words = text::split_words(shown);
        if (words.empty()) continue;
        const std::size_t n = words.size();

        std::vector<double> starts(n);
        if (!seg.edited && seg.words.size() == n) {
            for (std::size_t i = 0; i < n; ++i) starts[i] = static_cast<double>(seg.words[i]);
        } else {
            std::vector<std::size_t> weight(n);
            std::size_t total = 0;
            for (std::size_t i = 0; i < n; ++i) {
                weight[i] = text::count_chars(words[i]) + 1;
                total += weight[i];
            }
            const double span = seg.end - seg.start;
            const double t = static_cast<double>(total == 0 ? 1 : total);
            std::size_t before = 0;
            for (std::size_t i = 0; i < n; ++i) {
                starts[i] = seg.start + span * static_cast<double>(before) / t;
                before += weight[i];
            }
        }

        std::string prefix;
        if (speaker_flag) {
            if (auto label = text::segment_speaker_label(seg, names, numbered).label) prefix = *label + ": ";
        }

        auto next_start = [&](std::size_t j) { return j + 1 < n ? starts[j + 1] : seg.end; };
        std::size_t i = 0;
        bool first = true;
        while (i < n) {
            const std::string_view lead = first ? std::string_view(prefix) : std::string_view();
            std::size_t j = i;
            while (j + 1 < n) {
                const std::size_t c = j + 1;
                const std::string candidate = std::string(lead) + join_words(words, i, c);
                if (wrap_cue_text(candidate).size() > 2) break;
                if (next_start(c) - starts[i] > kCueMaxSeconds) break;
                j = c;
            }
            SubtitleCue cue;
            cue.lines = wrap_cue_text(std::string(lead) + join_words(words, i, j));
            cue.start = first ? seg.start : starts[i];
            cue.end = next_start(j);
            if (cue.end < cue.start + kCueMinSeconds) cue.end = cue.start + kCueMinSeconds;
            cues.push_back(std::move(cue));
            i = j + 1;
            first = false;
        }
    }
    space_subtitle_cues(cues, recording_end);
    return cues;
}

void space_subtitle_cues(std::vector<SubtitleCue>& cues, double recording_end) {
    for (SubtitleCue& cue : cues) {
        if (std::isnan(cue.start)) cue.start = 0.0;
        if (std::isnan(cue.end) || cue.end < cue.start) cue.end = cue.start;
    }
    // Every cue keeps its own start, so no delay can build up along the
    // recording; a cue that starts inside the one before cuts that one short.
    std::stable_sort(cues.begin(), cues.end(),
                     [](const SubtitleCue& a, const SubtitleCue& b) { return a.start < b.start; });
    // Cues that start in the same printed millisecond (two people at once)
    // are one cue: either alone would be shown for no time at all.
    std::vector<SubtitleCue> merged;
    merged.reserve(cues.size());
    for (SubtitleCue& cue : cues) {
        if (!merged.empty() && rounded_units(merged.back().start, 1000.0) == rounded_units(cue.start, 1000.0)) {
            SubtitleCue& into = merged.back();
            into.lines.insert(into.lines.end(), std::make_move_iterator(cue.lines.begin()),
                              std::make_move_iterator(cue.lines.end()));
            into.end = std::max(into.end, cue.end);
            continue;
        }
        merged.push_back(std::move(cue));
    }
    cues = std::move(merged);
    for (std::size_t k = 0; k < cues.size(); ++k) {
        SubtitleCue& cue = cues[k];
        const double next = k + 1 < cues.size() ? cues[k + 1].start : std::max(recording_end, cue.end);
        cue.end = std::min(cue.end, next);
        // A short cue is stretched into the gap after it, up to the next
        // cue's start or the recording's end.
        if (cue.end - cue.start < kCueReadableSeconds) {
            cue.end = std::max(cue.end, std::min(cue.start + kCueReadableSeconds, next));
        }
    }
}

}  // namespace dovar::processing
