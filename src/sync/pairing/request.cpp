// The pure half of pairing: the record reader, the commitment, the code, the
// pairing text, the expiry rule and the views.

#include <openssl/sha.h>

#include <cstdio>
#include <utility>

#include "dovar/common/json_writer.hpp"
#include "dovar/common/time_text.hpp"
#include "dovar/common/utf8.hpp"
#include "crypto/labels.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/pairing/pairing.hpp"
#include "pairing_internal.h"

namespace dovar::sync {
namespace {

// The label is hashed first, so digests made for different purposes start from different input.
// Nothing marks where one part ends and the next begins, so parts should have a fixed size, as the
// 32-byte keys passed below do.
std::array<std::uint8_t, 32> sha256_of(std::string_view label, std::initializer_list<ByteSpan> parts) {
    SHA256_CTX ctx;
    SHA256_Init(&ctx);
    SHA256_Update(&ctx, label.data(), label.size());
    for (ByteSpan p : parts) SHA256_Update(&ctx, p.data(), p.size());
    std::array<std::uint8_t, 32> digest{};
    SHA256_Final(digest.data(), &ctx);
    return digest;
}

// An unset value becomes an explicit null, because a key has already been written and needs a
// value after it.
void optional_text(json::Writer<std::string>& w, const std::optional<std::string>& v) {
    if (v) {
        w.string(*v);
    } else {
        w.null();
    }
}

// Works on the caller's writer, so it can produce a single view or one element of a list. The set
// of keys does not vary: uri and code appear as null when they are unset.
void write_view(json::Writer<std::string>& w, const PairingView& v) {
    w.begin_object();
    w.key("id");
    w.string(v.id);
    w.key("name");
    w.string(v.name);
    w.key("kind");
    w.string(v.kind);
    w.key("state");
    w.string(v.state);
    w.key("uri");
    optional_text(w, v.uri);
    w.key("code");
    optional_text(w, v.code);
    w.key("expiresMs");
    w.u64(v.expiresMs);
    w.end_object();
}

}  // namespace

// A read error becomes nullopt, so the caller learns that the record was unreadable but not why.
std::optional<Request> read_pairing_request(std::string_view json_text) {
    auto read = json::from_text<Request>(json_text);
    if (!read) return std::nullopt;
    return std::move(*read);
}

// Each digest byte gives two lowercase hex digits, high half first, so 0x3c becomes "3c" and 32
// bytes give 64 characters.
std::string pairing_commitment(const PublicKey32& public_key) {
    const auto digest = sha256_of(labels::kPairCommit, {ByteSpan(public_key)});
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    out.reserve(64);
    for (const std::uint8_t b : digest) {
        out.push_back(kHex[b >> 4]);
        out.push_back(kHex[b & 0x0f]);
    }
    return out;
}

// Keeps the last six decimal digits and pads with zeros: 1234567 gives "234567" and 42 gives
// "000042".
std::string format_pairing_code(std::uint32_t value) {
    char buf[16];
    std::snprintf(buf, sizeof buf, "%06u", static_cast<unsigned>(value % 1'000'000));
    return buf;
}

// The order of the keys is part of the hash. Two sides get the same code only if both pass the
// answering key first.
std::string pairing_code(const PublicKey32& answer_key, const PublicKey32& new_key) {
    const auto d = sha256_of(labels::kPairCode, {ByteSpan(answer_key), ByteSpan(new_key)});
    // The first four digest bytes are read high byte first, whatever the machine's byte order.
    // Bytes 00 0f 42 41 make 1000001, which becomes the code "000001".
    const std::uint32_t v = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) | (std::uint32_t{d[2]} << 8) |
                            std::uint32_t{d[3]};
    return format_pairing_code(v % 1'000'000);
}

// A commitment shorter than 16 bytes is left out altogether, and the text then ends with the
// colon.
std::string pairing_text(std::string_view id, std::string_view commitment) {
    std::string out(kPairingUriPrefix);
    out.append(id);
    out.push_back(':');
    // With the hex from pairing_commitment a byte is a character, so the cut fits and carries the
    // first 8 bytes of the digest.
    if (commitment.size() >= 16) {
        const std::string_view cut = commitment.substr(0, 16);
        // The cut must end on a character boundary.
        if (utf8_prefix_bytes(commitment, 16).size() == 16) out.append(cut);
    }
    return out;
}

// Absent text, bad base64 and a wrong length give the same error. The length test must come before
// the copy, since the key has room for 32 bytes and longer input would run past it.
Result<PublicKey32> decode_pairing_key(const std::optional<std::string>& text) {
    if (!text) return fail(ErrorCode::E_SYNC_04);
    auto bytes = decode_sync_base64(*text);
    if (!bytes || bytes->size() != 32) return fail(ErrorCode::E_SYNC_04);
    PublicKey32 key{};
    std::copy(bytes->begin(), bytes->end(), key.begin());
    return key;
}

// Returns 0 for a time that cannot be read or lies before 1970, which build_pairing_view treats as
// long past. The sign is tested before the cast because -1 would turn into the largest 64-bit
// value and push the expiry out of reach.
std::uint64_t pairing_expires_ms(std::string_view expires_at) {
    const auto ms = parse_rfc3339_ms(expires_at);
    if (!ms || *ms < 0) return 0;
    return static_cast<std::uint64_t>(*ms);
}

PairingView build_pairing_view(const Request& request, std::optional<std::string> uri, std::optional<std::string> code,
                               const Clock& clock) {
    PairingView v;
    v.id = request.id;
    v.name = request.name;
    v.kind = request.kind;
    v.expiresMs = pairing_expires_ms(request.expiresAt);
    // A clock before 1970 reads 0, so nothing counts as expired then.
    const std::uint64_t now = clock.now_ms();
    // The comparison is strict: a request expiring at 5000 keeps its own state at 5000 and reads
    // "expired" at 5001. An approved request keeps its state however old it is.
    v.state = v.expiresMs < now && request.state != "approved" ? std::string("expired") : request.state;
    v.uri = std::move(uri);
    v.code = std::move(code);
    return v;
}

PairingView build_pairing_view(const Request& request, std::optional<std::string> uri,
                               std::optional<std::string> code) {
    return build_pairing_view(request, std::move(uri), std::move(code), sync_wall_clock());
}

std::string write_pairing_view(const PairingView& view) {
    std::string out;
    json::Writer<std::string> w(out);
    write_view(w, view);
    return out;
}

std::string write_pairing_view_list(const std::vector<PairingView>& views) {
    std::string out;
    json::Writer<std::string> w(out);
    w.begin_array();
    for (const PairingView& v : views) write_view(w, v);
    w.end_array();
    return out;
}

// Missing also covers a "data" that is null or not an object. An error later in the text still
// yields Unreadable after `read` has run, so the caller should use what `read` stored only when
// the answer is Value.
DataField read_data_field(std::string_view text, std::string_view field,
                          const std::function<bool(json::TextReader&)>& read) {
    json::TextReader r(text);
    if (!r.begin_object()) return DataField::Unreadable;
    DataField result = DataField::Missing;
    bool data_seen = false;
    for (bool first = true;; first = false) {
        std::string_view key;
        const json::Step step = r.next_member(first, key);
        if (step == json::Step::End) break;
        if (step == json::Step::Error) return DataField::Unreadable;
        if (key != "data" || data_seen) {
            if (!r.skip()) return DataField::Unreadable;
            continue;
        }
        data_seen = true;
        const auto kind = r.peek();
        if (!kind) return DataField::Unreadable;
        if (*kind != json::Kind::Object) {
            if (!r.skip()) return DataField::Unreadable;
            continue;
        }
        if (!r.begin_object()) return DataField::Unreadable;
        bool field_seen = false;
        for (bool inner_first = true;; inner_first = false) {
            std::string_view inner;
            const json::Step s = r.next_member(inner_first, inner);
            if (s == json::Step::End) break;
            if (s == json::Step::Error) return DataField::Unreadable;
            if (inner != field) {
                if (!r.skip()) return DataField::Unreadable;
                continue;
            }
            // A repeated field would hide which record the server meant.
            if (field_seen) return DataField::Unreadable;
            field_seen = true;
            // Null is consumed here, so `read` is not called for it. `read` must consume exactly
            // one value, because the loop looks for the next member right after it.
            const auto k = r.peek();
            if (!k) return DataField::Unreadable;
            if (*k == json::Kind::Null) {
                if (!r.read_null()) return DataField::Unreadable;
                result = DataField::Null;
                continue;
            }
            if (!read(r)) return DataField::Unreadable;
            result = DataField::Value;
        }
    }
    // A field found earlier counts only once the reader has also accepted the end of the text.
    if (!r.finish()) return DataField::Unreadable;
    return result;
}

}  // namespace dovar::sync
