#include "dovar/processing/zip_writer.hpp"

#include <unistd.h>
#include <zip.h>

#include <climits>
#include <optional>
#include <string>

namespace dovar::processing {
namespace {

// minizip's stream is the part itself; reads are never asked for when
// writing a new archive.
struct Stream {
    platform::ExportPart* part = nullptr;
    bool failed = false;
    std::optional<AppError> io_error;  // the first failed write's
};

voidpf ZCALLBACK open_stream(voidpf opaque, const void* /*name*/, int /*mode*/) { return opaque; }

uLong ZCALLBACK read_stream(voidpf, voidpf, void*, uLong) { return 0; }

// A failed write is remembered and reported by our own calls, never to
// minizip: some of its error paths leak what they had allocated.
uLong ZCALLBACK write_stream(voidpf, voidpf stream, const void* buf, uLong size) {
    auto* s = static_cast<Stream*>(stream);
    if (s->failed) return size;
    if (auto written = s->part->write_all(buf, size); !written) {
        s->failed = true;
        s->io_error = std::move(written.error());
    }
    return size;
}

ZPOS64_T ZCALLBACK tell_stream(voidpf, voidpf stream) {
    auto* s = static_cast<Stream*>(stream);
    const off_t at = ::lseek(s->part->fd(), 0, SEEK_CUR);
    if (at < 0) {
        s->failed = true;
        return static_cast<ZPOS64_T>(-1);
    }
    return static_cast<ZPOS64_T>(at);
}

long ZCALLBACK seek_stream(voidpf, voidpf stream, ZPOS64_T offset, int origin) {
    auto* s = static_cast<Stream*>(stream);
    int whence = SEEK_SET;
    switch (origin) {
    case ZLIB_FILEFUNC_SEEK_CUR: whence = SEEK_CUR; break;
    case ZLIB_FILEFUNC_SEEK_END: whence = SEEK_END; break;
    case ZLIB_FILEFUNC_SEEK_SET: whence = SEEK_SET; break;
    default: return -1;
    }
    if (offset > static_cast<ZPOS64_T>(LLONG_MAX) ||
        ::lseek(s->part->fd(), static_cast<off_t>(offset), whence) < 0) {
        s->failed = true;
        return -1;
    }
    return 0;
}

int ZCALLBACK close_stream(voidpf, voidpf) { return 0; }

int ZCALLBACK error_stream(voidpf, voidpf) { return 0; }

bool is_ascii(std::string_view s) {
    for (const unsigned char c : s) {
        if (c >= 0x80) return false;
    }
    return true;
}

inline constexpr uLong kUtf8NameFlag = 1u << 11;

}  // namespace

struct ZipWriter::State {
    Stream stream;
    zlib_filefunc64_def funcs{};
    zipFile zip = nullptr;
    bool in_entry = false;

    ~State() {
        // An archive left unfinished is given up; the part goes with its owner.
        if (zip != nullptr) zipClose(zip, nullptr);
    }
};

ZipWriter::ZipWriter(std::unique_ptr<State> state) : state_(std::move(state)) {}
ZipWriter::ZipWriter(ZipWriter&&) noexcept = default;
ZipWriter& ZipWriter::operator=(ZipWriter&&) noexcept = default;
ZipWriter::~ZipWriter() = default;

Result<ZipWriter> ZipWriter::open(platform::ExportPart& part) {
    auto state = std::make_unique<State>();
    state->stream.part = &part;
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
    info.tmz_date.tm_year = 1980;
    info.tmz_date.tm_mon = 0;
    info.tmz_date.tm_mday = 1;
    const std::string entry_name(name);
    const bool deflate = method == ZipMethod::Deflate;
    const int rc = zipOpenNewFileInZip4_64(state_->zip, entry_name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr,
                                           deflate ? Z_DEFLATED : 0, deflate ? Z_DEFAULT_COMPRESSION : 0, 0,
                                           -MAX_WBITS, DEF_MEM_LEVEL, Z_DEFAULT_STRATEGY, nullptr, 0, 0,
                                           is_ascii(name) ? 0 : kUtf8NameFlag, large ? 1 : 0);
    if (rc != ZIP_OK) return fail(ErrorCode::E_EXPORT_01);
    state_->in_entry = true;
    if (state_->stream.failed) return fail(ErrorCode::E_EXPORT_01);
    return {};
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
    if (rc != ZIP_OK || state_->stream.failed) return fail(ErrorCode::E_EXPORT_01);
    return {};
}

}  // namespace dovar::processing
