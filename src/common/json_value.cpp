/*
 * Compares numbers, finds object members and parses a whole text into a value tree; a failed parse
 * returns only the reader's offset and message, not the partly filled value.
 */
#include "dovar/common/json_value.hpp"

#include "dovar/common/json_reader.hpp"

namespace dovar::json {

// The text a number was written in does not take part: 1.0 and 1.00 are equal.
bool Number::operator==(const Number& o) const {
    // An Unsigned 1 and a Float 1.0 are therefore unequal.
    if (kind != o.kind) return false;
    switch (kind) {
    case NumberKind::Unsigned: return u == o.u;
    case NumberKind::Negative: return i == o.i;
    case NumberKind::Float: return f == o.f;
    }
    return false;
}

// A missing key and a value that is no object both give null.
const Value* Value::find(std::string_view key) const {
    const Object* o = as_object();
    if (o == nullptr) return nullptr;
    const auto it = o->find(key);
    return it == o->end() ? nullptr : &it->second;
}

std::expected<Value, SyntaxError> parse_value(std::string_view text, Repeats repeats) {
    TextReader reader(text);
    Value value;
    if (!reader.take_value(value, repeats) || !reader.finish()) {
        ReadError& e = reader.error();
        return std::unexpected(SyntaxError{e.offset, std::move(e.message)});
    }
    return value;
}

}  // namespace dovar::json
