#pragma once
// Pieces shared by the diagnostics writer (resume) and the reader: lines of a
// day file, the SHA-256 chain and the top-level members of a record.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>

#include "dovar/common/base64.hpp"
#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"
#include "dovar/storage/sealed.hpp"
#include "store_labels.h"

namespace dovar::storage::diag {

// Bytes of the complete lines: everything up to and including the last line
// feed. What follows it is a torn or unfinished append.
std::size_t complete_lines_size(ByteSpan bytes) noexcept;

// The running chain value: SHA-256 over the value's 64 hex characters and a
// record's bytes, as lowercase hex. One digest context, reused.
class ChainHasher {
public:
    ChainHasher();
    ~ChainHasher();
    ChainHasher(const ChainHasher&) = delete;
    ChainHasher& operator=(const ChainHasher&) = delete;

    // chain (64 characters) becomes the value after `record`.
    void advance(std::string& chain, ByteSpan record);

private:
    void* ctx_;  // EVP_MD_CTX
};

// What the reader and the resume need of one record text.
struct RecordFields {
    bool is_object = false;
    std::optional<std::uint64_t> seq;       // "seq" when a non-negative integer
    std::optional<std::uint64_t> ts;        // "ts" likewise
    bool prev_matches = false;              // "prev" is a string equal to the expected chain value
    std::optional<std::string_view> event;  // the "event" value's text inside the record text
};

// False when `text` is not one strict JSON value (repeated keys included).
bool parse_record(std::string_view text, std::string_view expected_prev, RecordFields& out);

// Calls `fn(plaintext)` for every non-blank line of `bytes` (complete lines
// only), in order: trimmed, base64-decoded and opened under the log's label.
// The cipher is fetched on the first line. `fn` returns false to stop the walk
// (the result is then success). E-APP-03 for a line that does not decode or
// open, the key's error when there is no data key.
template <class Fn>
Status for_each_sealed_line(ByteSpan bytes, std::optional<AesGcmCipher>& cipher, Fn&& fn) {
    const auto is_space = [](std::uint8_t c) { return c == ' ' || (c >= '\t' && c <= '\r'); };
    const std::size_t end = complete_lines_size(bytes);
    std::size_t pos = 0;
    while (pos < end) {
        // A line feed is known to end the complete part, so memchr always finds one.
        const auto* nl = static_cast<const std::uint8_t*>(std::memchr(bytes.data() + pos, '\n', end - pos));
        const std::size_t lf = static_cast<std::size_t>(nl - bytes.data());
        std::size_t a = pos;
        std::size_t b = lf;
        pos = lf + 1;
        while (a < b && is_space(bytes[a])) ++a;
        while (b > a && is_space(bytes[b - 1])) --b;
        if (a == b) continue;
        auto sealed = base64_decode(Base64::Standard, as_text(bytes.subspan(a, b - a)));
        if (!sealed) return fail(ErrorCode::E_APP_03);
        if (!cipher) {
            auto made = data_key_cipher();
            if (!made) return std::unexpected(std::move(made.error()));
            cipher.emplace(std::move(*made));
        }
        auto plain = cipher->open(*sealed, as_bytes(labels::kDiagnosticsLog));
        if (!plain) return std::unexpected(std::move(plain.error()));
        if (!fn(ByteSpan(*plain))) return {};
    }
    return {};
}

}  // namespace dovar::storage::diag
