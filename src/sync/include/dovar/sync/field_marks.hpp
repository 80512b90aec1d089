#pragma once
// The marks the shadow keeps per synced field (its clock and a hash of its
// value) and their reader over the shadow file's text.

#include <map>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/json_reader.hpp"
#include "dovar/sync/payload.hpp"

namespace dovar::sync {

struct FieldMark {
    std::string hlc;
    std::string hash;  // 24 lower-case hex digits as written; not checked
    bool operator==(const FieldMark&) const = default;
};

using FieldMarks = std::map<std::string, FieldMark, std::less<>>;

// The last synchronised state of one object.
struct Shadow {
    FieldMarks fields;
    std::optional<std::string> deleted;  // clock of the deletion
    bool operator==(const Shadow&) const = default;
};

// Object key ("kind:id") -> shadow, in byte order of the keys.
using ShadowMap = std::map<std::string, Shadow, std::less<>>;

// A map field path -> mark at the reader's position. A path given twice
// keeps the later mark; a mark that names `hlc` or `hash` twice fails.
PayloadRead<FieldMarks> read_field_mark_map_json(json::TextReader& reader);
// One shadow record (`fields` and `deleted` both may be missing).
PayloadRead<Shadow> read_shadow_json(json::TextReader& reader);

// Puts the shadow under its key; the shadow it replaced, if any.
std::optional<Shadow> insert_shadow_entry(ShadowMap& shadows, std::string_view key, Shadow shadow);

}  // namespace dovar::sync
