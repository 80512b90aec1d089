/*
 * Turns recordings and documents into sources that answer with a title, a time, search pieces,
 * plain text and mention hints. load_knowledge_source fetches the record and passes it to one of
 * the two factories; the constructor cuts the pieces once, and later calls read what it stored.
 * Recordings are cut along transcript lines with speakers and times, documents by the Markdown
 * note reader. Plain text for documents is built on request, from front matter kept by the
 * constructor where that is possible. The functions for piece keys, word tokens and MinHash
 * parameters need no source object.
 */
#include "dovar/knowledge/source.hpp"

#include <charconv>
#include <map>
#include <mutex>

#include "dovar/common/texts.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/knowledge/hash_id.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/text/transcript_lines.hpp"
#include "dovar/text/unicode.hpp"

namespace dovar::knowledge {
namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

std::string join_words(std::span<const std::string_view> words) {
    std::string out;
    for (const std::string_view w : words) {
        if (!out.empty()) out += ' ';
        out.append(w);
    }
    return out;
}

// The words of `text` as split_words cuts them, joined by one space, written
// into `out` in one pass: ASCII bytes are judged without decoding them.
void collapse_white_space_into(std::string_view text, std::string& out) {
    // Cleared but not replaced, so a caller that passes the same string for many lines can reuse
    // its storage. The input must not be a view into out.
    out.clear();
    // A space is owed, not written, until another word follows, and never before the first one. So
    // "  a   b " becomes "a b" with nothing to trim at the ends.
    bool space_due = false;
    std::size_t pos = 0;
    while (pos < text.size()) {
        // A run of ASCII bytes that are not white space.
        std::size_t end = pos;
        while (end < text.size()) {
            const auto b = static_cast<unsigned char>(text[end]);
            if (b >= 0x80 || b == ' ' || (b >= 0x09 && b <= 0x0D)) break;
            ++end;
        }
        if (end > pos) {
            if (space_due) out.push_back(' ');
            space_due = false;
            out.append(text.substr(pos, end - pos));
            pos = end;
            continue;
        }
        // ASCII white space, which ends nearly every word, needs no decoding either.
        if (const auto b = static_cast<unsigned char>(text[pos]); b < 0x80) {
            // The run above made no progress, so an ASCII byte at this place can only be white
            // space.
            space_due = !out.empty();
            ++pos;
            continue;
        }
        // Only bytes from 0x80 up get here. Bytes that don't decode count as part of a word and
        // are copied unchanged.
        const Utf8Step step = utf8_decode_step(text, pos);
        if (step.valid && text::is_white_space(step.scalar)) {
            space_due = !out.empty();
        } else {
            if (space_due) out.push_back(' ');
            space_due = false;
            out.append(text.substr(pos, step.length));
        }
        pos += step.length;
    }
}

std::string collapse_white_space(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    collapse_white_space_into(text, out);
    return out;
}

class RecordingSource final : public KnowledgeSource {
public:
    RecordingSource(Vorgang vorgang, std::span<const Person> people) : vorgang_(std::move(vorgang)) {
        // Reads the member, since the parameter has been moved from. The people are used only
        // during this call; pieces_ and hints_ hold what is needed later.
        pieces_ = recording_pieces(vorgang_, people, &hints_);
    }

    std::string source_id() const override { return vorgang_.id; }
    SourceKind source_kind() const override { return SourceKind::Recording; }
    std::string source_title() const override { return vorgang_.title; }
    std::uint64_t source_recorded_ms() const override { return vorgang_.recordedMs; }
    std::uint8_t source_language() const override { return static_cast<std::uint8_t>(vorgang_.language); }
    ScopeFacts scope_facts() const override {
        ScopeFacts f;
        f.labels = vorgang_.labels;
        f.folder = vorgang_.folderId;
        f.is_dictation = vorgang_.category == RecordingCategory::Dictation;
        // A finished recording without any text doesn't count as done.
        f.is_done = vorgang_.status == VorgangStatus::Done && !text::trim_white_space(vorgang_.text).empty();
        return f;
    }
    SourceDocument search_document() const override {
        return {vorgang_.id, vorgang_.title, pieces_, vorgang_.recordedMs, dovar::SourceKind::Recording};
    }
    std::string plain_text() const override {
        std::string joined;
        for (const TextPiece& p : pieces_) {
            if (!joined.empty()) joined += ' ';
            joined += p.text;
        }
        // Pieces are joined without speakers, and the second pass removes line breaks or repeated
        // spaces across the whole text.
        return collapse_white_space(joined);
    }
    MentionHints mention_hints() const override { return {hints_, {}, {}, {}}; }
    std::string source_text() const override {
        std::string out;
        for (const TextPiece& p : pieces_) {
            if (!out.empty()) out += "\n\n";
            if (p.speaker) {
                out += *p.speaker;
                out += ": ";
            }
            out += p.text;
        }
        return out;
    }

private:
    Vorgang vorgang_;
    std::vector<TextPiece> pieces_;
    std::vector<SpeakerHint> hints_;
};

class DocumentSource final : public KnowledgeSource {
public:
    DocumentSource(DocumentMeta meta, std::string text) : meta_(std::move(meta)), text_(std::move(text)) {
        FrontMatterRead fm;
        // Reads the member text_, not the parameter, so that the body view in fm points into the
        // string this object keeps. The stored title serves when the note itself names none.
        terms_ = extract_markdown_note_terms(text_, meta_.title, &fm);
        // The plain text reads the front matter of the text with its line ends
        // unified: without a carriage return (and a second mark) that is the
        // one just read, so it is kept instead of being read again.
        std::string_view rest = text_;
        if (rest.starts_with(kByteOrderMark)) rest.remove_prefix(kByteOrderMark.size());
        if (!rest.starts_with(kByteOrderMark) && rest.find('\r') == std::string_view::npos) {
            front_matter_ = std::move(fm.map);
            // Kept as an offset and not as a view, so it depends on no address inside text_.
            body_offset_ = static_cast<std::size_t>(fm.body.data() - text_.data());
            // An empty body gets the end of the text, where substr is still valid and yields
            // nothing.
            if (fm.body.empty()) body_offset_ = text_.size();
        }
    }

    std::string source_id() const override { return meta_.id; }
    SourceKind source_kind() const override { return SourceKind::Document; }
    std::string source_title() const override { return terms_.title; }
    // A date in the front matter goes before the stored time, here as in search_document.
    std::uint64_t source_recorded_ms() const override { return terms_.date.value_or(meta_.recordedMs); }
    std::uint8_t source_language() const override {
        // Follows the language of the user interface, not that of the document: "de" gives German,
        // any other value English.
        return current_ui_language() == "de" ? static_cast<std::uint8_t>(RecordingLanguage::De)
                                             : static_cast<std::uint8_t>(RecordingLanguage::En);
    }
    ScopeFacts scope_facts() const override {
        ScopeFacts f;
        f.is_dictation = false;
        f.is_done = !meta_.deleted && !meta_.error;
        return f;
    }
    SourceDocument search_document() const override {
        return {meta_.id, terms_.title, terms_.pieces, source_recorded_ms(), dovar::SourceKind::Document};
    }
    std::string plain_text() const override {
        // Without an offset the whole text is read again with its line ends unified; with one, the
        // stored front matter and the rest of text_ are enough.
        if (!body_offset_) return document_plain_text(text_);
        return document_plain_text(front_matter_, std::string_view(text_).substr(*body_offset_));
    }
    MentionHints mention_hints() const override { return {{}, terms_.people, terms_.tags, terms_.links}; }
    std::string source_text() const override { return text_; }

private:
    DocumentMeta meta_;
    std::string text_;
    NoteTerms terms_;
    FrontMatter front_matter_;
    std::optional<std::size_t> body_offset_;  // set when front_matter_ serves the plain text
};

// Consecutive runs of 180 words; with times, each run gets its share of the line.
void cut_words(std::string_view text, std::optional<std::pair<double, double>> times,
               const std::optional<std::string>& speaker, std::vector<TextPiece>& out) {
    const std::vector<std::string_view> words = text::split_words(text);
    const std::size_t n_words = words.size();
    for (std::size_t w = 0; w < n_words; w += kRecordingPieceWords) {
        const std::size_t n = std::min(kRecordingPieceWords, n_words - w);
        TextPiece p;
        p.text = join_words(std::span(words).subspan(w, n));
        p.speaker = speaker;
        if (times) {
            const double span = times->second - times->first;
            // Time is shared out by word count. A line of 400 words from 10 s to 50 s gives runs
            // of 180, 180 and 40 words, at 10–28, 28–46 and 46–50 s. The division is safe from
            // zero because the loop runs only when there are words.
            p.start = times->first + span * static_cast<double>(w) / static_cast<double>(n_words);
            p.end = times->first + span * static_cast<double>(w + n) / static_cast<double>(n_words);
        }
        out.push_back(std::move(p));
    }
}

}  // namespace

// Cuts each transcript line by itself, so no piece mixes two lines or speakers. The hints, if
// asked for, name each recognized person once with the indices of their pieces.
std::vector<TextPiece> recording_pieces(const Vorgang& vorgang, std::span<const Person> people,
                                        std::vector<SpeakerHint>* hints) {
    std::vector<TextPiece> pieces;
    const std::vector<text::TranscriptLine> lines = text::transcript_lines(vorgang.segments, people);
    // An ordered map, so the hints come out sorted by person id and not by who speaks first.
    std::map<std::string, SpeakerHint> by_person;
    for (const text::TranscriptLine& line : lines) {
        const std::size_t first = pieces.size();
        cut_words(line.text, std::pair(line.start, line.end), line.label, pieces);
        // A line that gave no pieces must not create an entry, or a person would appear with
        // nothing to point to.
        if (!line.person_id || first == pieces.size()) continue;
        SpeakerHint& h = by_person[*line.person_id];
        // The person's first line with pieces sets the name; later lines only add indices.
        if (h.personId.empty()) {
            h.personId = *line.person_id;
            h.name = line.person.value_or(std::string());
        }
        // These are positions in the returned vector, so they hold only as long as its order is
        // unchanged.
        for (std::size_t i = first; i < pieces.size(); ++i) h.pieces.push_back(static_cast<std::uint32_t>(i));
    }
    // With no transcript lines, the recording's plain text is cut instead; such pieces have
    // neither times nor a speaker.
    if (lines.empty() && !text::trim_white_space(vorgang.text).empty()) {
        cut_words(vorgang.text, std::nullopt, std::nullopt, pieces);
    }
    if (hints != nullptr) {
        hints->clear();
        for (auto& [id, h] : by_person) hints->push_back(std::move(h));
    }
    return pieces;
}

std::string document_plain_text(std::string_view text) {
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    std::string unified;
    unified.reserve(text.size());
    if (text.find('\r') == std::string_view::npos) {
        unified.assign(text);
    } else {
        // Both "\r\n" and a lone "\r" become one "\n": "a\r\nb\rc" turns into "a\nb\nc". The
        // skipped index keeps a pair from counting as two line ends.
        for (std::size_t i = 0; i < text.size(); ++i) {
            if (text[i] == '\r') {
                unified += '\n';
                if (i + 1 < text.size() && text[i + 1] == '\n') ++i;
            } else {
                unified += text[i];
            }
        }
    }
    // The result may refer to unified, which therefore has to live until the call below has built
    // its own string.
    const FrontMatterRead read = read_front_matter(unified);
    return document_plain_text(read.map, read.body);
}

std::string document_plain_text(const FrontMatter& front_matter, std::string_view body) {
    std::string out = render_front_matter_value(json::Value(front_matter));
    out += '\n';
    out.reserve(out.size() + body.size());
    // Marks where the body starts, so that the first body line gets no extra break and the front
    // matter isn't taken for one.
    const std::size_t head = out.size();  // the lines follow
    std::string words;
    // Empty lines are remembered and written only when text follows. The body "\n\nA\n\n\nB\n"
    // becomes "A\n\nB": leading and trailing ones vanish, and a run of them shrinks to one.
    bool pending_empty = false;
    std::string_view rest = body;
    for (;;) {
        const std::size_t nl = rest.find('\n');
        std::string_view line = rest.substr(0, nl);
        if (line.ends_with('\r')) line.remove_suffix(1);
        collapse_white_space_into(line, words);
        const bool any_line = out.size() > head;
        if (words.empty()) {
            // Kept only right after a non-empty line, and only when one follows.
            if (any_line) pending_empty = true;
        } else {
            if (any_line) out += pending_empty ? "\n\n" : "\n";
            pending_empty = false;
            out += words;
        }
        if (nl == std::string_view::npos) break;
        rest.remove_prefix(nl + 1);
    }
    return out;
}

// Builds one key per piece, in the same order, from text, start, speaker and heading. The end time
// is not part of it, and a missing speaker or heading counts the same as an empty one. Changing
// the order of the parts or the two decimals would change the keys.
std::vector<std::string> text_piece_keys(std::span<const TextPiece> pieces) {
    std::vector<std::string> keys;
    keys.reserve(pieces.size());
    for (const TextPiece& p : pieces) {
        std::string start;
        if (p.start) {
            // Fixed notation whatever the C locale says (GTK sets it from the user's).
            char buf[400];
            // A start of 12.3 is written "12.30". The largest double has 309 digits before the
            // point, so sign, point and decimals still fit the buffer.
            const auto r = std::to_chars(buf, buf + sizeof buf, *p.start, std::chars_format::fixed, 2);
            if (r.ec == std::errc()) start.assign(buf, r.ptr);
        }
        keys.push_back(hash_id_parts({p.text, start, p.speaker ? std::string_view(*p.speaker) : std::string_view(),
                                      p.heading ? std::string_view(*p.heading) : std::string_view()}));
    }
    return keys;
}

// Returns the next run of letters and digits in lower case and leaves pos behind it, so callers
// repeat the call until it returns nothing. "Ab-c1!" from 0 gives "ab" with pos 2, then "c1" with
// pos 5, then nothing with pos 6.
std::optional<std::string> next_word_token(std::string_view text, std::size_t& pos) {
    while (pos < text.size()) {
        const Utf8Step s = utf8_decode_step(text, pos);
        if (s.valid && text::is_letter_or_digit(s.scalar)) break;
        // At least one byte is skipped, so the loop ends even if a step reports length zero.
        pos += std::max<std::size_t>(s.length, 1);
    }
    if (pos >= text.size()) return std::nullopt;
    const std::size_t start = pos;
    while (pos < text.size()) {
        const Utf8Step s = utf8_decode_step(text, pos);
        // An invalid byte ends the word and is left in place; the next call skips it.
        if (!s.valid || !text::is_letter_or_digit(s.scalar)) break;
        pos += s.length;
    }
    return text::to_lowercase(text.substr(start, pos - start));
}

// Filled once, also when several threads ask at the same time, and the reference stays valid
// afterwards. The pairs must never change between runs: MinHash signatures can be compared only if
// they were built with the same ones.
const std::array<MinHashPair, kMinHashCount>& minhash_parameters() {
    static std::array<MinHashPair, kMinHashCount> pairs;
    static std::once_flag once;
    std::call_once(once, [] {
        // splitmix64 seeded with "dovar_mh" read big-endian.
        std::uint64_t state = 0x646F7661725F6D68ULL;
        const auto next = [&state] {
            state += 0x9E3779B97F4A7C15ULL;
            std::uint64_t z = state;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
            return z ^ (z >> 31);
        };
        constexpr std::uint64_t kPrime = (std::uint64_t{1} << 61) - 1;
        for (MinHashPair& p : pairs) {
            // Two named values fix the order of the draws; inside one expression the order could
            // be left to the compiler.
            const std::uint64_t za = next();
            const std::uint64_t zb = next();
            // a lies in 1 to kPrime - 1 and b in 0 to kPrime - 1. With a at zero, a hash of the
            // form a * x + b would give the same value for every x.
            p.a = za % (kPrime - 1) + 1;
            p.b = zb % kPrime;
        }
    });
    return pairs;
}

// A failure to find or read the record is passed on unchanged, and no source is made. The people
// matter only for recordings.
Result<std::unique_ptr<KnowledgeSource>> load_knowledge_source(std::string_view id, bool is_document,
                                                               std::span<const Person> people) {
    if (is_document) {
        auto meta = find_knowledge_document(id);
        if (!meta) return std::unexpected(std::move(meta.error()));
        auto text = read_knowledge_document(*meta);
        if (!text) return std::unexpected(std::move(text.error()));
        return make_document_source(std::move(*meta), std::move(*text));
    }
    auto vorgang = load_vorgang(id);
    if (!vorgang) return std::unexpected(std::move(vorgang.error()));
    return make_recording_source(std::move(*vorgang), people);
}

// The span need not outlive this call, as the source stores the pieces and hints made from it and
// not the span.
std::unique_ptr<KnowledgeSource> make_recording_source(Vorgang vorgang, std::span<const Person> people) {
    return std::make_unique<RecordingSource>(std::move(vorgang), people);
}

std::unique_ptr<KnowledgeSource> make_document_source(DocumentMeta meta, std::string text) {
    return std::make_unique<DocumentSource>(std::move(meta), std::move(text));
}

}  // namespace dovar::knowledge
