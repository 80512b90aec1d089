// The stored-audio scheme: access checks, the byte range of the answer and
// the response itself.

#include "dovar/audio/stored_audio.hpp"

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/library/folder_lock.hpp"
#include "dovar/storage/app_lock.hpp"
#include "dovar/storage/blob.hpp"

namespace dovar {
namespace {

using platform::SchemeResponse;

// The one webview label that gets audio. serve_stored_audio answers a different label as if the
// recording did not exist.
constexpr std::string_view kMainWebview = "main";

// The cast to unsigned char matters because a signed char would make bytes above 0x7F negative.
// Carriage return and line feed fail the test, so accepted text cannot start a new header line.
// Empty text passes, which is why valid_header_value checks for that itself.
bool header_text_ok(std::string_view value) noexcept {
    return std::all_of(value.begin(), value.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return (b >= 0x20 && b <= 0x7E) || b == '\t';
    });
}

bool is_blank(char c) noexcept { return c == ' ' || c == '\t'; }

std::string_view trim(std::string_view s) noexcept {
    while (!s.empty() && is_blank(s.front())) s.remove_prefix(1);
    while (!s.empty() && is_blank(s.back())) s.remove_suffix(1);
    return s;
}

// An optional "+", then one or more digits that fit 64 bits.
std::optional<std::uint64_t> parse_unsigned(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '+') s.remove_prefix(1);
    // The empty test is needed because all_of is true for no characters, so a lone "+" would
    // otherwise get through. Only one sign is removed: "+5" gives 5, while "++5" fails here.
    if (s.empty() || !std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; })) return {};
    std::uint64_t value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    // from_chars reports overflow through ec, so 18446744073709551616 (2^64) yields none instead
    // of a wrapped number.
    if (ec != std::errc{} || end != s.data() + s.size()) return {};
    return value;
}

// Non-empty, printable, no white space at either end: what a header line can
// carry without changing its meaning.
bool valid_header_value(std::string_view value) noexcept {
    return !value.empty() && header_text_ok(value) && trim(value).size() == value.size();
}

SchemeResponse empty_response(std::uint16_t status) {
    SchemeResponse r;
    r.status = status;
    r.headers.emplace_back("Cache-Control", "no-store");
    return r;
}

// Only the lock and missing-data codes get a status of their own. Other codes end as a plain 500,
// with no detail in the answer.
SchemeResponse error_response(std::string_view code) {
    if (code == error_code_text(ErrorCode::E_LOCK_01)) return empty_response(423);
    if (code == error_code_text(ErrorCode::E_DATA_01)) return empty_response(404);
    return empty_response(500);
}

SchemeResponse refused_range(std::uint64_t length) {
    SchemeResponse r = empty_response(416);
    r.headers.emplace_back("Content-Range", "bytes */" + std::to_string(length));
    return r;
}

// The first segment of the path, not decoded.
std::string_view recording_id_of(std::string_view path) noexcept {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    // Without a further slash, find returns npos and substr takes the whole rest. "//abc/x" and
    // "abc" both give "abc", and an empty path gives an empty id.
    return path.substr(0, path.find('/'));
}

// The end is inclusive, so a default Span already means one byte, 0 to 0. An empty recording
// cannot be expressed, and callers must test the length before they use a Span.
struct Span {
    std::uint64_t start = 0;
    std::uint64_t end = 0;  // inclusive
};

// The answered bytes of a "bytes=" value (the prefix removed); none refuses.
std::optional<Span> parse_byte_range(std::string_view spec, std::uint64_t length) {
    // Only the first range of a list is answered: "0-9,20-29" is treated as "0-9".
    spec = trim(spec.substr(0, spec.find(',')));
    const std::size_t dash = spec.find('-');
    if (dash == std::string_view::npos) return {};
    const std::string_view a = trim(spec.substr(0, dash));
    const std::string_view b = trim(spec.substr(dash + 1));
    // This must come before the uses of length - 1 below, which would wrap around for an empty
    // recording.
    if (length == 0) return {};
    Span s;
    if (a.empty()) {
        const auto n = parse_unsigned(b);
        if (!n || *n == 0) return {};
        // The suffix form counts from the end. With a length of 1000, "-200" gives 800 to 999, and
        // "-5000" starts at 0 because the subtraction would wrap.
        s.start = *n <= length ? length - *n : 0;
        s.end = length - 1;
    } else {
        const auto first = parse_unsigned(a);
        if (!first) return {};
        s.start = *first;
        if (b.empty()) {
            s.end = length - 1;
        } else {
            const auto last = parse_unsigned(b);
            if (!last) return {};
            s.end = std::min(*last, length - 1);
        }
    }
    if (s.start >= length || s.end < s.start) return {};
    // One answer carries at most a window of bytes, even if more was asked for. The shortened end
    // goes into Content-Range, from which the client sees where to continue.
    s.end = std::min(s.end, s.start + (kStoredAudioWindowBytes - 1));
    return s;
}

// Copies the bytes chunk by chunk straight out of the reader's decrypted
// chunk, its one working buffer, which it zeroes when it moves on or goes;
// the body is the only other copy.
bool copy_range(storage::BlobReader& blob, Span span, std::vector<std::uint8_t>& body) {
    const std::uint64_t chunk_size = blob.manifest().chunkSize;
    // With the full size reserved, the inserts below do not reallocate, so no outgrown buffer with
    // audio in it is handed back to the heap.
    body.reserve(static_cast<std::size_t>(span.end - span.start + 1));
    // With chunks of 100 bytes and a span of 250 to 420, the loop copies 50 bytes from chunk 2,
    // 100 from chunk 3 and 21 from chunk 4. Then at is 421 and the loop ends.
    for (std::uint64_t at = span.start; at <= span.end;) {
        const std::uint64_t index = at / chunk_size;
        if (index > UINT32_MAX) return false;
        auto chunk = storage::blob_load_chunk(blob, static_cast<std::uint32_t>(index));
        if (!chunk) return false;
        const std::uint64_t offset = at % chunk_size;
        // A chunk may hold fewer bytes than chunk_size. Refusing an offset beyond its data keeps
        // the subtraction below from wrapping and makes n at least 1, so the loop moves forward.
        if (offset >= chunk->size()) return false;
        const std::uint64_t n = std::min<std::uint64_t>(chunk->size() - offset, span.end - at + 1);
        const auto* from = chunk->data() + offset;
        body.insert(body.end(), from, from + n);
        at += n;
    }
    return true;
}

}  // namespace

std::string_view uri_path(std::string_view uri) noexcept {
    const std::size_t colon = uri.find(':');
    const std::size_t first_delim = uri.find_first_of("/?#");
    // A colon ends a scheme only if it stands before the first delimiter, so "/a:b" stays whole.
    // If there is no delimiter, first_delim is npos and the comparison still holds.
    if (colon != std::string_view::npos && colon < first_delim) uri.remove_prefix(colon + 1);
    if (uri.starts_with("//")) {
        uri.remove_prefix(2);
        const std::size_t slash = uri.find_first_of("/?#");
        uri.remove_prefix(slash == std::string_view::npos ? uri.size() : slash);
    }
    return uri.substr(0, uri.find_first_of("?#"));
}

// Caller and locks are checked before the blob is opened, so a refused request reads no audio. The
// range is settled next, then the bytes are copied, and the success headers come last because they
// depend on the copied size.
SchemeResponse serve_stored_audio(std::string_view path, std::optional<std::string_view> range,
                                  std::string_view webview_label) {
    const std::string_view id = recording_id_of(path);
    // A range with unprintable bytes counts as absent. It leads to the answer without a range, not
    // to a 416.
    if (range && !header_text_ok(*range)) range.reset();

    if (webview_label != kMainWebview) return error_response(error_code_text(ErrorCode::E_DATA_01));
    if (storage::is_app_locked() || job_in_locked_folder(id)) {
        return error_response(error_code_text(ErrorCode::E_LOCK_01));
    }
    auto blob = storage::open_stored_blob(storage::BlobKind::Audio, id);
    if (!blob) return error_response(blob.error().code);
    const std::uint64_t length = blob->manifest().length;
    const std::string& mime = blob->manifest().mime;

    Span span;
    bool partial = false;
    const std::string_view value = range ? trim(*range) : std::string_view{};
    // Values with another unit, such as "items=0-5", fall through and are served as if no range
    // had been sent. Only a "bytes=" value that cannot be met is refused.
    if (constexpr std::string_view prefix = "bytes="; range && value.starts_with(prefix)) {
        const auto parsed = parse_byte_range(value.substr(prefix.size()), length);
        if (!parsed) return refused_range(length);
        span = *parsed;
        partial = true;
    } else if (length > 0) {
        // Without a range the answer starts at byte 0 and stops at the window. A longer recording
        // is therefore answered with 206 although no range was asked for. A length of 0 skips this
        // branch and gives a 200 with an empty body.
        span.end = std::min(length - 1, kStoredAudioWindowBytes - 1);
        partial = span.end + 1 < length;
    }
    if (!valid_header_value(mime)) return empty_response(500);

    SchemeResponse r;
    r.status = partial ? 206 : 200;
    if (length > 0 && !copy_range(*blob, span, r.body)) {
        zeroize_free_bytes(r.body);  // what was copied before the failure is not sent
        return empty_response(500);
    }
    r.headers.reserve(5);
    r.headers.emplace_back("Content-Type", mime);
    r.headers.emplace_back("Accept-Ranges", "bytes");
    r.headers.emplace_back("Cache-Control", "no-store");
    r.headers.emplace_back("Content-Length", std::to_string(r.body.size()));
    if (partial) {
        r.headers.emplace_back("Content-Range", "bytes " + std::to_string(span.start) + "-" +
                                                     std::to_string(span.end) + "/" + std::to_string(length));
    }
    return r;
}

// The range is a view into the request's headers, so the request must stay alive until the call
// returns. Header names are compared without regard to ASCII case, and the first match wins.
SchemeResponse serve_stored_audio(const platform::SchemeRequest& request, std::string_view webview_label) {
    std::optional<std::string_view> range;
    for (const auto& [name, value] : request.headers) {
        if (name.size() == 5 && std::equal(name.begin(), name.end(), "range", [](char a, char b) {
                return (a >= 'A' && a <= 'Z' ? static_cast<char>(a - 'A' + 'a') : a) == b;
            })) {
            range = value;
            break;
        }
    }
    return serve_stored_audio(uri_path(request.uri), range, webview_label);
}

}  // namespace dovar
