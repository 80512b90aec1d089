#pragma once
// What `dss_decode_file` does once the file is in memory.

#include <cstdint>
#include <optional>
#include <span>

#include "dovar/dss/dss.hpp"

namespace dovar::dss {

Result<DssDecoded> dss_decode_bytes(std::span<const std::uint8_t> bytes,
                                    std::optional<std::span<const std::uint8_t>> password);

}  // namespace dovar::dss
