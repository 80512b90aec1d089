#pragma once
// The incremental DS2 SP demultiplexer of the streaming decoder.

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <vector>

#include "demux/blocks.hpp"

namespace dovar::dss {

class SpDemuxState {
public:
    explicit SpDemuxState(std::size_t header_len) noexcept : header_len_(header_len) {}

    // Takes the next bytes; frames that became complete go to `frames`, the
    // silent frames that stand in for damaged blocks to `gaps` (positions
    // count in `frames`).
    Result<void> push(std::span<const std::uint8_t> bytes, std::vector<SpFrame>& frames,
                      std::vector<FrameGap>* gaps = nullptr);
    // Every declared frame not yet emitted, from what the stream holds and
    // zeros after it. Fails when the input ended inside the header.
    Result<void> flush(std::vector<SpFrame>& frames, std::vector<FrameGap>* gaps = nullptr);

    // Unread bytes of the frame stream (what the state holds beyond its
    // fixed buffers).
    std::size_t held_bytes() const noexcept { return stream_.size() - head_; }

private:
    void complete_block(std::vector<SpFrame>& frames, std::vector<FrameGap>* gaps);
    void take_frames(std::vector<SpFrame>& frames);
    void drain(std::vector<SpFrame>& frames);
    SpFrame next_frame();
    // The silent frames of the damaged stretch that `resync` (the payload
    // position of the next good frame, if any) closes.
    std::uint64_t gap_frames(std::optional<std::size_t> resync, bool& lands) const;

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
    // Blocks taken so far, and the payload position (over all payloads) of
    // the next frame.
    std::size_t blocks_ = 0;
    std::size_t frame_pos_ = 0;
    // An open damaged stretch: where its frames begin, with which parity,
    // the end of its last damaged payload and how many blocks are damaged.
    bool in_gap_ = false;
    std::size_t gap_from_ = 0;
    unsigned gap_parity_ = 0;
    std::size_t gap_limit_ = 0;
    std::uint64_t gap_blocks_ = 0;
};

}  // namespace dovar::dss
