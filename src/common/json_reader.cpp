/*
 * Turns JSON text into values or steps over it, and converts number tokens to double, float or
 * message text. Failure travels as a false return: the reader keeps the first error with its byte
 * offset, and callers pass the false upward. Strings that are not one plain run go through a
 * single decoder that hands out pieces, so the same code can measure, fill the scratch buffer or
 * feed a sink. Nested values are handled by recursion; while skipping, open objects share one
 * stack of keys, each owning the part above its mark.
 */
#include "dovar/common/json_reader.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <limits>

#include "dovar/common/utf8.hpp"

namespace dovar::json {

std::string_view read_error_kind_text(ReadErrorKind kind) noexcept {
    switch (kind) {
    case ReadErrorKind::MissingField: return "missing field";
    case ReadErrorKind::InvalidType: return "invalid type";
    case ReadErrorKind::InvalidValue: return "invalid value";
    case ReadErrorKind::InvalidLength: return "invalid length";
    case ReadErrorKind::UnknownVariant: return "unknown variant";
    case ReadErrorKind::Syntax: return "syntax error";
    }
    // Reached only by a value that matches no enumerator, such as one cast from an integer.
    return "error";
}

namespace {

// from_chars reports both overflow and underflow as out of range; tell them
// apart by the decimal exponent of the first significant digit.
bool overflows(std::string_view raw) {
    std::size_t i = raw.starts_with('-') ? 1 : 0;
    long long pos = 0;  // decimal exponent of the first non-zero digit
    bool found = false;
    long long int_digits = 0;
    for (; i < raw.size() && detail::is_digit(raw[i]); ++i) {
        if (!found && raw[i] != '0') {
            found = true;
            // Holds minus the number of digits before this one; adding int_digits - 1 after the
            // loop gives the exponent. For "1234" that is 0 + 3 = 3, for "0.001" the fraction loop
            // gives -3.
            pos = -int_digits;
        }
        ++int_digits;
    }
    if (found) pos += int_digits - 1;
    if (i < raw.size() && raw[i] == '.') {
        long long frac = 0;
        for (++i; i < raw.size() && detail::is_digit(raw[i]); ++i) {
            ++frac;
            if (!found && raw[i] != '0') {
                found = true;
                pos = -frac;
            }
        }
    }
    long long exp = 0;
    if (i < raw.size() && (raw[i] == 'e' || raw[i] == 'E')) {
        ++i;
        bool neg = false;
        if (i < raw.size() && (raw[i] == '+' || raw[i] == '-')) neg = raw[i++] == '-';
        // The cap keeps exp * 10 within long long however many exponent digits follow.
        for (; i < raw.size() && detail::is_digit(raw[i]); ++i) exp = std::min(exp * 10 + (raw[i] - '0'), 1'000'000'000LL);
        if (neg) exp = -exp;
    }
    // Called only for results already out of range, so the sign is enough: "1e400" gives 400 and
    // is an overflow, "0.001e-400" gives -403 and is an underflow.
    return pos + exp > 0;
}

// Underflow counts as success and yields a zero with the sign of the text, so "-1e-400" becomes
// -0.0. Overflow returns false and leaves out untouched.
template <class F>
bool parse_float(std::string_view raw, F& out) {
    F v{};
    const auto r = std::from_chars(raw.data(), raw.data() + raw.size(), v);
    if (r.ec == std::errc{}) {
        out = v;
        return true;
    }
    if (r.ec == std::errc::result_out_of_range && !overflows(raw)) {
        out = raw.starts_with('-') ? -F{0} : F{0};
        return true;
    }
    return false;
}

}  // namespace

bool NumberRef::to_f64(double& out) const {
    switch (kind) {
    // Integers above 2^53 may be rounded here; the exact value stays in u or i.
    case NumberKind::Unsigned: out = static_cast<double>(u); return true;
    case NumberKind::Negative: out = static_cast<double>(i); return true;
    case NumberKind::Float:
        if (has_f) {
            out = f;
            return true;
        }
        return parse_float(raw, out);
    }
    return false;
}

bool NumberRef::to_f32(float& out) const {
    // Parsing the text straight to float rounds once. Going through double would round twice and
    // could land on the neighbouring float.
    if (!raw.empty()) return parse_float(raw, out);
    switch (kind) {
    case NumberKind::Unsigned: out = static_cast<float>(u); return true;
    case NumberKind::Negative: out = static_cast<float>(i); return true;
    case NumberKind::Float:
        if (!has_f) return false;
        if (std::isfinite(f) && std::fabs(f) > static_cast<double>(std::numeric_limits<float>::max())) {
            // Past the largest float: only the rounding band just above it stays finite.
            const float r = static_cast<float>(f);
            if (std::isinf(r)) return false;
            out = r;
            return true;
        }
        // Infinity and NaN skip the range test above, because isfinite is false for them, and are
        // passed on as they are.
        out = static_cast<float>(f);
        return true;
    }
    return false;
}

// Quotes the number as it was written when the text is there, for example "integer `42`", and
// otherwise formats the stored value in its shortest exact form.
std::string NumberRef::describe() const {
    std::string text;
    if (!raw.empty()) {
        text = raw;
    } else {
        char buf[64];
        std::to_chars_result r{};
        switch (kind) {
        case NumberKind::Unsigned: r = std::to_chars(buf, buf + sizeof buf, u); break;
        case NumberKind::Negative: r = std::to_chars(buf, buf + sizeof buf, i); break;
        case NumberKind::Float: r = std::to_chars(buf, buf + sizeof buf, f); break;
        }
        text.assign(buf, r.ptr);
    }
    const bool integer = kind != NumberKind::Float;
    return std::string(integer ? "integer `" : "floating point `") + text + "`";
}

Number to_number(const NumberRef& n) {
    Number out;
    out.kind = n.kind;
    out.u = n.u;
    out.i = n.i;
    out.raw.assign(n.raw);
    double f = 0;
    // A number too large for double is no error here: out.f keeps its initial value. take_value
    // treats the same case as a failure.
    if (n.to_f64(f)) out.f = f;
    return out;
}

// ---- TextReader, the paths off the hot loop --------------------------------

bool TextReader::fail(ReadErrorKind kind, std::string message) {
    // Only the first failure is stored, so a later one raised while callers unwind cannot hide the
    // cause. The result is false in every case, which lets callers write "return fail(...)".
    if (!failed_) {
        failed_ = true;
        err_.kind = kind;
        err_.message = std::move(message);
        err_.offset = offset();
    }
    return false;
}

bool TextReader::syntax(std::string_view message) {
    std::string text(message);
    text += " at byte ";
    text += std::to_string(offset());
    return fail(ReadErrorKind::Syntax, std::move(text));
}

bool TextReader::fail_eof() { return syntax("unexpected end of text"); }

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

// Four hex digits at p (p + 4 <= end checked by the caller), or -1.
long hex4(const char* p) {
    long v = 0;
    for (int k = 0; k < 4; ++k) {
        // The -1 of a bad digit cannot be confused with a result, which lies in 0..0xFFFF.
        const int d = hex_digit(p[k]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

}  // namespace

// Decodes a string whose plain start is [s, q), with q before end_ on the byte that stopped the
// scan. On success p_ moves past the closing quote; on failure it moves to the fault first,
// because the comma operator runs that assignment before syntax() reads offset(). Pieces may be
// empty and arrive before the rest is checked, so a put target can hold part of a string that
// later fails.
template <class Put>
bool TextReader::decode_escaped(const char* s, const char* q, Put&& put) {
    put(std::string_view(s, static_cast<std::size_t>(q - s)));
    const auto put_char = [&](char c) { put(std::string_view(&c, 1)); };
    for (;;) {
        // q is at a byte that scan_plain stopped on.
        const char c = *q;
        if (c == '"') {
            p_ = q + 1;
            return true;
        }
        if (c == '\\') {
            if (end_ - q < 2) return p_ = q, syntax("unterminated string");
            const char e = q[1];
            q += 2;
            switch (e) {
            case '"': put_char('"'); break;
            case '\\': put_char('\\'); break;
            case '/': put_char('/'); break;
            case 'b': put_char('\b'); break;
            case 'f': put_char('\f'); break;
            case 'n': put_char('\n'); break;
            case 'r': put_char('\r'); break;
            case 't': put_char('\t'); break;
            case 'u': {
                // Points at the backslash, so that errors in either half of a surrogate pair are
                // reported where the escape begins.
                const char* at = q - 2;
                if (end_ - q < 4) return p_ = at, syntax("invalid \\u escape");
                long cp = hex4(q);
                if (cp < 0) return p_ = at, syntax("invalid \\u escape");
                q += 4;
                if (cp >= 0xDC00 && cp <= 0xDFFF) return p_ = at, syntax("lone surrogate in \\u escape");
                if (cp >= 0xD800 && cp <= 0xDBFF) {
                    if (end_ - q < 6 || q[0] != '\\' || q[1] != 'u') return p_ = at, syntax("lone surrogate in \\u escape");
                    const long lo = hex4(q + 2);
                    // This also catches the -1 that hex4 returns for bad digits.
                    if (lo < 0xDC00 || lo > 0xDFFF) return p_ = at, syntax("lone surrogate in \\u escape");
                    cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                    q += 6;
                }
                char bytes[4];
                put(std::string_view(bytes, utf8_encode(static_cast<char32_t>(cp), bytes)));
                break;
            }
            default: return p_ = q - 2, syntax("invalid escape");
            }
        } else if (static_cast<unsigned char>(c) < 0x20) {
            return p_ = q, syntax("control character in string");
        } else {
            const char* n = detail::utf8_next(q, end_);
            if (n == nullptr) return p_ = q, syntax("invalid UTF-8 in string");
            put(std::string_view(q, static_cast<std::size_t>(n - q)));
            q = n;
        }
        // Brings q back to a stopping byte, as the top of the loop requires. The end of the text
        // must be ruled out before *q is read again.
        const char* run = detail::scan_plain(q, end_);
        put(std::string_view(q, static_cast<std::size_t>(run - q)));
        q = run;
        if (q == end_) return p_ = q, syntax("unterminated string");
    }
}

// The view in out points into scratch_, so it holds only until the next call; a caller that needs
// the text longer must copy it.
bool TextReader::read_escaped(const char* s, const char* q, std::string_view& out) {
    scratch_.clear();
    if (!decode_escaped(s, q, [this](std::string_view piece) { scratch_.append(piece); })) return false;
    out = scratch_;
    return true;
}

// The sink gets the exact decoded size once, then the text in one or more pieces; either callback
// may be null. Neither is called for a malformed string.
bool TextReader::read_string(const StringSink& sink) {
    const char* s = nullptr;
    const char* q = nullptr;
    if (!open_string(s, q)) return false;
    if (*q == '"') {
        p_ = q + 1;
        const std::string_view text(s, static_cast<std::size_t>(q - s));
        if (sink.begin != nullptr) sink.begin(sink.target, text.size());
        if (sink.append != nullptr) sink.append(sink.target, text);
        return true;
    }
    // Checked and measured first, then decoded again into the target.
    std::size_t size = 0;
    if (!decode_escaped(s, q, [&size](std::string_view piece) { size += piece.size(); })) return false;
    if (sink.begin != nullptr) sink.begin(sink.target, size);
    if (sink.append == nullptr) return true;
    // Starts again from the same s and q, so it ends with p_ at the same place. It cannot fail,
    // since the first pass accepted these bytes.
    return decode_escaped(s, q, [&sink](std::string_view piece) {
        if (!piece.empty()) sink.append(sink.target, piece);
    });
}

// Sorts only the keys from mark up, which belong to the object just closed; sorting puts equal
// keys side by side. Nested objects have already removed theirs, so in {"a":{"b":1},"a":2} the
// outer check sees "a" twice and no "b".
bool TextReader::check_keys(std::size_t mark) {
    auto first = keys_.begin() + static_cast<std::ptrdiff_t>(mark);
    std::sort(first, keys_.end());
    const auto dup = std::adjacent_find(first, keys_.end());
    if (dup != keys_.end()) {
        // The key is moved out before resize destroys its element, as the message still needs it.
        std::string key = std::move(*dup);
        keys_.resize(mark);
        return fail(ReadErrorKind::Syntax, "duplicate key \"" + key + "\" in object ending at byte " + std::to_string(offset()));
    }
    keys_.resize(mark);
    return true;
}

bool TextReader::skip() { return skip_value(0); }

// Skipped content goes through the same read functions as wanted content, so malformed text is
// still refused. Repeated keys are refused too, but only once their object ends.
bool TextReader::skip_value(std::uint32_t level) {
    const auto kind = peek();
    if (!kind) return false;
    switch (*kind) {
    case Kind::Null: return read_null();
    case Kind::Bool: {
        bool b = false;
        return read_bool(b);
    }
    case Kind::Number: {
        NumberRef n;
        return read_number(n);
    }
    case Kind::String: return read_string(StringSink{});  // checked, copied nowhere
    case Kind::Array: {
        if (!begin_array()) return false;
        for (bool first = true;; first = false) {
            const Step step = next_element(first);
            if (step == Step::End) return true;
            if (step == Step::Error || !skip_value(level + 1)) return false;
        }
    }
    case Kind::Object: {
        if (!begin_object()) return false;
        const std::size_t mark = key_mark();
        for (bool first = true;; first = false) {
            std::string_view key;
            const Step step = next_member(first, key);
            if (step == Step::End) return check_keys(mark);
            if (step == Step::Error) return false;
            // Stored before the nested value is read, because that read may reuse the buffer
            // behind key.
            note_key(key);
            if (!skip_value(level + 1)) return false;
        }
    }
    }
    return false;
}

// Assigns out only after the whole value was read, so a failed call leaves it as it was. Arrays
// and objects are built in locals and then moved.
bool TextReader::take_value(Value& out, Repeats repeats) {
    const auto kind = peek();
    if (!kind) return false;
    switch (*kind) {
    case Kind::Null:
        if (!read_null()) return false;
        out = Value();
        return true;
    case Kind::Bool: {
        bool b = false;
        if (!read_bool(b)) return false;
        out = Value(b);
        return true;
    }
    case Kind::Number: {
        NumberRef n;
        if (!read_number(n)) return false;
        Number num;
        if (!n.to_f64(num.f)) return syntax("number out of range");
        num.kind = n.kind;
        num.u = n.u;
        num.i = n.i;
        num.raw.assign(n.raw);
        out = Value(std::move(num));
        return true;
    }
    case Kind::String: {
        std::string s;
        if (!read_string(s)) return false;
        out = Value(std::move(s));
        return true;
    }
    case Kind::Array: {
        if (!begin_array()) return false;
        Array a;
        for (bool first = true;; first = false) {
            const Step step = next_element(first);
            if (step == Step::End) break;
            if (step == Step::Error) return false;
            a.emplace_back();
            // The reference stays valid during the recursion, since nested calls grow their own
            // arrays and not this one.
            if (!take_value(a.back(), repeats)) return false;
        }
        out = Value(std::move(a));
        return true;
    }
    case Kind::Object: {
        if (!begin_object()) return false;
        Object o;
        for (bool first = true;; first = false) {
            std::string_view key;
            const Step step = next_member(first, key);
            if (step == Step::End) break;
            if (step == Step::Error) return false;
            // The key is copied into the map before the value is read. For a repeated key,
            // try_emplace returns the existing member instead of adding one.
            auto [it, inserted] = o.try_emplace(std::string(key));
            if (!inserted) {
                if (repeats == Repeats::Reject) {
                    return fail(ReadErrorKind::Syntax,
                                "duplicate key \"" + it->first + "\" at byte " + std::to_string(offset()));
                }
                // The last value wins when repeats are accepted: {"a":1,"a":2} gives 2.
                it->second = Value();
            }
            if (!take_value(it->second, repeats)) return false;
        }
        out = Value(std::move(o));
        return true;
    }
    }
    return false;
}

// ---- TreeReader -------------------------------------------------------------

bool TreeReader::fail(ReadErrorKind kind, std::string message) {
    if (!failed_) {
        failed_ = true;
        err_.kind = kind;
        err_.message = std::move(message);
        // This reader has no byte position to report, so the offset is fixed at 0.
        err_.offset = 0;
    }
    return false;
}

bool TreeReader::misuse() { return fail(ReadErrorKind::InvalidValue, "value is missing"); }

}  // namespace dovar::json
