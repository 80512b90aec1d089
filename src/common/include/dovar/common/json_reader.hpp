#pragma once
// Pull readers over JSON: `TextReader` walks strict RFC 8259 text in place (no
// copies of the input, strings without escapes are views into it), `TreeReader`
// walks a value tree it has been given and moves strings out of it. Both offer
// the same operations so that the record layer is written once for both.
//
// Errors are sticky: an operation that fails returns false (or Step::Error /
// nullopt) and leaves the error in the reader; nothing may be read afterwards.

#include "dovar/common/json_value.hpp"

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace dovar::json {

// Deepest nesting of arrays and objects the text reader accepts.
inline constexpr std::uint32_t kMaxDepth = 128;

enum class ReadErrorKind : std::uint8_t {
    MissingField,
    InvalidType,
    InvalidValue,
    InvalidLength,
    UnknownVariant,
    Syntax,  // the text itself is not acceptable JSON (also a repeated key)
};

struct ReadError {
    ReadErrorKind kind = ReadErrorKind::Syntax;
    std::string message;
    std::size_t offset = 0;  // byte offset in the text; 0 when reading a tree
};

std::string_view read_error_kind_text(ReadErrorKind kind) noexcept;

// A number as met by a reader; `raw` views the text (empty for numbers built in code).
struct NumberRef {
    NumberKind kind = NumberKind::Unsigned;
    std::uint64_t u = 0;
    std::int64_t i = 0;
    double f = 0;        // meaningful only when has_f
    bool has_f = false;  // text floats are converted on demand
    std::string_view raw;

    // Nearest double; false when the magnitude overflows a double.
    bool to_f64(double& out) const;
    // Nearest float of the decimal text itself (not through a double); false on overflow.
    bool to_f32(float& out) const;
    // "integer `5`", "floating point `5.0`": what was found, for error texts.
    std::string describe() const;
};

Number to_number(const NumberRef& n);  // f always filled; raw copied

enum class Step : std::uint8_t { Value, End, Error };

namespace detail {

// First byte at or after p that is '"', '\\', a control character or non-ASCII.
inline const char* scan_plain(const char* p, const char* end) noexcept {
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i bslash = _mm_set1_epi8('\\');
    const __m128i space = _mm_set1_epi8(0x20);
    while (end - p >= 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        // Signed compare: bytes >= 0x80 are negative, so this catches them too.
        const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, bslash)),
                                       _mm_cmplt_epi8(v, space));
        const int mask = _mm_movemask_epi8(m);
        if (mask != 0) return p + __builtin_ctz(static_cast<unsigned>(mask));
        p += 16;
    }
#endif
    while (p < end) {
        const auto c = static_cast<unsigned char>(*p);
        if (c == '"' || c == '\\' || c < 0x20 || c >= 0x80) return p;
        ++p;
    }
    return p;
}

// End of the well-formed UTF-8 sequence starting at p (first byte >= 0x80), or nullptr.
inline const char* utf8_next(const char* p, const char* end) noexcept {
    const auto b0 = static_cast<unsigned char>(p[0]);
    const auto avail = end - p;
    auto cont = [](char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; };
    if (b0 >= 0xC2 && b0 <= 0xDF) {
        if (avail < 2 || !cont(p[1])) return nullptr;
        return p + 2;
    }
    if (b0 >= 0xE0 && b0 <= 0xEF) {
        if (avail < 3) return nullptr;
        const auto b1 = static_cast<unsigned char>(p[1]);
        // E0 needs A0.. (no overlong forms); ED stops at 9F (no surrogates).
        const unsigned lo = b0 == 0xE0 ? 0xA0 : 0x80;
        const unsigned hi = b0 == 0xED ? 0x9F : 0xBF;
        if (b1 < lo || b1 > hi || !cont(p[2])) return nullptr;
        return p + 3;
    }
    if (b0 >= 0xF0 && b0 <= 0xF4) {
        if (avail < 4) return nullptr;
        const auto b1 = static_cast<unsigned char>(p[1]);
        // F0 needs 90.. (no overlong forms); F4 stops at 8F (nothing above U+10FFFF).
        const unsigned lo = b0 == 0xF0 ? 0x90 : 0x80;
        const unsigned hi = b0 == 0xF4 ? 0x8F : 0xBF;
        if (b1 < lo || b1 > hi || !cont(p[2]) || !cont(p[3])) return nullptr;
        return p + 4;
    }
    return nullptr;
}

inline bool is_digit(char c) noexcept { return static_cast<unsigned char>(c - '0') < 10; }

}  // namespace detail

class TextReader {
public:
    // Text of a JSON value; any leading byte-order mark is not JSON and fails.
    explicit TextReader(std::string_view text) noexcept
        : begin_(text.data()), p_(text.data()), end_(text.data() + text.size()) {}
    explicit TextReader(std::span<const std::byte> bytes) noexcept
        : TextReader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}
    explicit TextReader(std::span<const std::uint8_t> bytes) noexcept
        : TextReader(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size())) {}

    // Keys of one object can repeat in text; callers that care must check.
    static constexpr bool kKeysMayRepeat = true;

    // Kind of the next value (white space skipped); nullopt when there is none.
    std::optional<Kind> peek() {
        skip_ws();
        if (p_ == end_) return fail_eof(), std::nullopt;
        switch (*p_) {
        case '"': return Kind::String;
        case '{': return Kind::Object;
        case '[': return Kind::Array;
        case 't':
        case 'f': return Kind::Bool;
        case 'n': return Kind::Null;
        case '-':
        case '0': case '1': case '2': case '3': case '4':
        case '5': case '6': case '7': case '8': case '9': return Kind::Number;
        default: return syntax("unexpected character"), std::nullopt;
        }
    }

    bool read_null() {
        skip_ws();
        if (end_ - p_ >= 4 && std::memcmp(p_, "null", 4) == 0) return p_ += 4, true;
        return syntax("expected null");
    }

    bool read_bool(bool& out) {
        skip_ws();
        if (end_ - p_ >= 4 && std::memcmp(p_, "true", 4) == 0) return p_ += 4, out = true, true;
        if (end_ - p_ >= 5 && std::memcmp(p_, "false", 5) == 0) return p_ += 5, out = false, true;
        return syntax("expected true or false");
    }

    bool read_number(NumberRef& out);

    // The string's text; valid until the next string is read. Unescaped text
    // sits in the reader's own buffer: a secret goes through a StringSink.
    bool read_string(std::string_view& out) {
        const char* s = nullptr;
        const char* q = nullptr;
        if (!open_string(s, q)) return false;
        if (*q == '\\') return read_escaped(s, q, out);
        out = std::string_view(s, static_cast<std::size_t>(q - s));
        p_ = q + 1;
        return true;
    }

    // Where a string's bytes go, unescaped, with no buffer of the reader's
    // between: `begin` is told their number once the whole string has been
    // checked, before the first piece, so the target changes only on success
    // and grows once (no copy is left behind in freed memory). A sink
    // without `append` only checks the string.
    struct StringSink {
        void* target = nullptr;
        void (*begin)(void* target, std::size_t size) = nullptr;
        void (*append)(void* target, std::string_view piece) = nullptr;
    };
    bool read_string(const StringSink& sink);

    bool read_string(std::string& out) {
        return read_string(StringSink{
            &out,
            [](void* t, std::size_t size) {
                auto* text = static_cast<std::string*>(t);
                text->clear();
                text->reserve(size);
            },
            [](void* t, std::string_view piece) { static_cast<std::string*>(t)->append(piece); }});
    }

    bool begin_array() { return open('['); }
    bool begin_object() { return open('{'); }

    // Before each element: Value when one follows, End after the closing bracket.
    Step next_element(bool first) {
        skip_ws();
        if (p_ == end_) return fail_eof(), Step::Error;
        if (*p_ == ']') return ++p_, --depth_, Step::End;
        if (!first) {
            if (*p_ != ',') return syntax("expected ',' or ']'"), Step::Error;
            ++p_;
        }
        return Step::Value;
    }

    // Before each member: reads the key and the colon; the value is pending.
    Step next_member(bool first, std::string_view& key) {
        skip_ws();
        if (p_ == end_) return fail_eof(), Step::Error;
        if (*p_ == '}') return ++p_, --depth_, Step::End;
        if (!first) {
            if (*p_ != ',') return syntax("expected ',' or '}'"), Step::Error;
            ++p_;
            skip_ws();
        }
        if (p_ == end_ || *p_ != '"') return syntax("expected a key"), Step::Error;
        if (!read_string(key)) return Step::Error;
        skip_ws();
        if (p_ == end_ || *p_ != ':') return syntax("expected ':'"), Step::Error;
        ++p_;
        return Step::Value;
    }

    // Passes over the next value, checking it fully (also for repeated keys).
    bool skip();
    // The next value as a tree.
    bool take_value(Value& out, Repeats repeats = Repeats::Reject);
    // Only white space may follow the value.
    bool finish() {
        skip_ws();
        if (p_ != end_) return syntax("unexpected text after the value");
        return true;
    }

    // Remembering keys of one object to find repeats among those the caller
    // does not track itself: mark, note each, then check at the object's end.
    std::size_t key_mark() const noexcept { return keys_.size(); }
    void note_key(std::string_view key) { keys_.emplace_back(key); }
    bool check_keys(std::size_t mark);

    bool fail(ReadErrorKind kind, std::string message);
    bool syntax(std::string_view message);
    bool failed() const noexcept { return failed_; }
    ReadError& error() noexcept { return err_; }
    std::size_t offset() const noexcept { return static_cast<std::size_t>(p_ - begin_); }
    std::size_t remaining() const noexcept { return static_cast<std::size_t>(end_ - p_); }
    std::uint32_t depth() const noexcept { return depth_; }

private:
    void skip_ws() noexcept {
        while (p_ != end_) {
            const char c = *p_;
            if (c == ' ' || c == '\n' || c == '\r' || c == '\t') {
                ++p_;
            } else {
                return;
            }
        }
    }
    bool open(char c) {
        skip_ws();
        if (p_ == end_ || *p_ != c) return syntax(c == '[' ? "expected '['" : "expected '{'");
        if (depth_ == kMaxDepth) return syntax("nesting too deep");
        ++depth_;
        ++p_;
        return true;
    }
    bool fail_eof();
    // At the opening quote: `s` past it, `q` at the first backslash or the
    // closing quote; false after an error.
    bool open_string(const char*& s, const char*& q) {
        skip_ws();
        if (p_ == end_ || *p_ != '"') return syntax("expected a string");
        s = p_ + 1;
        q = s;
        for (;;) {
            q = detail::scan_plain(q, end_);
            if (q == end_) return p_ = q, syntax("unterminated string");
            const char c = *q;
            if (c == '"' || c == '\\') return true;
            if (static_cast<unsigned char>(c) < 0x20) return p_ = q, syntax("control character in string");
            const char* n = detail::utf8_next(q, end_);
            if (n == nullptr) return p_ = q, syntax("invalid UTF-8 in string");
            q = n;
        }
    }
    bool read_escaped(const char* s, const char* q, std::string_view& out);
    // The one escape decoder: the string's bytes from `s`, `q` at its first
    // backslash, handed to `put` in pieces; p_ past the closing quote.
    template <class Put>
    bool decode_escaped(const char* s, const char* q, Put&& put);
    bool skip_value(std::uint32_t level);

    const char* begin_;
    const char* p_;
    const char* end_;
    std::uint32_t depth_ = 0;
    bool failed_ = false;
    std::string scratch_;            // unescaped text of read_string(std::string_view&)
    std::vector<std::string> keys_;  // see key_mark
    ReadError err_;
};

// Reads a value tree that it takes over: strings and nested values are moved out.
class TreeReader {
public:
    explicit TreeReader(Value& root) noexcept : cur_(&root) {}

    static constexpr bool kKeysMayRepeat = false;

    std::optional<Kind> peek() {
        if (cur_ == nullptr) return misuse(), std::nullopt;
        return cur_->kind();
    }
    bool read_null() {
        if (cur_ == nullptr || !cur_->is_null()) return misuse();
        cur_ = nullptr;
        return true;
    }
    bool read_bool(bool& out) {
        const bool* b = cur_ != nullptr ? cur_->as_bool() : nullptr;
        if (b == nullptr) return misuse();
        out = *b;
        cur_ = nullptr;
        return true;
    }
    bool read_number(NumberRef& out) {
        const Number* n = cur_ != nullptr ? cur_->as_number() : nullptr;
        if (n == nullptr) return misuse();
        out.kind = n->kind;
        out.u = n->u;
        out.i = n->i;
        out.f = n->f;
        out.has_f = true;
        out.raw = n->raw;
        cur_ = nullptr;
        return true;
    }
    bool read_string(std::string_view& out) {
        const std::string* s = cur_ != nullptr ? cur_->as_string() : nullptr;
        if (s == nullptr) return misuse();
        out = *s;
        cur_ = nullptr;
        return true;
    }
    bool read_string(std::string& out) {
        std::string* s = cur_ != nullptr ? cur_->as_string() : nullptr;
        if (s == nullptr) return misuse();
        out = std::move(*s);
        cur_ = nullptr;
        return true;
    }
    bool begin_array() {
        Array* a = cur_ != nullptr ? cur_->as_array() : nullptr;
        if (a == nullptr) return misuse();
        stack_.push_back(Frame{a, 0, nullptr, {}});
        cur_ = nullptr;
        return true;
    }
    bool begin_object() {
        Object* o = cur_ != nullptr ? cur_->as_object() : nullptr;
        if (o == nullptr) return misuse();
        stack_.push_back(Frame{nullptr, 0, o, o->begin()});
        cur_ = nullptr;
        return true;
    }
    Step next_element(bool /*first*/) {
        if (stack_.empty() || stack_.back().array == nullptr) return misuse(), Step::Error;
        Frame& f = stack_.back();
        if (f.index == f.array->size()) return stack_.pop_back(), Step::End;
        cur_ = &(*f.array)[f.index++];
        return Step::Value;
    }
    Step next_member(bool /*first*/, std::string_view& key) {
        if (stack_.empty() || stack_.back().object == nullptr) return misuse(), Step::Error;
        Frame& f = stack_.back();
        if (f.it == f.object->end()) return stack_.pop_back(), Step::End;
        key = f.it->first;
        cur_ = &f.it->second;
        ++f.it;
        return Step::Value;
    }
    bool skip() {
        if (cur_ == nullptr) return misuse();
        cur_ = nullptr;
        return true;
    }
    bool take_value(Value& out, Repeats = Repeats::Reject) {
        if (cur_ == nullptr) return misuse();
        out = std::move(*cur_);
        cur_ = nullptr;
        return true;
    }
    bool finish() { return true; }

    std::size_t key_mark() const noexcept { return 0; }
    void note_key(std::string_view) {}
    bool check_keys(std::size_t) { return true; }

    bool fail(ReadErrorKind kind, std::string message);
    bool failed() const noexcept { return failed_; }
    ReadError& error() noexcept { return err_; }
    std::size_t offset() const noexcept { return 0; }

private:
    struct Frame {
        Array* array;
        std::size_t index;
        Object* object;
        Object::iterator it;
    };
    bool misuse();

    Value* cur_;
    std::vector<Frame> stack_;
    bool failed_ = false;
    ReadError err_;
};

inline bool TextReader::read_number(NumberRef& out) {
    skip_ws();
    const char* s = p_;
    const char* q = p_;
    const bool neg = q != end_ && *q == '-';
    if (neg) ++q;
    if (q == end_ || !detail::is_digit(*q)) return p_ = q, syntax("invalid number");
    std::uint64_t m = 0;
    bool overflow = false;
    if (*q == '0') {
        ++q;  // a leading zero stands alone; a digit after it is left as trailing garbage
    } else {
        // Nineteen digits always fit; only longer runs need the overflow check.
        const char* fast_end = end_ - q > 19 ? q + 19 : end_;
        while (q != fast_end && detail::is_digit(*q)) m = m * 10 + static_cast<unsigned>(*q++ - '0');
        while (q != end_ && detail::is_digit(*q)) {
            overflow |= __builtin_mul_overflow(m, 10u, &m);
            overflow |= __builtin_add_overflow(m, static_cast<unsigned>(*q - '0'), &m);
            ++q;
        }
    }
    bool is_float = false;
    if (q != end_ && *q == '.') {
        ++q;
        if (q == end_ || !detail::is_digit(*q)) return p_ = q, syntax("invalid number");
        while (q != end_ && detail::is_digit(*q)) ++q;
        is_float = true;
    }
    if (q != end_ && (*q == 'e' || *q == 'E')) {
        ++q;
        if (q != end_ && (*q == '+' || *q == '-')) ++q;
        if (q == end_ || !detail::is_digit(*q)) return p_ = q, syntax("invalid number");
        while (q != end_ && detail::is_digit(*q)) ++q;
        is_float = true;
    }
    out.raw = std::string_view(s, static_cast<std::size_t>(q - s));
    out.has_f = false;
    out.u = 0;
    out.i = 0;
    p_ = q;
    if (is_float || overflow) {
        out.kind = NumberKind::Float;
    } else if (!neg) {
        out.kind = NumberKind::Unsigned;
        out.u = m;
    } else if (m == 0) {
        // "-0" keeps its sign only as a float.
        out.kind = NumberKind::Float;
        out.f = -0.0;
        out.has_f = true;
    } else if (m <= (std::uint64_t{1} << 63)) {
        out.kind = NumberKind::Negative;
        out.i = static_cast<std::int64_t>(~m + 1);  // two's complement negation, also for 2^63
    } else {
        out.kind = NumberKind::Float;
    }
    return true;
}

}  // namespace dovar::json
