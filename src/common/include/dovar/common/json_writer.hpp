#pragma once
// Writing JSON: `Writer` streams text into a caller's buffer (any std::string-
// or std::vector<char>-like container, so stores can pass a zeroing one);
// `TreeWriter` builds a value tree through the same calls. Records and other
// typed values are written through their codecs (json_record.hpp).

#include "dovar/common/json_record.hpp"
#include "dovar/common/json_value.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dovar::json {

// Compact: no white space. Pretty: two spaces per level, "key": value, every
// member and element on its own line, {} and [] for empty containers, no final
// line break.
enum class Layout : std::uint8_t { Compact, Pretty };

// Shortest text that reads back as the same double (float): plain notation for
// 1e-6 <= |v| < 1e21 with ".0" on whole numbers, exponent form otherwise
// ("1e21", "1.5e-7"). Finite values only; at least 32 bytes at out.
char* format_f64(char* out, double v) noexcept;
char* format_f32(char* out, float v) noexcept;

namespace detail {

// Sinks: std::basic_string, anything with append(string_view), and vectors of
// one-byte elements (char, unsigned char, std::byte).
template <class Out>
inline void put(Out& out, const char* p, std::size_t n) {
    if constexpr (requires { out.append(p, n); }) {
        out.append(p, n);
    } else if constexpr (requires { out.append(std::string_view(p, n)); }) {
        out.append(std::string_view(p, n));
    } else {
        using V = typename Out::value_type;
        static_assert(sizeof(V) == 1, "the output must hold bytes");
        const auto* b = reinterpret_cast<const V*>(p);
        out.insert(out.end(), b, b + n);
    }
}

template <class Out>
inline void put(Out& out, char c) {
    if constexpr (requires { out.push_back(c); }) {
        out.push_back(c);
    } else {
        out.push_back(static_cast<typename Out::value_type>(static_cast<unsigned char>(c)));
    }
}

// First byte at or after p that needs an escape or a UTF-8 check ('"', '\\', < 0x20, >= 0x80).
inline const char* scan_unsafe(const char* p, const char* end) noexcept { return scan_plain(p, end); }

// Writes the escape of one byte < 0x20, '"' or '\\'; returns its length.
std::size_t escape_byte(char* out, unsigned char c) noexcept;

}  // namespace detail

template <class Out>
class Writer {
public:
    explicit Writer(Out& out, Layout layout = Layout::Compact) : out_(&out), pretty_(layout == Layout::Pretty) {}

    void begin_object() { open('{'); }
    void end_object() { close('}'); }
    void begin_array() { open('['); }
    void end_array() { close(']'); }

    void key(std::string_view k) {
        before();
        put_string(k);
        if (pretty_) {
            put(": ", 2);
        } else {
            put(':');
        }
        after_key_ = true;
    }

    void null() { scalar("null", 4); }
    void boolean(bool v) { v ? scalar("true", 4) : scalar("false", 5); }
    void u64(std::uint64_t v) {
        char buf[24];
        scalar(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
    }
    void i64(std::int64_t v) {
        char buf[24];
        scalar(buf, static_cast<std::size_t>(std::to_chars(buf, buf + sizeof buf, v).ptr - buf));
    }
    // Not finite: null.
    void f64(double v) {
        if (!std::isfinite(v)) return null();
        char buf[40];
        scalar(buf, static_cast<std::size_t>(format_f64(buf, v) - buf));
    }
    void f32(float v) {
        if (!std::isfinite(v)) return null();
        char buf[40];
        scalar(buf, static_cast<std::size_t>(format_f32(buf, v) - buf));
    }
    // Invalid UTF-8 in s is written as U+FFFD so that the text always reads back.
    void string(std::string_view s) {
        before();
        put_string(s);
        comma_ = true;
    }
    void number(const Number& n) {
        switch (n.kind) {
        case NumberKind::Unsigned: return u64(n.u);
        case NumberKind::Negative: return i64(n.i);
        case NumberKind::Float: return f64(n.f);
        }
    }
    // A value tree; object members come out in key byte order.
    void value(const Value& v) {
        switch (v.kind()) {
        case Kind::Null: return null();
        case Kind::Bool: return boolean(*v.as_bool());
        case Kind::Number: return number(*v.as_number());
        case Kind::String: return string(*v.as_string());
        case Kind::Array:
            begin_array();
            for (const Value& e : *v.as_array()) value(e);
            return end_array();
        case Kind::Object:
            begin_object();
            for (const auto& [k, e] : *v.as_object()) {
                key(k);
                value(e);
            }
            return end_object();
        }
    }
    // Text that is already JSON, inserted as one value unchecked.
    void raw(std::string_view json) { scalar(json.data(), json.size()); }

    template <class T, class C = Codec<T>>
    void write(const T& v) {
        C::write(*this, v);
    }

    Out& out() noexcept { return *out_; }

private:
    void put(char c) { detail::put(*out_, c); }
    void put(const char* p, std::size_t n) { detail::put(*out_, p, n); }

    void before() {
        if (after_key_) {
            after_key_ = false;
            return;
        }
        if (comma_) put(',');
        if (pretty_ && depth_ > 0) newline(depth_);
    }
    void scalar(const char* p, std::size_t n) {
        before();
        put(p, n);
        comma_ = true;
    }
    void open(char c) {
        before();
        put(c);
        ++depth_;
        comma_ = false;
    }
    void close(char c) {
        --depth_;
        if (pretty_ && comma_) newline(depth_);
        put(c);
        comma_ = true;
    }
    void newline(std::uint32_t depth) {
        static constexpr char kSpaces[] =
            "\n                                                                ";  // 64 spaces
        std::size_t n = 2 * std::size_t{depth};
        put(kSpaces, std::min<std::size_t>(n, 64) + 1);
        for (n = n > 64 ? n - 64 : 0; n > 0;) {
            const std::size_t k = std::min<std::size_t>(n, 64);
            put(kSpaces + 1, k);
            n -= k;
        }
    }
    void put_string(std::string_view s) {
        put('"');
        const char* p = s.data();
        const char* const end = p + s.size();
        while (p != end) {
            const char* q = detail::scan_unsafe(p, end);
            if (q != p) put(p, static_cast<std::size_t>(q - p));
            if (q == end) break;
            const auto c = static_cast<unsigned char>(*q);
            if (c >= 0x80) {
                const char* n = detail::utf8_next(q, end);
                if (n != nullptr) {
                    put(q, static_cast<std::size_t>(n - q));
                    p = n;
                } else {
                    put("\xEF\xBF\xBD", 3);
                    p = q + 1;
                }
                continue;
            }
            char esc[8];
            put(esc, detail::escape_byte(esc, c));
            p = q + 1;
        }
        put('"');
    }

    Out* out_;
    std::uint32_t depth_ = 0;
    bool pretty_;
    bool comma_ = false;      // something was written at this level
    bool after_key_ = false;  // the next value follows a key
};

// Builds a value tree. Numbers keep their form (floats of 32 bits are widened
// exactly); a member whose key is already present replaces the earlier value.
class TreeWriter {
public:
    void begin_object() { stack_.push_back(place(Value(Object{}))); }
    void end_object() { stack_.pop_back(); }
    void begin_array() { stack_.push_back(place(Value(Array{}))); }
    void end_array() { stack_.pop_back(); }
    void key(std::string_view k) { key_.assign(k); }

    void null() { place(Value()); }
    void boolean(bool v) { place(Value(v)); }
    void u64(std::uint64_t v);
    void i64(std::int64_t v);
    void f64(double v);
    void f32(float v) { f64(static_cast<double>(v)); }
    void string(std::string_view s) { place(Value(std::string(s))); }
    void number(const Number& n) { place(Value(n)); }
    void value(const Value& v) { place(v); }

    template <class T, class C = Codec<T>>
    void write(const T& v) {
        C::write(*this, v);
    }

    // The finished tree.
    Value take() { return std::move(root_); }

private:
    Value* place(Value v);

    Value root_;
    std::vector<Value*> stack_;  // open containers; only the top one grows
    std::string key_;
};

// ---- entry points ---------------------------------------------------------------

template <class T, class C = Codec<T>, class Out>
void write_json(Out& out, const T& v, Layout layout = Layout::Compact) {
    Writer<Out> w(out, layout);
    C::write(w, v);
}

template <class T, class C = Codec<T>>
std::string to_json(const T& v, Layout layout = Layout::Compact) {
    std::string out;
    write_json<T, C>(out, v, layout);
    return out;
}

template <class T, class C = Codec<T>>
Value to_value(const T& v) {
    TreeWriter w;
    C::write(w, v);
    return w.take();
}

}  // namespace dovar::json
