/*
 * Builds the texts that prove a request comes from this installation and signs them with the
 * installation key. Request bodies enter the text as a SHA-256 digest, so its size does not depend
 * on theirs.
 */
#include "dovar/account/signing.hpp"

#include <openssl/evp.h>

#include <array>
#include <chrono>

#include "dovar/common/base64.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/storage/signing_key.hpp"

namespace dovar::account {

std::uint64_t signing_timestamp_now() noexcept {
    const auto since = std::chrono::system_clock::now().time_since_epoch();
    const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since).count();
    // A system clock set before 1970 gives a negative count, which would wrap to a huge unsigned
    // number; it becomes 0 instead.
    return seconds < 0 ? 0 : static_cast<std::uint64_t>(seconds);
}

std::string sha256_hex(ByteSpan bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return hex_encode(digest);
}

// Joins label, timestamp, upper-case method, path and body digest with newlines, in that order and
// with none at the end. The checking side has to rebuild the same bytes, so any change here breaks
// verification.
std::string build_request_signing_text(std::uint64_t timestamp, std::string_view method, std::string_view path,
                                       ByteSpan body) {
    std::string text(kRequestSigningLabel);
    text += "\n" + std::to_string(timestamp);
    text += "\n" + ascii_uppercase(method);
    text += "\n";
    text += path;
    text += "\n" + sha256_hex(body);
    return text;
}

Result<std::string> sign_with_installation_key(std::string_view text) {
    auto key = storage::load_installation_signing_key();
    if (!key) return std::unexpected(std::move(key.error()));
    auto signature = key->sign(as_bytes(text));
    if (!signature) return std::unexpected(std::move(signature.error()));
    return base64_encode(Base64::UrlNoPad, *signature);
}

}  // namespace dovar::account
