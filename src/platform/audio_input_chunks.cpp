/*
 * Carries blocks of float samples from one or more senders to a single receiver without a mutex. A
 * sender allocates a node with its samples stored behind it and pushes it; the receiver takes a
 * semaphore count first, then pops the node into a CaptureChunk, which frees it. Both ends share
 * ownership of the queue, so the side that leaves last destroys it along with whatever is still
 * queued. Comparing the pushed and popped counters tells a push in progress from the end of the
 * stream.
 */
#include "dovar/platform/audio_input_chunks.hpp"

#include <semaphore.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <new>
#include <thread>

namespace dovar {
namespace detail {

struct ChunkNode {
    std::atomic<ChunkNode*> next{nullptr};
    std::size_t size = 0;

    // The samples start right behind the node in the same allocation, so they live exactly as long
    // as the node.
    float* data() noexcept { return reinterpret_cast<float*>(this + 1); }

    static ChunkNode* make(std::size_t frames) noexcept {
        // Keeps the size sum from wrapping around. With a 16-byte node, 480 frames take 16 + 480 *
        // 4 = 1936 bytes.
        if (frames > (SIZE_MAX - sizeof(ChunkNode)) / sizeof(float)) return nullptr;
        void* memory = ::operator new(sizeof(ChunkNode) + frames * sizeof(float), std::nothrow);
        if (memory == nullptr) return nullptr;
        auto* node = new (memory) ChunkNode;
        node->size = frames;
        return node;
    }
    static void destroy(ChunkNode* node) noexcept {
        node->~ChunkNode();
        ::operator delete(node);
    }
};
static_assert(alignof(ChunkNode) >= alignof(float));

// Intrusive multi-producer single-consumer queue (a stub node lets the
// consumer hand out every real node). The semaphore counts pushed nodes;
// the last sender posts once more so that a waiting consumer sees the close.
struct ChunkQueue {
    std::atomic<ChunkNode*> head;
    ChunkNode* tail;
    // Part of the queue itself: pop skips it, so it is never handed out or destroyed like a heap
    // node.
    ChunkNode stub;
    sem_t available;
    // Starts at 1, so without any copies the first drop_sender closes the queue.
    std::atomic<std::size_t> senders{1};
    std::atomic<bool> closed{false};
    std::atomic<bool> receiver_alive{true};
    std::atomic<std::size_t> pushed{0};
    std::atomic<std::size_t> popped{0};

    ChunkQueue() : head(&stub), tail(&stub) { sem_init(&available, 0, 0); }
    ~ChunkQueue() {
        while (ChunkNode* node = pop()) ChunkNode::destroy(node);
        sem_destroy(&available);
    }

    // The exchange on head puts producers in order. Until the final store runs, the chain is
    // broken at prev and the consumer can reach neither this node nor later ones.
    void link(ChunkNode* node) noexcept {
        node->next.store(nullptr, std::memory_order_relaxed);
        ChunkNode* prev = head.exchange(node, std::memory_order_acq_rel);
        prev->next.store(node, std::memory_order_release);
    }

    void push(ChunkNode* node) noexcept {
        // Counted before linking, so a consumer that can't reach the node yet finds the counters
        // unequal and keeps trying instead of reporting the close.
        pushed.fetch_add(1, std::memory_order_acq_rel);
        link(node);
        sem_post(&available);
    }

    // Consumer only. Null when empty or when a push is half done.
    ChunkNode* pop() noexcept {
        // With a single node A behind the stub, tail moves to A, A equals head, the stub is linked
        // behind A, and A is returned with tail back on the stub.
        ChunkNode* t = tail;
        ChunkNode* next = t->next.load(std::memory_order_acquire);
        if (t == &stub) {
            if (next == nullptr) return nullptr;
            tail = next;
            t = next;
            next = next->next.load(std::memory_order_acquire);
        }
        if (next != nullptr) {
            tail = next;
            return t;
        }
        // Here a producer has already replaced head but has not linked its node behind t.
        if (t != head.load(std::memory_order_acquire)) return nullptr;
        // The last node can't leave without a successor for tail to move to, so the stub, which is
        // out of the list at this point, is queued again.
        link(&stub);
        next = t->next.load(std::memory_order_acquire);
        if (next != nullptr) {
            tail = next;
            return t;
        }
        // Another node got in ahead of the stub and its link is not visible yet; tail stays on t
        // for the next call.
        return nullptr;
    }

    bool drained() const noexcept {
        return popped.load(std::memory_order_relaxed) == pushed.load(std::memory_order_acquire);
    }

    void drop_sender() noexcept {
        if (senders.fetch_sub(1, std::memory_order_acq_rel) == 1) {
            // Set before the post, because once the close signal has been consumed, later receive
            // calls depend on this flag to report Closed again.
            closed.store(true, std::memory_order_release);
            sem_post(&available);
        }
    }
};

}  // namespace detail

using detail::ChunkNode;
using detail::ChunkQueue;

CaptureChunk& CaptureChunk::operator=(CaptureChunk&& other) noexcept {
    if (this != &other) {
        if (node_ != nullptr) ChunkNode::destroy(node_);
        node_ = std::exchange(other.node_, nullptr);
    }
    return *this;
}

CaptureChunk::~CaptureChunk() {
    if (node_ != nullptr) ChunkNode::destroy(node_);
}

std::span<float> CaptureChunk::samples() noexcept {
    if (node_ == nullptr) return {};
    return {node_->data(), node_->size};
}

std::span<const float> CaptureChunk::samples() const noexcept {
    if (node_ == nullptr) return {};
    return {node_->data(), node_->size};
}

ChunkSender::ChunkSender(const ChunkSender& other) noexcept : queue_(other.queue_) {
    // Relaxed is enough: other already holds a count, so the total can't reach zero meanwhile.
    if (queue_) queue_->senders.fetch_add(1, std::memory_order_relaxed);
}

ChunkSender& ChunkSender::operator=(const ChunkSender& other) noexcept {
    if (this != &other) {
        // The copy takes its own count, which then moves into this object along with the pointer;
        // the emptied copy drops nothing when it is destroyed.
        ChunkSender copy(other);
        reset();
        queue_ = std::move(copy.queue_);
    }
    return *this;
}

ChunkSender& ChunkSender::operator=(ChunkSender&& other) noexcept {
    if (this != &other) {
        reset();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

ChunkSender::~ChunkSender() { reset(); }

void ChunkSender::reset() noexcept {
    if (queue_) {
        queue_->drop_sender();
        queue_.reset();
    }
}

ChunkNode* ChunkSender::allocate(std::size_t frames) const noexcept {
    // The receiver may still leave after this check. A node pushed then stays queued until the
    // queue's destructor frees it.
    if (!queue_ || !queue_->receiver_alive.load(std::memory_order_acquire)) return nullptr;
    return ChunkNode::make(frames);
}

std::span<float> ChunkSender::node_samples(ChunkNode* node) noexcept { return {node->data(), node->size}; }

void ChunkSender::push(ChunkNode* node) const noexcept { queue_->push(node); }

void ChunkSender::send(std::span<const float> samples) const noexcept {
    send(samples.size(), [&](std::span<float> out) {
        // An empty span may hold a null pointer, which memcpy must not be given even for zero
        // bytes.
        if (!samples.empty()) std::memcpy(out.data(), samples.data(), samples.size_bytes());
    });
}

std::size_t ChunkSender::backlog() const noexcept {
    if (!queue_) return 0;
    return queue_->pushed.load(std::memory_order_acquire) - queue_->popped.load(std::memory_order_acquire);
}

bool ChunkSender::receiver_gone() const noexcept {
    return !queue_ || !queue_->receiver_alive.load(std::memory_order_acquire);
}

ChunkReceiver& ChunkReceiver::operator=(ChunkReceiver&& other) noexcept {
    if (this != &other) {
        reset();
        queue_ = std::move(other.queue_);
    }
    return *this;
}

ChunkReceiver::~ChunkReceiver() { reset(); }

void ChunkReceiver::reset() noexcept {
    if (!queue_) return;
    queue_->receiver_alive.store(false, std::memory_order_release);
    // Free what is queued now; a send racing with this is freed with the queue.
    while (ChunkNode* node = queue_->pop()) {
        queue_->popped.fetch_add(1, std::memory_order_release);
        ChunkNode::destroy(node);
    }
    queue_.reset();
}

// The caller must have taken one semaphore count. That count may belong to a later node while an
// earlier push is still unlinked, so a null pop alone does not mean the end.
std::expected<CaptureChunk, RecvError> ChunkReceiver::take_after_acquire() noexcept {
    ChunkQueue& q = *queue_;
    for (;;) {
        if (ChunkNode* node = q.pop()) {
            q.popped.fetch_add(1, std::memory_order_release);
            return CaptureChunk(node);
        }
        // Nothing pushed beyond what was taken: this count was the close signal.
        if (q.drained()) return std::unexpected(RecvError::Closed);
        std::this_thread::yield();  // a producer is between its two stores
    }
}

std::expected<CaptureChunk, RecvError> ChunkReceiver::try_recv() noexcept {
    if (!queue_) return std::unexpected(RecvError::Closed);
    if (sem_trywait(&queue_->available) == 0) return take_after_acquire();
    // Closed alone is not enough: a last push and the close may both land after the failed
    // sem_trywait, and that chunk must still be received.
    if (queue_->closed.load(std::memory_order_acquire) && queue_->drained()) {
        return std::unexpected(RecvError::Closed);
    }
    return std::unexpected(RecvError::Empty);
}

std::expected<CaptureChunk, RecvError> ChunkReceiver::recv_until(TimePoint deadline) noexcept {
    if (!queue_) return std::unexpected(RecvError::Closed);
    if (sem_trywait(&queue_->available) == 0) return take_after_acquire();
    if (queue_->closed.load(std::memory_order_acquire) && queue_->drained()) {
        return std::unexpected(RecvError::Closed);
    }
    // steady_clock is CLOCK_MONOTONIC on this platform.
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(deadline.time_since_epoch()).count();
    timespec until{};
    // A deadline of 2,500,000,000 ns becomes 2 s and 500,000,000 ns. Zero or negative values
    // become time zero, which has already passed, since a negative tv_nsec would be invalid.
    until.tv_sec = ns > 0 ? static_cast<std::time_t>(ns / 1'000'000'000) : 0;
    until.tv_nsec = ns > 0 ? static_cast<long>(ns % 1'000'000'000) : 0;
    for (;;) {
        if (sem_clockwait(&queue_->available, CLOCK_MONOTONIC, &until) == 0) return take_after_acquire();
        // The deadline is absolute, so retrying after a signal doesn't lengthen the wait.
        if (errno == EINTR) continue;
        break;
    }
    if (queue_->closed.load(std::memory_order_acquire) && queue_->drained()) {
        return std::unexpected(RecvError::Closed);
    }
    return std::unexpected(RecvError::Empty);
}

std::pair<ChunkSender, ChunkReceiver> make_chunk_channel() {
    auto queue = std::make_shared<ChunkQueue>();
    return {ChunkSender(queue), ChunkReceiver(queue)};
}

}  // namespace dovar
