// Scaled and unit codes, sign bits, the kernels against the plain loops and
// the exchanged vector pack.

#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <limits>
#include <random>

#include "dovar/search/vector.hpp"

namespace dovar::search {
namespace {

constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

TEST(QuantizeTest, CodesAndScalesOfTheEdgeCases) {
    struct Case {
        const char* name;
        std::vector<float> in;
        std::vector<std::int8_t> codes;
        float scale;
    };
    // The largest magnitude must exceed this value for a vector to get a scale; nextafter gives
    // the next float up, so the two cases pin the limit from both sides.
    const float eps = 1.1920929e-7f;
    const float above = std::nextafter(eps, 1.0f);
    // The scale is the largest magnitude divided by 127. For the example case, -0.25 / (0.5 / 127)
    // = -63.5, which rounds away from zero to -64.
    const std::vector<Case> cases = {
        {"empty", {}, {}, 0.0f},
        {"example", {0.5f, -0.25f, 0.0f}, {127, -64, 0}, 0.5f / 127.0f},
        {"epsilon is zero", {eps, -eps}, {0, 0}, 0.0f},
        {"just above epsilon", {above}, {127}, above / 127.0f},
        {"NaN skipped", {kNaN, 1.0f}, {0, 127}, 1.0f / 127.0f},
        {"all zero", {0.0f, -0.0f}, {0, 0}, 0.0f},
        // Scale 1: half steps round away from zero both ways.
        {"half steps", {127.0f, 2.5f, -2.5f}, {127, 3, -3}, 1.0f},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const ScaledCodes q = quantize_vector(c.in);
        EXPECT_EQ(q.codes, c.codes);
        EXPECT_EQ(q.scale, c.scale);
        EXPECT_EQ(sign_bits(c.in).size(), sign_byte_count(c.in.size()));
    }
}

TEST(QuantizeTest, SignBitsLeastSignificantFirstAndPaddedWithZeros) {
    // Bits 0, 4, 5 and 7 are set for 1, 2, 3 and 5, giving 1 + 16 + 32 + 128 = 0xB1; zero and NaN
    // set none. The ninth value starts a second byte, whose upper seven bits stay 0.
    const std::vector<float> v = {1, -1, 0, kNaN, 2, 3, -2, 5, 0.5f};
    EXPECT_EQ(sign_bits(v), (std::vector<std::uint8_t>{0xB1, 0x01}));
    // The largest value, 5, sets the scale, so 0.5 still gets code 13 and its sign survives
    // quantizing.
    const ScaledCodes q = quantize_vector(v);
    std::vector<std::uint8_t> from_codes;
    append_code_sign_bits(q.codes, q.scale, from_codes);
    EXPECT_EQ(from_codes, sign_bits(v));
    // A zero scale sets no bit, so such a row scores 0 against anything.
    std::vector<std::uint8_t> zero;
    append_code_sign_bits(q.codes, 0.0f, zero);
    EXPECT_EQ(zero, (std::vector<std::uint8_t>{0, 0}));
    // A negative scale flips every sign; a NaN scale sets none. Appending
    // keeps what is there.
    std::vector<std::uint8_t> flipped = {0x7F};
    append_code_sign_bits(q.codes, -q.scale, flipped);
    std::vector<float> negated;
    for (const float x : v) negated.push_back(-x);
    std::vector<std::uint8_t> expected = {0x7F};
    for (const std::uint8_t b : sign_bits(negated)) expected.push_back(b);
    EXPECT_EQ(flipped, expected);
    std::vector<std::uint8_t> nan_scale;
    append_code_sign_bits(q.codes, kNaN, nan_scale);
    EXPECT_EQ(nan_scale, (std::vector<std::uint8_t>{0, 0}));
    const ScaledCodes query = quantize_vector(std::vector<float>(9, 0.3f));
    EXPECT_EQ(scaled_dot(query.codes, query.scale, q.codes, 0.0f), 0.0f);
}

// Rows of every length around the sixteen-code steps, against the floats'
// own sign bits; every byte of the target is written.
TEST(QuantizeTest, CodeSignBitsOfEveryLengthAndScale) {
    for (std::size_t n = 1; n <= 40; ++n) {
        std::vector<std::int8_t> codes(n);
        // The term before the subtraction lies between 0 and 254, so codes stay within -127 to
        // 127: i = 0 gives -127, i = 4 gives 148 - 127 = 21.
        for (std::size_t i = 0; i < n; ++i) codes[i] = static_cast<std::int8_t>(static_cast<int>(i * 37 % 255) - 127);
        // Puts a zero code in every row; for n = 1 it is the only one.
        codes[n / 2] = 0;
        for (const float scale : {0.5f, -0.25f, 0.0f, kNaN}) {
            SCOPED_TRACE(testing::Message() << n << " codes, scale " << scale);
            std::vector<float> values;
            for (const std::int8_t c : codes) values.push_back(static_cast<float>(c) * scale);
            // Filled with a mix of set and clear bits, so that a byte left untouched or merged
            // with its old content can show up.
            std::vector<std::uint8_t> written(sign_byte_count(n), 0xAA);
            write_code_sign_bits(codes, scale, written.data());
            EXPECT_EQ(written, sign_bits(values));
        }
    }
}

TEST(QuantizeTest, UnitCodesAndTheirCosine) {
    // Values are taken as lying in -1 to 1: 1.5 is cut to 1, 0.5 * 127 = 63.5 rounds to 64, and
    // NaN becomes 0.
    EXPECT_EQ(quantize_unit_vector(std::vector<float>{1.5f, -1.0f, 0.5f, kNaN}),
              (std::vector<std::int8_t>{127, -127, 64, 0}));
    const std::vector<std::int8_t> a = {127, 0};
    const std::vector<std::int8_t> b = {127, 127};
    ASSERT_TRUE(unit_code_cosine(a, b));
    // The dot product is 127 * 127 and the lengths are 127 and 127 * sqrt(2), so the factor 127
    // cancels out.
    EXPECT_FLOAT_EQ(*unit_code_cosine(a, b), 1.0f / std::sqrt(2.0f));
    // Unequal lengths, empty input and a vector of zero length have no cosine, so the result is
    // empty rather than 0.
    EXPECT_FALSE(unit_code_cosine(a, std::vector<std::int8_t>{127}));
    EXPECT_FALSE(unit_code_cosine({}, {}));
    EXPECT_FALSE(unit_code_cosine(a, std::vector<std::int8_t>{0, 0}));
}

TEST(KernelTest, SimsimdEqualsThePlainLoops) {
    std::printf("vector kernels: %s\n", vector_kernel_names().c_str());
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(42);
    std::uniform_int_distribution<int> code(-127, 127);
    // Lengths around 8 and 64 bring in leftover elements after whole blocks; at 1536 the extreme
    // rounds sum to 1536 * 127 * 127 = 24,774,144 in magnitude, far beyond 16 bits.
    for (const std::size_t d : {1u, 7u, 8u, 9u, 63u, 64u, 1024u, 1536u}) {
        SCOPED_TRACE(d);
        for (int round = 0; round < 20; ++round) {
            std::vector<std::int8_t> a(d);
            std::vector<std::int8_t> b(d);
            for (std::size_t i = 0; i < d; ++i) {
                // Extremes and zeros as well as random codes.
                a[i] = static_cast<std::int8_t>(round == 0 ? 127 : round == 1 ? -127 : round == 2 ? 0 : code(rng));
                b[i] = static_cast<std::int8_t>(round == 0 ? 127 : round == 1 ? 127 : code(rng));
            }
            EXPECT_EQ(dot_i8(a, b), dot_i8_scalar(a, b));
            std::vector<std::uint8_t> sa;
            std::vector<std::uint8_t> sb;
            append_code_sign_bits(a, 1.0f, sa);
            append_code_sign_bits(b, 1.0f, sb);
            EXPECT_EQ(hamming_bits(sa, sb), hamming_bits_scalar(sa, sb));
            // Padding bits count too: with d = 1 and a code of 127, sa is 0x01 and lies 7 bits
            // from 0xFF.
            const std::vector<std::uint8_t> ones(sa.size(), 0xFF);
            EXPECT_EQ(hamming_bits(sa, ones), hamming_bits_scalar(sa, ones));
        }
    }
}

TEST(VectorPackTest, JsonIsExactAndReadsBack) {
    const VectorPack pack{"emb", 3, {{"ab", 0.5f, {1, -1, 127}}, {"cd", 0.0f, {}}}};
    const std::string text = json::to_json(pack);
    // The codes travel as base64 of their bytes: 1, -1, 127 are 01 FF 7F, which encodes to Af9/.
    EXPECT_EQ(text, R"({"modelId":"emb","dimensions":3,"chunks":[{"hash":"ab","scale":0.5,"codes":"Af9/"},)"
                    R"({"hash":"cd","scale":0.0,"codes":""}]})");
    auto back = json::from_text<VectorPack>(text);
    ASSERT_TRUE(back) << back.error().message;
    EXPECT_EQ(*back, pack);
    // Codes that do not decode leave the chunk without codes; the pack still reads.
    auto bad = json::from_text<VectorPack>(R"({"modelId":"e","dimensions":1,"chunks":[{"hash":"a","scale":1,"codes":"Af9"}]})");
    ASSERT_TRUE(bad) << bad.error().message;
    EXPECT_TRUE(bad->chunks.at(0).codes.empty());
}

}  // namespace
}  // namespace dovar::search
