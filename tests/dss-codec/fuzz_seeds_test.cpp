#include <gtest/gtest.h>

#include <ostream>
#include <random>

#include "fuzz/targets.hpp"

namespace dovar::dss::fuzz {
void PrintTo(const Target& t, std::ostream* os) { *os << t.name; }

namespace {

class FuzzSeeds : public ::testing::TestWithParam<Target> {};

// The entries over their seeds, cut short and with bytes flipped, so that
// they keep compiling and their invariants hold on the inputs we know.
TEST_P(FuzzSeeds, EntryHoldsOnSeedsAndTheirMutations) {
    const Target& t = GetParam();
    auto seeds = t.seeds();
    ASSERT_FALSE(seeds.empty());
    std::mt19937_64 rng(5);
    EXPECT_EQ(t.entry(nullptr, 0), 0);
    for (const auto& seed : seeds) {
        EXPECT_LE(seed.size(), 65536u);
        EXPECT_EQ(t.entry(seed.data(), seed.size()), 0);
        for (std::size_t cut : {std::size_t{1}, std::size_t{4}, std::size_t{1541}, seed.size() / 2, seed.size() - 1}) {
            if (cut < seed.size()) {
                EXPECT_EQ(t.entry(seed.data(), cut), 0);
            }
        }
        for (int i = 0; i < 8; ++i) {
            Bytes m = seed;
            for (int j = 0; j < 4; ++j) m[rng() % m.size()] ^= static_cast<std::uint8_t>(1u << (rng() % 8));
            EXPECT_EQ(t.entry(m.data(), m.size()), 0);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(Targets, FuzzSeeds, ::testing::ValuesIn(targets().begin(), targets().end()),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace dovar::dss::fuzz
