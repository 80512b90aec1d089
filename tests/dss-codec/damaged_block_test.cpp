#include <gtest/gtest.h>

#include <random>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

using encoder::Bytes;

// 37 frames fill three blocks to the end in every layout, so a damaged last
// block still holds as many frames as it did.
constexpr std::size_t kFrames = 37;

struct Fixture {
    const char* name;
    Bytes file;
    std::size_t header;
    std::uint64_t samples_per_frame;
    // How far the 12 → 16 kHz conversion carries neighbouring audio into a
    // silent stretch.
    std::size_t reach;
};

std::vector<Fixture> fixtures() {
    std::mt19937_64 rng(85);
    auto frames = encoder::random_frames(rng, kFrames, 15);
    return {
        {"DSS SP", encoder::dss_file(frames, 2, 0).file, 1024, DSS_SP_FRAME_SAMPLES, 0},
        {"DS2 SP", encoder::ds2_sp_file(frames).file, 1536, SP_FRAME_SAMPLES, 0},
        {"Grundig SP", encoder::grundig_file(frames).file, 3072, GRUNDIG_OUTPUT_FRAME_SAMPLES, 160},
    };
}

// What a block declares, and what the blocks before it declare together.
std::uint64_t declared(const Fixture& f, std::size_t block) { return f.file[f.header + block * BLOCK_BYTES + 2]; }
std::uint64_t declared_before(const Fixture& f, std::size_t block) {
    std::uint64_t n = 0;
    for (std::size_t j = 0; j < block; ++j) n += declared(f, j);
    return n;
}

Bytes damage(const Fixture& f, std::size_t block, std::uint8_t count = 200) {
    Bytes bad = f.file;
    bad[f.header + block * BLOCK_BYTES + 2] = count;
    return bad;
}

TEST(DamagedBlock, DecodesToFullLengthWithTheBlockSilent) {
    for (const Fixture& f : fixtures()) {
        ASSERT_EQ(f.file.size(), f.header + 3 * BLOCK_BYTES) << f.name;
        auto intact = dss_decode_bytes(f.file, std::nullopt);
        ASSERT_TRUE(intact) << f.name;
        ASSERT_TRUE(intact->damaged.empty());
        ASSERT_EQ(intact->samples.size(), kFrames * f.samples_per_frame) << f.name;

        for (std::size_t block : {0u, 1u, 2u}) {
            SCOPED_TRACE(std::string(f.name) + ", block " + std::to_string(block));
            auto got = dss_decode_bytes(damage(f, block), std::nullopt);
            ASSERT_TRUE(got) << fmt_dss_error(got.error());
            EXPECT_EQ(got->format, intact->format);
            ASSERT_EQ(got->samples.size(), intact->samples.size());

            const std::uint64_t first = declared_before(f, block) * f.samples_per_frame;
            const std::uint64_t length = declared(f, block) * f.samples_per_frame;
            ASSERT_GT(length, 0u);
            ASSERT_EQ(got->damaged, (std::vector<DamagedSpan>{{first, length}}));
            const std::uint64_t end = first + length;
            const auto& s = got->samples;

            for (std::uint64_t i = first + f.reach; i + f.reach < end; ++i) ASSERT_EQ(s[i], 0.0) << i;
            // The frames before it decode as before, all but the one that
            // runs into the damaged payload.
            const std::uint64_t kept = first >= f.samples_per_frame + f.reach ? first - f.samples_per_frame - f.reach : 0;
            for (std::uint64_t i = 0; i < kept; ++i) ASSERT_EQ(s[i], intact->samples[i]) << i;
            // And the audio after it is there.
            if (end < s.size()) {
                bool sound = false;
                for (std::uint64_t i = end + f.reach; i < s.size() && !sound; ++i) sound = s[i] != 0.0;
                EXPECT_TRUE(sound);
            }
        }
    }
}

TEST(DamagedBlock, DamagedBlocksInARowMakeOneSpan) {
    for (const Fixture& f : fixtures()) {
        SCOPED_TRACE(f.name);
        Bytes bad = damage(f, 0);
        bad[f.header + BLOCK_BYTES + 2] = 14;
        auto got = dss_decode_bytes(bad, std::nullopt);
        ASSERT_TRUE(got) << fmt_dss_error(got.error());
        EXPECT_EQ(got->samples.size(), kFrames * f.samples_per_frame);
        EXPECT_EQ(got->damaged,
                  (std::vector<DamagedSpan>{{0, (declared(f, 0) + declared(f, 1)) * f.samples_per_frame}}));
    }
}

TEST(DamagedBlock, StreamingInAnyPiecesGivesTheSameSamplesAndSpans) {
    for (const Fixture& f : fixtures()) {
        if (f.header == 1024) continue;  // DSS SP is decoded whole only
        for (std::size_t block : {0u, 1u, 2u}) {
            SCOPED_TRACE(std::string(f.name) + ", block " + std::to_string(block));
            const Bytes bad = damage(f, block);
            auto whole = dss_decode_bytes(bad, std::nullopt);
            ASSERT_TRUE(whole);
            StreamingDecoder d;
            std::vector<double> samples;
            for (std::size_t at = 0; at < bad.size(); at += 97) {
                auto piece = std::span<const std::uint8_t>(bad).subspan(at, std::min<std::size_t>(97, bad.size() - at));
                auto out = d.feed(piece);
                ASSERT_TRUE(out);
                samples.insert(samples.end(), out->begin(), out->end());
                for (const DamagedSpan& span : d.damaged()) EXPECT_LE(span.first_sample + span.samples, samples.size());
            }
            auto rest = d.finish();
            ASSERT_TRUE(rest);
            samples.insert(samples.end(), rest->begin(), rest->end());
            EXPECT_EQ(samples, whole->samples);
            EXPECT_EQ(d.damaged(), whole->damaged);
        }
    }
}

}  // namespace
}  // namespace dovar::dss
