#include "dovar/processing/zip_writer.hpp"

#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "dovar/common/time_text.hpp"

namespace dovar::processing {
namespace {

// minizip's stream is the part behind a write buffer. minizip writes each
// entry's header, data and patched-back sizes in small pieces with seeks in
// between; buffering turns the thousands of small entries of a text export
// into a few large writes. Pieces of its full buffer size go straight through.
constexpr std::size_t kBufferSize = std::size_t{1} << 20;
constexpr std::size_t kDirectWrite = std::size_t{1} << 16;

struct Stream {
    platform::ExportPart* part = nullptr;
    bool failed = false;
    std::optional<AppError> io_error;  // the first failed write's
    std::vector<unsigned char> buffer;  // the bytes from `base` on, not yet written
    std::uint64_t base = 0;
    std::uint64_t pos = 0;    // where minizip writes next
    std::uint64_t end = 0;    // the archive's length so far
    std::uint64_t fd_at = 0;  // the part's own offset
};

void put(Stream& s, const void* data, std::size_t size, std::uint64_t at) {
    if (s.failed || size == 0) return;
    if (s.fd_at != at) {
        if (at > static_cast<std::uint64_t>(LLONG_MAX) || ::lseek(s.part->fd(), static_cast<off_t>(at), SEEK_SET) < 0) {
            s.failed = true;
            return;
        }
    }
    if (auto written = s.part->write_all(data, size); !written) {
        s.failed = true;
        s.io_error = std::move(written.error());
        return;
    }
    s.fd_at = at + size;
}

void flush(Stream& s) {
    put(s, s.buffer.data(), s.buffer.size(), s.base);
    s.base += s.buffer.size();
    s.buffer.clear();
}

voidpf ZCALLBACK open_stream(voidpf opaque, const void* /*name*/, int /*mode*/) { return opaque; }

uLong ZCALLBACK read_stream(voidpf, voidpf, void*, uLong) { return 0; }

// A failed write is remembered and reported by our own calls, never to
// minizip: some of its error paths leak what they had allocated.
uLong ZCALLBACK write_stream(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* s = static_cast<Stream*>(stream);
    if (s->failed) return size;
    const bool in_buffer = s->pos >= s->base && s->pos <= s->base + s->buffer.size();
    if (in_buffer && size < kDirectWrite && (s->pos - s->base) + size <= kBufferSize) {
        const std::size_t at = static_cast<std::size_t>(s->pos - s->base);
        if (at + size > s->buffer.size()) s->buffer.resize(at + size);
        std::memcpy(s->buffer.data() + at, buf, size);
    } else {
        flush(*s);
        if (size >= kDirectWrite) {
            put(*s, buf, size, s->pos);
            s->base = s->pos + size;
        } else {
            s->base = s->pos;
            const auto* bytes = static_cast<const unsigned char*>(buf);
            s->buffer.assign(bytes, bytes + size);
        }
    }
    s->pos += size;
    if (s->pos > s->end) s->end = s->pos;
    return size;
}

ZPOS64_T ZCALLBACK tell_stream(voidpf, voidpf stream) { return static_cast<Stream*>(stream)->pos; }

long ZCALLBACK seek_stream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<Stream*>(stream);
    std::uint64_t from = 0;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR: from = s->pos; break;
    case ZLIB_FILEFUNC_SEEK_END: from = s->end; break;
    case ZLIB_FILEFUNC_SEEK_SET: from = 0; break;
    default: return -1;
    }
    if (offset > static_cast<ZPOS64_T>(LLONG_MAX) - from) {
        s->failed = true;
        return -1;
    }
    s->pos = from + offset;
    return 0;
}

int ZCALLBACK close_stream(voidpf, voidpf) { return 0; }

int ZCALLBACK error_stream(voidpf, voidpf) { return 0; }

inline constexpr uLong kUtf8NameFlag = 1u << 11;
// Made on Unix by a writer of format 6.3 (the one with UTF-8 names), so that
// readers take the names as UTF-8 and the modes from the external attributes.
inline constexpr uLong kMadeByUnix = (3u << 8) | 63u;
inline constexpr uLong kRegularFileMode = 0100644u;

// The local calendar time of the instant, which is what the DOS date fields
// hold; clamped to the years they can carry (1980 to 2107).
tm_zip dos_time_of(std::uint64_t epoch_ms) {
    tm_zip out{};
    out.tm_year = 1980;
    out.tm_mday = 1;
    constexpr std::uint64_t kMaxMs = 4'354'819'199'000;  // 2107-12-31 23:59:59 UTC
    const std::uint64_t at = std::min(epoch_ms, kMaxMs);
    const std::int64_t offset_ms = static_cast<std::int64_t>(local_utc_offset_seconds_at(at).value_or(0)) * 1000;
    const DateTime local = date_time_from_ms(static_cast<std::int64_t>(at) + offset_ms);
    if (local.date.year < 1980) return out;
    if (local.date.year > 2107) {
        out.tm_year = 2107;
        out.tm_mon = 11;
        out.tm_mday = 31;
        out.tm_hour = 23;
        out.tm_min = 59;
        out.tm_sec = 58;
        return out;
    }
    out.tm_year = static_cast<uInt>(local.date.year);
    out.tm_mon = local.date.month - 1;
    out.tm_mday = local.date.day;
    out.tm_hour = local.hour;
    out.tm_min = local.minute;
    out.tm_sec = local.second;
    return out;
}

}  // namespace

struct ZipWriter::State {
    Stream stream;
    zlib_filefunc64_def funcs{};
    zipFile zip = nullptr;
    bool in_entry = false;
    std::uint64_t modified_ms = 0;

    ~State() {
        // An archive left unfinished is given up; the part goes with its owner.
        if (zip != nullptr) zipClose(zip, nullptr);
    }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::open(platform::ExportPart& part, std::uint64_t modified_ms) {
    auto state = std::make_unique<State>();
    state->modified_ms = modified_ms;
    state->stream.part = &part;
    state->stream.buffer.reserve(kBufferSize);
    state->funcs.zopen64_file = open_stream;
    state->funcs.zread_file = read_stream;
    state->funcs.zwrite_file = write_stream;
    state->funcs.ztell64_file = tell_stream;
    state->funcs.zseek64_file = seek_stream;
    state->funcs.zclose_file = close_stream;
    state->funcs.zerror_file = error_stream;
    state->funcs.opaque = &state->stream;
    state->zip = zipOpen2_64("", APPEND_STATUS_CREATE, nullptr, &state->funcs);
    if (state->zip == nullptr) return fail(ErrorCode::E_EXPORT_01);
    return ZipWriter(std::move(state));
}

Status ZipWriter::begin_entry(std::string_view name, ZipMethod method, bool large) {
    if (!state_ || state_->zip == nullptr || name.empty()) return fail(ErrorCode::E_EXPORT_01);
    if (state_->in_entry) {
        if (auto ended = end_entry(); !ended) return ended;
    }
    zip_fileinfo info{};
    info.tmz_date = dos_time_of(state_->modified_ms);
    info.external_fa = kRegularFileMode << 16;
    const std::string entry_name(name);
    const bool deflate = method == ZipMethod::Deflate;
    const int rc = zipOpenNewFileInZip4_64(state_->zip, entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           deflate ? Z_DEFLATED : 0, deflate ? Z_DEFAULT_COMPRESSION : 0, 0,
                                           -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, kMadeByUnix,
                                           kUtf8NameFlag, large ? 1 : 0);
    if (rc != ZIP_OK) return fail(ErrorCode::E_EXPORT_01);
    state_->in_entry = true;
    if (state_->stream.failed) return fail(ErrorCode::E_EXPORT_01);
    return {};
}

void ZipWriter::set_modified_ms(std::uint64_t epoch_ms) {
    if (state_) state_->modified_ms = epoch_ms;
}

Status ZipWriter::write(const void* data, std::size_t size) {
    if (!state_ || !state_->in_entry) return fail(ErrorCode::E_EXPORT_01);
    const auto* at = static_cast<const char*>(data);
    // minizip takes at most an unsigned int at a time.
    constexpr std::size_t kPiece = 1u << 30;
    while (size > 0) {
        const std::size_t n = size < kPiece ? size : kPiece;
        const int rc = zipWriteInFileInZip(state_->zip, at, static_cast<unsigned>(n));
        if (state_->stream.io_error) return std::unexpected(*state_->stream.io_error);
        if (rc != ZIP_OK || state_->stream.failed) return fail(ErrorCode::E_EXPORT_01);
        at += n;
        size -= n;
    }
    return {};
}

Status ZipWriter::end_entry() {
    if (!state_ || !state_->in_entry) return fail(ErrorCode::E_EXPORT_01);
    state_->in_entry = false;
    const int rc = zipCloseFileInZip(state_->zip);
    if (state_->stream.io_error) return std::unexpected(*state_->stream.io_error);
    if (rc != ZIP_OK || state_->stream.failed) return fail(ErrorCode::E_EXPORT_01);
    return {};
}

Status ZipWriter::add_entry(std::string_view name, std::string_view data, ZipMethod method) {
    if (auto s = begin_entry(name, method); !s) return s;
    if (auto s = write(data); !s) return s;
    return end_entry();
}

Status ZipWriter::finish() {
    if (!state_ || state_->zip == nullptr) return fail(ErrorCode::E_EXPORT_01);
    if (state_->in_entry) {
        if (auto ended = end_entry(); !ended) return ended;
    }
    const int rc = zipClose(state_->zip, nullptr);
    state_->zip = nullptr;
    flush(state_->stream);
    if (state_->stream.io_error) return std::unexpected(*state_->stream.io_error);
    if (rc != ZIP_OK || state_->stream.failed) return fail(ErrorCode::E_EXPORT_01);
    return {};
}

}  // namespace dovar::processing
