#pragma once
// DS2 file header, mode byte and the whole-buffer DS2 demultiplexer.

#include <cstdint>
#include <optional>
#include <span>
#include <variant>
#include <vector>

#include "demux/blocks.hpp"

namespace dovar::dss {

inline constexpr std::size_t DS2_HEADER_BYTES = 1536;
// Length of a QP frame in a mode-6 segment.
inline constexpr std::size_t QP_SEGMENT_UNIT = 56;

bool is_ds2_magic(std::span<const std::uint8_t> bytes) noexcept;
bool is_dss_magic(std::span<const std::uint8_t> bytes) noexcept;
// 0x03 followed by "enc".
bool is_encrypted_magic(std::span<const std::uint8_t> bytes) noexcept;

// Payload offset of the first frame from block header byte 1.
constexpr std::size_t first_frame_offset(std::uint8_t b) noexcept { return b < 3 ? 0 : 2 * static_cast<std::size_t>(b) - 6; }

struct Ds2HeaderSearch {
    std::size_t length = 0;
    // No further bytes can change the length.
    bool final = false;
};

std::size_t ds2_header_len(std::span<const std::uint8_t> bytes) noexcept;
Ds2HeaderSearch ds2_header_search(std::span<const std::uint8_t> bytes) noexcept;

// Byte 4 of the first complete block from `header` on whose byte 2 is not 0;
// nothing when there is none yet.
std::optional<std::uint8_t> ds2_first_mode_byte(std::span<const std::uint8_t> bytes, std::size_t header) noexcept;
// The same, 0 when there is none.
std::uint8_t ds2_mode_byte(std::span<const std::uint8_t> bytes, std::size_t header) noexcept;

struct SpFrames {
    std::vector<SpFrame> frames;
    // The silent frames that stand in for damaged blocks.
    std::vector<FrameGap> gaps;
};

struct QpSegment {
    std::vector<std::uint8_t> bytes;
    std::uint64_t frames = 0;
    bool reset = false;
};

struct QpSegments {
    std::vector<QpSegment> segments;
    std::uint64_t total = 0;
};

struct Format7Group {
    std::vector<std::vector<std::uint8_t>> records;
    std::uint64_t count = 0;
    bool reset = false;
};

struct Format7Groups {
    std::vector<Format7Group> groups;
    std::uint64_t total = 0;
};

using Ds2Frames = std::variant<SpFrames, QpSegments, Format7Groups>;

// The whole-buffer demultiplexer: SP frames, QP segments (mode 6) or
// format-7 record groups (mode 7).
Result<Ds2Frames> parse_ds2(std::span<const std::uint8_t> bytes);

// The 56-byte units of a segment: at most its declared count and at most its
// bytes / 56 rounded up; the last may be shorter.
std::vector<std::span<const std::uint8_t>> qp_frames(const QpSegment& segment);
// The records of all groups in order.
std::vector<std::span<const std::uint8_t>> format7_records(const Format7Groups& groups);

}  // namespace dovar::dss
