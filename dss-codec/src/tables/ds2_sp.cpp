/*
 * Derives floating-point tables for two decoders from shared integer tables, with some entries
 * written out by hand. The DS2 filter table is built first; the Grundig one copies its first 13
 * rows and fills the last row separately.
 */
#include "tables/ds2_sp.hpp"

#include "tables/dss_sp.hpp"

namespace dovar::dss {

namespace {

// The integer rows scaled to 1.0 = 32768. The device's own values differ from
// these by less than half of 1/32768; where they are known they replace them.
constexpr std::array<std::array<double, 32>, 14> make_ds2_codebook() {
    std::array<std::array<double, 32>, 14> t{};
    // Row 13 is left out because it gets its own values below. Entries past a row's size keep the
    // zero from the initialisation of t.
    for (std::size_t r = 0; r < 13; ++r)
        for (std::size_t i = 0; i < SP_ROW_SIZES[r]; ++i)
            t[r][i] = static_cast<double>(DSS_SP_FILTER_CODEBOOK[r][i]) / 32768.0;
    // These three must follow the loop, which would otherwise write the scaled integers over them.
    t[0][0] = -0.996489644050598;
    t[0][1] = -0.9944748282432558;
    t[0][2] = -0.9922735691070556;
    constexpr std::array<double, 8> row13{-11238, -7222, -4040, -1406, 971, 3322, 6008, 9697};
    for (std::size_t i = 0; i < 8; ++i) t[13][i] = row13[i] / 32768.0;
    return t;
}

constexpr std::array<double, 14 * 32> make_grundig_codebook() {
    std::array<double, 14 * 32> t{};
    auto ds2 = make_ds2_codebook();
    // The zero padding and the three replaced values of row 0 are copied too. Row 2, entry 5 lands
    // at 32 * 2 + 5 = 69.
    for (std::size_t r = 0; r < 13; ++r)
        for (std::size_t i = 0; i < 32; ++i) t[32 * r + i] = ds2[r][i];
    for (std::size_t i = 0; i < 8; ++i) t[32 * 13 + i] = static_cast<double>(DSS_SP_FILTER_CODEBOOK[13][i]) / 32768.0;
    // Replaces entry 416, which the loop above has just filled.
    t[32 * 13] = -0.3429877161979676;
    return t;
}

// The scale is the integer that stands for 1.0: with 2048.0 a value of 1024 becomes 0.5, and with
// 1.0 only the type changes.
template <std::size_t N>
constexpr std::array<double, N> scaled(const std::array<std::int64_t, N>& values, double scale) {
    std::array<double, N> t{};
    for (std::size_t i = 0; i < N; ++i) t[i] = static_cast<double>(values[i]) / scale;
    return t;
}

}  // namespace

const std::array<std::array<double, 32>, 14> DS2_SP_FILTER_CODEBOOK = make_ds2_codebook();

const std::array<double, 32> DS2_SP_ADAPTIVE_GAIN{
    0.049805, 0.112793, 0.175781, 0.238281, 0.30127,  0.364258, 0.427246, 0.490234,
    0.553223, 0.615723, 0.678711, 0.741699, 0.804688, 0.867676, 0.930176, 0.993164,
    1.056152, 1.119141, 1.182129, 1.245117, 1.307617, 1.370605, 1.433594, 1.496582,
    1.55957,  1.622559, 1.685059, 1.748047, 1.811035, 1.874023, 1.937012, 2.0};

const std::array<double, 64> DS2_SP_FIXED_GAIN = scaled(DSS_SP_FIXED_GAIN, 1.0);

const std::array<double, 8> DS2_SP_PULSE{-0.951599, -0.679718, -0.407837, -0.135956,
                                         0.135956,  0.407837,  0.679718,  0.951599};

const std::array<double, 14 * 32> GRUNDIG_SP_FILTER_CODEBOOK = make_grundig_codebook();
const std::array<double, 32> GRUNDIG_SP_ADAPTIVE_GAIN = scaled(DSS_SP_ADAPTIVE_GAIN, 2048.0);
const std::array<double, 8> GRUNDIG_SP_PULSE = scaled(DSS_SP_PULSE, 32768.0);

}  // namespace dovar::dss
