#pragma once
// The knowledge-source object, which spans several knowledge stores.

#include <optional>
#include <string_view>

#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/sync/objects.hpp"

namespace dovar::sync {

Result<LocalObject> read_knowledge_source_object(std::string_view id);
Status write_knowledge_source(std::string_view id, std::optional<json::Value> value);

}  // namespace dovar::sync
