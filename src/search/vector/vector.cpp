/*
 * Shrinks float vectors to int8 codes or to one sign bit per value, and compares the results by
 * dot product, Hamming distance or cosine. The quantizers share round_code, so both keep codes
 * within ±127 and turn NaN into 0. The SimSIMD-backed comparisons go through warm_kernels first;
 * the scalar ones are plain loops that need no set-up. Codes travel as text through the Base64
 * pair at the end.
 */
#include "dovar/search/vector.hpp"

#include <simsimd/simsimd.h>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <mutex>

#include "dovar/common/base64.hpp"

namespace dovar::search {
namespace {

constexpr float kQuantEpsilon = 1.1920929e-7f;  // 2^-23

// Rounds half away from zero, clamps to ±127.
std::int8_t round_code(float t) noexcept {
    const float r = std::round(t);  // std::round rounds halves away from zero
    if (std::isnan(r)) return 0;
    // The negated test sends negative infinity and everything below -127 to -127. The code -128
    // never comes out, so the range is symmetric and a code can change sign without overflow.
    if (!(r >= -127.0f)) return -127;
    if (r > 127.0f) return 127;
    return static_cast<std::int8_t>(r);
}

// SimSIMD picks a kernel through an unsynchronised static on the first call
// of each function; one call under call_once makes the later ones read-only.
void warm_kernels() noexcept {
    static std::once_flag once;
    std::call_once(once, [] {
        const simsimd_i8_t a[1] = {1};
        const simsimd_b8_t b[1] = {1};
        simsimd_distance_t d = 0;
        simsimd_dot_i8(a, a, 1, &d);
        simsimd_hamming_b8(b, b, 1, &d);
    });
}

std::string capability_name(simsimd_capability_t c) {
    if (c & simsimd_cap_sapphire_k) return "sapphire";
    if (c & simsimd_cap_genoa_k) return "genoa";
    if (c & simsimd_cap_turin_k) return "turin";
    if (c & simsimd_cap_ice_k) return "ice";
    if (c & simsimd_cap_skylake_k) return "skylake";
    if (c & simsimd_cap_haswell_k) return "haswell";
    return "serial";
}

}  // namespace

// Scales by the vector's own largest magnitude, so that value lands on ±127 and code times scale
// gives back roughly the input. For {1.27, -0.5, 0.254} the maximum is 1.27, the scale 0.01 and
// the codes 127, -50 and 25. NaN is left out of the maximum and coded as 0.
ScaledCodes quantize_vector(std::span<const float> values) {
    ScaledCodes out;
    out.codes.assign(values.size(), 0);
    float m = 0.0f;
    for (const float x : values) {
        if (std::isnan(x)) continue;
        m = std::max(m, std::fabs(x));
    }
    // A vector that is empty or practically zero returns here with all codes 0 and the scale as
    // ScaledCodes initialises it, which also keeps the division below away from a zero scale.
    if (m <= kQuantEpsilon) return out;
    out.scale = m / 127.0f;
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float x = values[i];
        out.codes[i] = std::isnan(x) ? std::int8_t{0} : round_code(x / out.scale);
    }
    return out;
}

// Uses the fixed factor 127 instead of a scale per vector, so codes of different vectors compare
// directly and no scale needs storing. 0.5 becomes 63.5 and rounds to 64; -1.7 is first clamped to
// -1 and gives -127.
std::vector<std::int8_t> quantize_unit_vector(std::span<const float> values) {
    std::vector<std::int8_t> out(values.size(), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        const float x = values[i];
        if (std::isnan(x)) continue;
        out[i] = round_code(std::clamp(x, -1.0f, 1.0f) * 127.0f);
    }
    return out;
}

// Adds one row of bits behind what out already holds, starting on a fresh byte. Value i goes to
// bit i % 8 of byte i / 8, lowest bit first, and only values above zero set it: {0.3, -0.2, 0, 1}
// sets bits 0 and 3, which is 0x09. NaN fails the comparison and leaves its bit clear.
void append_sign_bits(std::span<const float> values, std::vector<std::uint8_t>& out) {
    const std::size_t base = out.size();
    out.resize(base + sign_byte_count(values.size()), 0);
    for (std::size_t i = 0; i < values.size(); ++i) {
        if (values[i] > 0.0f) out[base + i / 8] |= static_cast<std::uint8_t>(1u << (i % 8));
    }
}

void append_code_sign_bits(std::span<const std::int8_t> codes, float scale, std::vector<std::uint8_t>& out) {
    const std::size_t base = out.size();
    out.resize(base + sign_byte_count(codes.size()), 0);
    write_code_sign_bits(codes, scale, out.data() + base);
}

// The caller must provide sign_byte_count(codes.size()) writable bytes at out. They are cleared
// first, so the early return for a zero or NaN scale still leaves a complete row of zero bits. The
// bit order matches append_sign_bits, which lets rows from both be compared.
void write_code_sign_bits(std::span<const std::int8_t> codes, float scale, std::uint8_t* out) noexcept {
    const std::size_t n = codes.size();
    std::memset(out, 0, sign_byte_count(n));
    // A code times a finite non-zero scale never underflows to zero, so the
    // value's sign is the code's sign, flipped by a negative scale; a zero or
    // NaN scale gives no positive value. Whole bytes at a time: loads build
    // these for every stored row.
    const bool positive = scale > 0.0f;
    if (!positive && !(scale < 0.0f)) return;
    std::uint8_t* dst = out;
    const std::int8_t* src = codes.data();
    std::size_t i = 0;
#if defined(__SSE2__)
    // Sixteen codes at a time: the mask's bit k is code i + k, least
    // significant first, as the bytes want it.
    const __m128i zero = _mm_setzero_si128();
    for (; i + 16 <= n; i += 16) {
        const __m128i c = _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + i));
        const __m128i set = positive ? _mm_cmpgt_epi8(c, zero) : _mm_cmpgt_epi8(zero, c);
        const auto bits = static_cast<unsigned>(_mm_movemask_epi8(set));
        dst[i / 8] = static_cast<std::uint8_t>(bits & 0xFFu);
        dst[i / 8 + 1] = static_cast<std::uint8_t>(bits >> 8);
    }
#endif
    // Takes what the SSE2 loop left, or the whole input where SSE2 is absent. i is a multiple of 8
    // here, so i / 8 is a fresh byte. With 20 codes the vector loop covers 0 to 15 and this one
    // packs the last 4 into byte 2.
    for (; i < n; i += 8) {
        const std::size_t m = std::min<std::size_t>(8, n - i);
        std::uint8_t byte = 0;
        for (std::size_t k = 0; k < m; ++k) {
            const std::int8_t c = src[i + k];
            byte |= static_cast<std::uint8_t>(static_cast<unsigned>(positive ? c > 0 : c < 0) << k);
        }
        dst[i / 8] = byte;
    }
}

std::vector<std::uint8_t> sign_bits(std::span<const float> values) {
    std::vector<std::uint8_t> out;
    append_sign_bits(values, out);
    return out;
}

// Only the length of a is passed on, so b must be at least as long. An empty a returns before any
// kernel runs.
std::int32_t dot_i8(std::span<const std::int8_t> a, std::span<const std::int8_t> b) noexcept {
    if (a.empty()) return 0;
    warm_kernels();
    simsimd_distance_t d = 0;
    simsimd_dot_i8(reinterpret_cast<const simsimd_i8_t*>(a.data()), reinterpret_cast<const simsimd_i8_t*>(b.data()),
                   a.size(), &d);
    return static_cast<std::int32_t>(d);
}

std::uint32_t hamming_bits(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    if (a.empty()) return 0;
    warm_kernels();
    simsimd_distance_t d = 0;
    // n counts bytes here, not bits.
    simsimd_hamming_b8(reinterpret_cast<const simsimd_b8_t*>(a.data()), reinterpret_cast<const simsimd_b8_t*>(b.data()),
                       a.size(), &d);
    return static_cast<std::uint32_t>(d);
}

// No product exceeds 16384 in magnitude, so the 32-bit sum cannot overflow for up to 131071 codes.
// As in dot_i8, b must not be shorter than a.
std::int32_t dot_i8_scalar(std::span<const std::int8_t> a, std::span<const std::int8_t> b) noexcept {
    std::int32_t sum = 0;
    for (std::size_t i = 0; i < a.size(); ++i) sum += static_cast<std::int32_t>(a[i]) * static_cast<std::int32_t>(b[i]);
    return sum;
}

std::uint32_t hamming_bits_scalar(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept {
    std::uint32_t n = 0;
    for (std::size_t i = 0; i < a.size(); ++i) n += static_cast<std::uint32_t>(std::popcount(static_cast<unsigned>(a[i] ^ b[i])));
    return n;
}

// Estimates the dot product of the two original vectors, since each value is about code times
// scale. A code sum of 5000 with scales 0.01 and 0.02 gives 1.0. Float products depend on grouping
// in the last bits, so regrouping can change scores slightly.
float scaled_dot(std::span<const std::int8_t> q, float sq, std::span<const std::int8_t> r, float sr) noexcept {
    const auto sum = static_cast<float>(dot_i8(q, r));
    return (sq * sum) * sr;
}

// Needs no scales, because they cancel out in a cosine. {3, 4} against {4, 3} gives dot 24 and
// squared norms 25 and 25, so 24 / 25 = 0.96. Empty input, unequal lengths or an all-zero vector
// have no cosine and give nullopt.
std::optional<float> unit_code_cosine(std::span<const std::int8_t> a, std::span<const std::int8_t> b) noexcept {
    if (a.empty() || a.size() != b.size()) return std::nullopt;
    std::int64_t dot = 0;
    std::int64_t na = 0;
    std::int64_t nb = 0;
    for (std::size_t i = 0; i < a.size(); ++i) {
        dot += std::int64_t{a[i]} * b[i];
        na += std::int64_t{a[i]} * a[i];
        nb += std::int64_t{b[i]} * b[i];
    }
    if (na == 0 || nb == 0) return std::nullopt;
    const float roots = std::sqrt(static_cast<float>(na)) * std::sqrt(static_cast<float>(nb));
    return static_cast<float>(dot) / roots;
}

std::string vector_kernel_names() {
    warm_kernels();
    const simsimd_capability_t caps = simsimd_capabilities();
    simsimd_kernel_punned_t dot = nullptr;
    simsimd_kernel_punned_t ham = nullptr;
    simsimd_capability_t dot_cap = simsimd_cap_serial_k;
    simsimd_capability_t ham_cap = simsimd_cap_serial_k;
    simsimd_find_kernel_punned(simsimd_metric_dot_k, simsimd_datatype_i8_k, caps, simsimd_cap_any_k, &dot, &dot_cap);
    simsimd_find_kernel_punned(simsimd_metric_hamming_k, simsimd_datatype_b8_k, caps, simsimd_cap_any_k, &ham,
                               &ham_cap);
    return "dot_i8 " + capability_name(dot_cap) + ", hamming_b8 " + capability_name(ham_cap);
}

std::string Base64Codes::encode(std::span<const std::int8_t> codes) {
    return base64_encode(Base64::Standard,
                         ByteSpan(reinterpret_cast<const std::uint8_t*>(codes.data()), codes.size()));
}

// On malformed text out keeps its old contents; on success they are replaced. Bytes are
// reinterpreted as signed, so 0xFF reads back as -1, the mirror of encode.
bool Base64Codes::decode(std::string_view text, std::vector<std::int8_t>& out) {
    auto bytes = base64_decode(Base64::Standard, text);
    if (!bytes) return false;
    out.assign(reinterpret_cast<const std::int8_t*>(bytes->data()),
               reinterpret_cast<const std::int8_t*>(bytes->data()) + bytes->size());
    return true;
}

}  // namespace dovar::search
