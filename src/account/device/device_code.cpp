/*
 * Derives a short, readable device code from the SHA-256 of a public key, the same for the same
 * key.
 */
#include "dovar/account/device_code.hpp"

#include <openssl/sha.h>

namespace dovar::account {

std::string device_code(std::span<const std::uint8_t, 32> public_key) {
    static constexpr char kAlphabet[] = "0123456789ABCDEFGHJKMNPQRSTVWXYZ";
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(public_key.data(), public_key.size(), digest.data());
    std::uint64_t bits = 0;
    // Five bytes give 40 bits, exactly eight characters of five bits, printed highest first as
    // TV-XXXX-XXXX. A first byte of 0x08 starts the code with '1'.
    for (int i = 0; i < 5; ++i) bits = (bits << 8) | digest[static_cast<std::size_t>(i)];
    std::string code = "TV-";
    for (int group = 7; group >= 0; --group) {
        code.push_back(kAlphabet[(bits >> (5 * group)) & 0x1f]);
        if (group == 4) code.push_back('-');
    }
    return code;
}

}  // namespace dovar::account
