/*
 * Writes floating-point numbers and escaped bytes as JSON text, and builds a Value tree from a
 * sequence of writes. For numbers, to_chars supplies the shortest digits and render() only moves
 * the point or writes an exponent. In TreeWriter each scalar goes through place(), which puts it
 * at the root, at the end of the open array, or under the pending key of the open object.
 */
#include "dovar/common/json_writer.hpp"

#include <charconv>
#include <cstring>

namespace dovar::json {

namespace {

// Rewrites the shortest scientific text of a finite, non-zero value
// ("-1.2345e+05") in the form we write.
char* render(char* out, const char* sci, const char* sci_end) {
    const char* p = sci;
    if (*p == '-') *out++ = *p++;
    char digits[32];
    std::size_t nd = 0;
    // "-1.2345e+05" leaves digits 12345, nd 5 and, below, exp 5.
    for (; p != sci_end && *p != 'e'; ++p) {
        if (*p != '.') digits[nd++] = *p;
    }
    int exp = 0;
    // from_chars reads a minus sign but rejects a plus, so the plus is stepped over.
    std::from_chars(p + 1 + (p[1] == '+' ? 1 : 0), sci_end, exp);

    if (exp >= -6 && exp <= 20) {
        if (exp >= 0) {
            const auto int_digits = static_cast<std::size_t>(exp) + 1;
            // No digit falls behind the point: 1.5e+03 has 2 digits for 4 places and becomes
            // 1500.0.
            if (nd <= int_digits) {
                std::memcpy(out, digits, nd);
                out += nd;
                std::memset(out, '0', int_digits - nd);
                out += int_digits - nd;
                *out++ = '.';
                *out++ = '0';
            } else {
                // The point falls among the digits: 1.2345e+02 becomes 123.45.
                std::memcpy(out, digits, int_digits);
                out += int_digits;
                *out++ = '.';
                std::memcpy(out, digits + int_digits, nd - int_digits);
                out += nd - int_digits;
            }
        } else {
            *out++ = '0';
            *out++ = '.';
            // 1.5e-03 needs two zeros after the point: 0.0015.
            const auto zeros = static_cast<std::size_t>(-exp - 1);
            std::memset(out, '0', zeros);
            out += zeros;
            std::memcpy(out, digits, nd);
            out += nd;
        }
        return out;
    }
    *out++ = digits[0];
    // A single digit gets no point: 1e+21 becomes 1e21, while 1.5e-07 becomes 1.5e-7.
    if (nd > 1) {
        *out++ = '.';
        std::memcpy(out, digits + 1, nd - 1);
        out += nd - 1;
    }
    *out++ = 'e';
    return std::to_chars(out, out + 8, exp).ptr;
}

// v must be finite, since render() relies on digits and an 'e'. No terminator is written; the
// result points past the last character. The longest double takes 25: sign, "0.", five zeros and
// 17 digits.
template <class F>
char* format_float(char* out, F v) noexcept {
    if (v == 0) {
        const char* text = std::signbit(v) ? "-0.0" : "0.0";
        const std::size_t n = std::strlen(text);
        std::memcpy(out, text, n);
        return out + n;
    }
    char sci[40];
    const auto r = std::to_chars(sci, sci + sizeof sci, v, std::chars_format::scientific);
    return render(out, sci, r.ptr);
}

}  // namespace

char* format_f64(char* out, double v) noexcept { return format_float(out, v); }
char* format_f32(char* out, float v) noexcept { return format_float(out, v); }

namespace detail {

std::size_t escape_byte(char* out, unsigned char c) noexcept {
    out[0] = '\\';
    switch (c) {
    case '"': out[1] = '"'; return 2;
    case '\\': out[1] = '\\'; return 2;
    case '\b': out[1] = 'b'; return 2;
    case '\f': out[1] = 'f'; return 2;
    case '\n': out[1] = 'n'; return 2;
    case '\r': out[1] = 'r'; return 2;
    case '\t': out[1] = 't'; return 2;
    default: break;
    }
    static constexpr char kHex[] = "0123456789abcdef";
    out[1] = 'u';
    out[2] = '0';
    out[3] = '0';
    out[4] = kHex[c >> 4];
    out[5] = kHex[c & 0xF];
    return 6;
}

}  // namespace detail

// ---- TreeWriter -------------------------------------------------------------------

Value* TreeWriter::place(Value v) {
    if (stack_.empty()) {
        root_ = std::move(v);
        return &root_;
    }
    Value* top = stack_.back();
    if (Array* a = top->as_array()) {
        a->push_back(std::move(v));
        return &a->back();
    }
    // Whatever is open and no array is taken for an object, so stack_ may hold nothing but these
    // two.
    Object* o = top->as_object();
    // A repeated key overwrites the earlier value. The moved-from key_ has no defined content,
    // hence the clear().
    Value& slot = (*o)[std::move(key_)];
    key_.clear();
    slot = std::move(v);
    return &slot;
}

void TreeWriter::u64(std::uint64_t v) {
    Number n;
    n.kind = NumberKind::Unsigned;
    n.u = v;
    n.f = static_cast<double>(v);
    place(Value(std::move(n)));
}

void TreeWriter::i64(std::int64_t v) {
    // Number equality compares the kind first, so 5 must be Unsigned whichever method wrote it.
    if (v >= 0) return u64(static_cast<std::uint64_t>(v));
    Number n;
    n.kind = NumberKind::Negative;
    n.i = v;
    n.f = static_cast<double>(v);
    place(Value(std::move(n)));
}

void TreeWriter::f64(double v) {
    // JSON has no notation for NaN or infinity.
    if (!std::isfinite(v)) return null();
    Number n;
    n.kind = NumberKind::Float;
    n.f = v;
    place(Value(std::move(n)));
}

}  // namespace dovar::json
