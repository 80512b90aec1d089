/*
 * Holds the process-wide slots of the account code: the hook that wipes local sync state and the
 * one pending sign-in with its cancel signal. A sender and a receiver share a channel, and closing
 * it ends the receiver's wait. The slot's id keeps a replaced attempt from ending its successor.
 */
#include "dovar/account/slots.hpp"

#include <asio/experimental/concurrent_channel.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/experimental/as_tuple.hpp>

#include <atomic>
#include <utility>

#include "dovar/common/runtime.hpp"

namespace dovar::account {

namespace {

std::mutex& wipe_hook_mutex() {
    static std::mutex m;
    return m;
}

std::function<void()>& wipe_hook() {
    static std::function<void()> hook;
    return hook;
}

}  // namespace

void set_wipe_local_sync_state(std::function<void()> hook) {
    const std::lock_guard lock(wipe_hook_mutex());
    wipe_hook() = std::move(hook);
}

void wipe_local_sync_state() {
    std::function<void()> hook;
    {
        // Copied out so that the hook may itself install another one.
        const std::lock_guard lock(wipe_hook_mutex());
        hook = wipe_hook();
    }
    // Called outside the lock, and skipped when no hook is installed.
    if (hook) hook();
}

struct CancelState {
    // Closing it is the one signal: a receive then ends with an error.
    asio::experimental::concurrent_channel<void(std::error_code, bool)> channel{async_runtime().get_executor(), 1};
};

CancelSender& CancelSender::operator=(CancelSender&& other) noexcept {
    if (this != &other) {
        // The signal being replaced is fired first, so its receiver is not left waiting for a
        // sender that no longer exists.
        fire();
        state_ = std::move(other.state_);
    }
    return *this;
}

CancelSender::~CancelSender() { fire(); }

void CancelSender::fire() {
    // The state is taken out before closing, so a second call, or the destructor after an explicit
    // one, does nothing.
    if (state_) std::exchange(state_, nullptr)->channel.close();
}

asio::awaitable<void> CancelReceiver::wait() const {
    (void)co_await state_->channel.async_receive(asio::experimental::as_tuple(asio::use_awaitable));
}

CancelChannel make_cancel_channel() {
    auto state = std::make_shared<CancelState>();
    return CancelChannel{CancelSender(state), CancelReceiver(state)};
}

SignInSlot& pending_sign_in() {
    static SignInSlot slot;
    return slot;
}

std::uint64_t next_sign_in_id() {
    static std::atomic<std::uint64_t> counter{0};
    // The first id is 1.
    return counter.fetch_add(1) + 1;
}

void begin_sign_in(std::uint64_t id, CancelSender sender) {
    SignInSlot& slot = pending_sign_in();
    const std::lock_guard lock(slot.mutex);
    // One attempt at a time: the earlier one is told to stop. Its own end_sign_in comes later with
    // the old id and is ignored.
    if (slot.sender) slot.sender->fire();
    slot.active = true;
    slot.id = id;
    slot.sender.emplace(std::move(sender));
}

void cancel_sign_in() {
    SignInSlot& slot = pending_sign_in();
    const std::lock_guard lock(slot.mutex);
    slot.active = false;
    if (slot.sender) slot.sender->fire();
    slot.sender.reset();
}

void end_sign_in(std::uint64_t id) {
    SignInSlot& slot = pending_sign_in();
    const std::lock_guard lock(slot.mutex);
    // With attempt 1 replaced by attempt 2, the slot holds id 2 and end_sign_in(1) returns here,
    // leaving attempt 2 pending.
    if (!slot.active || slot.id != id) return;
    slot.active = false;
    // Destroying the sender also fires it, which is harmless because the attempt has finished
    // waiting by now.
    slot.sender.reset();
}

bool sign_in_pending() {
    SignInSlot& slot = pending_sign_in();
    const std::lock_guard lock(slot.mutex);
    return slot.active;
}

}  // namespace dovar::account
