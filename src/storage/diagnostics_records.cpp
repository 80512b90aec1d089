/*
 * Turns decrypted log lines into checked records. One strict pass over a record's JSON picks out
 * its sequence number, time, event text and whether it names the expected chain value; the hasher
 * then moves that chain value on over the same bytes. The chain is kept by the caller, which has
 * to parse a record against the current value before advancing past it. A separate function
 * returns a day file's plaintext records without parsing them.
 */
#include <openssl/evp.h>

#include <array>
#include <cstdlib>

#include "diagnostics_internal.h"
#include "dovar/common/json_reader.hpp"
#include "dovar/storage/diagnostics.hpp"
#include "file_io.h"

namespace dovar::storage {
namespace diag {
namespace {

// Null when the fetch failed; the ChainHasher constructor checks for that before a digest is
// started.
const EVP_MD* sha256() {
    // Fetched once: an implicit fetch per digest would search the provider store.
    static EVP_MD* md = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return md;
}

EVP_MD_CTX* md_ctx(void* p) { return static_cast<EVP_MD_CTX*>(p); }

// A JSON integer without sign, fraction or exponent that fits 64 bits.
bool read_unsigned(json::TextReader& r, std::optional<std::uint64_t>& out) {
    json::NumberRef n;
    if (!r.read_number(n)) return false;
    // Any other number, such as -3 or 1.5, leaves the slot empty but still counts as read, so the
    // record is not rejected for it.
    if (n.kind == json::NumberKind::Unsigned) out = n.u;
    return true;
}

// Addresses are compared as integers because ordering pointers into unrelated buffers has no
// specified result.
bool within(std::string_view part, std::string_view text) {
    const auto p = reinterpret_cast<std::uintptr_t>(part.data());
    const auto t = reinterpret_cast<std::uintptr_t>(text.data());
    return p >= t && p + part.size() <= t + text.size();
}

// The reader's own skip, checked just as strictly, but repeated keys of small
// objects are found among views into the text instead of copies: this is
// most of the cost of resuming and reading the log. Keys with escapes (their
// views do not point into the text) and large objects go the reader's way.
bool skip_value(json::TextReader& r, std::string_view text) {
    const auto kind = r.peek();
    if (!kind) return false;
    if (*kind == json::Kind::Array) {
        if (!r.begin_array()) return false;
        for (bool first = true;; first = false) {
            const json::Step step = r.next_element(first);
            if (step == json::Step::End) return true;
            if (step == json::Step::Error || !skip_value(r, text)) return false;
        }
    }
    if (*kind != json::Kind::Object) return r.skip();
    if (!r.begin_object()) return false;
    std::array<std::string_view, 16> keys;
    std::size_t count = 0;
    bool spilled = false;
    // Each object takes its own mark and array, so a key is compared only with its siblings:
    // {"a":{"a":1}} passes, {"a":1,"a":2} does not.
    const std::size_t mark = r.key_mark();
    for (bool first = true;; first = false) {
        std::string_view key;
        const json::Step step = r.next_member(first, key);
        if (step == json::Step::Error) return false;
        if (step == json::Step::End) break;
        // The 17th key, or one whose view lies outside the text, switches the object to the
        // reader's list for good. The keys gathered so far are handed over first, otherwise a
        // later repeat of one of them would go unnoticed.
        if (!spilled && (count == keys.size() || !within(key, text))) {
            spilled = true;
            for (std::size_t i = 0; i < count; ++i) r.note_key(keys[i]);
        }
        if (spilled) {
            r.note_key(key);
        } else {
            for (std::size_t i = 0; i < count; ++i) {
                if (keys[i] == key) return r.syntax("repeated key");
            }
            keys[count++] = key;
        }
        if (!skip_value(r, text)) return false;
    }
    // Without a spill every key was already compared in the loop, and the reader's list holds
    // nothing of this object.
    return !spilled || r.check_keys(mark);
}

}  // namespace

// Searches from the end, so only the torn tail is scanned: "ab\ncd" gives 3, and bytes without a
// line feed give 0.
std::size_t complete_lines_size(ByteSpan bytes) noexcept {
    for (std::size_t i = bytes.size(); i > 0; --i) {
        if (bytes[i - 1] == '\n') return i;
    }
    return 0;
}

ChainHasher::ChainHasher() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr || sha256() == nullptr) std::abort();  // no SHA-256: nothing of the log can work
}

ChainHasher::~ChainHasher() { EVP_MD_CTX_free(md_ctx(ctx_)); }

void ChainHasher::advance(std::string& chain, ByteSpan record) {
    static constexpr char kDigits[] = "0123456789abcdef";
    unsigned char digest[32];
    unsigned int len = 0;
    EVP_MD_CTX* ctx = md_ctx(ctx_);
    // The old chain value goes in as its hex text, not as 32 raw bytes, and must be consumed
    // before it is overwritten below. Initialising again is what lets one context serve many
    // records.
    if (EVP_DigestInit_ex2(ctx, sha256(), nullptr) != 1 || EVP_DigestUpdate(ctx, chain.data(), chain.size()) != 1 ||
        EVP_DigestUpdate(ctx, record.data(), record.size()) != 1 || EVP_DigestFinal_ex(ctx, digest, &len) != 1 ||
        len != sizeof digest) {
        std::abort();
    }
    // Two characters per digest byte, high half first: 0xA7 becomes "a7".
    chain.resize(64);
    for (std::size_t i = 0; i < 32; ++i) {
        chain[2 * i] = kDigits[digest[i] >> 4];
        chain[2 * i + 1] = kDigits[digest[i] & 0x0F];
    }
}

// Fields may be partly filled when this returns false, so use them only after success.
bool parse_record(std::string_view text, std::string_view expected_prev, RecordFields& out) {
    out = RecordFields{};
    json::TextReader r(text);
    const auto kind = r.peek();
    if (!kind) return false;
    // A valid value that is no object, such as [1], still succeeds with is_object false;
    // read_diagnostic_log counts it as a chain break instead of failing.
    if (*kind != json::Kind::Object) return skip_value(r, text) && r.finish();
    if (!r.begin_object()) return false;
    out.is_object = true;
    const std::size_t mark = r.key_mark();
    unsigned seen = 0;
    for (bool first = true;; first = false) {
        std::string_view key;
        const json::Step step = r.next_member(first, key);
        if (step == json::Step::Error) return false;
        if (step == json::Step::End) break;
        // The four known keys are tracked here; only others go to the reader's list.
        const int known = key == "seq" ? 0 : key == "ts" ? 1 : key == "prev" ? 2 : key == "event" ? 3 : -1;
        if (known < 0) {
            r.note_key(key);
        } else if (seen & (1u << known)) {
            // One bit per known key: "prev" is number 2 and uses bit value 4, so meeting it a
            // second time finds the bit set.
            return r.syntax("repeated key");
        } else {
            seen |= 1u << known;
        }
        if (known == 0 || known == 1) {
            auto& slot = known == 0 ? out.seq : out.ts;
            const auto value = r.peek();
            if (!value) return false;
            if (*value == json::Kind::Number) {
                if (!read_unsigned(r, slot)) return false;
            } else if (!skip_value(r, text)) {
                return false;
            }
        } else if (known == 2) {
            const auto value = r.peek();
            if (!value) return false;
            if (*value == json::Kind::String) {
                std::string_view prev;
                if (!r.read_string(prev)) return false;
                // Stays false when "prev" is missing or not a string, which the log reader treats
                // like a wrong value.
                out.prev_matches = prev == expected_prev;
            } else if (!skip_value(r, text)) {
                return false;
            }
        } else if (known == 3) {
            if (!r.peek()) return false;
            const std::size_t begin = r.offset();
            if (!skip_value(r, text)) return false;
            // The slice is the value's JSON as written, quotes included, so "x" yields three
            // characters. It points into the caller's text and must be copied, as
            // DiagnosticLog::append does, to outlive it.
            out.event = text.substr(begin, r.offset() - begin);
        } else if (!skip_value(r, text)) {
            return false;
        }
    }
    return r.check_keys(mark) && r.finish();
}

}  // namespace diag

// Any line that cannot be decoded or opened discards the records gathered before it. A file with
// no complete, non-blank line gives an empty list without needing the data key.
Result<std::vector<SecureBytes>> read_day_file_records(const std::filesystem::path& path) {
    auto bytes = detail::read_whole_file(path);
    if (!bytes) return std::unexpected(std::move(bytes.error()));
    std::vector<SecureBytes> out;
    std::optional<AesGcmCipher> cipher;
    auto walked = diag::for_each_sealed_line(*bytes, cipher, [&](ByteSpan plain) {
        // Copied because the plaintext buffer lasts only for this call.
        out.emplace_back(plain.begin(), plain.end());
        return true;
    });
    if (!walked) return std::unexpected(std::move(walked.error()));
    return out;
}

}  // namespace dovar::storage
