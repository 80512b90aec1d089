#pragma once
// Reading one field of a GraphQL reply's "data" from the reply text, so that
// a repeated key stays visible.

#include <functional>
#include <string_view>

#include "dovar/common/json_reader.hpp"

namespace dovar::sync {

enum class DataField : unsigned char { Missing, Null, Unreadable, Value };

// `read` gets the reader placed before the field's (non-null) value.
DataField read_data_field(std::string_view text, std::string_view field,
                          const std::function<bool(json::TextReader&)>& read);

}  // namespace dovar::sync
