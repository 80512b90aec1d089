#pragma once
// Quantised embedding vectors: scaled int8 codes (one scale per vector) for
// the search index and the query, unit codes (code / 127) for normalised
// vectors, sign bits for the coarse prefilter, and the exact integer kernels.

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/json.hpp"

namespace dovar::search {

struct ScaledCodes {
    std::vector<std::int8_t> codes;
    float scale = 0.0f;
};

// Codes of the components and the scale max|x| / 127; all zero (scale 0)
// when the largest magnitude is at most 2^-23. NaN components are skipped
// when finding the maximum and get code 0.
ScaledCodes quantize_vector(std::span<const float> values);

// Unit codes: each component clamped to [-1, 1], times 127, rounded half away
// from zero.
std::vector<std::int8_t> quantize_unit_vector(std::span<const float> values);

constexpr std::size_t sign_byte_count(std::size_t dims) noexcept { return (dims + 7) / 8; }

// Bit i (byte i / 8, bit i % 8, least significant first) set where the
// component is greater than 0; appended to `out`.
void append_sign_bits(std::span<const float> values, std::vector<std::uint8_t>& out);
// The same from codes: set where code × scale (a 32-bit product) is positive.
void append_code_sign_bits(std::span<const std::int8_t> codes, float scale, std::vector<std::uint8_t>& out);
// The same into sign_byte_count(codes.size()) bytes at `out`.
void write_code_sign_bits(std::span<const std::int8_t> codes, float scale, std::uint8_t* out) noexcept;
std::vector<std::uint8_t> sign_bits(std::span<const float> values);

// Σ a[i]·b[i] exactly, on the SimSIMD kernel of this processor. Equal lengths.
std::int32_t dot_i8(std::span<const std::int8_t> a, std::span<const std::int8_t> b) noexcept;
// Differing bits of two equally long sign-bit rows, on the SimSIMD kernel.
std::uint32_t hamming_bits(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;
// The plain loops the kernels must equal.
std::int32_t dot_i8_scalar(std::span<const std::int8_t> a, std::span<const std::int8_t> b) noexcept;
std::uint32_t hamming_bits_scalar(std::span<const std::uint8_t> a, std::span<const std::uint8_t> b) noexcept;

// (sq × Σ q·r) × sr, the sum converted to float first.
float scaled_dot(std::span<const std::int8_t> q, float sq, std::span<const std::int8_t> r, float sr) noexcept;

// Cosine of two unit-code lists; none for different or zero lengths or a
// zero norm.
std::optional<float> unit_code_cosine(std::span<const std::int8_t> a, std::span<const std::int8_t> b) noexcept;

// The capability names of the kernels chosen for the int8 dot product and the
// binary Hamming distance ("haswell", "ice", "serial", …).
std::string vector_kernel_names();

// One chunk's vector as exchanged; codes in JSON as padded standard base64.
struct PackedVector {
    std::string hash;
    float scale = 0.0f;
    std::vector<std::int8_t> codes;
    bool operator==(const PackedVector&) const = default;
};

// All chunk vectors of one source.
struct VectorPack {
    std::string modelId;
    std::uint64_t dimensions = 0;
    std::vector<PackedVector> chunks;
    bool operator==(const VectorPack&) const = default;
};

// int8 codes as padded standard base64 text of their bytes.
struct Base64Codes {
    template <class Src>
    static bool read(Src& src, std::vector<std::int8_t>& out);
    template <class W>
    static void write(W& w, const std::vector<std::int8_t>& v) {
        w.string(encode(v));
    }
    static std::string encode(std::span<const std::int8_t> codes);
    static bool decode(std::string_view text, std::vector<std::int8_t>& out);
};

template <class Src>
bool Base64Codes::read(Src& src, std::vector<std::int8_t>& out) {
    std::string text;
    if (!json::Codec<std::string>::read(src, text)) return false;
    // Text that does not decode leaves no codes: the index then skips the
    // chunk as one of the wrong length, and the rest of the pack still counts.
    if (!decode(text, out)) out.clear();
    return true;
}

// A scale is required: a non-finite one is written as 0 so that the pack
// still reads on every device.
struct FiniteScale {
    template <class Src>
    static bool read(Src& src, float& out) {
        return json::Codec<float>::read(src, out);
    }
    template <class W>
    static void write(W& w, float v) {
        w.f32(std::isfinite(v) ? v : 0.0f);
    }
};

constexpr auto json_record(std::type_identity<PackedVector>) {
    using namespace json;
    return record("PackedVector", field("hash", &PackedVector::hash), field<FiniteScale>("scale", &PackedVector::scale),
                  field<Base64Codes>("codes", &PackedVector::codes));
}

constexpr auto json_record(std::type_identity<VectorPack>) {
    using namespace json;
    return record("VectorPack", field("modelId", &VectorPack::modelId),
                  field("dimensions", &VectorPack::dimensions), field("chunks", &VectorPack::chunks));
}

}  // namespace dovar::search
