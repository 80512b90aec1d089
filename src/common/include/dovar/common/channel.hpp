#pragma once
// An unbounded channel between threads: any number of senders, one receiver.
// A send never blocks; the channel reads as closed once every sender is gone
// (after the queued values have been taken) or, for senders, once the
// receiver is gone.

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <expected>
#include <memory>
#include <mutex>
#include <utility>

namespace dovar {

enum class RecvError : unsigned char {
    Empty,    // nothing queued now (try_recv) or nothing before the deadline (recv_until)
    Closed,   // nothing queued and every sender is gone
};

namespace detail {

// The part of a channel that does not depend on the value type, so that
// senders and receivers of a type that is only declared can still be
// copied, moved and destroyed.
struct ChannelCore {
    std::mutex mutex;
    std::condition_variable ready;
    std::size_t senders = 1;
    bool receiver_alive = true;

    virtual ~ChannelCore() = default;
    virtual void clear_queue() = 0;  // called with the mutex held

    void add_sender() {
        std::lock_guard lock(mutex);
        ++senders;
    }
    void drop_sender() {
        std::unique_lock lock(mutex);
        if (--senders == 0) {
            lock.unlock();
            ready.notify_all();
        }
    }
    void drop_receiver() {
        std::lock_guard lock(mutex);
        receiver_alive = false;
        clear_queue();  // values nobody can take any more go now
    }
};

template <class T>
struct ChannelState final : ChannelCore {
    std::deque<T> queue;
    void clear_queue() override { queue.clear(); }
};

}  // namespace detail

template <class T>
class Sender;
template <class T>
class Receiver;

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel();

template <class T>
class Sender {
public:
    Sender() = default;
    Sender(const Sender& other) : core_(other.core_) {
        if (core_) core_->add_sender();
    }
    Sender(Sender&& other) noexcept : core_(std::move(other.core_)) {}
    Sender& operator=(const Sender& other) {
        if (this != &other) {
            Sender copy(other);
            swap(copy);
        }
        return *this;
    }
    Sender& operator=(Sender&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    ~Sender() { reset(); }

    // Queues the value; false (and the value is dropped) when the receiver is
    // gone or this sender is empty.
    bool send(T value) const {
        if (!core_) return false;
        auto& state = static_cast<detail::ChannelState<T>&>(*core_);
        {
            std::lock_guard lock(state.mutex);
            if (!state.receiver_alive) return false;
            state.queue.push_back(std::move(value));
        }
        state.ready.notify_one();
        return true;
    }

    // True when the receiver is gone (or this sender is empty).
    bool is_closed() const {
        if (!core_) return true;
        std::lock_guard lock(core_->mutex);
        return !core_->receiver_alive;
    }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // Lets go of this end; the receiver sees the channel closed after the last one.
    void reset() noexcept {
        if (core_) {
            core_->drop_sender();
            core_.reset();
        }
    }

    void swap(Sender& other) noexcept { core_.swap(other.core_); }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Sender(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}
    std::shared_ptr<detail::ChannelCore> core_;
};

template <class T>
class Receiver {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    Receiver() = default;
    Receiver(Receiver&&) noexcept = default;
    Receiver& operator=(Receiver&& other) noexcept {
        if (this != &other) {
            reset();
            core_ = std::move(other.core_);
        }
        return *this;
    }
    Receiver(const Receiver&) = delete;
    Receiver& operator=(const Receiver&) = delete;
    ~Receiver() { reset(); }

    std::expected<T, RecvError> try_recv() {
        if (!core_) return std::unexpected(RecvError::Closed);
        auto& state = static_cast<detail::ChannelState<T>&>(*core_);
        std::lock_guard lock(state.mutex);
        return take(state);
    }

    // Waits until a value arrives, every sender is gone, or the deadline passes.
    std::expected<T, RecvError> recv_until(TimePoint deadline) {
        if (!core_) return std::unexpected(RecvError::Closed);
        auto& state = static_cast<detail::ChannelState<T>&>(*core_);
        std::unique_lock lock(state.mutex);
        state.ready.wait_until(lock, deadline, [&] { return !state.queue.empty() || state.senders == 0; });
        return take(state);
    }

    // Waits until a value arrives or every sender is gone.
    std::expected<T, RecvError> recv() {
        if (!core_) return std::unexpected(RecvError::Closed);
        auto& state = static_cast<detail::ChannelState<T>&>(*core_);
        std::unique_lock lock(state.mutex);
        state.ready.wait(lock, [&] { return !state.queue.empty() || state.senders == 0; });
        return take(state);
    }

    explicit operator bool() const noexcept { return core_ != nullptr; }

    // Lets go of this end: senders see the channel closed and queued values are dropped.
    void reset() noexcept {
        if (core_) {
            core_->drop_receiver();
            core_.reset();
        }
    }

private:
    friend std::pair<Sender<T>, Receiver<T>> make_channel<T>();
    explicit Receiver(std::shared_ptr<detail::ChannelCore> core) : core_(std::move(core)) {}

    static std::expected<T, RecvError> take(detail::ChannelState<T>& state) {
        if (state.queue.empty()) {
            return std::unexpected(state.senders == 0 ? RecvError::Closed : RecvError::Empty);
        }
        std::expected<T, RecvError> value(std::in_place, std::move(state.queue.front()));
        state.queue.pop_front();
        return value;
    }

    std::shared_ptr<detail::ChannelCore> core_;
};

template <class T>
std::pair<Sender<T>, Receiver<T>> make_channel() {
    auto core = std::make_shared<detail::ChannelState<T>>();
    return {Sender<T>(core), Receiver<T>(core)};
}

}  // namespace dovar
