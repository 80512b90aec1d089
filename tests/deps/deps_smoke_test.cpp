// The prebuilt and cached dependencies link and start.
#include <gtest/gtest.h>
#include <llama.h>
#include <simsimd/simsimd.h>

#include <array>
#include <filesystem>

TEST(deps_smoke, LlamaBackendStartsAndStops) {
    llama_backend_init();
    EXPECT_GT(llama_max_devices(), 0u);
    llama_backend_free();
}

TEST(deps_smoke, SimsimdInt8DotProduct) {
    const std::array<simsimd_i8_t, 5> a{1, -2, 3, 4, 127};
    const std::array<simsimd_i8_t, 5> b{5, 6, -7, 8, 1};
    simsimd_distance_t result = 0;
    simsimd_dot_i8(a.data(), b.data(), a.size(), &result);
    // The products sum to 131, past the int8 maximum of 127, so a sum kept in eight bits would
    // fail here.
    EXPECT_DOUBLE_EQ(result, 5 - 12 - 21 + 32 + 127);
}

TEST(deps_smoke, SileroModelShipped) {
    // file_size throws when the path does not exist, which GoogleTest reports as a failure.
    EXPECT_GT(std::filesystem::file_size(DOVAR_SILERO_VAD_MODEL), 1000u);
}
