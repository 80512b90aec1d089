/*
 * Turns Bech32 text into its human-readable part and the bytes it carries. decode_bytes runs
 * decode, which checks the characters, splits at the last '1' and feeds both halves through
 * polymod_step; it then compares the human-readable part and hands the 5-bit groups to to_bytes. A
 * failure at any step comes back as an empty optional. The functions share nothing but constant
 * tables.
 */
#include "bech32.h"

#include <array>

namespace dovar::storage::bech32 {
namespace {

constexpr std::string_view kAlphabet = "qpzry9x8gf2tvdw0s3jn54khce6mua7l";
constexpr std::size_t kChecksumSize = 6;

// Entries hold the index in kAlphabet, 'q' giving 0 and 'l' 31, or -1. Upper-case letters stay at
// -1, so decode lowers a character before the lookup.
constexpr std::array<std::int8_t, 128> make_reverse() {
    std::array<std::int8_t, 128> r{};
    for (auto& v : r) v = -1;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        r[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::int8_t>(i);
    return r;
}
constexpr auto kReverse = make_reverse();

std::uint32_t polymod_step(std::uint32_t chk, std::uint8_t value) {
    static constexpr std::uint32_t kGen[5] = {0x3b6a57b2, 0x26508e6d, 0x1ea119fa, 0x3d4233dd, 0x2a1462b3};
    // The state stays within 30 bits: the top five are shifted out here, and each one that is set
    // folds in its constant.
    const std::uint32_t top = chk >> 25;
    chk = ((chk & 0x1ffffff) << 5) ^ value;
    for (int i = 0; i < 5; ++i) {
        if ((top >> i) & 1) chk ^= kGen[i];
    }
    return chk;
}

char lower(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

}  // namespace

std::optional<Decoded> decode(std::string_view text) {
    bool has_lower = false;
    bool has_upper = false;
    for (const char c : text) {
        const auto u = static_cast<unsigned char>(c);
        // This also keeps later indexes into the 128-entry kReverse in range.
        if (u < 33 || u > 126) return std::nullopt;
        has_lower |= c >= 'a' && c <= 'z';
        has_upper |= c >= 'A' && c <= 'Z';
    }
    if (has_lower && has_upper) return std::nullopt;
    // The last '1' separates, because the alphabet has no '1' while the human-readable part may
    // contain one.
    const std::size_t sep = text.rfind('1');
    if (sep == std::string_view::npos || sep == 0 || text.size() - sep - 1 < kChecksumSize) return std::nullopt;

    Decoded out;
    out.hrp.reserve(sep);
    for (std::size_t i = 0; i < sep; ++i) out.hrp.push_back(lower(text[i]));

    std::uint32_t chk = 1;
    // The human-readable part enters as its high bits, a zero, then its low bits: 'a' (0x61) gives
    // 3, 0, 1.
    for (const char c : out.hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(static_cast<unsigned char>(c) >> 5));
    chk = polymod_step(chk, 0);
    for (const char c : out.hrp) chk = polymod_step(chk, static_cast<std::uint8_t>(c & 0x1f));

    out.data.reserve(text.size() - sep - 1);
    for (std::size_t i = sep + 1; i < text.size(); ++i) {
        const std::int8_t v = kReverse[static_cast<unsigned char>(lower(text[i]))];
        if (v < 0) return std::nullopt;
        chk = polymod_step(chk, static_cast<std::uint8_t>(v));
        out.data.push_back(static_cast<std::uint8_t>(v));
    }
    if (chk != 1) return std::nullopt;
    // The length test at the separator guarantees at least six groups here.
    out.data.resize(out.data.size() - kChecksumSize);
    return out;
}

std::optional<std::vector<std::uint8_t>> to_bytes(std::span<const std::uint8_t> groups) {
    std::vector<std::uint8_t> out;
    out.reserve(groups.size() * 5 / 8);
    std::uint32_t acc = 0;
    unsigned bits = 0;
    for (const std::uint8_t g : groups) {
        if (g > 31) return std::nullopt;
        // At most 7 bits are pending before the shift, so 12 are enough. Groups 31 and 28 make
        // 1020; the byte is 1020 >> 2 = 255 and the two bits left are zero.
        acc = ((acc << 5) | g) & 0xfff;
        bits += 5;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<std::uint8_t>(acc >> bits));
        }
    }
    if (bits >= 5 || (acc & ((1u << bits) - 1)) != 0) return std::nullopt;
    return out;
}

std::optional<std::vector<std::uint8_t>> decode_bytes(std::string_view text, std::string_view hrp) {
    auto decoded = decode(text);
    if (!decoded || decoded->hrp.size() != hrp.size()) return std::nullopt;
    for (std::size_t i = 0; i < hrp.size(); ++i) {
        if (decoded->hrp[i] != lower(hrp[i])) return std::nullopt;
    }
    return to_bytes(decoded->data);
}

}  // namespace dovar::storage::bech32
