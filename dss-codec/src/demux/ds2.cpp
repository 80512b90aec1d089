/*
 * Finds where the blocks of a DS2 file begin and splits their payloads into frames. parse_ds2
 * checks the magic, gets the header length from ds2_header_search and takes the mode from the
 * first complete block that has frames. For modes 6 and 7 it joins the payloads into one stream,
 * so that frames can cross block borders, and hands it to parse_qp_segments or parse_format7;
 * other modes go through SpDemuxState. qp_frames and format7_records then give views of the stored
 * bytes.
 */
#include "demux/ds2.hpp"

#include <algorithm>
#include <string>

#include "streaming.hpp"

namespace dovar::dss {

namespace {

bool tail_is(std::span<const std::uint8_t> b, char c1, char c2, char c3) noexcept {
    // The size test comes first; callers rely on it by reading b[0] after this has answered true.
    return b.size() >= 4 && b[1] == static_cast<std::uint8_t>(c1) && b[2] == static_cast<std::uint8_t>(c2) &&
           b[3] == static_cast<std::uint8_t>(c3);
}

bool candidate_matches(std::span<const std::uint8_t> b, std::size_t at) noexcept {
    if (at + BLOCK_HEADER_BYTES > b.size()) return false;
    // Byte 2 is the block's frame count, so a block without frames does not match.
    const std::uint8_t mode = b[at + 4];
    return b[at] == 0x0F && b[at + 2] != 0 && b[at + 3] == 0xFF && b[at + 5] == 0xFF &&
           (mode <= 3 || mode == 6 || mode == 7);
}

}  // namespace

bool is_ds2_magic(std::span<const std::uint8_t> b) noexcept {
    return tail_is(b, 'd', 's', '2') && (b[0] == 1 || b[0] == 3 || b[0] == 7);
}

bool is_dss_magic(std::span<const std::uint8_t> b) noexcept {
    return tail_is(b, 'd', 's', 's') && (b[0] == 2 || b[0] == 3 || b[0] == 6);
}

bool is_encrypted_magic(std::span<const std::uint8_t> b) noexcept {
    return tail_is(b, 'e', 'n', 'c') && b[0] == 3;
}

Ds2HeaderSearch ds2_header_search(std::span<const std::uint8_t> b) noexcept {
    if (b.empty() || b[0] != 7) return {DS2_HEADER_BYTES, true};
    const std::size_t n = b.size();
    // The last offset at which a six-byte block header still fits. Below 512 there is nothing to
    // test yet, and 4096 is returned as a provisional length.
    const std::size_t a = n >= 6 ? n - 6 : 0;
    constexpr std::size_t kLimit = 65536;
    const std::size_t limit = std::min(a, kLimit);
    if (a < 512) return {4096, false};

    std::size_t best = 0;
    unsigned best_count = 0;
    // A run cut off by the end of the bytes may still grow.
    bool open_run = false;
    for (std::size_t c = 512; c <= limit; c += 512) {
        if (!candidate_matches(b, c)) continue;
        unsigned count = 0;
        bool open = false;
        // Counts matching blocks in a row, up to 16. With 1100 bytes and matches at 512 and 1024,
        // the next position, 1536, lies past the end: the run is open at 2, and the result is 512,
        // not yet final.
        for (std::size_t at = c; count < 16; at += 512) {
            if (at + BLOCK_HEADER_BYTES > n) {
                open = true;
                break;
            }
            if (!candidate_matches(b, at)) break;
            ++count;
        }
        // Four in a row settle on c, unless an earlier run was cut off by the end and could still
        // reach four with more bytes.
        if (count >= 4) return {c, !open_run};
        open_run = open_run || open;
        // The strict comparison keeps the earliest of equally long runs.
        if (count > best_count) {
            best = c;
            best_count = count;
        }
    }
    // Without a run of four, the result is final once offsets up to 65536 have been tried and no
    // run was cut off.
    const bool final = !open_run && limit == kLimit;
    return {best_count > 0 ? best : 4096, final};
}

std::size_t ds2_header_len(std::span<const std::uint8_t> b) noexcept { return ds2_header_search(b).length; }

std::optional<std::uint8_t> ds2_first_mode_byte(std::span<const std::uint8_t> b, std::size_t header) noexcept {
    if (header >= b.size()) return std::nullopt;
    const std::size_t count = (b.size() - header) / BLOCK_BYTES;
    for (std::size_t i = 0; i < count; ++i) {
        auto block = block_at(b, header + i * BLOCK_BYTES);
        if (block[2] != 0) return block[4];
    }
    return std::nullopt;
}

std::uint8_t ds2_mode_byte(std::span<const std::uint8_t> b, std::size_t header) noexcept {
    return ds2_first_mode_byte(b, header).value_or(0);
}

namespace {

QpSegments parse_qp_segments(std::span<const std::uint8_t> b, std::size_t h, std::size_t g,
                             std::span<const std::uint8_t> stream) {
    QpSegments out;
    auto block = [&](std::size_t i) { return block_at(b, h + i * BLOCK_BYTES); };
    // e is where the open segment starts in the stream, t its frame count and f where its next
    // frame should begin. Block 0 is read unconditionally, so g must be at least 1; parse_ds2
    // returns early otherwise.
    std::size_t e = first_frame_offset(block(0)[1]);
    std::uint64_t t = block(0)[2];
    std::size_t f = e + QP_SEGMENT_UNIT * t;
    auto close = [&]() {
        // Declared frames may reach past the stream. The bytes are cut there, while frames and
        // total keep the declared count.
        f = std::min(f, stream.size());
        if (t > 0 && e < f) {
            QpSegment seg;
            seg.bytes.assign(stream.begin() + static_cast<std::ptrdiff_t>(e), stream.begin() + static_cast<std::ptrdiff_t>(f));
            seg.frames = t;
            seg.reset = !out.segments.empty();
            out.segments.push_back(std::move(seg));
        }
    };
    out.total = t;
    for (std::size_t i = 1; i < g; ++i) {
        const auto blk = block(i);
        const std::size_t at = PAYLOAD_BYTES * i + first_frame_offset(blk[1]);
        // A block continues the segment if its first frame starts exactly where the previous
        // frames end; any other position begins a new one.
        if (at != f) {
            close();
            e = at;
            t = 0;
        }
        t += blk[2];
        out.total += blk[2];
        f = at + QP_SEGMENT_UNIT * std::size_t{blk[2]};
    }
    close();
    return out;
}

Result<Format7Groups> parse_format7(std::span<const std::uint8_t> b, std::size_t h, std::size_t g,
                                    std::span<const std::uint8_t> stream) {
    Format7Groups out;
    Format7Group current;
    auto close = [&]() {
        if (current.records.empty()) return;
        current.count = current.records.size();
        current.reset = !out.groups.empty();
        out.total += current.count;
        out.groups.push_back(std::move(current));
        // A moved-from group has unspecified contents, so the next one starts from a fresh object.
        current = Format7Group{};
    };
    std::size_t e = 0;
    for (std::size_t i = 0; i < g; ++i) {
        const auto blk = block_at(b, h + i * BLOCK_BYTES);
        const bool first = i == 0;
        const unsigned r = blk[2];
        if (r == 0) {
            close();
            // A block without records ends the group, and reading resumes no earlier than the end
            // of its payload (1012 for block 1), or later if the last record ran beyond that.
            const std::size_t end = PAYLOAD_BYTES * (i + 1);
            e = first ? end : std::max(end, e);
            continue;
        }
        const std::size_t k = PAYLOAD_BYTES * i + first_frame_offset(blk[1]);
        // Records can run past the offset this block states; the end of the last record then takes
        // precedence.
        std::size_t pos = !first && e > k ? e : k;
        for (unsigned j = 0; j < r; ++j) {
            if (pos + 2 > stream.size())
                return fail(DssError::truncated("incomplete format-7 selector at byte " + std::to_string(pos)));
            // The top bit of the second byte selects the size: 0x80 gives 56 bytes, 0x7F gives 12.
            // Hence the check for two bytes before it.
            const std::size_t size = (stream[pos + 1] & 0x80) != 0 ? 56 : 12;
            if (pos + size > stream.size())
                return fail(DssError::truncated("incomplete format-7 record at byte " + std::to_string(pos)));
            current.records.emplace_back(stream.begin() + static_cast<std::ptrdiff_t>(pos),
                                         stream.begin() + static_cast<std::ptrdiff_t>(pos + size));
            pos += size;
            e = pos;
        }
    }
    close();
    return out;
}

}  // namespace

Result<Ds2Frames> parse_ds2(std::span<const std::uint8_t> b) {
    if (!is_ds2_magic(b)) return fail(DssError::not_ds2("<bytes>"));
    const std::size_t h = ds2_header_len(b);
    // The comparison keeps the unsigned subtraction from wrapping. The division drops a partial
    // block: 1300 bytes after the header give g = 2.
    const std::size_t g = b.size() > h ? (b.size() - h) / BLOCK_BYTES : 0;
    const std::uint8_t mode = ds2_mode_byte(b, h);
    if (g == 0) {
        if (mode == 6) return Ds2Frames{QpSegments{}};
        if (mode == 7) return Ds2Frames{Format7Groups{}};
        return Ds2Frames{SpFrames{}};
    }

    std::vector<std::uint8_t> stream;
    stream.reserve(g * PAYLOAD_BYTES);
    for (std::size_t i = 0; i < g; ++i) {
        auto block = block_at(b, h + i * BLOCK_BYTES);
        stream.insert(stream.end(), block.begin() + BLOCK_HEADER_BYTES, block.end());
    }
    if (mode == 6) return Ds2Frames{parse_qp_segments(b, h, g, stream)};
    if (mode == 7) {
        auto groups = parse_format7(b, h, g, stream);
        if (!groups) return fail(groups.error());
        return Ds2Frames{std::move(*groups)};
    }

    // The same frames as the streaming decoder gives, from the same state.
    SpFrames out;
    SpDemuxState sp(h);
    if (auto ok = sp.push(b, out.frames, &out.gaps); !ok) return fail(ok.error());
    if (auto ok = sp.flush(out.frames, &out.gaps); !ok) return fail(ok.error());
    return Ds2Frames{std::move(out)};
}

std::vector<std::span<const std::uint8_t>> qp_frames(const QpSegment& segment) {
    std::span<const std::uint8_t> bytes(segment.bytes);
    // Rounds up so that a cut-off last frame still gets a shorter span: 3 declared frames with
    // bytes for one and a half give 2 spans. They point into segment.bytes, so the segment must
    // outlive them.
    const std::uint64_t units = std::min<std::uint64_t>(segment.frames, (bytes.size() + QP_SEGMENT_UNIT - 1) / QP_SEGMENT_UNIT);
    std::vector<std::span<const std::uint8_t>> out;
    out.reserve(units);
    for (std::size_t j = 0; j < units; ++j) {
        const std::size_t at = QP_SEGMENT_UNIT * j;
        out.push_back(bytes.subspan(at, std::min(QP_SEGMENT_UNIT, bytes.size() - at)));
    }
    return out;
}

std::vector<std::span<const std::uint8_t>> format7_records(const Format7Groups& groups) {
    // The spans refer to the records inside groups and become invalid with them.
    std::vector<std::span<const std::uint8_t>> out;
    for (const auto& group : groups.groups)
        for (const auto& record : group.records) out.emplace_back(record);
    return out;
}

}  // namespace dovar::dss
