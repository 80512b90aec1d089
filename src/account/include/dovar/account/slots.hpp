#pragma once
// Process-wide places the account calls share with the areas above them.

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <asio/awaitable.hpp>

namespace dovar::account {

// Clears the local sync state when the cloud blocks this device with a wipe.
// The sync area installs it at start-up; until then the call does nothing.
void set_wipe_local_sync_state(std::function<void()> hook);
void wipe_local_sync_state();

struct CancelState;

// The sending half of a one-shot cancel channel. Firing it and dropping it
// both complete the receiver.
class CancelSender {
public:
    explicit CancelSender(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
    CancelSender(CancelSender&&) noexcept = default;
    CancelSender& operator=(CancelSender&& other) noexcept;
    ~CancelSender();
    void fire();

private:
    std::shared_ptr<CancelState> state_;
};

class CancelReceiver {
public:
    explicit CancelReceiver(std::shared_ptr<CancelState> state) : state_(std::move(state)) {}
    // Completes once the sender fired or went away; cancellable.
    asio::awaitable<void> wait() const;

private:
    std::shared_ptr<CancelState> state_;
};

struct CancelChannel {
    CancelSender sender;
    CancelReceiver receiver;
};
CancelChannel make_cancel_channel();

// The browser sign-in that is waiting, if any. The mutex is held only for
// the operations below, never across a wait.
struct SignInSlot {
    std::mutex mutex;
    bool active = false;
    std::uint64_t id = 0;
    std::optional<CancelSender> sender;
};

SignInSlot& pending_sign_in();

// The next sign-in number: 1 for the first of the process.
std::uint64_t next_sign_in_id();
// Fires an older holder's sender, then holds this one.
void begin_sign_in(std::uint64_t id, CancelSender sender);
// Empties the slot and fires its sender; nothing when nothing is pending.
void cancel_sign_in();
// Empties the slot only while it still holds this id.
void end_sign_in(std::uint64_t id);
bool sign_in_pending();

}  // namespace dovar::account
