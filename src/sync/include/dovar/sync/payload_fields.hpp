#pragma once
// What one journaled object puts into its payload, compared with its shadow.

#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/json_value.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/field_marks.hpp"
#include "dovar/sync/payload.hpp"

namespace dovar::sync {

struct PayloadFields {
    VersionedFields fields;              // empty for a deletion
    std::optional<std::string> deleted;  // the entry's clock for a deletion
    Shadow shadow;                       // what the push stores once the payload is accepted
    bool operator==(const PayloadFields&) const = default;
};

// An existing object carries every path of its field map and, as null, every
// path its shadow marks that has gone; a changed path gets `clock`, every
// other path keeps its mark's clock. A vanished object whose shadow records
// no deletion becomes a deletion. None when there is nothing to send, unless
// `whole` asks for the unchanged object as well.
std::optional<PayloadFields> payload_fields_for(storage::ObjectKind kind, const json::Value* local,
                                                const Shadow* shadow, std::string_view clock, bool whole = false);

}  // namespace dovar::sync
