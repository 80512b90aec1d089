#pragma once
// The short stable hash behind the knowledge base's edge, cluster and fingerprint ids.

#include <span>
#include <string>
#include <string_view>

namespace dovar::knowledge {

// BLAKE3 over the parts, each preceded by its byte length as a 64-bit little-endian
// integer, so ("ab", "c") and ("a", "bc") differ; the first 32 lower-case hex digits.
std::string hash_id_parts(std::span<const std::string_view> parts);
std::string hash_id_parts(std::initializer_list<std::string_view> parts);

}  // namespace dovar::knowledge
