/*
 * Turns bytes into base64 or hexadecimal text and back. The plain and secure base64 functions
 * share the templates encode_into and decode_into and differ only in the type of the output
 * buffer. Encoding computes the exact text length first and then fills it in. Decoding checks
 * characters, length and padding before it writes a byte, and then rejects leftover bits in the
 * last character. The variant picks the alphabet and whether "=" is written and required.
 */
#include "dovar/common/base64.hpp"

#include <array>

#include "dovar/common/hex.hpp"

namespace dovar {
namespace {

constexpr char kStandard[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kUrl[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

constexpr std::uint8_t kInvalid = 0xFF;

// Maps a character code to its 6-bit value, with kInvalid for whatever is outside the alphabet.
// Values stop at 63, so 0xFF can't clash with one. The cast to unsigned char keeps the index from
// going negative where char is signed.
constexpr std::array<std::uint8_t, 256> reverse_table(const char* alphabet) {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kInvalid;
    for (std::uint8_t i = 0; i < 64; ++i) t[static_cast<unsigned char>(alphabet[i])] = i;
    return t;
}

constexpr auto kStandardReverse = reverse_table(kStandard);
constexpr auto kUrlReverse = reverse_table(kUrl);

bool is_url(Base64 v) { return v == Base64::Url || v == Base64::UrlNoPad; }
bool pads(Base64 v) { return v == Base64::Standard || v == Base64::Url; }

// Three bytes make four characters. A remainder of one or two bytes fills a whole group when
// padded, otherwise it takes one character more than its bytes: 4 bytes give 8 or 6 characters, 5
// bytes give 8 or 7. encode_into writes through a raw pointer, so this count must match what it
// writes exactly.
std::size_t encoded_size(Base64 variant, std::size_t n) noexcept {
    if (pads(variant)) return (n + 2) / 3 * 4;
    return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1);
}

// Appends to `out`, which is grown once: a byte at a time costs a size check each.
template <class Out>
void encode_into(Base64 variant, ByteSpan in, Out& out) {
    const char* a = is_url(variant) ? kUrl : kStandard;
    const bool pad = pads(variant);
    const std::size_t at = out.size();
    out.resize(at + encoded_size(variant, in.size()));
    char* o = out.data() + at;
    std::size_t i = 0;
    for (; i + 3 <= in.size(); i += 3) {
        const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8) | in[i + 2];
        *o++ = a[(n >> 18) & 63];
        *o++ = a[(n >> 12) & 63];
        *o++ = a[(n >> 6) & 63];
        *o++ = a[n & 63];
    }
    const std::size_t rest = in.size() - i;
    // One byte is 8 bits, so the second character carries 2 of them and four zero bits: 0x4D gives
    // values 19 and 16, "TQ", then "==" if the variant pads.
    if (rest == 1) {
        const std::uint32_t n = std::uint32_t{in[i]} << 16;
        *o++ = a[(n >> 18) & 63];
        *o++ = a[(n >> 12) & 63];
        if (pad) {
            *o++ = '=';
            *o++ = '=';
        }
    } else if (rest == 2) {
        const std::uint32_t n = (std::uint32_t{in[i]} << 16) | (std::uint32_t{in[i + 1]} << 8);
        *o++ = a[(n >> 18) & 63];
        *o++ = a[(n >> 12) & 63];
        *o++ = a[(n >> 6) & 63];
        if (pad) *o++ = '=';
    }
}

template <class Out>
std::expected<void, DecodeError> decode_into(Base64 variant, std::string_view text, Out& out) {
    const auto& rev = is_url(variant) ? kUrlReverse : kStandardReverse;
    const bool padded = pads(variant);
    std::size_t data_len = text.size();
    if (padded) {
        // Strips two "=" at most, since an encoder writes no more; a third one stays in the data
        // part and is reported as InvalidPadding by the loop below.
        for (int k = 0; k < 2 && data_len > 0 && text[data_len - 1] == '='; ++k) --data_len;
    }
    // A "=" left in the data part is misplaced padding, or padding where the
    // variant has none; any other foreign byte is a bad character.
    for (std::size_t k = 0; k < data_len; ++k) {
        if (rev[static_cast<unsigned char>(text[k])] == kInvalid) {
            return std::unexpected(text[k] == '=' ? DecodeError::InvalidPadding : DecodeError::InvalidCharacter);
        }
    }
    // A single leftover character holds 6 bits, too few for a byte.
    if (data_len % 4 == 1) return std::unexpected(DecodeError::InvalidLength);
    // With the full length a multiple of 4, the number of "=" stripped is bound to fit the data:
    // "TQ=" fails here, "TQ==" passes.
    if (padded && text.size() % 4 != 0) return std::unexpected(DecodeError::InvalidPadding);

    // The 2 covers the longest tail, so an output that starts empty doesn't reallocate while it is
    // filled.
    out.reserve(data_len / 4 * 3 + 2);
    auto val = [&](std::size_t k) { return std::uint32_t{rev[static_cast<unsigned char>(text[k])]}; };
    std::size_t i = 0;
    for (; i + 4 <= data_len; i += 4) {
        const std::uint32_t n = (val(i) << 18) | (val(i + 1) << 12) | (val(i + 2) << 6) | val(i + 3);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
        out.push_back(static_cast<std::uint8_t>(n));
    }
    const std::size_t rest = data_len - i;
    if (rest == 2) {
        // Two characters carry 12 bits for one byte, and the low 4 must be zero so that a byte
        // sequence has one accepted text: "TQ==" decodes to 0x4D, while "TR==" has a bit left over
        // and fails.
        if ((val(i + 1) & 0x0F) != 0) return std::unexpected(DecodeError::TrailingBits);
        out.push_back(static_cast<std::uint8_t>((val(i) << 2) | (val(i + 1) >> 4)));
    } else if (rest == 3) {
        if ((val(i + 2) & 0x03) != 0) return std::unexpected(DecodeError::TrailingBits);
        const std::uint32_t n = (val(i) << 18) | (val(i + 1) << 12) | (val(i + 2) << 6);
        out.push_back(static_cast<std::uint8_t>(n >> 16));
        out.push_back(static_cast<std::uint8_t>(n >> 8));
    }
    return {};
}

}  // namespace

std::size_t base64_encoded_size(Base64 variant, std::size_t n) noexcept { return encoded_size(variant, n); }

std::string base64_encode(Base64 variant, ByteSpan bytes) {
    std::string out;
    out.reserve(base64_encoded_size(variant, bytes.size()));
    encode_into(variant, bytes, out);
    return out;
}

SecureString base64_encode_secure(Base64 variant, ByteSpan bytes) {
    SecureString out;
    out.reserve(base64_encoded_size(variant, bytes.size()));
    encode_into(variant, bytes, out);
    return out;
}

std::expected<std::vector<std::uint8_t>, DecodeError> base64_decode(Base64 variant, std::string_view text) {
    std::vector<std::uint8_t> out;
    // A TrailingBits error can come after earlier groups were decoded; the partial buffer is
    // dropped here, and callers get the error alone.
    if (auto r = decode_into(variant, text, out); !r) return std::unexpected(r.error());
    return out;
}

std::expected<SecureBytes, DecodeError> base64_decode_secure(Base64 variant, std::string_view text) {
    SecureBytes out;
    if (auto r = decode_into(variant, text, out); !r) return std::unexpected(r.error());
    return out;
}

std::string hex_encode(ByteSpan bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) {
        out.push_back(kDigits[b >> 4]);
        out.push_back(kDigits[b & 0x0F]);
    }
    return out;
}

// Accepts both letter cases, though hex_encode writes lower case. The even-length check comes
// first because the loop reads text[i + 1]. Empty text gives an empty vector, and "4d" gives 4 <<
// 4 | 13 = 77.
std::expected<std::vector<std::uint8_t>, DecodeError> hex_decode(std::string_view text) {
    auto digit = [](char c) -> int {
        if (c >= '0' && c <= '9') return c - '0';
        if (c >= 'a' && c <= 'f') return c - 'a' + 10;
        if (c >= 'A' && c <= 'F') return c - 'A' + 10;
        return -1;
    };
    if (text.size() % 2 != 0) return std::unexpected(DecodeError::InvalidLength);
    std::vector<std::uint8_t> out;
    out.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        const int hi = digit(text[i]);
        const int lo = digit(text[i + 1]);
        if (hi < 0 || lo < 0) return std::unexpected(DecodeError::InvalidCharacter);
        out.push_back(static_cast<std::uint8_t>(hi << 4 | lo));
    }
    return out;
}

}  // namespace dovar
