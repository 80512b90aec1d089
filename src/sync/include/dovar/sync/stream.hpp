#pragma once
// The server's event stream: one long request that tells this device when
// another device pushed or when a pairing concerns it. A sync message only
// wakes the worker; a pairing message also tells the front-end.

#include <asio/awaitable.hpp>

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace dovar::sync {

// Cuts every complete block (ended by "\n\n") off the front of the received
// bytes, each decoded as UTF-8 with replacement characters; a character split
// between chunks stays whole because bytes are cut before decoding.
std::vector<std::string> take_event_blocks(std::string& received);

// The most text kept of an event not ended yet. The server's events are
// short notices ("event: sync" with a small data line); a connection whose
// unfinished event outgrows this is dropped and opened again.
inline constexpr std::size_t kMaxPendingEventBytes = 64 * 1024;

struct EventBlockAction {
    bool wake = false;     // "event: sync"
    bool pairing = false;  // and the quoted word pairing
    bool operator==(const EventBlockAction&) const = default;
};
EventBlockAction event_block_action(std::string_view block);

// The reader's loop (never returns).
asio::awaitable<void> run_sync_event_stream();

}  // namespace dovar::sync
