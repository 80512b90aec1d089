#pragma once
// The channel from the real-time audio callback to a capture thread. Sending
// takes no lock and never waits: a lock-free multi-producer queue of
// one-allocation nodes, with a counting semaphore for the consumer's timed wait.

#include <chrono>
#include <cstddef>
#include <expected>
#include <memory>
#include <span>
#include <utility>

#include "dovar/common/channel.hpp"

namespace dovar {

namespace detail {
struct ChunkNode;
struct ChunkQueue;
}  // namespace detail

class ChunkSender;
class ChunkReceiver;
std::pair<ChunkSender, ChunkReceiver> make_chunk_channel();

// One delivered buffer as mono 32-bit float samples at the device rate.
class CaptureChunk {
public:
    CaptureChunk() = default;
    CaptureChunk(CaptureChunk&& other) noexcept : node_(std::exchange(other.node_, nullptr)) {}
    CaptureChunk& operator=(CaptureChunk&& other) noexcept;
    CaptureChunk(const CaptureChunk&) = delete;
    CaptureChunk& operator=(const CaptureChunk&) = delete;
    ~CaptureChunk();

    std::span<float> samples() noexcept;
    std::span<const float> samples() const noexcept;
    std::size_t size() const noexcept { return samples().size(); }

private:
    friend class ChunkReceiver;
    explicit CaptureChunk(detail::ChunkNode* node) noexcept : node_(node) {}
    detail::ChunkNode* node_ = nullptr;
};

class ChunkSender {
public:
    ChunkSender() = default;
    ChunkSender(const ChunkSender& other) noexcept;
    ChunkSender(ChunkSender&& other) noexcept = default;
    ChunkSender& operator=(const ChunkSender& other) noexcept;
    ChunkSender& operator=(ChunkSender&& other) noexcept;
    ~ChunkSender();

    // Allocates one chunk of `frames` samples, lets `fill` write them and
    // queues it. With the receiver gone (or no memory) the chunk is dropped.
    template <class Fill>
    void send(std::size_t frames, Fill&& fill) const noexcept {
        detail::ChunkNode* node = allocate(frames);
        if (node == nullptr) return;
        fill(node_samples(node));
        push(node);
    }
    void send(std::span<const float> samples) const noexcept;

    // Chunks queued and not yet taken by the receiver.
    std::size_t backlog() const noexcept;
    bool receiver_gone() const noexcept;
    explicit operator bool() const noexcept { return queue_ != nullptr; }
    void reset() noexcept;

private:
    friend std::pair<ChunkSender, ChunkReceiver> make_chunk_channel();
    explicit ChunkSender(std::shared_ptr<detail::ChunkQueue> queue) noexcept : queue_(std::move(queue)) {}
    detail::ChunkNode* allocate(std::size_t frames) const noexcept;
    static std::span<float> node_samples(detail::ChunkNode* node) noexcept;
    void push(detail::ChunkNode* node) const noexcept;

    std::shared_ptr<detail::ChunkQueue> queue_;
};

class ChunkReceiver {
public:
    using TimePoint = std::chrono::steady_clock::time_point;

    ChunkReceiver() = default;
    ChunkReceiver(ChunkReceiver&&) noexcept = default;
    ChunkReceiver& operator=(ChunkReceiver&& other) noexcept;
    ChunkReceiver(const ChunkReceiver&) = delete;
    ChunkReceiver& operator=(const ChunkReceiver&) = delete;
    ~ChunkReceiver();

    std::expected<CaptureChunk, RecvError> try_recv() noexcept;
    // Waits on the steady clock until a chunk arrives, every sender is gone,
    // or the deadline passes.
    std::expected<CaptureChunk, RecvError> recv_until(TimePoint deadline) noexcept;

    explicit operator bool() const noexcept { return queue_ != nullptr; }
    void reset() noexcept;

private:
    friend std::pair<ChunkSender, ChunkReceiver> make_chunk_channel();
    explicit ChunkReceiver(std::shared_ptr<detail::ChunkQueue> queue) noexcept : queue_(std::move(queue)) {}
    std::expected<CaptureChunk, RecvError> take_after_acquire() noexcept;

    std::shared_ptr<detail::ChunkQueue> queue_;
};

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel();

}  // namespace dovar
