/*
 * Writes a blob as a folder of separately sealed chunk files plus a sealed manifest, and builds
 * the labels, paths and peaks that go with it. blob_writer_create makes a .part working folder,
 * blob_writer_write fills a buffer and seals it whenever a chunk is full, and blob_writer_finish
 * adds the rest and the manifest and renames the folder into place. A writer dropped before that
 * removes its working folder. During a replacement the older folder waits under .old, and
 * recover_replaced_blob settles what a stop leaves there.
 */
#include "dovar/storage/blob.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <mutex>
#include <utility>

#include "blob_internal.h"
#include "dovar/common/json_record.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/utf8.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/platform/data_folder.hpp"
#include "dovar/storage/sealed.hpp"
#include "file_io.h"
#include "store_labels.h"

namespace dovar::storage {

// ---- manifest JSON ----

// Peaks are written as 32-bit floats, a non-finite one as null, which reads
// back as 0 so that every manifest the writer produces can be opened.
constexpr auto json_record(std::type_identity<Manifest>) {
    using namespace dovar::json;
    return record("Manifest", field("version", &Manifest::version), field("mime", &Manifest::mime),
                  field("extension", &Manifest::extension), field("length", &Manifest::length),
                  field("chunkSize", &Manifest::chunkSize), field("chunks", &Manifest::chunks),
                  field<ListOf<F32NullAsZero>>("peaks", &Manifest::peaks));
}

std::string manifest_to_json(const Manifest& manifest) { return json::to_json(manifest); }

// Only the JSON form is checked here. open_stored_blob tests version, chunk size and chunk count
// before it uses them.
Result<Manifest> manifest_from_json(std::string_view text) {
    auto m = json::from_text<Manifest>(text);
    if (!m) return fail(ErrorCode::E_APP_03);
    return std::move(*m);
}

// ---- shared pieces ----

namespace blob_internal {
namespace {

std::atomic<SyncMode> g_sync_mode{SyncMode::FileSystem};
std::mutex g_hook_mutex;
RenameHook g_rename_hook;
std::atomic<std::uint64_t> g_conversions{0};

// Renames and recoveries of blob folders never interleave within the process.
std::mutex g_folder_mutex;

// Does not follow links, so a dangling link counts as present. A path that cannot be examined
// counts as absent.
bool present(const std::filesystem::path& p) {
    std::error_code ec;
    return std::filesystem::symlink_status(p, ec).type() != std::filesystem::file_type::not_found && !ec;
}

// A rename changes the entries of the parent folder, so the parent is what gets synced.
void sync_folder_of(const std::filesystem::path& p) { detail::sync_folder(p.parent_path()); }

}  // namespace

void set_sync_mode(SyncMode mode) noexcept { g_sync_mode.store(mode); }
SyncMode sync_mode() noexcept { return g_sync_mode.load(); }

void set_rename_hook(RenameHook hook) {
    std::lock_guard lock(g_hook_mutex);
    g_rename_hook = std::move(hook);
}

// The hook runs with g_hook_mutex held, so it must not call set_rename_hook itself.
static int rename_folder(const std::filesystem::path& from, const std::filesystem::path& to) {
    {
        std::lock_guard lock(g_hook_mutex);
        if (g_rename_hook) return g_rename_hook(from, to);
    }
    return ::rename(from.c_str(), to.c_str());
}

std::uint64_t legacy_conversions() noexcept { return g_conversions.load(); }
void count_conversion() noexcept { ++g_conversions; }

static std::string_view kind_label(BlobKind kind, std::string_view audio, std::string_view original) {
    return kind == BlobKind::Audio ? audio : original;
}

// The label binds a sealed chunk to its kind, blob and position: a chunk file moved to another
// index or blob no longer opens. The number is not padded, unlike the one in the file name, so
// chunk 7 ends in ":7". Changing this form makes existing chunks unreadable.
std::string chunk_label(BlobKind kind, std::string_view id, std::uint32_t n) {
    std::string s(kind_label(kind, labels::kAudioChunk, labels::kOriginalChunk));
    s.push_back(':');
    s.append(id);
    s.push_back(':');
    s.append(std::to_string(n));
    return s;
}

std::string manifest_label(BlobKind kind, std::string_view id) {
    std::string s(kind_label(kind, labels::kAudioManifest, labels::kOriginalManifest));
    s.push_back(':');
    s.append(id);
    return s;
}

// Unlike the two labels above, this one depends on the kind alone and holds no id.
std::string_view legacy_label(BlobKind kind) noexcept {
    return kind_label(kind, labels::kAudioLegacy, labels::kOriginalLegacy);
}

std::string chunk_file_name(std::uint32_t n) {
    // The largest number has ten digits, which with ".bin" and the terminator takes 15 bytes.
    char buf[24];
    std::snprintf(buf, sizeof buf, "%06u.bin", static_cast<unsigned>(n));
    return buf;
}

std::filesystem::path old_path(const std::filesystem::path& final_folder) {
    // += extends the last name, which gives a sibling in the same parent folder, within reach of a
    // plain rename; /= would give a child.
    auto p = final_folder;
    p += ".old";
    return p;
}

// If only the .old folder exists, a replacement stopped between its two renames, and the older
// blob goes back. If both exist, the new one is complete and the older one is removed. The lock
// keeps this from running between the two renames of blob_writer_finish, where a healthy
// replacement looks just like a stopped one. Failures are not reported; the .old folder then stays
// for a later call.
void recover_replaced_blob(const std::filesystem::path& final_folder) {
    const auto old = old_path(final_folder);
    std::lock_guard lock(g_folder_mutex);
    if (!present(old)) return;
    std::error_code ec;
    if (!present(final_folder)) {
        if (::rename(old.c_str(), final_folder.c_str()) == 0) sync_folder_of(final_folder);
    } else {
        std::filesystem::remove_all(old, ec);
    }
}

}  // namespace blob_internal

// ---- paths ----

std::filesystem::path blob_kind_folder(BlobKind kind) {
    return data_path(kind == BlobKind::Audio ? "audio" : "originale");
}

// The id must parse as a UUID before it becomes a path component, which keeps separators and ".."
// out of the path. Nothing is looked up on disk, so a path is returned for blobs that do not exist
// too.
Result<std::filesystem::path> stored_blob_dir(BlobKind kind, std::string_view id, bool single_file) {
    if (!parse_uuid(id, UuidForm::Hyphenated | UuidForm::Simple)) return fail(ErrorCode::E_DATA_01);
    std::string name(id);
    if (single_file) name += ".bin";
    return blob_kind_folder(kind) / name;
}

std::filesystem::path part_path(const std::filesystem::path& path) {
    auto p = path;
    p += ".part";
    return p;
}

// ---- writer ----

BlobWriter::BlobWriter(BlobWriter&& other) noexcept
    : id_(std::move(other.id_)),
      kind_(other.kind_),
      final_(std::move(other.final_)),
      work_(std::move(other.work_)),
      buffer_(std::move(other.buffer_)),
      mime_(std::move(other.mime_)),
      extension_(std::move(other.extension_)),
      length_(other.length_),
      next_chunk_(other.next_chunk_),
      finished_(other.finished_),
      live_(std::exchange(other.live_, false)) {}

// Releasing first removes this writer's own unfinished folder. Clearing live_ in the source hands
// over the duty to clean up, so that its destructor leaves the moved folder alone.
BlobWriter& BlobWriter::operator=(BlobWriter&& other) noexcept {
    if (this != &other) {
        release();
        id_ = std::move(other.id_);
        kind_ = other.kind_;
        final_ = std::move(other.final_);
        work_ = std::move(other.work_);
        buffer_ = std::move(other.buffer_);
        mime_ = std::move(other.mime_);
        extension_ = std::move(other.extension_);
        length_ = other.length_;
        next_chunk_ = other.next_chunk_;
        finished_ = other.finished_;
        live_ = std::exchange(other.live_, false);
    }
    return *this;
}

BlobWriter::~BlobWriter() { release(); }

// The buffer can hold plain content and is wiped in every case. The working folder goes only when
// this writer still owns it and has not renamed it into place. A second call finds live_ false and
// deletes nothing.
void BlobWriter::release() noexcept {
    zeroize_free_bytes(buffer_);
    if (live_ && !finished_) {
        std::error_code ec;
        std::filesystem::remove_all(work_, ec);
    }
    live_ = false;
}

// The local takes over the writer's state, and its destructor does the cleaning up.
void drop_blob_writer(BlobWriter&& writer) noexcept { BlobWriter gone(std::move(writer)); }

// Only one writer per final folder may be open at a time, since a second one would delete the
// working folder of the first. Recovery comes first, so that an older blob left aside is back in
// place before a new write begins.
Result<BlobWriter> blob_writer_create(const std::filesystem::path& final_folder, BlobKind kind, std::string_view id,
                                      std::string_view mime, std::string_view extension) {
    blob_internal::recover_replaced_blob(final_folder);
    BlobWriter w;
    w.id_.assign(id);
    w.kind_ = kind;
    w.final_ = final_folder;
    w.work_ = part_path(final_folder);
    w.mime_.assign(mime);
    w.extension_.assign(extension);
    std::error_code ec;
    std::filesystem::remove_all(w.work_, ec);  // a leftover of an abandoned write
    ec.clear();
    std::filesystem::create_directories(w.work_, ec);
    if (ec) return std::unexpected(app_error_from_io(ec));
    // Set only once the folder exists; on an earlier return the destructor has nothing to remove.
    w.live_ = true;
    // The buffer never grows beyond one chunk, so this one reservation lasts for the writer's
    // life.
    w.buffer_.reserve(kBlobChunkSize);
    return w;
}

// Seals the buffer as chunk next_chunk_ and writes it to its own file. The length, the chunk
// number and the buffer change only after the file is written and closed, so after a failed write
// they still describe the same chunk.
Status BlobWriter::blob_writer_flush_chunk() {
    BlobWriter& w = *this;
    const auto label = blob_internal::chunk_label(w.kind_, w.id_, w.next_chunk_);
    const KeyUse key_use;
    auto sealed = seal_with_data_key(w.buffer_, label);
    if (!sealed) return std::unexpected(std::move(sealed.error()));
    const auto path = w.work_ / blob_internal::chunk_file_name(w.next_chunk_);
    // O_NOFOLLOW makes the open fail when the chunk name is a symbolic link.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0666);
    if (fd < 0) return std::unexpected(app_error_from_errno());
    bool ok = write_all_to_fd(fd, sealed->data(), sealed->size());
    // In FileSystem mode the data is left to the single syncfs in blob_writer_finish.
    if (ok && blob_internal::sync_mode() == blob_internal::SyncMode::PerChunk) ok = ::fdatasync(fd) == 0;
    // close may overwrite errno, so the value from a failed write or sync is kept for the report
    // below.
    const int err = errno;
    if (::close(fd) != 0 && ok) return std::unexpected(app_error_from_errno());
    if (!ok) {
        errno = err;
        return std::unexpected(app_error_from_errno());
    }
    w.length_ += w.buffer_.size();
    // Keeps the number from wrapping to 0, which would reuse the file name and label of the first
    // chunk.
    if (w.next_chunk_ == UINT32_MAX) return fail(ErrorCode::E_APP_03);
    ++w.next_chunk_;
    w.buffer_.clear();
    return {};
}

// Input may come in pieces of any size. With 10 bytes of room and 25 bytes given, 10 complete the
// chunk, it is flushed, and 15 stay in the buffer. Since a full buffer is flushed at once, there
// is room again whenever the loop goes on.
Status blob_writer_write(BlobWriter& w, ByteSpan bytes) {
    while (!bytes.empty()) {
        const std::size_t room = kBlobChunkSize - w.buffer_.size();
        const std::size_t n = std::min(room, bytes.size());
        w.buffer_.insert(w.buffer_.end(), bytes.begin(), bytes.begin() + static_cast<std::ptrdiff_t>(n));
        bytes = bytes.subspan(n);
        if (w.buffer_.size() == kBlobChunkSize) {
            if (auto s = w.blob_writer_flush_chunk(); !s) return s;
        }
    }
    return {};
}

Result<Manifest> blob_writer_finish(BlobWriter&& writer, std::span<const float> peaks) {
    BlobWriter w(std::move(writer));  // released on every return
    // Without this test, content that is empty or an exact multiple of the chunk size would get an
    // extra empty chunk, and the chunk count would no longer match what open_stored_blob computes
    // from the length.
    if (!w.buffer_.empty()) {
        if (auto s = w.blob_writer_flush_chunk(); !s) return std::unexpected(std::move(s.error()));
    }
    Manifest m;
    m.version = kManifestVersion;
    m.mime = w.mime_;
    m.extension = w.extension_;
    m.length = w.length_;
    m.chunkSize = kBlobChunkSize;
    m.chunks = w.next_chunk_;
    m.peaks.assign(peaks.begin(), peaks.end());
    SecureBytes text;
    json::write_json(text, m);
    // The manifest write flushes itself and the working folder.
    if (auto s = write_sealed_file(w.work_ / "manifest.bin", text, blob_internal::manifest_label(w.kind_, w.id_)); !s)
        return std::unexpected(std::move(s.error()));
    // Chunk data must be on disk before the rename; otherwise a crash could leave a folder under
    // its final name with incomplete chunks.
    if (blob_internal::sync_mode() == blob_internal::SyncMode::FileSystem) {
        const int fd = ::open(w.work_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        if (fd < 0) return std::unexpected(app_error_from_errno());
        const bool ok = ::syncfs(fd) == 0;
        const int err = errno;
        ::close(fd);
        if (!ok) {
            errno = err;
            return std::unexpected(app_error_from_errno());
        }
    }

    // The older blob waits aside until the new one is in place, so that a
    // failed rename or a stop in between never loses both.
    const auto old = blob_internal::old_path(w.final_);
    {
        std::lock_guard lock(blob_internal::g_folder_mutex);
        std::error_code ec;
        // rename cannot replace a folder that has content, so a leftover .old has to go before the
        // older blob can move there.
        std::filesystem::remove_all(old, ec);
        const bool had_older = blob_internal::present(w.final_);
        if (had_older && blob_internal::rename_folder(w.final_, old) != 0)
            return std::unexpected(app_error_from_errno());
        if (blob_internal::rename_folder(w.work_, w.final_) != 0) {
            // Taken before the older blob is put back, because that rename may change errno.
            const AppError error = app_error_from_errno();
            if (had_older) ::rename(old.c_str(), w.final_.c_str());
            return std::unexpected(error);
        }
        // The working folder now carries the final name, so release must no longer remove anything
        // at the .part path.
        w.finished_ = true;
        // An error here is ignored: recover_replaced_blob removes the leftover at the next open or
        // write of this blob.
        std::filesystem::remove_all(old, ec);
    }
    blob_internal::sync_folder_of(w.final_);
    return m;
}

// ---- content facts ----

std::string audio_file_extension(std::string_view file_name) {
    while (file_name.size() > 1 && file_name.back() == '/') file_name.remove_suffix(1);
    const auto slash = file_name.rfind('/');
    const std::string_view last = slash == std::string_view::npos ? file_name : file_name.substr(slash + 1);
    const auto dot = last.rfind('.');
    // A leading dot marks a hidden name, not an extension, so ".flac" gives "bin". ".." needs its
    // own test because its last dot is at position 1.
    if (last == ".." || dot == std::string_view::npos || dot == 0) return "bin";
    const std::string_view ext = last.substr(dot + 1);
    if (!utf8_valid(ext)) return "bin";
    std::string lower = utf8_lowercase(ext);
    // A name ending in a dot arrives here with an empty extension.
    if (lower.empty() || lower.size() > 8) return "bin";
    for (const char c : lower) {
        const bool alnum = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
        if (!alnum) return "bin";
    }
    return lower;
}

// Expects the form audio_file_extension returns: lower case, without the dot.
std::string_view audio_mime_for_extension(std::string_view e) {
    if (e == "flac") return "audio/flac";
    if (e == "wav") return "audio/wav";
    if (e == "mp3") return "audio/mpeg";
    if (e == "m4a" || e == "mp4" || e == "aac") return "audio/mp4";
    if (e == "ogg" || e == "oga" || e == "opus") return "audio/ogg";
    return "application/octet-stream";
}

namespace {
constexpr std::uint64_t kMaxPeaks = 200;
}

// Spreads the announced samples over at most 200 buckets, rounding the bucket size up. 1000
// samples give 200 buckets of 5; 1001 give buckets of 6 and so only 167 of them. With no samples
// there are no buckets, and finish returns an empty list.
PeakBuilder::PeakBuilder(std::uint64_t sample_count) {
    if (sample_count == 0) return;
    bucket_ = std::max<std::uint64_t>(1, (sample_count + kMaxPeaks - 1) / kMaxPeaks);
    raw_.assign(static_cast<std::size_t>((sample_count + bucket_ - 1) / bucket_), 0.0f);
}

void PeakBuilder::add(float sample) noexcept {
    const auto index = static_cast<std::size_t>(seen_ / bucket_);
    ++seen_;
    if (index >= raw_.size()) return;  // more samples than announced
    const float a = std::fabs(sample);
    if (a > raw_[index]) raw_[index] = a;  // false for NaN: ignored
}

// Scales the buckets so that the loudest becomes 1, rounded to three decimals: 0.5 and 0.25 become
// 1 and 0.5. The floor of 0.01 avoids a division by zero for silence and keeps faint noise small:
// a loudest value of 0.002 becomes 0.2, not 1.
std::vector<float> PeakBuilder::finish() const {
    float m = 0.01f;
    for (const float r : raw_) m = std::max(m, r);
    std::vector<float> out;
    out.reserve(raw_.size());
    for (const float r : raw_) out.push_back(std::round(r / m * 1000.0f) / 1000.0f);
    return out;
}

std::vector<float> audio_peaks(std::span<const float> samples) {
    PeakBuilder b(samples.size());
    for (const float s : samples) b.add(s);
    return b.finish();
}

}  // namespace dovar::storage
