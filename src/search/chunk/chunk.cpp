#include "dovar/search/chunk.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "dovar/common/blake3.hpp"
#include "dovar/common/texts.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::search {
namespace {

// Tokens before a full stop that do not end a sentence (after lower-casing
// and stripping everything but letters, digits and dots).
constexpr std::array<std::string_view, 22> kAbbreviations = {
    "a",   "b",   "d",   "h",   "s",   "u",   "z",   "ca",  "dr",  "nr",   "hr",
    "fr",  "bzw", "usw", "etc", "vgl", "ggf", "e.g", "i.e", "evtl", "inkl", "zzgl",
};

bool is_candidate_end(char32_t c) noexcept { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

bool opens_sentence(char32_t c) noexcept {
    return text::is_uppercase(c) || (c >= U'0' && c <= U'9') || c == U'"' || c == U'(' || c == U'\u00BB' ||
           c == U'\u201E';
}

bool is_white_space_step(const Utf8Step& step) noexcept { return step.valid && text::is_white_space(step.scalar); }

// The word before a full stop, lower-cased, without leading and trailing
// characters that are neither letters, digits nor dots.
std::string abbreviation_word(std::string_view before) {
    const std::vector<std::string_view> words = text::split_words(before);
    if (words.empty()) return {};
    const std::string lowered = text::to_lowercase(words.back());
    std::size_t first = std::string::npos;
    std::size_t last_end = 0;
    for (std::size_t pos = 0; pos < lowered.size();) {
        const Utf8Step step = utf8_decode_step(lowered, pos);
        const bool keep = step.valid && (step.scalar == U'.' || text::is_letter_or_digit(step.scalar));
        if (keep) {
            if (first == std::string::npos) first = pos;
            last_end = pos + step.length;
        }
        pos += step.length;
    }
    if (first == std::string::npos) return {};
    return lowered.substr(first, last_end - first);
}

bool keeps_sentence_open(std::string_view w) noexcept {
    if (w.empty()) return false;
    if (std::find(kAbbreviations.begin(), kAbbreviations.end(), w) != kAbbreviations.end()) return true;
    return std::all_of(w.begin(), w.end(), [](char c) { return c >= '0' && c <= '9'; });
}

void push_trimmed(std::vector<std::string>& out, std::string_view sentence) {
    const std::string_view t = text::trim_white_space(sentence);
    if (!t.empty()) out.emplace_back(t);
}

// The sentence texts of one text, before the long-sentence cut.
std::vector<std::string> sentence_texts(std::string_view text) {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step c = utf8_decode_step(text, pos);
        const std::size_t after = pos + c.length;
        const std::size_t here = pos;
        pos = after;
        if (!c.valid || !is_candidate_end(c.scalar) || after >= text.size()) continue;
        if (!is_white_space_step(utf8_decode_step(text, after))) continue;
        std::size_t h = after;
        Utf8Step hs{};
        while (h < text.size()) {
            hs = utf8_decode_step(text, h);
            if (!is_white_space_step(hs)) break;
            h += hs.length;
        }
        if (h >= text.size()) continue;
        if (!hs.valid || !opens_sentence(hs.scalar)) continue;
        if (c.scalar == U'.' && keeps_sentence_open(abbreviation_word(text.substr(start, here - start)))) continue;
        push_trimmed(out, text.substr(start, after - start));
        start = after;
    }
    if (start < text.size()) push_trimmed(out, text.substr(start));
    return out;
}

std::string join_words(std::span<const std::string_view> words) {
    std::string out;
    for (std::size_t i = 0; i < words.size(); ++i) {
        if (i > 0) out += ' ';
        out.append(words[i]);
    }
    return out;
}

void append_part(std::string& line, std::string_view part) {
    if (part.empty()) return;
    if (!line.empty()) line += " | ";
    line.append(part);
}

std::string header_line(const SourceHeader& header) {
    std::string line;
    append_part(line, header.title);
    append_part(line, header.date);
    append_part(line, header.kindWord);
    return line;
}

std::string_view kind_word(const SourceMeta& meta) {
    const bool german = meta.language == "de";
    if (meta.kind == SourceKind::Document) return german ? "Dokument" : "Document";
    if (!meta.category) return {};
    const std::optional<RecordingCategory> category = parse_category_word(*meta.category);
    if (!category) return {};
    switch (*category) {
    case RecordingCategory::Dictation:
        return german ? "Diktat" : "Dictation";
    case RecordingCategory::Note:
        return german ? "Notiz" : "Note";
    case RecordingCategory::Meeting:
        return "Meeting";
    }
    return {};
}

SourceChunk assemble_chunk(std::span<const Sentence> group) {
    SourceChunk chunk;
    chunk.role = ChunkRole::Body;
    std::vector<std::string_view> speakers;
    for (std::size_t i = 0; i < group.size(); ++i) {
        const Sentence& s = group[i];
        if (i > 0) chunk.text += ' ';
        chunk.text += s.text;
        if (!chunk.start && s.start) chunk.start = s.start;
        if (s.end) chunk.end = s.end;
        if (s.speaker && std::find(speakers.begin(), speakers.end(), *s.speaker) == speakers.end()) {
            speakers.push_back(*s.speaker);
        }
    }
    if (!speakers.empty()) {
        std::string joined;
        for (std::size_t i = 0; i < speakers.size(); ++i) {
            if (i > 0) joined += ", ";
            joined.append(speakers[i]);
        }
        chunk.speaker = std::move(joined);
    }
    if (!group.empty()) chunk.heading = group.front().heading;
    return chunk;
}

}  // namespace

std::optional<TextPiece> segment_text_piece(const Segment& segment, const text::DisplayNames& names,
                                            bool numbered) {
    const std::string& chosen = segment.edited ? *segment.edited : segment.display ? *segment.display : segment.text;
    const std::string_view trimmed = text::trim_white_space(chosen);
    if (trimmed.empty()) return std::nullopt;
    TextPiece piece;
    piece.start = segment.start;
    piece.end = segment.end;
    piece.text = std::string(trimmed);
    piece.speaker = text::segment_speaker_label(segment, names, numbered).label;
    return piece;
}

SourceText recording_source_text(const Vorgang& vorgang, const IndexEntry& row, std::span<const Person> people) {
    SourceText source;
    source.id = row.id;
    source.title = vorgang.title;
    source.recordedMs = vorgang.recordedMs;
    source.kind = SourceKind::Recording;

    const text::DisplayNames names = text::speaker_display_names(vorgang.segments, people);
    const bool numbered = text::distinct_segment_speakers(vorgang.segments);
    for (const Segment& segment : vorgang.segments) {
        if (auto piece = segment_text_piece(segment, names, numbered)) source.pieces.push_back(std::move(*piece));
    }
    if (source.pieces.empty()) {
        const std::string_view whole = text::trim_white_space(vorgang.text);
        if (!whole.empty()) {
            TextPiece piece;
            piece.text = std::string(whole);
            source.pieces.push_back(std::move(piece));
        }
    }
    if (vorgang.summary) {
        const Summary& s = *vorgang.summary;
        std::string joined;
        auto add = [&](const std::string& part) {
            if (text::trim_white_space(part).empty()) return;
            if (!joined.empty()) joined += ' ';
            joined += part;
        };
        add(s.summary);
        for (const auto& d : s.decisions) add(d);
        for (const auto& t : s.tasks) add(t);
        for (const auto& p : s.openPoints) add(p);
        if (!joined.empty()) {
            TextPiece piece;
            piece.text = std::move(joined);
            piece.heading = tr("search.native.summary_heading");
            source.pieces.push_back(std::move(piece));
        }
    }
    return source;
}

std::vector<std::string> split_long_sentences(std::vector<std::string> sentences) {
    std::vector<std::string> out;
    out.reserve(sentences.size());
    for (std::string& sentence : sentences) {
        const std::vector<std::string_view> words = text::split_words(sentence);
        if (words.size() <= kMaxSentenceWords) {
            out.push_back(std::move(sentence));
            continue;
        }
        for (std::size_t i = 0; i < words.size(); i += kMaxSentenceWords) {
            const std::size_t n = std::min(kMaxSentenceWords, words.size() - i);
            out.push_back(join_words(std::span(words).subspan(i, n)));
        }
    }
    return out;
}

std::vector<Sentence> split_into_sentences(std::span<const TextPiece> pieces) {
    std::vector<Sentence> out;
    for (const TextPiece& piece : pieces) {
        const std::vector<std::string> texts = split_long_sentences(sentence_texts(piece.text));
        std::vector<std::size_t> chars;
        chars.reserve(texts.size());
        std::size_t total = 0;
        for (const std::string& t : texts) {
            chars.push_back(text::count_chars(t));
            total += chars.back();
        }
        total = std::max<std::size_t>(total, 1);
        const double duration = piece.start && piece.end ? std::max(*piece.end - *piece.start, 0.0) : 0.0;
        std::size_t before = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            Sentence s;
            if (piece.start && piece.end) {
                const double t = static_cast<double>(total);
                s.start = *piece.start + duration * static_cast<double>(before) / t;
                s.end = *piece.start + duration * static_cast<double>(before + chars[i]) / t;
            } else if (piece.start) {
                s.start = piece.start;
                s.end = piece.start;
            }
            before += chars[i];
            s.text = texts[i];
            s.speaker = piece.speaker;
            s.heading = piece.heading;
            s.words = text::split_words(s.text).size();
            out.push_back(std::move(s));
        }
    }
    return out;
}

std::vector<std::vector<Sentence>> group_sentences_into_chunks(std::span<const Sentence> sentences) {
    std::vector<std::vector<Sentence>> groups;
    std::vector<Sentence> open;
    bool carried = false;  // the open group starts with the previous group's last sentence
    std::size_t sum = 0;
    for (const Sentence& s : sentences) {
        if (open.empty()) {
            open.push_back(s);
            sum += s.words;
            continue;
        }
        const Sentence& last = open.back();
        const bool heading_differs = s.heading != last.heading;
        const bool speaker_differs = s.speaker != last.speaker;
        const bool close = heading_differs || (sum > 79 && sum + s.words > 150) || (speaker_differs && sum > 79) ||
                           sum + s.words > 300;
        if (close) {
            std::vector<Sentence> next;
            carried = !heading_differs && open.size() > 1;
            if (carried) next.push_back(last);
            groups.push_back(std::move(open));
            open = std::move(next);
            sum = 0;
        }
        open.push_back(s);
        sum += s.words;
    }
    if (open.empty()) return groups;
    if (!groups.empty() && sum < 25 && groups.back().back().heading == open.back().heading) {
        std::vector<Sentence>& previous = groups.back();
        previous.insert(previous.end(), open.begin() + (carried ? 1 : 0), open.end());
    } else {
        groups.push_back(std::move(open));
    }
    return groups;
}

std::vector<SourceChunk> chunk_source_text(const SourceText& source) {
    std::vector<SourceChunk> chunks;
    const std::string_view title = text::trim_white_space(source.title);
    if (!title.empty()) {
        SourceChunk t;
        t.text = std::string(title);
        t.role = ChunkRole::Title;
        chunks.push_back(std::move(t));
    }
    const std::vector<Sentence> sentences = split_into_sentences(source.pieces);
    for (const auto& group : group_sentences_into_chunks(sentences)) chunks.push_back(assemble_chunk(group));
    return chunks;
}

SourceHeader build_source_header(const SourceMeta& meta) {
    SourceHeader header;
    header.title = meta.title;
    if (meta.recordedMs <= kLastHeaderDateMs) header.date = format_day_key(meta.recordedMs);
    header.kindWord = std::string(kind_word(meta));
    return header;
}

std::string chunk_embedding_text(const SourceHeader& header, const SourceChunk& chunk) {
    std::string line = header_line(header);
    if (chunk.role == ChunkRole::Title) return line;
    if (chunk.speaker) append_part(line, *chunk.speaker);
    if (chunk.heading) append_part(line, *chunk.heading);
    line += '\n';
    line += chunk.text;
    return line;
}

std::string chunk_hash(std::string_view embedding_text) { return blake3_hex(embedding_text); }

std::string_view format_recording_category(RecordingCategory category) noexcept {
    return recording_category_word(category);
}

SourceMeta recording_source_meta(const Vorgang& vorgang, const IndexEntry& row) {
    SourceMeta meta;
    meta.kind = SourceKind::Recording;
    meta.title = vorgang.title;
    meta.recordedMs = vorgang.recordedMs;
    meta.folderId = row.folderId;
    meta.labels = row.labels;
    if (row.category) meta.category = std::string(format_recording_category(*row.category));
    meta.language = std::string(recording_language_code(vorgang.language));
    std::set<std::string> people;
    for (const Segment& segment : vorgang.segments) {
        if (segment.personId) people.insert(*segment.personId);
    }
    meta.people.assign(people.begin(), people.end());
    meta.signature = recording_signature(row);
    return meta;
}

}  // namespace dovar::search
