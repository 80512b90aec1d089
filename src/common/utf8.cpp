#include "dovar/common/utf8.hpp"

#include <unicode/ucasemap.h>
#include <unicode/utypes.h>

#include <memory>

namespace dovar {
namespace {

bool in(unsigned char c, unsigned lo, unsigned hi) noexcept { return c >= lo && c <= hi; }

struct CaseMapCloser {
    void operator()(UCaseMap* m) const noexcept { ucasemap_close(m); }
};

UCaseMap* root_case_map() noexcept {
    thread_local std::unique_ptr<UCaseMap, CaseMapCloser> map = [] {
        UErrorCode err = U_ZERO_ERROR;
        UCaseMap* m = ucasemap_open("", U_FOLD_CASE_DEFAULT, &err);
        if (U_FAILURE(err)) {
            if (m != nullptr) ucasemap_close(m);
            m = nullptr;
        }
        return std::unique_ptr<UCaseMap, CaseMapCloser>(m);
    }();
    return map.get();
}

}  // namespace

Utf8Step utf8_decode_step(std::string_view s, std::size_t pos) noexcept {
    if (pos >= s.size()) return {kReplacementChar, 0, false};
    const auto b0 = static_cast<unsigned char>(s[pos]);
    if (b0 < 0x80) return {b0, 1, true};

    // Well-formed sequences (Unicode table 3-7): the lead fixes the length and
    // the range allowed for the second byte; later bytes are 80..BF.
    std::size_t need;
    unsigned lo = 0x80, hi = 0xBF;
    char32_t cp;
    if (in(b0, 0xC2, 0xDF)) {
        need = 2;
        cp = b0 & 0x1F;
    } else if (in(b0, 0xE0, 0xEF)) {
        need = 3;
        cp = b0 & 0x0F;
        if (b0 == 0xE0) lo = 0xA0;
        if (b0 == 0xED) hi = 0x9F;
    } else if (in(b0, 0xF0, 0xF4)) {
        need = 4;
        cp = b0 & 0x07;
        if (b0 == 0xF0) lo = 0x90;
        if (b0 == 0xF4) hi = 0x8F;
    } else {
        return {kReplacementChar, 1, false};
    }

    std::size_t len = 1;
    while (len < need) {
        if (pos + len >= s.size()) return {kReplacementChar, len, false};
        const auto b = static_cast<unsigned char>(s[pos + len]);
        if (len == 1 ? !in(b, lo, hi) : !in(b, 0x80, 0xBF)) return {kReplacementChar, len, false};
        cp = (cp << 6) | (b & 0x3F);
        ++len;
    }
    return {cp, need, true};
}

std::size_t utf8_encode(char32_t c, char (&out)[4]) noexcept {
    if ((c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF) c = kReplacementChar;
    if (c < 0x80) {
        out[0] = static_cast<char>(c);
        return 1;
    }
    if (c < 0x800) {
        out[0] = static_cast<char>(0xC0 | (c >> 6));
        out[1] = static_cast<char>(0x80 | (c & 0x3F));
        return 2;
    }
    if (c < 0x10000) {
        out[0] = static_cast<char>(0xE0 | (c >> 12));
        out[1] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
        out[2] = static_cast<char>(0x80 | (c & 0x3F));
        return 3;
    }
    out[0] = static_cast<char>(0xF0 | (c >> 18));
    out[1] = static_cast<char>(0x80 | ((c >> 12) & 0x3F));
    out[2] = static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    out[3] = static_cast<char>(0x80 | (c & 0x3F));
    return 4;
}

void utf8_append(std::string& out, char32_t c) {
    char bytes[4];
    out.append(bytes, utf8_encode(c, bytes));
}

bool utf8_valid(std::string_view s) noexcept {
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Step st = utf8_decode_step(s, pos);
        if (!st.valid) return false;
        pos += st.length;
    }
    return true;
}

std::size_t utf8_count_scalars(std::string_view s) noexcept {
    std::size_t n = 0;
    for (std::size_t pos = 0; pos < s.size(); ++n) pos += utf8_decode_step(s, pos).length;
    return n;
}

std::string_view utf8_prefix_scalars(std::string_view s, std::size_t n) noexcept {
    std::size_t pos = 0;
    for (std::size_t k = 0; k < n && pos < s.size(); ++k) pos += utf8_decode_step(s, pos).length;
    return s.substr(0, pos);
}

std::string_view utf8_prefix_bytes(std::string_view s, std::size_t max_bytes) noexcept {
    if (max_bytes >= s.size()) return s;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t len = utf8_decode_step(s, pos).length;
        if (pos + len > max_bytes) break;
        pos += len;
    }
    return s.substr(0, pos);
}

std::string strip_control_chars(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Step st = utf8_decode_step(s, pos);
        if (!st.valid) {
            utf8_append(out, kReplacementChar);
        } else if (!is_control_char(st.scalar)) {
            out.append(s.substr(pos, st.length));
        }
        pos += st.length;
    }
    return out;
}

std::string utf8_lossy(std::string_view s) {
    std::string out;
    out.reserve(s.size());
    for (std::size_t pos = 0; pos < s.size();) {
        const Utf8Step st = utf8_decode_step(s, pos);
        if (st.valid) {
            out.append(s.substr(pos, st.length));
        } else {
            utf8_append(out, kReplacementChar);
        }
        pos += st.length;
    }
    return out;
}

std::string utf8_lossy(std::span<const std::uint8_t> bytes) {
    return utf8_lossy(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

std::string ascii_lowercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

std::string ascii_uppercase(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

namespace {

using CaseMapping = int32_t (*)(const UCaseMap*, char*, int32_t, const char*, int32_t, UErrorCode*);

// One ICU case mapping of repaired text; the ASCII mapping when ICU is not
// usable or the text is longer than ICU's lengths (`max_size`) allow for.
std::string map_case(std::string_view text, CaseMapping mapping, std::size_t max_size,
                     std::string (*ascii_fallback)(std::string_view)) {
    if (text.empty()) return {};
    std::string repaired;
    if (!utf8_valid(text)) {
        repaired = utf8_lossy(text);
        text = repaired;
    }
    const UCaseMap* map = root_case_map();
    if (map == nullptr || text.size() > max_size) return ascii_fallback(text);

    const auto in_len = static_cast<int32_t>(text.size());
    std::string out(text.size() + text.size() / 2 + 8, '\0');
    for (int attempt = 0; attempt < 2; ++attempt) {
        UErrorCode err = U_ZERO_ERROR;
        const int32_t n = mapping(map, out.data(), static_cast<int32_t>(out.size()), text.data(), in_len, &err);
        if (err == U_BUFFER_OVERFLOW_ERROR && attempt == 0) {
            out.assign(static_cast<std::size_t>(n), '\0');
            continue;
        }
        if (U_FAILURE(err)) break;
        out.resize(static_cast<std::size_t>(n));
        return out;
    }
    return ascii_fallback(text);
}

}  // namespace

std::string utf8_lowercase(std::string_view text) {
    return map_case(text, &ucasemap_utf8ToLower, INT32_MAX / 2, &ascii_lowercase);
}

// Upper-casing can triple a character ("ΐ"), hence the tighter bound.
std::string utf8_uppercase(std::string_view text) {
    return map_case(text, &ucasemap_utf8ToUpper, INT32_MAX / 4, &ascii_uppercase);
}

}  // namespace dovar
