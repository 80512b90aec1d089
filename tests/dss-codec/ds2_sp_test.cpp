#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>

#include "encoder.hpp"
#include "internal.hpp"

namespace dovar::dss {
namespace {

TEST(Ds2SpDecoder, ZeroFrameOnAFreshDecoderIsSilent) {
    Ds2SpDecoder d;
    SpSamples out = decode_ds2_sp_frame(d, SpFrame{});
    EXPECT_TRUE(std::all_of(out.begin(), out.end(), [](double s) { return s == 0.0; }));
}

// Subframe 0 carries seven pulses of fixed gain 63 and value 7 at positions
// 71 … 65; the other subframes are all-zero fields (adaptive gain index 0,
// lag 36), so they only echo the pulses through the adaptive codebook.
SpFrameParams loud_frame() {
    SpFrameParams p;
    p.filter = {3, 17, 5, 9, 2, 11, 7, 4, 1, 6, 3, 5, 2, 7};
    p.subframes[0].pulse_index = 1473109703;
    p.subframes[0].fixed_gain = 63;
    p.subframes[0].pulse.fill(7);
    return p;
}

TEST(Ds2SpDecoder, MaximalPulsesGiveTheExactExcitation) {
    Ds2SpDecoder d;
    decode_ds2_sp_frame(d, encoder::pack_sp_frame(loud_frame()));
    // The history now holds frame samples 30 … 287 of the excitation.
    const double pulse = 5000.0 * 0.951599;
    for (std::size_t j = 30; j < 72; ++j) EXPECT_EQ(d.history[j - 30], j >= 65 ? pulse : 0.0) << j;
    // Subframe 1 repeats subframe 0's last 36 samples twice at gain 0.049805.
    for (std::size_t j = 0; j < 72; ++j)
        EXPECT_EQ(d.history[72 - 30 + j], 0.049805 * d.history[36 + j % 36 - 30]) << j;
}

TEST(Ds2SpDecoder, MaximalPulsesGiveTheLatticeResponse) {
    // Worked out with an independent model of the lattice (double precision).
    struct Expected {
        std::size_t index;
        double value;
    };
    const Expected expected[] = {
        {0, 0.0},
        {64, 0.0},
        {65, 4757.995},
        {66, 14910.44453744415},
        {70, 53724.31788112529},
        {71, 61569.59933375606},
        {72, 66663.36178522698},
        {100, 51700.27233040516},
        {143, 14829.498916312914},
        {144, 14549.988531885941},
        {200, 1489.5481827733158},
        {287, 28.3658231061166},
    };
    Ds2SpDecoder d;
    SpSamples out = decode_ds2_sp_frame(d, encoder::pack_sp_frame(loud_frame()));
    for (const auto& e : expected) EXPECT_NEAR(out[e.index], e.value, 1e-9) << e.index;
    // Not limited to the 16-bit range.
    EXPECT_GT(*std::max_element(out.begin(), out.end()), 32768.0);
}

TEST(Ds2SpDecoder, OutOfRangePulseIndexRepeatsTheTopPosition) {
    SpFrameParams p;
    auto& s = p.subframes[3];
    s.pulse_index = 1473109704;
    s.fixed_gain = 63;
    s.pulse.fill(7);
    Ds2SpDecoder d;
    decode_ds2_sp_frame(d, encoder::pack_sp_frame(p));
    // Subframe 3 sits at history[186 …]; earlier subframes were silent.
    const double pulse = 5000.0 * 0.951599;
    for (std::size_t j = 0; j < 72; ++j) {
        const double want = j == 71 ? pulse + pulse : j <= 4 ? pulse : 0.0;
        EXPECT_EQ(d.history[186 + j], want) << j;
    }
}

TEST(Ds2SpDecoder, UsesLagBase140) {
    // Pitch code 150 gives lag 140 in subframe 1 (139 in DSS SP): pulses at
    // positions 0 … 6 of subframe 0 come back 140 samples later, that is at
    // samples 68 … 71 of subframe 1.
    SpFrameParams p;
    p.pitch_code = 150;
    p.subframes[0].pulse_index = 0;
    p.subframes[0].fixed_gain = 63;
    p.subframes[0].pulse.fill(7);
    p.subframes[1].adaptive_gain = 31;  // 2.0
    Ds2SpDecoder d;
    decode_ds2_sp_frame(d, encoder::pack_sp_frame(p));
    const double pulse = 5000.0 * 0.951599;
    for (std::size_t j = 0; j < 72; ++j) EXPECT_EQ(d.history[42 + j], j >= 68 ? 2.0 * pulse : 0.0) << j;
}

}  // namespace
}  // namespace dovar::dss
