/*
 * Cuts the text of a recording or other source into overlapping chunks for search and builds the
 * text and hash that go with each chunk. Data runs in one direction: segments and summary become
 * text pieces, pieces become sentences with estimated times, sentences are grouped by word count,
 * speaker and heading, and each group is joined into one chunk. The header built from the source's
 * metadata is put before the chunk text only when the embedding text is made, so the chunks
 * themselves stay free of it. The functions share no mutable state; sentence order is the order of
 * the source, and grouping relies on it.
 */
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

// Only a candidate: sentence_texts also wants white space and a sentence opener after it. An ASCII
// mark added here must be added to the fast path there too, or it is skipped before this test is
// reached.
bool is_candidate_end(char32_t c) noexcept { return c == U'.' || c == U'!' || c == U'?' || c == U'\u2026'; }

// A lower-case letter after the mark does not open a sentence, so "ca. drei" stays whole even
// without the abbreviation list.
bool opens_sentence(char32_t c) noexcept {
    return text::is_uppercase(c) || (c >= U'0' && c <= U'9') || c == U'"' || c == U'(' || c == U'\u00BB' ||
           c == U'\u201E';
}

// Malformed bytes are never white space; they stay part of the word they stand in.
bool is_white_space_step(const Utf8Step& step) noexcept { return step.valid && text::is_white_space(step.scalar); }

bool is_ascii(std::string_view text) noexcept {
    return std::all_of(text.begin(), text.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

// Start of the character that ends right before `end` (never before `floor`).
std::size_t previous_char_start(std::string_view text, std::size_t floor, std::size_t end) noexcept {
    // Needs end > floor, as the step back is taken before any check. Then it walks over
    // continuation bytes, at most four bytes in all, so a run of malformed bytes cannot drag it
    // further back.
    std::size_t p = end - 1;
    while (p > floor && (static_cast<unsigned char>(text[p]) & 0xC0) == 0x80 && end - p < 4) --p;
    return p;
}

// The last white-space separated word of text[start, end).
std::string_view last_word(std::string_view text, std::size_t start, std::size_t end) noexcept {
    // White space before `end` is skipped first, then the word is walked backwards. The text is
    // cut at the current end before each decode, so a character cannot reach beyond the part being
    // looked at.
    std::size_t word_end = end;
    while (word_end > start) {
        const std::size_t p = previous_char_start(text, start, word_end);
        if (!is_white_space_step(utf8_decode_step(text.substr(0, word_end), p))) break;
        word_end = p;
    }
    std::size_t word_start = word_end;
    while (word_start > start) {
        const std::size_t p = previous_char_start(text, start, word_start);
        if (is_white_space_step(utf8_decode_step(text.substr(0, word_start), p))) break;
        word_start = p;
    }
    return text.substr(word_start, word_end - word_start);
}

// The word before a full stop, lower-cased, without leading and trailing
// characters that are neither letters, digits nor dots.
std::string abbreviation_word(std::string_view word) {
    std::string lowered;
    // Pure ASCII needs no Unicode case mapping; other words go through the full one, which may
    // change their byte length. That is why the scan below runs on the lowered copy.
    if (is_ascii(word)) {
        lowered.assign(word);
        for (char& c : lowered) {
            if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
        }
    } else {
        lowered = text::to_lowercase(word);
    }
    // Remembers the first kept character and the end of the last one; whatever lies between stays,
    // even if it is neither letter, digit nor dot. "(Dr" gives "dr", and "e.g" keeps its inner
    // dot.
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

// Words between runs of white space, without making them.
std::size_t count_words(std::string_view text) noexcept {
    // Counts each step from white space into a word, so leading, trailing and repeated white space
    // add nothing: " a  b " gives 2.
    std::size_t n = 0;
    bool in_word = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const auto byte = static_cast<unsigned char>(text[pos]);
        bool space = false;
        if (byte < 0x80) {
            space = byte == ' ' || (byte >= 0x09 && byte <= 0x0D);
            ++pos;
        } else {
            const Utf8Step step = utf8_decode_step(text, pos);
            space = is_white_space_step(step);
            pos += step.length;
        }
        if (!space && !in_word) ++n;
        in_word = !space;
    }
    return n;
}

// True when the full stop after `w` belongs to the word: a listed abbreviation or a plain number,
// as in "3. Mai".
bool keeps_sentence_open(std::string_view w) noexcept {
    // Needed because all_of is true for an empty range; without it a stop with no word before it
    // would count as following a number.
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
        // Plain ASCII that cannot end a sentence is the common case.
        const auto byte = static_cast<unsigned char>(text[pos]);
        // Bytes of a multi-byte UTF-8 character are all 0x80 or above, so stepping one byte here
        // cannot land inside a character.
        if (byte < 0x80 && byte != '.' && byte != '!' && byte != '?') {
            ++pos;
            continue;
        }
        const Utf8Step c = utf8_decode_step(text, pos);
        const std::size_t after = pos + c.length;
        const std::size_t here = pos;
        pos = after;
        // A mark at the very end of the text needs no cut; the remainder is pushed after the loop.
        if (!c.valid || !is_candidate_end(c.scalar) || after >= text.size()) continue;
        if (!is_white_space_step(utf8_decode_step(text, after))) continue;
        std::size_t h = after;
        Utf8Step hs{};
        while (h < text.size()) {
            hs = utf8_decode_step(text, h);
            if (!is_white_space_step(hs)) break;
            h += hs.length;
        }
        // Only white space follows the mark, so this too is left to the final push, which trims
        // it.
        if (h >= text.size()) continue;
        if (!hs.valid || !opens_sentence(hs.scalar)) continue;
        // Only a full stop can belong to an abbreviation. In "Dr. Meier kam. Er ging." the first
        // stop follows "dr" and is passed over, the second follows "kam" and cuts, giving "Dr.
        // Meier kam." and "Er ging."
        if (c.scalar == U'.' && keeps_sentence_open(abbreviation_word(last_word(text, start, here)))) continue;
        // The cut lies right after the mark, so the mark stays with its sentence and the white
        // space goes to the next one, where trimming removes it.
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

// An empty part adds no separator either, so a header with no date reads "Title | Note" and not
// "Title |  | Note".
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

// Empty when the category is missing or not a known word; append_part then leaves it out of the
// header.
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

}  // namespace

std::optional<TextPiece> segment_text_piece(const Segment& segment, const text::DisplayNames& names,
                                            bool numbered) {
    // An edit wins as soon as it is present, even if blank: the segment then yields no piece
    // instead of falling back to the display or original text.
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

    // Names and numbering are worked out once over all segments, so a speaker's label does not
    // depend on which segment is being read.
    const text::DisplayNames names = text::speaker_display_names(vorgang.segments, people);
    const bool numbered = text::distinct_segment_speakers(vorgang.segments);
    for (const Segment& segment : vorgang.segments) {
        if (auto piece = segment_text_piece(segment, names, numbered)) source.pieces.push_back(std::move(*piece));
    }
    // The whole text is used only when no segment gave a piece, otherwise the same words could be
    // indexed twice. This piece has no times and no speaker, and neither do its sentences.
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
            // Transcript pieces carry no heading, so this one makes group_positions close the
            // group before the summary; the two never share a chunk or an overlapping sentence.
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
        if (count_words(sentence) <= kMaxSentenceWords) {
            out.push_back(std::move(sentence));
            continue;
        }
        const std::vector<std::string_view> words = text::split_words(sentence);
        // Steps by the limit, which must be above zero for the loop to advance. With a limit of L,
        // a sentence of 2L + 1 words becomes parts of L, L and 1 words, rejoined with single
        // spaces.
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
        // Keeps the divisions below defined when no characters were counted.
        total = std::max<std::size_t>(total, 1);
        // A piece that ends before it starts gets a duration of zero, so all its sentences sit at
        // its start.
        const double duration = piece.start && piece.end ? std::max(*piece.end - *piece.start, 0.0) : 0.0;
        std::size_t before = 0;
        for (std::size_t i = 0; i < texts.size(); ++i) {
            Sentence s;
            if (piece.start && piece.end) {
                // The piece's time is shared out by character count. For a piece from 10 s to 20 s
                // with sentences of 30 and 70 characters, the first runs from 10 to 13 and the
                // second from 13 to 20.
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
            s.words = count_words(s.text);
            out.push_back(std::move(s));
        }
    }
    return out;
}

namespace {

// The grouping on sentence positions, so that no sentence text is copied.
std::vector<std::vector<std::size_t>> group_positions(std::span<const Sentence> sentences) {
    std::vector<std::vector<std::size_t>> groups;
    std::vector<std::size_t> open;
    // Tells the tail merge after the loop whether the first position in `open` is already in the
    // previous group.
    bool carried = false;  // the open group starts with the previous group's last sentence
    std::size_t sum = 0;
    for (std::size_t i = 0; i < sentences.size(); ++i) {
        const Sentence& s = sentences[i];
        if (open.empty()) {
            open.push_back(i);
            sum += s.words;
            continue;
        }
        const std::size_t last = open.back();
        const bool heading_differs = s.heading != sentences[last].heading;
        const bool speaker_differs = s.speaker != sentences[last].speaker;
        // A new heading always closes. Otherwise a group of 80 words or more closes at a change of
        // speaker or before passing 150 words, and a smaller one only before passing 300.
        const bool close = heading_differs || (sum > 79 && sum + s.words > 150) || (speaker_differs && sum > 79) ||
                           sum + s.words > 300;
        if (close) {
            // The overlap is dropped across headings, and for a group of one sentence, which would
            // otherwise be repeated whole.
            carried = !heading_differs && open.size() > 1;
            groups.push_back(std::move(open));
            // A moved-from vector is in an unspecified state; clearing makes it surely empty
            // before it is filled again.
            open.clear();
            if (carried) open.push_back(last);
            // The carried sentence is not counted, so `sum` holds only the words new to this
            // group. Sentences of 50, 40 and 70 words give the groups {0, 1} and {1, 2}: 90 + 70
            // passes 150, and the second group starts with a sum of 70.
            sum = 0;
        }
        open.push_back(i);
        sum += s.words;
    }
    if (open.empty()) return groups;
    // A tail with fewer than 25 new words is too small for its own group and joins the previous
    // one if the headings match.
    if (!groups.empty() && sum < 25 && sentences[groups.back().back()].heading == sentences[open.back()].heading) {
        std::vector<std::size_t>& previous = groups.back();
        // Skips the carried sentence, which already ends the previous group: {1, 2} and an open
        // {2, 3} become {1, 2, 3}, not {1, 2, 2, 3}.
        previous.insert(previous.end(), open.begin() + (carried ? 1 : 0), open.end());
    } else {
        groups.push_back(std::move(open));
    }
    return groups;
}

SourceChunk assemble_chunk(std::span<const Sentence> sentences, std::span<const std::size_t> group) {
    SourceChunk chunk;
    chunk.role = ChunkRole::Body;
    std::vector<std::string_view> speakers;
    for (std::size_t i = 0; i < group.size(); ++i) {
        const Sentence& s = sentences[group[i]];
        if (i > 0) chunk.text += ' ';
        chunk.text += s.text;
        // The first known start and the last known end bound the chunk; sentences without times
        // are passed over.
        if (!chunk.start && s.start) chunk.start = s.start;
        if (s.end) chunk.end = s.end;
        // Each speaker is listed once, in order of first appearance. The views point into
        // `sentences`, which outlives this call.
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
    // The first sentence speaks for all, because group_positions never mixes headings within a
    // group.
    if (!group.empty()) chunk.heading = sentences[group.front()].heading;
    return chunk;
}

}  // namespace

// The same grouping with the sentences copied out; an overlapping sentence is copied into both of
// its groups.
std::vector<std::vector<Sentence>> group_sentences_into_chunks(std::span<const Sentence> sentences) {
    std::vector<std::vector<Sentence>> groups;
    for (const auto& positions : group_positions(sentences)) {
        auto& group = groups.emplace_back();
        group.reserve(positions.size());
        for (const std::size_t i : positions) group.push_back(sentences[i]);
    }
    return groups;
}

std::vector<SourceChunk> chunk_source_text(const SourceText& source) {
    std::vector<SourceChunk> chunks;
    const std::string_view title = text::trim_white_space(source.title);
    // A blank title gives no title chunk, so the first chunk is not always of the Title role.
    if (!title.empty()) {
        SourceChunk t;
        t.text = std::string(title);
        t.role = ChunkRole::Title;
        chunks.push_back(std::move(t));
    }
    const std::vector<Sentence> sentences = split_into_sentences(source.pieces);
    for (const auto& group : group_positions(sentences)) chunks.push_back(assemble_chunk(sentences, group));
    return chunks;
}

SourceHeader build_source_header(const SourceMeta& meta) {
    SourceHeader header;
    header.title = meta.title;
    // A later time leaves the date empty, and the header line then omits it.
    if (meta.recordedMs <= kLastHeaderDateMs) header.date = format_day_key(meta.recordedMs);
    header.kindWord = std::string(kind_word(meta));
    return header;
}

std::string chunk_embedding_text(const SourceHeader& header, const SourceChunk& chunk) {
    std::string line = header_line(header);
    // The header line already begins with the title, so adding the chunk's text would only repeat
    // it.
    if (chunk.role == ChunkRole::Title) return line;
    // Speaker and heading extend the header line, and the body follows on the next line, as in
    // "Budget | Meeting | Anna" above the chunk text.
    if (chunk.speaker) append_part(line, *chunk.speaker);
    if (chunk.heading) append_part(line, *chunk.heading);
    line += '\n';
    line += chunk.text;
    return line;
}

// When given the result of chunk_embedding_text, the hash also covers the header, so a changed
// title changes the hash of each chunk of that source and not only of the title chunk.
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
    // Stored as a word, not as the enum: kind_word turns it back with parse_category_word, so both
    // must know the same words.
    if (row.category) meta.category = std::string(format_recording_category(*row.category));
    meta.language = std::string(recording_language_code(vorgang.language));
    // The set drops repeated ids and sorts them, so the list does not depend on the order in which
    // people speak. Segments without a person add nothing.
    std::set<std::string> people;
    for (const Segment& segment : vorgang.segments) {
        if (segment.personId) people.insert(*segment.personId);
    }
    meta.people.assign(people.begin(), people.end());
    meta.signature = recording_signature(row);
    return meta;
}

}  // namespace dovar::search
