#pragma once
// Numbers of the value tree built in code rather than read from text.

#include <cstdint>

#include "dovar/common/json_value.hpp"

namespace dovar::json {

inline Number unsigned_number(std::uint64_t v) {
    Number n;
    n.u = v;
    n.f = static_cast<double>(v);
    return n;
}

}  // namespace dovar::json
