#pragma once
// The incremental DS2 SP demultiplexer of the streaming decoder.

#include <array>
#include <cstdint>
#include <span>
#include <vector>

#include "demux/blocks.hpp"

namespace dovar::dss {

class SpDemuxState {
public:
    explicit SpDemuxState(std::size_t header_len) noexcept : header_len_(header_len) {}

    // Takes the next bytes; frames that became complete go to `frames`.
    Result<void> push(std::span<const std::uint8_t> bytes, std::vector<SpFrame>& frames);
    // Every declared frame not yet emitted, from what the stream holds and
    // zeros after it. Fails when the input ended inside the header.
    Result<void> flush(std::vector<SpFrame>& frames);

    // Unread bytes of the frame stream (what the state holds beyond its
    // fixed buffers).
    std::size_t held_bytes() const noexcept { return stream_.size() - head_; }

private:
    Result<void> complete_block();
    void take_frames(std::vector<SpFrame>& frames);
    SpFrame next_frame();

    std::size_t header_len_;
    std::size_t header_seen_ = 0;
    bool header_done_ = false;
    std::array<std::uint8_t, BLOCK_BYTES> block_{};
    std::size_t block_fill_ = 0;
    std::vector<std::uint8_t> stream_;
    std::size_t head_ = 0;
    unsigned parity_ = 0;
    bool first_block_ = true;
    std::uint8_t carry_ = 0;
    std::uint64_t remaining_ = 0;
    std::uint64_t declared_ = 0;
};

}  // namespace dovar::dss
