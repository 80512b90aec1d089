#pragma once
// Reading the variables of a GraphQL request and building its answer data,
// shared by the server's tables of operations.

#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dovar/common/json_value.hpp"

namespace dovar::test_support {

// The text member `key` of an object; none when either is missing.
inline std::optional<std::string> text_of(const json::Value* object, std::string_view key) {
    const json::Value* v = object != nullptr ? object->find(key) : nullptr;
    const std::string* s = v != nullptr ? v->as_string() : nullptr;
    if (s == nullptr) return std::nullopt;
    return *s;
}
inline std::optional<std::string> text_of(const json::Value& object, std::string_view key) {
    return text_of(&object, key);
}

// {"<name>": value}: the data of an answer to one operation.
inline json::Value data_with(std::string_view name, json::Value value) {
    json::Object data;
    data.emplace(std::string(name), std::move(value));
    return json::Value(std::move(data));
}

}  // namespace dovar::test_support
