/*
 * Keeps a connection to the cloud's event stream open and turns its events into action on this
 * device. run_sync_event_stream connects again and again, with a growing wait after failures.
 * stream_once collects the chunks of one connection, take_event_blocks cuts finished events from
 * them, and handle_block wakes the sync worker or tells the webviews about a pairing.
 */
#include "dovar/sync/stream.hpp"

#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/redirect_error.hpp>
#include <asio/use_awaitable.hpp>

#include "dovar/account/account_state.hpp"
#include "dovar/account/cloud_request.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/storage/sync_hook.hpp"
#include "dovar/sync/service.hpp"

namespace dovar::sync {
namespace {

asio::awaitable<void> sleep_for(std::chrono::milliseconds delay) {
    asio::steady_timer timer(co_await asio::this_coro::executor, delay);
    asio::error_code ec;
    // The error goes into `ec` and is ignored, so a cancelled wait returns early and does not
    // throw.
    co_await timer.async_wait(asio::redirect_error(asio::use_awaitable, ec));
}

void handle_block(std::string_view block) {
    const EventBlockAction action = event_block_action(block);
    if (action.pairing && platform::app_handle() != nullptr) platform::emit_to_all_webviews("sync-pairing", "null");
    if (action.wake && sync_service_started()) wake_sync_worker();
}

// One connection: true when it stood (its answer was 2xx).
asio::awaitable<bool> stream_once() {
    auto sending = account::send_cloud_request({"GET", "/sync/events", {}, true});
    auto response = co_await std::move(sending);
    if (!response || response->status() < 200 || response->status() > 299) co_return false;
    std::string received;
    net::HttpResponse* body = &*response;
    for (;;) {
        // next_chunk may block, so it runs through run_blocking. `body` stays valid because
        // `response` lives in this coroutine, which waits for the read.
        auto reading = run_blocking([body]() -> std::optional<std::string> {
            auto chunk = body->next_chunk();
            // A read error and the end of the body both end the connection in the same way.
            if (!chunk || !*chunk) return std::nullopt;
            return std::string(reinterpret_cast<const char*>((*chunk)->data()), (*chunk)->size());
        });
        auto chunk = co_await std::move(reading);
        if (!chunk) co_return true;
        received.append(*chunk);
        for (const std::string& block : take_event_blocks(received)) handle_block(block);
        // A stream that never ends its event must not fill the memory.
        if (received.size() > kMaxPendingEventBytes) co_return true;
    }
}

}  // namespace

// Cuts the buffer at blank lines and leaves the unfinished rest in it: "a\n\nb\n\nc" gives "a" and
// "b" and keeps "c".
std::vector<std::string> take_event_blocks(std::string& received) {
    std::vector<std::string> blocks;
    std::size_t start = 0;
    for (std::size_t at; (at = received.find("\n\n", start)) != std::string::npos; start = at + 2) {
        // Repaired as UTF-8 only once the block is complete, so a character split between two
        // chunks is whole again.
        blocks.push_back(utf8_lossy(std::string_view(received).substr(start, at - start)));
    }
    received.erase(0, start);
    return blocks;
}

EventBlockAction event_block_action(std::string_view block) {
    EventBlockAction a;
    a.wake = block.find("event: sync") != std::string_view::npos;
    // A pairing event is a sync event too, so it also wakes the worker.
    a.pairing = a.wake && block.find("\"pairing\"") != std::string_view::npos;
    return a;
}

asio::awaitable<void> run_sync_event_stream() {
    std::chrono::milliseconds delay = sync_timing().backoff_first;
    for (;;) {
        const SyncTiming timing = sync_timing();
        // While sync is off or there is no device id, this only polls, and the backoff reached so
        // far is kept.
        if (!storage::sync_active() || !account::load_account_state().deviceId) {
            auto idle = sleep_for(timing.idle_poll);
            co_await std::move(idle);
            continue;
        }
        auto connecting = stream_once();
        // A connection that stood resets the wait. Even then there is a pause of backoff_first
        // before the next one, so a server that closes at once is not called in a tight loop.
        if (co_await std::move(connecting)) delay = timing.backoff_first;
        auto waiting = sleep_for(delay);
        co_await std::move(waiting);
        delay = next_stream_backoff(delay, timing);
    }
}

}  // namespace dovar::sync
