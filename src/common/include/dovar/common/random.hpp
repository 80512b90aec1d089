#pragma once
// Random bytes from the kernel (getrandom). There is no weaker fallback: when
// the kernel cannot provide them the process ends with a message on stderr.

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "dovar/common/secure.hpp"

namespace dovar {

void random_bytes(std::span<std::byte> out) noexcept;
void random_bytes(std::span<std::uint8_t> out) noexcept;

std::uint32_t random_u32() noexcept;
std::uint64_t random_u64() noexcept;
// Uniform in [0, bound); 0 when bound is 0.
std::uint64_t random_below(std::uint64_t bound) noexcept;

std::vector<std::uint8_t> random_vector(std::size_t size);
SecureBytes random_secure_bytes(std::size_t size);
Key32 random_key32() noexcept;

template <std::size_t N>
std::array<std::uint8_t, N> random_array() noexcept {
    std::array<std::uint8_t, N> a;
    random_bytes(std::span<std::uint8_t>(a));
    return a;
}

}  // namespace dovar
