#pragma once
// The in-memory JSON value tree: object keys unique, visited in byte order.

#include <cstdint>
#include <expected>
#include <map>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace dovar::json {

class Value;
using Array = std::vector<Value>;
using Object = std::map<std::string, Value, std::less<>>;  // std::string compares bytes

enum class Kind : std::uint8_t { Null, Bool, Number, String, Array, Object };
enum class NumberKind : std::uint8_t { Unsigned, Negative, Float };

struct Number {
    NumberKind kind = NumberKind::Unsigned;
    std::uint64_t u = 0;  // Unsigned
    std::int64_t i = 0;   // Negative
    double f = 0;         // Float; also the nearest double of an integer
    std::string raw;      // the number's text as written (empty when built in code)
    bool operator==(const Number& o) const;
};

class Value {
public:
    Value() = default;
    Value(std::nullptr_t) {}
    Value(bool b) : v_(b) {}
    Value(Number n) : v_(std::move(n)) {}
    Value(std::string s) : v_(std::move(s)) {}
    Value(const char* s) : v_(std::string(s)) {}
    Value(Array a) : v_(std::move(a)) {}
    Value(Object o) : v_(std::move(o)) {}

    Kind kind() const noexcept { return static_cast<Kind>(v_.index()); }
    bool is_null() const noexcept { return kind() == Kind::Null; }
    bool is_object() const noexcept { return kind() == Kind::Object; }
    bool is_string() const noexcept { return kind() == Kind::String; }

    const bool* as_bool() const noexcept { return std::get_if<bool>(&v_); }
    const Number* as_number() const noexcept { return std::get_if<Number>(&v_); }
    const std::string* as_string() const noexcept { return std::get_if<std::string>(&v_); }
    const Array* as_array() const noexcept { return std::get_if<Array>(&v_); }
    const Object* as_object() const noexcept { return std::get_if<Object>(&v_); }
    std::string* as_string() noexcept { return std::get_if<std::string>(&v_); }
    Array* as_array() noexcept { return std::get_if<Array>(&v_); }
    Object* as_object() noexcept { return std::get_if<Object>(&v_); }

    // Member of an object by exact key, or nullptr.
    const Value* find(std::string_view key) const;

    bool operator==(const Value&) const = default;

private:
    std::variant<std::nullptr_t, bool, Number, std::string, Array, Object> v_;
};

// What to do when an object repeats a key while building a tree from text.
enum class Repeats : std::uint8_t { Reject, LastWins };

struct SyntaxError {
    std::size_t offset = 0;  // byte offset where reading stopped
    std::string message;
};

// Strict RFC 8259 text to a value tree.
std::expected<Value, SyntaxError> parse_value(std::string_view text, Repeats repeats = Repeats::Reject);

}  // namespace dovar::json
