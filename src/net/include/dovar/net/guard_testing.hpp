#pragma once
// Test support: alias groups under hosts the tests own.

#include <optional>
#include <vector>

#include "dovar/net/guard.hpp"

namespace dovar::net::testing {

// Replaces the alias table for the process; none restores the built-in one.
void set_host_alias_groups(std::optional<std::vector<HostAliasGroup>> groups);

}  // namespace dovar::net::testing
