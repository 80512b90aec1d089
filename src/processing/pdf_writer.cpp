/*
 * Builds a PDF in memory. Drawing calls decode text, pick a glyph for each visible character from
 * a font and its fallbacks, and append operators to the newest page; serialize then writes
 * objects, cross-reference table and trailer front to back. Fonts have to be added before text is
 * drawn with their ids, and a page before anything is drawn, because drawing without either is
 * silently ignored. The halves meet in the glyph record kept per font: drawing fills it, and
 * serialize takes from it which faces to embed, their widths and the map from glyphs back to
 * characters.
 */
#include "dovar/processing/pdf_writer.hpp"

#include <ft2build.h>
#include FT_FREETYPE_H
#include FT_ADVANCES_H
#include FT_TRUETYPE_TABLES_H
#include <hb.h>
#include <zlib.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <cmath>
#include <cstring>
#include <map>
#include <span>
#include <unordered_map>

#include "dovar/common/utf8.hpp"
#include "noto_fonts.h"

namespace dovar::processing {
namespace {

// Text buffers that may hold what was drawn.
using Buffer = std::vector<char, ZeroingAllocator<char>>;

void put(Buffer& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }
void put(SecureBytes& b, std::string_view s) { b.insert(b.end(), s.begin(), s.end()); }

// Locale-independent numbers: at most four decimals, trailing zeros dropped.
std::string number(double v) {
    // NaN and infinity have no PDF notation; as 0 they keep the operator readable.
    if (!std::isfinite(v)) v = 0.0;
    const double r = std::round(v * 10000.0) / 10000.0;
    char buf[64];
    // A small negative such as -0.00001 rounds to -0.0, and the comparison turns that into plain 0
    // so no "-0" is written. Fixed form is needed because PDF numbers have no exponent.
    auto [end, ec] = std::to_chars(buf, buf + sizeof buf, r == 0.0 ? 0.0 : r, std::chars_format::fixed, 4);
    // Fails when the digits don't fit the 64 characters, as for 1e70.
    if (ec != std::errc()) return "0";
    std::string s(buf, end);
    // 12.5 comes as "12.5000" and leaves as "12.5"; 3 comes as "3.0000", shrinks to "3." and then
    // to "3".
    if (s.find('.') != std::string::npos) {
        while (s.back() == '0') s.pop_back();
        if (s.back() == '.') s.pop_back();
    }
    return s;
}

std::string integer(long long v) { return std::to_string(v); }

constexpr char kHex[] = "0123456789ABCDEF";

// Writes the low 16 bits as four digits, so 0x1A3 gives 01A3; higher bits are dropped. Glyph ids
// fit because add_font refuses faces with more than 0xFFFF glyphs.
void put_hex16(Buffer& b, std::uint32_t v) {
    const char out[4] = {kHex[(v >> 12) & 15], kHex[(v >> 8) & 15], kHex[(v >> 4) & 15], kHex[v & 15]};
    b.insert(b.end(), out, out + 4);
}

// The same four digits as put_hex16, filled in from the right, for text that is put together as
// strings.
std::string hex16(std::uint32_t v) {
    std::string s(4, '0');
    for (int i = 3; i >= 0; --i, v >>= 4) s[static_cast<std::size_t>(i)] = kHex[v & 15];
    return s;
}

// UTF-16BE code units of a character as hex, a surrogate pair above U+FFFF.
std::string utf16_hex(char32_t c) {
    // Surrogate values and anything above U+10FFFF can't be written as UTF-16.
    if (c > 0x10FFFF || (c >= 0xD800 && c <= 0xDFFF)) c = kReplacementChar;
    if (c < 0x10000) return hex16(c);
    // U+1F600 leaves 0xF600: its upper ten bits, 0x3D, give D83D and its lower ten, 0x200, give
    // DE00, so the result is D83DDE00.
    const char32_t v = c - 0x10000;
    return hex16(0xD800 + (v >> 10)) + hex16(0xDC00 + (v & 0x3FF));
}

// A PDF name from a PostScript name: anything outside the regular
// characters escaped as #xx.
std::string pdf_name(std::string_view name) {
    std::string out;
    // Goes by bytes, not characters, and as unsigned so that a byte above 0x7F indexes kHex
    // correctly. "Noto Sans" becomes "Noto#20Sans".
    for (const unsigned char c : name) {
        if (c > 0x20 && c < 0x7F && std::strchr("()<>[]{}/%#", c) == nullptr) {
            out += static_cast<char>(c);
        } else {
            out += '#';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    // An empty name would leave a lone slash in the font dictionaries.
    return out.empty() ? "Font" : out;
}

// Replaces the contents of `out` with a zlib stream, the format FlateDecode expects. compressBound
// gives the worst case, so the output can't run out of room; the second resize cuts it to the real
// length. On false `out` holds nothing usable.
bool deflate_into(const char* data, std::size_t size, SecureBytes& out, int level) {
    uLongf bound = compressBound(static_cast<uLong>(size));
    out.resize(bound);
    if (compress2(out.data(), &bound, reinterpret_cast<const Bytef*>(data), static_cast<uLong>(size), level) !=
        Z_OK) {
        return false;
    }
    out.resize(bound);
    return true;
}

}  // namespace

// ---- FontFace ----------------------------------------------------------------------

struct FontFace::Impl {
    FT_Face face = nullptr;
    hb_font_t* shaper = nullptr;  // made when a right-to-left run is first drawn
    // Answers by character: the glyph and its advance (-1: none).
    struct Entry {
        std::uint32_t glyph = 0;
        std::int32_t advance = -1;
        bool known = false;
    };
    // Characters below U+3000 are found by index and the rest by hash. The const lookups fill all
    // three caches, so a const FontFace still changes when it is asked.
    mutable std::array<Entry, 0x3000> low{};
    mutable std::unordered_map<char32_t, Entry> high;
    // Kept by glyph, because shaping yields glyphs that no single character maps to.
    mutable std::unordered_map<std::uint32_t, std::int32_t> glyph_advances;

    ~Impl() {
        if (shaper != nullptr) hb_font_destroy(shaper);
        if (face != nullptr) FT_Done_Face(face);
    }

    // Asks FreeType once per character and remembers the answer. The reference stays valid while
    // more characters are looked up, since growing an unordered_map doesn't move its elements.
    const Entry& lookup(char32_t c) const {
        Entry* e = nullptr;
        if (c < low.size()) {
            e = &low[c];
        } else {
            e = &high[c];
        }
        // Set before the search so that a character the face lacks is remembered too and isn't
        // searched for again.
        if (!e->known) {
            e->known = true;
            e->glyph = FT_Get_Char_Index(face, c);
            // Glyph 0 is the font's "not defined" glyph; its advance stays -1.
            if (e->glyph != 0) {
                FT_Fixed advance = 0;
                // Without scaling the advance comes in font units, so no size has to be set on the
                // face.
                if (FT_Get_Advance(face, e->glyph, FT_LOAD_NO_SCALE, &advance) == 0 && advance >= 0) {
                    e->advance = static_cast<std::int32_t>(advance);
                }
            }
        }
        return *e;
    }
};

FontFace::FontFace(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
// Defined here, where Impl is complete, as unique_ptr needs that to delete it.
FontFace::~FontFace() = default;

std::uint32_t FontFace::glyph_index(char32_t c) const { return impl_->lookup(c).glyph; }

// Answers for this face alone, in font units; fallbacks are not asked. A glyph without a usable
// advance counts as none.
std::optional<std::int32_t> FontFace::char_advance(char32_t c) const {
    const auto& e = impl_->lookup(c);
    if (e.glyph == 0 || e.advance < 0) return std::nullopt;
    return e.advance;
}

namespace {

// Characters drawn as nothing: joiners, direction marks, variation selectors,
// the byte-order mark.
bool is_invisible(char32_t c) {
    return (c >= 0x200B && c <= 0x200F) || (c >= 0x202A && c <= 0x202E) || (c >= 0x2060 && c <= 0x2064) ||
           (c >= 0x2066 && c <= 0x206F) || (c >= 0xFE00 && c <= 0xFE0F) || c == 0xFEFF || c == 0xAD ||
           (c >= 0xE0100 && c <= 0xE01EF);
}

}  // namespace

// The face itself comes first, then its fallbacks in their order. Their own fallbacks are not
// followed, so two faces naming each other can't loop. Null means no face has the character, which
// draw_text turns into a replacement glyph.
const FontFace* FontFace::face_for(char32_t c) const {
    if (glyph_index(c) != 0) return this;
    for (const FontFace* f : fallbacks_) {
        if (f->glyph_index(c) != 0) return f;
    }
    return nullptr;
}

// Width in ems of the character on its own, without shaping: 600 units in a face of 1000 per em
// give 0.6. Invisible characters measure 0 because draw_text leaves them out, and a character
// without a glyph or advance is taken as half an em.
double FontFace::char_em(char32_t c) const {
    if (is_invisible(c)) return 0.0;
    if (const FontFace* f = face_for(c)) {
        if (const auto advance = f->char_advance(c)) return static_cast<double>(*advance) / f->units_per_em();
    }
    return 0.5;
}

std::int32_t FontFace::glyph_advance(std::uint32_t glyph) const {
    // Inserts a 0 first and tells whether the glyph is new, so a failed query is remembered as
    // width 0 and not repeated.
    auto [it, fresh] = impl_->glyph_advances.try_emplace(glyph, 0);
    if (fresh) {
        FT_Fixed advance = 0;
        if (FT_Get_Advance(impl_->face, glyph, FT_LOAD_NO_SCALE, &advance) == 0 && advance >= 0) {
            it->second = static_cast<std::int32_t>(advance);
        }
    }
    return it->second;
}

// ---- PdfDocument ---------------------------------------------------------------------

namespace {

// Filled by draw_text. The order of the keys matters to serialize, which groups neighbouring glyph
// ids in the width array.
struct FontUse {
    // Glyph → the character first drawn with it, in glyph order.
    std::map<std::uint32_t, char32_t> glyphs;
};

// `content` holds the page's operators uncompressed until serialize; a page without a layer is
// shown unconditionally.
struct Page {
    std::optional<std::string> layer;
    Buffer content;
};

class FreeTypeLibrary {
public:
    FreeTypeLibrary() {
        // A constructor can't return the failure, so the null handle carries it to add_font, which
        // answers with an error.
        if (FT_Init_FreeType(&lib_) != 0) lib_ = nullptr;
    }
    ~FreeTypeLibrary() {
        if (lib_ != nullptr) FT_Done_FreeType(lib_);
    }
    // A copy would release the same library twice.
    FreeTypeLibrary(const FreeTypeLibrary&) = delete;
    FreeTypeLibrary& operator=(const FreeTypeLibrary&) = delete;
    FT_Library get() const noexcept { return lib_; }

private:
    FT_Library lib_ = nullptr;
};

}  // namespace

// `faces`, `uses` and `embed_unused` grow together in add_font, and a PdfFontId is the index into
// all three.
struct PdfDocument::State {
    FreeTypeLibrary library;  // declared first: the faces go before it
    // Held by pointer so that a face keeps its address when the vector grows; the fallback chains
    // store raw pointers to them.
    std::vector<std::unique_ptr<FontFace>> faces;
    std::vector<FontUse> uses;
    std::vector<bool> embed_unused;
    std::string title;
    std::vector<Page> pages;
};

PdfDocument::PdfDocument(std::string_view title) : state_(std::make_unique<State>()) { state_->title = title; }

PdfDocument::~PdfDocument() {
    // Overwrites the title's characters before the string frees them.
    if (state_) secure_zero(state_->title.data(), state_->title.size());
}

// Loads the first face of the font data and returns its index. FreeType and later the shaper read
// the bytes in place, so the data has to outlive the document. On an error nothing is added and
// the ids given out earlier stay as they are.
Result<PdfFontId> PdfDocument::add_font(std::string_view truetype, bool embed_unused) {
    if (state_->library.get() == nullptr || truetype.empty()) return fail(ErrorCode::E_EXPORT_01);
    auto impl = std::make_unique<FontFace::Impl>();
    if (FT_New_Memory_Face(state_->library.get(), reinterpret_cast<const FT_Byte*>(truetype.data()),
                           static_cast<FT_Long>(truetype.size()), 0, &impl->face) != 0) {
        // Keeps the destructor of Impl from releasing a face that was not made.
        impl->face = nullptr;
        return fail(ErrorCode::E_EXPORT_01);
    }
    FT_Face f = impl->face;
    // The Unicode map has to be selected because characters are looked up by code point. From here
    // on a failure releases the face through Impl.
    if (!FT_IS_SFNT(f) || FT_Select_Charmap(f, FT_ENCODING_UNICODE) != 0) return fail(ErrorCode::E_EXPORT_01);
    // CIDs are glyph ids written as two bytes.
    if (f->num_glyphs <= 0 || f->num_glyphs > 0xFFFF) return fail(ErrorCode::E_EXPORT_01);

    std::unique_ptr<FontFace> face(new FontFace(std::move(impl)));
    face->file_ = truetype;
    // Widths are divided by this number, so a face that states 0 gets 1.
    face->units_per_em_ = f->units_per_EM > 0 ? f->units_per_EM : 1;
    // Null for a font without such a name; pdf_name later writes the empty string as "Font".
    const char* ps = FT_Get_Postscript_Name(f);
    face->postscript_name_ = ps != nullptr ? ps : "";
    face->metrics_.x_min = static_cast<std::int32_t>(f->bbox.xMin);
    face->metrics_.y_min = static_cast<std::int32_t>(f->bbox.yMin);
    face->metrics_.x_max = static_cast<std::int32_t>(f->bbox.xMax);
    face->metrics_.y_max = static_cast<std::int32_t>(f->bbox.yMax);
    face->metrics_.ascender = f->ascender;
    face->metrics_.descender = f->descender;
    // The ascender serves as cap height unless the OS/2 table gives one. That field exists from
    // table version 2 on, and FreeType marks an absent table with version 0xFFFF.
    face->metrics_.cap_height = f->ascender;
    if (const auto* os2 = static_cast<const TT_OS2*>(FT_Get_Sfnt_Table(f, FT_SFNT_OS2));
        os2 != nullptr && os2->version != 0xFFFF && os2->version >= 2) {
        face->metrics_.cap_height = os2->sCapHeight;
    }
    // Taken before the push, so it equals the index the face is about to get; draw_text uses it to
    // name the face that a fallback lookup found.
    face->id_ = state_->faces.size();
    state_->faces.push_back(std::move(face));
    state_->uses.emplace_back();
    state_->embed_unused.push_back(embed_unused);
    return state_->faces.size() - 1;
}

// Replaces the earlier chain. Unknown ids and the font itself are skipped, so fallbacks have to be
// added to the document before they are named here.
void PdfDocument::set_fallbacks(PdfFontId font, std::span<const PdfFontId> fallbacks) {
    if (font >= state_->faces.size()) return;
    std::vector<const FontFace*>& chain = state_->faces[font]->fallbacks_;
    chain.clear();
    for (const PdfFontId f : fallbacks) {
        if (f < state_->faces.size() && f != font) chain.push_back(state_->faces[f].get());
    }
}

// An unknown id throws std::out_of_range here, whereas the drawing calls ignore it.
const FontFace& PdfDocument::face(PdfFontId font) const { return *state_->faces.at(font); }

// Drawing goes to the page added last, so an earlier page can't be drawn on once this returns.
void PdfDocument::add_page(std::optional<std::string_view> layer) {
    Page page;
    if (layer) page.layer = std::string(*layer);
    state_->pages.push_back(std::move(page));
}

std::size_t PdfDocument::page_count() const noexcept { return state_->pages.size(); }

// Appends for example "0.2 0.4 1 rg". The colour holds for what follows on this page; the next
// page starts with PDF's default black and needs its own call. Components are written as given,
// without clamping.
void PdfDocument::set_fill_color(PdfColor color) {
    if (state_->pages.empty()) return;
    Buffer& b = state_->pages.back().content;
    put(b, number(color.r));
    put(b, " ");
    put(b, number(color.g));
    put(b, " ");
    put(b, number(color.b));
    put(b, " rg\n");
}

namespace {

// Goes by whole blocks, not by the Unicode direction classes, so marks inside a Hebrew or Arabic
// block count as right-to-left and stay in the run with their letters.
bool is_rtl(char32_t c) {
    return (c >= 0x0590 && c <= 0x08FF) || (c >= 0xFB1D && c <= 0xFDFF) || (c >= 0xFE70 && c <= 0xFEFF) ||
           (c >= 0x10800 && c <= 0x10FFF) || (c >= 0x1E800 && c <= 0x1EFFF);
}

// Characters that take the direction of the text around them: spaces,
// punctuation and symbols (digits count as left-to-right here).
bool is_neutral(char32_t c) {
    if (c < 0x80) return !((c >= '0' && c <= '9') || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z'));
    return (c >= 0xA0 && c <= 0xBF) || c == 0xD7 || c == 0xF7 || (c >= 0x2000 && c <= 0x2BFF) ||
           (c >= 0x3000 && c <= 0x303F) || (c >= 0x1F000 && c <= 0x1FAFF);
}

// The partner of a paired character, for right-to-left text that was only reversed; HarfBuzz
// mirrors the text it shapes by itself.
char32_t mirrored(char32_t c) {
    switch (c) {
    case '(': return ')';
    case ')': return '(';
    case '[': return ']';
    case ']': return '[';
    case '{': return '}';
    case '}': return '{';
    case '<': return '>';
    case '>': return '<';
    case 0xAB: return 0xBB;
    case 0xBB: return 0xAB;
    default: return c;
    }
}


// Opens a marked span that the caller has to close with EMC. For U+00E9 the text reads <FEFF00E9>,
// the first four digits being the byte-order mark.
void put_actual_text(Buffer& b, std::u32string_view text) {
    put(b, "/Span << /ActualText <FEFF");
    for (const char32_t c : text) put(b, utf16_hex(c));
    put(b, "> >> BDC ");
}

}  // namespace

// One glyph to draw, with what readers should extract for it. right_to_left sets `at` to the
// largest value on shaped glyphs, which tells draw_text to leave their brackets alone.
struct PdfDocument::Placed {
    char32_t c = 0;
    PdfFontId font = 0;
    std::uint32_t glyph = 0;
    bool missing = false;  // no face has it: drawn as the replacement character
    std::size_t at = 0;    // byte offset of the character in the drawn text
    long after = 0;        // thousandths of an em the shaper moves on beyond the glyph's width
    // When set, this glyph and the `covered` - 1 after it stand for these
    // characters, which readers extract in their place: a character no face
    // has, or a cluster drawn with fewer glyphs than it has characters.
    std::u32string actual;
    // When one glyph draws two characters, `actual` holds both characters and this is 1.
    std::size_t covered = 0;
};

// A right-to-left run in the order its glyphs stand from left to right: the
// pieces of one face in reverse order, each shaped by HarfBuzz (joining
// Arabic letters, placing marks) or, should shaping fail, reversed.
std::vector<PdfDocument::Placed> PdfDocument::right_to_left(std::string_view text, const std::vector<Placed>& logical) {
    std::vector<Placed> out;
    out.reserve(logical.size());
    std::size_t end = logical.size();
    while (end > 0) {
        std::size_t begin = end - 1;
        // A missing character is a piece of its own, as the test fails on either side of it. Two
        // characters of face 1, two of face 2 and a missing one give three pieces, taken last to
        // first.
        while (begin > 0 && logical[begin - 1].font == logical[end - 1].font && !logical[begin - 1].missing &&
               !logical[end - 1].missing) {
            --begin;
        }
        const Placed& first = logical[begin];
        const Placed& last = logical[end - 1];
        FontFace& face = *state_->faces[first.font];
        std::vector<Placed> shaped;
        if (!first.missing && face.impl_->face != nullptr) {
            // Made once per face and reused by later runs. The blob refers to the font's bytes
            // without copying them.
            if (face.impl_->shaper == nullptr) {
                hb_blob_t* blob = hb_blob_create(face.file().data(), static_cast<unsigned>(face.file().size()),
                                                 HB_MEMORY_MODE_READONLY, nullptr, nullptr);
                hb_face_t* hb_face = hb_face_create(blob, 0);
                face.impl_->shaper = hb_font_create(hb_face);
                // With one unit per font unit, the shaper's advances can be compared directly with
                // glyph_advance.
                hb_font_set_scale(face.impl_->shaper, static_cast<int>(face.units_per_em()),
                                  static_cast<int>(face.units_per_em()));
                // The font holds its own reference to the face, and the face one to the blob, so
                // the local ones can go.
                hb_face_destroy(hb_face);
                hb_blob_destroy(blob);
            }
            const std::size_t from = first.at;
            // The piece is read again from the text as bytes, up to the end of its last character.
            // Joiners that draw_text dropped from between the letters are therefore still there
            // for HarfBuzz, which needs them to choose letter forms.
            std::size_t to = last.at;
            to += utf8_decode_step(text, to).length;
            hb_buffer_t* buffer = hb_buffer_create();
            // Handing over the whole text with a range lets letters at the edge see their
            // neighbours, and makes the cluster numbers byte offsets into `text`, which the code
            // below relies on.
            hb_buffer_add_utf8(buffer, text.data(), static_cast<int>(text.size()), static_cast<unsigned>(from),
                               static_cast<int>(to - from));
            // Set before the guess, which fills in just what is still unset: script and language.
            hb_buffer_set_direction(buffer, HB_DIRECTION_RTL);
            hb_buffer_guess_segment_properties(buffer);
            hb_shape(face.impl_->shaper, buffer, nullptr, 0);
            unsigned count = 0;
            const hb_glyph_info_t* infos = hb_buffer_get_glyph_infos(buffer, &count);
            const hb_glyph_position_t* positions = hb_buffer_get_glyph_positions(buffer, &count);
            bool complete = count > 0;
            // Where each cluster's characters end: at the next cluster in the text.
            std::vector<unsigned> starts;
            starts.reserve(count);
            // Glyphs arrive in left-to-right order, so the next glyph doesn't tell where a cluster
            // ends in the text; the sorted starts do.
            for (unsigned g = 0; g < count; ++g) starts.push_back(infos[g].cluster);
            std::sort(starts.begin(), starts.end());
            starts.erase(std::unique(starts.begin(), starts.end()), starts.end());
            // With starts 0, 4 and 6 and a piece ending at 8, cluster 4 ends at 6 and cluster 6 at
            // 8.
            auto cluster_end = [&](unsigned c) -> std::size_t {
                const auto next = std::upper_bound(starts.begin(), starts.end(), c);
                return next == starts.end() ? to : *next;
            };
            // The n-th glyph of a cluster stands for its n-th character (a
            // base and its marks), for the readers' character map.
            unsigned cluster = static_cast<unsigned>(-1);
            std::size_t in_cluster = 0;
            for (unsigned g = 0; g < count && complete; ++g) {
                // Glyph 0 means the face lacks a form the shaper asked for; the loop stops and the
                // whole piece is drawn unshaped.
                if (infos[g].codepoint == 0) complete = false;
                // Brings the font along. `actual` is empty in the copy, because a piece that
                // starts with a missing character isn't shaped.
                Placed p = first;
                p.glyph = infos[g].codepoint;
                // The start value of `cluster` matches no offset, so the first glyph counts as the
                // beginning of a cluster.
                in_cluster = infos[g].cluster == cluster ? in_cluster + 1 : 0;
                cluster = infos[g].cluster;
                // The first glyph of a cluster speaks for all of it, so the cluster's glyphs are
                // counted ahead here.
                if (in_cluster == 0) {
                    // A ligature (lam-alef) draws two or more characters with
                    // fewer glyphs: the cluster carries its characters as ActualText.
                    unsigned glyphs = 1;
                    while (g + glyphs < count && infos[g + glyphs].cluster == cluster) ++glyphs;
                    std::u32string chars;
                    for (std::size_t at = cluster; at < cluster_end(cluster);) {
                        const Utf8Step step = utf8_decode_step(text, at);
                        chars += step.valid ? step.scalar : kReplacementChar;
                        at += step.length;
                    }
                    // Two characters drawn as one glyph give 1 < 2 and need ActualText. With as
                    // many glyphs as characters, the font's own character map is enough.
                    if (glyphs < chars.size()) {
                        // In the order they stand, as the run's other characters do:
                        // readers put the run back into reading order as a whole.
                        std::reverse(chars.begin(), chars.end());
                        p.actual = std::move(chars);
                        p.covered = glyphs;
                    }
                }
                std::size_t at = cluster;
                // For the second glyph of a cluster at byte 10 whose first character takes two
                // bytes, this steps once, to 12. An offset that reaches the end of the piece falls
                // back to the cluster's first character.
                for (std::size_t n = 0; n < in_cluster && at < to; ++n) at += utf8_decode_step(text, at).length;
                p.c = utf8_decode_step(text, at < to ? at : cluster).scalar;
                p.at = static_cast<std::size_t>(-1);
                const double em = face.units_per_em();
                // The PDF reader moves on by the glyph's own width, so only the difference is
                // kept: with 1000 units per em, an advance of 560 for a glyph 600 wide gives -40.
                p.after = std::lround((positions[g].x_advance - face.glyph_advance(p.glyph)) * 1000.0 / em);
                shaped.push_back(p);
            }
            hb_buffer_destroy(buffer);
            // Drops the glyphs collected so far; otherwise part of the piece would be drawn and
            // the rest lost.
            if (!complete) shaped.clear();
        }
        if (shaped.empty()) {
            // These entries keep their real `at`, so draw_text still mirrors their brackets.
            // Pieces of a missing character take this way too.
            for (std::size_t k = end; k > begin; --k) out.push_back(logical[k - 1]);
        } else {
            out.insert(out.end(), shaped.begin(), shaped.end());
        }
        end = begin;
    }
    return out;
}

// Draws one line whose baseline starts at the given point, measured from the page's lower left
// corner. Runs are placed from left to right in text order, even when the text begins
// right-to-left; the order is turned round only inside a right-to-left run.
void PdfDocument::draw_text(PdfFontId font, double size_pt, double x_mm, double y_mm, std::string_view text) {
    if (state_->pages.empty() || font >= state_->faces.size()) return;
    const FontFace& face = *state_->faces[font];
    Buffer& b = state_->pages.back().content;

    // Each character in the first face that has it; invisible ones go.
    std::vector<Placed> placed;
    placed.reserve(text.size());
    for (std::size_t pos = 0; pos < text.size();) {
        const Utf8Step step = utf8_decode_step(text, pos);
        pos += step.length;
        const char32_t c = step.valid ? step.scalar : kReplacementChar;
        if (is_invisible(c)) continue;
        // `pos` is already past the character, hence the subtraction to get its start.
        Placed p{c, font, 0, false, pos - step.length, 0, {}, 0};
        if (const FontFace* f = face.face_for(c)) {
            p.font = f->id_;
            p.glyph = f->glyph_index(c);
        } else {
            p.missing = true;
            // Taken from the requested face, where it is 0 if that face has no replacement
            // character either. The real character goes into `actual`, so it can still be copied
            // out of the document.
            p.glyph = face.glyph_index(kReplacementChar);
            p.actual = std::u32string(1, c);
            p.covered = 1;
        }
        placed.push_back(p);
    }

    // One text object per call. After the starting point nothing is positioned again: each run
    // begins where the widths of the glyphs before it end, so those widths have to match the /W
    // array serialize writes.
    put(b, "BT ");
    put(b, number(mm_to_pt(x_mm)));
    put(b, " ");
    put(b, number(mm_to_pt(y_mm)));
    put(b, " Td ");
    // Matches no font, so the first run of each call selects its font and size.
    PdfFontId current = static_cast<PdfFontId>(-1);
    // Glyphs of one face, in the order they stand from left to right.
    auto show_glyphs = [&](std::span<const Placed> run) {
        // The run has to be non-empty and of one face; `show` cuts it that way.
        const PdfFontId f = run.front().font;
        if (f != current) {
            put(b, "/F");
            // Font 0 is /F1. serialize builds the resource names with the same +1, and the two
            // have to agree.
            put(b, integer(static_cast<long long>(f) + 1));
            put(b, " ");
            put(b, number(size_pt));
            put(b, " Tf ");
            current = f;
        }
        put(b, "[<");
        for (const Placed& p : run) {
            // The first character wins, since the font's map can give a glyph one meaning. A
            // replacement glyph is entered as U+FFFD, not as the character it was drawn for.
            state_->uses[f].glyphs.try_emplace(p.glyph, p.missing ? kReplacementChar : p.c);
            put_hex16(b, p.glyph);
            if (p.after != 0) {
                // TJ subtracts its numbers, hence the sign: an `after` of -40 is written as 40 and
                // pulls the next glyph closer, as in [<0041> 40 <0042>] TJ. After the last glyph
                // an empty string remains, which draws nothing.
                put(b, "> ");
                put(b, integer(-p.after));
                put(b, " <");
            }
        }
        put(b, ">] TJ ");
    };
    // One run of glyphs, in the order they stand from left to right; glyphs
    // that stand for other characters than their own are marked with their
    // ActualText, which readers extract in place of what was drawn.
    auto show = [&](std::span<const Placed> run) {
        for (std::size_t i = 0; i < run.size();) {
            std::size_t end = i + 1;
            if (!run[i].actual.empty()) {
                // Stays inside the run and takes at least one glyph, so the loop always moves on.
                end = std::min(run.size(), i + std::max<std::size_t>(run[i].covered, 1));
                put_actual_text(b, run[i].actual);
            } else {
                while (end < run.size() && run[end].font == run[i].font && run[end].actual.empty()) ++end;
            }
            // A marked span of several faces (a shaped cluster has one) is drawn face by face.
            for (std::size_t k = i; k < end;) {
                std::size_t same = k + 1;
                while (same < end && run[same].font == run[k].font) ++same;
                show_glyphs(run.subspan(k, same - k));
                k = same;
            }
            if (!run[i].actual.empty()) put(b, "EMC ");
            i = end;
        }
    };
    for (std::size_t i = 0; i < placed.size();) {
        if (is_rtl(placed[i].c)) {
            std::size_t end = i + 1;
            // Spaces and punctuation belong to the run only if a right-to-left character follows.
            // Two Hebrew words with a comma between them form one run, while a full stop after the
            // second goes to the next run; a digit or Latin letter ends the search.
            for (std::size_t j = i + 1; j < placed.size() && (is_rtl(placed[j].c) || is_neutral(placed[j].c)); ++j) {
                if (is_rtl(placed[j].c)) end = j + 1;
            }
            std::vector<Placed> visual(placed.begin() + static_cast<std::ptrdiff_t>(i),
                                       placed.begin() + static_cast<std::ptrdiff_t>(end));
            visual = right_to_left(text, visual);
            for (Placed& p : visual) {
                if (p.at == static_cast<std::size_t>(-1)) continue;  // shaped
                // A reversed "(" has to be drawn as ")" to still open towards its text. It stays
                // as it is when the face has no glyph for the partner; otherwise the character
                // changes along with the glyph, so the font's map records what was drawn.
                const char32_t m = mirrored(p.c);
                if (m != p.c && !p.missing) {
                    const FontFace& f = *state_->faces[p.font];
                    if (const std::uint32_t g = f.glyph_index(m); g != 0) {
                        p.glyph = g;
                        p.c = m;
                    }
                }
            }
            // In the order they stand, as readers expect right-to-left text
            // (they put it back into reading order themselves).
            show(visual);
            i = end;
        } else {
            // Left-to-right text takes everything up to the next right-to-left character, neutral
            // ones included.
            std::size_t end = i + 1;
            while (end < placed.size() && !is_rtl(placed[end].c)) ++end;
            show(std::span<const Placed>(placed.data() + i, end - i));
            i = end;
        }
    }
    put(b, "ET\n");
}

// Leaves the document unchanged. Object numbers are settled before anything is written, so an
// object can refer to one that follows later, and `begin` notes where each one lands.
Result<SecureBytes> PdfDocument::serialize() const {
    const State& s = *state_;
    SecureBytes out;
    std::vector<std::size_t> offsets(1, 0);  // object 0 is the free head
    SecureBytes packed;

    // Fallback faces go in only when something was drawn with them.
    std::vector<std::size_t> embedded;
    // From here on a font has two numbers. If face 1 of three is an unused fallback, `embedded` is
    // {0, 2}: face 2 is then the second embedded font for object numbers but keeps the name /F3
    // that its text uses.
    for (std::size_t f = 0; f < s.faces.size(); ++f) {
        if (s.embed_unused[f] || !s.uses[f].glyphs.empty()) embedded.push_back(f);
    }
    // Object numbers: catalog, pages, info, then five per embedded font, then
    // per page the page, its content and its group.
    const std::size_t kCatalog = 1, kPages = 2, kInfo = 3;
    const std::size_t font_base = 4;
    // With two embedded fonts their objects are 4 to 13, and the first page has 14, its content 15
    // and its group 16.
    const std::size_t page_base = font_base + 5 * embedded.size();
    auto font_obj = [&](std::size_t f, std::size_t k) { return font_base + 5 * f + k; };
    auto page_obj = [&](std::size_t p, std::size_t k) { return page_base + 3 * p + k; };
    auto ref = [](std::size_t n) { return std::to_string(n) + " 0 R"; };

    auto begin = [&](std::size_t n) {
        // Has to run before the object's number is written, as the cross-reference table points at
        // that number's first digit.
        if (offsets.size() <= n) offsets.resize(n + 1, 0);
        offsets[n] = out.size();
        put(out, std::to_string(n));
        put(out, " 0 obj\n");
    };
    auto end = [&] { put(out, "\nendobj\n"); };
    // Font files at zlib's default level; page text and maps, long runs of
    // hex digits, gain little from more than the fastest level.
    auto stream = [&](std::string_view dict_extra, const char* data, std::size_t size,
                      int level = Z_BEST_SPEED) -> bool {
        // Compresses first because /Length comes before the data. `packed` is shared, so each call
        // overwrites the last result, and on failure nothing of the stream has been written.
        if (!deflate_into(data, size, packed, level)) return false;
        put(out, "<< /Length ");
        put(out, std::to_string(packed.size()));
        put(out, " /Filter /FlateDecode");
        put(out, dict_extra);
        put(out, " >>\nstream\n");
        out.insert(out.end(), packed.begin(), packed.end());
        // The line break before endstream isn't counted in /Length.
        put(out, "\nendstream");
        return true;
    };

    // A guess that only saves regrowth: font files at full size, page text at half. Too low a
    // value costs time, not correctness.
    std::size_t estimate = 4096;
    for (const std::size_t f : embedded) estimate += s.faces[f]->file().size();
    for (const auto& page : s.pages) estimate += page.content.size() / 2 + 512;
    out.reserve(estimate);  // grown buffers would be zeroed and copied
    // The bytes above 0x7F in the second line mark the file as binary for programs that would
    // treat it as text.
    put(out, "%PDF-1.7\n%\xE2\xE3\xCF\xD3\n");

    std::string groups;
    for (std::size_t p = 0; p < s.pages.size(); ++p) {
        if (s.pages[p].layer) groups += (groups.empty() ? "" : " ") + ref(page_obj(p, 2));
    }
    begin(kCatalog);
    put(out, "<< /Type /Catalog /Pages " + ref(kPages));
    // Written only when some page has a layer; all groups start out visible and are listed in page
    // order.
    if (!groups.empty()) {
        put(out, " /OCProperties << /OCGs [" + groups + "] /D << /BaseState /ON /ON [" + groups + "] /Order [" +
                     groups + "] >> >>");
    }
    put(out, " >>");
    end();

    begin(kPages);
    put(out, "<< /Type /Pages /Kids [");
    for (std::size_t p = 0; p < s.pages.size(); ++p) put(out, (p == 0 ? "" : " ") + ref(page_obj(p, 0)));
    put(out, "] /Count " + std::to_string(s.pages.size()) + " >>");
    end();

    begin(kInfo);
    {
        // UTF-16BE with a byte-order mark.
        Buffer title;
        // The hex form needs no escaping of brackets or backslashes in the title.
        put(title, "<< /Title <FEFF");
        for (std::size_t pos = 0; pos < s.title.size();) {
            const Utf8Step step = utf8_decode_step(s.title, pos);
            pos += step.length;
            put(title, utf16_hex(step.scalar));
        }
        put(title, "> >>");
        out.insert(out.end(), title.begin(), title.end());
    }
    end();

    for (std::size_t k = 0; k < embedded.size(); ++k) {
        const FontFace& face = *s.faces[embedded[k]];
        const FontUse& use = s.uses[embedded[k]];
        const double em = face.units_per_em();
        // PDF wants font measures in thousandths of an em: 1229 units at 2048 per em become 600.
        auto units = [&](double v) { return integer(std::lround(v * 1000.0 / em)); };
        const std::string name = "/" + pdf_name(face.postscript_name());

        begin(font_obj(k, 0));
        // Identity-H takes each two-byte code as a CID, and the identity map of the next object
        // takes that as a glyph id, so the hex that draw_text wrote selects glyphs directly.
        put(out, "<< /Type /Font /Subtype /Type0 /BaseFont " + name + " /Encoding /Identity-H /DescendantFonts [" +
                     ref(font_obj(k, 1)) + "] /ToUnicode " + ref(font_obj(k, 4)) + " >>");
        end();

        begin(font_obj(k, 1));
        // Glyphs 3, 4 and 7 give "3 [500 510] 7 [600] ", depending on their widths. A font
        // embedded without being used gets an empty array.
        std::string widths;
        // Runs of consecutive glyphs share one bracket.
        for (auto it = use.glyphs.begin(); it != use.glyphs.end();) {
            widths += std::to_string(it->first) + " [";
            std::uint32_t next = it->first;
            bool first = true;
            for (; it != use.glyphs.end() && it->first == next; ++it, ++next) {
                widths += (first ? "" : " ") + units(face.glyph_advance(it->first));
                first = false;
            }
            widths += "] ";
        }
        // /DW, the width of glyph 0, applies to glyphs missing from the array.
        put(out, "<< /Type /Font /Subtype /CIDFontType2 /BaseFont " + name +
                     " /CIDSystemInfo << /Registry (Adobe) /Ordering (Identity) /Supplement 0 >> /FontDescriptor " +
                     ref(font_obj(k, 2)) + " /DW " + units(face.glyph_advance(0)) + " /W [" + widths +
                     "] /CIDToGIDMap /Identity >>");
        end();

        const auto& m = face.metrics();
        begin(font_obj(k, 2));
        put(out, "<< /Type /FontDescriptor /FontName " + name + " /Flags 32 /FontBBox [" + units(m.x_min) + " " +
                     units(m.y_min) + " " + units(m.x_max) + " " + units(m.y_max) + "] /ItalicAngle 0 /Ascent " +
                     units(m.ascender) + " /Descent " + units(m.descender) + " /CapHeight " + units(m.cap_height) +
                     " /StemV 80 /FontFile2 " + ref(font_obj(k, 3)) + " >>");
        end();

        begin(font_obj(k, 3));
        // The whole file goes in, not a subset, so glyph ids stay the face's own. /Length1 is its
        // size before compression.
        if (!stream(" /Length1 " + std::to_string(face.file().size()), face.file().data(), face.file().size(),
                    Z_DEFAULT_COMPRESSION)) {
            return fail(ErrorCode::E_EXPORT_01);
        }
        end();

        Buffer cmap;
        put(cmap,
            "/CIDInit /ProcSet findresource begin\n12 dict begin\nbegincmap\n"
            "/CIDSystemInfo << /Registry (Adobe) /Ordering (UCS) /Supplement 0 >> def\n"
            "/CMapName /Adobe-Identity-UCS def\n/CMapType 2 def\n"
            "1 begincodespacerange\n<0000> <FFFF>\nendcodespacerange\n");
        // 250 glyphs give blocks of 100, 100 and 50; an unused font gets none, since a block of 0
        // isn't written.
        std::size_t left = use.glyphs.size();
        auto it = use.glyphs.begin();
        while (left > 0) {
            const std::size_t n = std::min<std::size_t>(left, 100);  // the most one block may hold
            put(cmap, std::to_string(n) + " beginbfchar\n");
            for (std::size_t i = 0; i < n; ++i, ++it) {
                put(cmap, "<" + hex16(it->first) + "> <" + utf16_hex(it->second) + ">\n");
            }
            put(cmap, "endbfchar\n");
            left -= n;
        }
        put(cmap, "endcmap\nCMapName currentdict /CMap defineresource pop\nend\nend\n");
        begin(font_obj(k, 4));
        if (!stream("", cmap.data(), cmap.size())) return fail(ErrorCode::E_EXPORT_01);
        end();
    }

    std::string fonts;
    for (std::size_t k = 0; k < embedded.size(); ++k) {
        // The name follows the face's index and the reference its place among the embedded fonts.
        // All pages share this list.
        fonts += (k == 0 ? "" : " ") + ("/F" + std::to_string(embedded[k] + 1)) + " " + ref(font_obj(k, 0));
    }
    for (std::size_t p = 0; p < s.pages.size(); ++p) {
        const Page& page = s.pages[p];
        begin(page_obj(p, 0));
        put(out, "<< /Type /Page /Parent " + ref(kPages) + " /MediaBox [0 0 " + number(mm_to_pt(kA4WidthMm)) + " " +
                     number(mm_to_pt(kA4HeightMm)) + "] /Resources << /Font << " + fonts + " >>");
        // Each page binds /L0 to its own group, so the same name can serve on every page.
        // /Resources is still open at this point and is closed by the next line.
        if (page.layer) put(out, " /Properties << /L0 " + ref(page_obj(p, 2)) + " >>");
        put(out, " >> /Contents " + ref(page_obj(p, 1)) + " >>");
        end();

        begin(page_obj(p, 1));
        // The markers enclose the whole page, so switching the layer off hides everything drawn on
        // it.
        if (page.layer) {
            Buffer content;
            content.reserve(page.content.size() + 32);
            put(content, "/OC /L0 BDC\n");
            content.insert(content.end(), page.content.begin(), page.content.end());
            put(content, "EMC\n");
            if (!stream("", content.data(), content.size())) return fail(ErrorCode::E_EXPORT_01);
        } else if (!stream("", page.content.data(), page.content.size())) {
            return fail(ErrorCode::E_EXPORT_01);
        }
        end();

        if (page.layer) {
            begin(page_obj(p, 2));
            Buffer group;
            put(group, "<< /Type /OCG /Name ");
            const std::string& layer = *page.layer;
            // Such names can stand between brackets as they are. Testing both bounds shuts out
            // bytes above 0x7F whether char is signed or not.
            const bool plain = std::all_of(layer.begin(), layer.end(), [](char c) {
                return c >= 0x20 && c < 0x7F && c != '(' && c != ')' && c != '\\';
            });
            if (plain) {
                put(group, "(" + layer + ")");
            } else {
                put(group, "<FEFF");
                for (std::size_t pos = 0; pos < layer.size();) {
                    const Utf8Step step = utf8_decode_step(layer, pos);
                    pos += step.length;
                    put(group, utf16_hex(step.scalar));
                }
                put(group, ">");
            }
            put(group, " >>");
            out.insert(out.end(), group.begin(), group.end());
            end();
        } else {
            // Keeps the numbering regular: an empty object in place of the group.
            begin(page_obj(p, 2));
            // Without it the table below would list this number as in use at offset 0.
            put(out, "null");
            end();
        }
    }

    // Noted before the table is written, for startxref at the end of the file.
    const std::size_t xref = out.size();
    put(out, "xref\n0 " + std::to_string(offsets.size()) + "\n0000000000 65535 f \n");
    for (std::size_t n = 1; n < offsets.size(); ++n) {
        char line[24];
        // Readers find an entry by multiplying, so each has to be exactly 20 bytes, counting the
        // space before the line break.
        std::snprintf(line, sizeof line, "%010zu 00000 n \n", offsets[n]);
        put(out, std::string_view(line, 20));
    }
    put(out, "trailer\n<< /Size " + std::to_string(offsets.size()) + " /Root " + ref(kCatalog) + " /Info " +
                 ref(kInfo) + " >>\nstartxref\n" + std::to_string(xref) + "\n%%EOF\n");
    return out;
}

std::string_view noto_sans_regular_ttf() noexcept { return fonts::NotoSans_Regular; }
std::string_view noto_sans_bold_ttf() noexcept { return fonts::NotoSans_Bold; }

// Only the Hebrew and Arabic faces follow `bold`; the other three are the same either way. Passed
// on to set_fallbacks in this order, DejaVu Sans is asked last.
std::vector<std::string_view> pdf_fallback_ttfs(bool bold) {
    return {bold ? fonts::NotoSansHebrew_Bold : fonts::NotoSansHebrew_Regular,
            bold ? fonts::NotoSansArabic_Bold : fonts::NotoSansArabic_Regular, fonts::NotoSansSymbols_Regular,
            fonts::NotoSansSymbols2_Regular, fonts::DejaVuSans};
}

}  // namespace dovar::processing
