/*
 * Supplies random bytes, integers, buffers and keys from the kernel's getrandom. Every helper ends
 * in the same fill loop, which either fills the whole span or aborts the process, so callers have
 * no error to handle.
 */
#include "dovar/common/random.hpp"

#include <sys/random.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

namespace dovar {

void random_bytes(std::span<std::uint8_t> out) noexcept {
    std::size_t done = 0;
    while (done < out.size()) {
        // Large requests may come back short; ask again for the rest.
        const ssize_t n = getrandom(out.data() + done, out.size() - done, 0);
        if (n > 0) {
            done += static_cast<std::size_t>(n);
            continue;
        }
        // A signal interrupted the call before it delivered anything; the same request is
        // repeated.
        if (n < 0 && errno == EINTR) continue;
        // A return of 0 sets no errno, so EIO stands in for the message.
        const int err = n < 0 ? errno : EIO;
        std::fprintf(stderr, "dovar: the system cannot provide random bytes (getrandom: %s)\n", std::strerror(err));
        std::fflush(stderr);
        std::abort();
    }
}

void random_bytes(std::span<std::byte> out) noexcept {
    random_bytes(std::span<std::uint8_t>(reinterpret_cast<std::uint8_t*>(out.data()), out.size()));
}

std::uint32_t random_u32() noexcept {
    std::uint32_t v;
    random_bytes(std::as_writable_bytes(std::span(&v, 1)));
    return v;
}

std::uint64_t random_u64() noexcept {
    std::uint64_t v;
    random_bytes(std::as_writable_bytes(std::span(&v, 1)));
    return v;
}

std::uint64_t random_below(std::uint64_t bound) noexcept {
    // The remainder by zero below would be undefined.
    if (bound == 0) return 0;
    // Reject the top partial block so every residue is equally likely.
    const std::uint64_t limit = UINT64_MAX - (UINT64_MAX % bound + 1) % bound;
    for (;;) {
        const std::uint64_t v = random_u64();
        if (v <= limit) return v % bound;
    }
}

std::vector<std::uint8_t> random_vector(std::size_t size) {
    std::vector<std::uint8_t> v(size);
    random_bytes(std::span<std::uint8_t>(v));
    return v;
}

SecureBytes random_secure_bytes(std::size_t size) {
    SecureBytes v(size);
    random_bytes(std::span<std::uint8_t>(v));
    return v;
}

Key32 random_key32() noexcept {
    Key32 k;
    random_bytes(k.bytes());
    return k;
}

}  // namespace dovar
