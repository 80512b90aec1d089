#pragma once
// Sending collected changes: each payload sealed as a ZOZ1 record under the
// newest epoch key (a block when it is large), signed with the installation
// key, posted in batches; after each accepted batch the head and the new
// shadows of its objects are stored.

#include <asio/awaitable.hpp>

#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/sync/engine/collect.hpp"
#include "dovar/sync/keys.hpp"

namespace dovar::sync {

asio::awaitable<Status> push_entries(std::vector<OutgoingChange> changes, SyncKeys keys);

}  // namespace dovar::sync
