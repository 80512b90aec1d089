// Reading finished blobs, and converting blobs of the older single-file form.

#include <dirent.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <stdexcept>

#include "blob_internal.h"
#include "file_io.h"
#include "dovar/common/utf8.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/storage/blob_testing.hpp"
#include "dovar/storage/sealed.hpp"
#include "dovar/storage/wav_reader.hpp"

namespace dovar::storage {
namespace {

// One conversion at a time: the start-up pass and an open of the same blob
// would otherwise share its working folder.
std::mutex g_conversion_mutex;

// Guards g_original_name.
std::mutex g_lookup_mutex;
OriginalNameLookup g_original_name;

std::atomic<bool> g_throw_in_chunk_loads{false};

// Follows symbolic links; an error from stat counts as no file.
bool regular_file_at(const std::filesystem::path& p) {
    struct stat st {};
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::optional<std::string> original_name(std::string_view id) {
    OriginalNameLookup lookup;
    {
        std::lock_guard lock(g_lookup_mutex);
        // Copied so that the lookup runs without the lock and may itself call
        // set_original_name_lookup.
        lookup = g_original_name;
    }
    if (!lookup) return std::nullopt;
    return lookup(id);
}

// Peaks of WAV content, read as 16-bit samples up to the first one that
// cannot be read that way; none when the content is not WAV.
std::vector<float> wav_peaks(SecureBytes content) {
    auto reader = wav_reader_open(std::move(content));
    if (!reader) return {};
    const WavFormat& f = reader->format();
    // The count sizes the buckets, so it has to be known before the first sample is read. For
    // formats other than 8-bit and 16-bit integers it stays 0, which gives no peaks.
    std::uint64_t count = 0;
    if (f.sample_format == WavSampleFormat::Integer && (f.bits_per_sample == 8 || f.bits_per_sample == 16))
        count = reader->data_size() / (f.bits_per_sample / 8);
    PeakBuilder peaks(count);
    while (const auto s = wav_next_sample_i16(*reader)) peaks.add(static_cast<float>(*s / 32767.0));
    return peaks.finish();
}

// The caller must hold g_conversion_mutex. The single file is read whole, written again through a
// BlobWriter and unlinked only after blob_writer_finish has put the new folder in place, so a stop
// or failure before that leaves the old form readable.
Status convert_locked(BlobKind kind, std::string_view id) {
    auto legacy = stored_blob_dir(kind, id, true);
    if (!legacy) return std::unexpected(std::move(legacy.error()));
    if (!regular_file_at(*legacy)) return fail(ErrorCode::E_DATA_01);
    auto content = read_sealed_file(*legacy, blob_internal::legacy_label(kind));
    if (!content) return std::unexpected(std::move(content.error()));

    // Audio in the single-file form is treated as WAV. An original takes its extension from its
    // recorded name, or stays "bin" when no lookup is set or it knows no name.
    std::string extension = "bin";
    if (kind == BlobKind::Audio) {
        extension = "wav";
    } else if (const auto name = original_name(id)) {
        extension = audio_file_extension(*name);
    }
    const std::string_view mime = audio_mime_for_extension(extension);

    auto folder = stored_blob_dir(kind, id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    auto writer = blob_writer_create(*folder, kind, id, mime, extension);
    if (!writer) return std::unexpected(std::move(writer.error()));
    // The content must be written before wav_peaks takes it over, and the peaks must exist before
    // blob_writer_finish, which stores them in the manifest.
    if (auto s = blob_writer_write(*writer, *content); !s) return s;
    // The WAV reader takes the content over and wipes it when done.
    std::vector<float> peaks = kind == BlobKind::Audio ? wav_peaks(std::move(*content)) : std::vector<float>{};
    zeroize_free_bytes(*content);
    auto manifest = blob_writer_finish(std::move(*writer), peaks);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    blob_internal::count_conversion();
    if (::unlink(legacy->c_str()) != 0) return std::unexpected(app_error_from_errno());
    return {};
}

}  // namespace

void set_original_name_lookup(OriginalNameLookup lookup) {
    std::lock_guard lock(g_lookup_mutex);
    g_original_name = std::move(lookup);
}

// ---- reading ----

namespace {

// Appends through resize and memcpy: inserting into a vector with a custom
// allocator copies byte by byte. Steps that fit the cache keep the zero-fill
// of resize cheap.
void append_bytes(SecureBytes& out, const std::uint8_t* p, std::size_t n) {
    constexpr std::size_t kStep = std::size_t{1} << 14;
    while (n > 0) {
        const std::size_t k = std::min(n, kStep);
        const std::size_t at = out.size();
        out.resize(at + k);
        std::memcpy(out.data() + at, p, k);
        p += k;
        n -= k;
    }
}

}  // namespace

// Opens a blob by its manifest, converting the single-file form first if that is all there is.
// Chunks are not read here, so a missing or damaged one shows up only in blob_load_chunk.
Result<BlobReader> open_stored_blob(BlobKind kind, std::string_view id) {
    auto folder = stored_blob_dir(kind, id);
    if (!folder) return std::unexpected(std::move(folder.error()));
    // Must come before the manifest test: a blob left aside under .old would otherwise seem to be
    // missing.
    blob_internal::recover_replaced_blob(*folder);
    const auto manifest_path = *folder / "manifest.bin";
    // The first test takes no lock, so opening a blob that is already in the folder form never
    // waits for a conversion.
    if (!regular_file_at(manifest_path)) {
        std::lock_guard lock(g_conversion_mutex);
        // A conversion we waited for may have made it.
        if (!regular_file_at(manifest_path)) {
            if (auto s = convert_locked(kind, id); !s) return std::unexpected(std::move(s.error()));
        }
    }
    if (!regular_file_at(manifest_path)) return fail(ErrorCode::E_DATA_01);
    auto plain = read_sealed_file(manifest_path, blob_internal::manifest_label(kind, id));
    if (!plain) return std::unexpected(std::move(plain.error()));
    auto manifest = manifest_from_json(as_text(*plain));
    // Wiped before the parse result is looked at, so the failure path is covered too.
    zeroize_free_bytes(*plain);
    if (!manifest) return std::unexpected(std::move(manifest.error()));
    const Manifest& m = *manifest;
    // Rules out a zero chunk size before the division below, and limits a chunk to 16 MiB. The
    // size need not equal kBlobChunkSize, because reading goes by the manifest's own value.
    if (m.version != kManifestVersion || m.chunkSize == 0 || m.chunkSize > 16777216u) return fail(ErrorCode::E_APP_03);
    // Rounds up without an addition that could overflow: length 10 with chunks of 4 needs 3,
    // length 8 needs 2 and length 0 none.
    const std::uint64_t needed = m.length / m.chunkSize + (m.length % m.chunkSize != 0 ? 1 : 0);
    if (m.chunks != needed) return fail(ErrorCode::E_APP_03);

    BlobReader r;
    r.id_.assign(id);
    r.kind_ = kind;
    r.folder_ = std::move(*folder);
    // m refers to the manifest moved from here and must not be used after this line.
    r.manifest_ = std::move(*manifest);
    return r;
}

// The returned span points into the reader's one-chunk cache. It holds until a different chunk is
// loaded or the reader goes away, so a caller that needs the bytes longer has to copy them.
Result<ByteSpan> blob_load_chunk(BlobReader& r, std::uint32_t index) {
    if (g_throw_in_chunk_loads.load()) throw std::runtime_error("blob chunk load");
    if (r.cached_index_ == index) return ByteSpan(r.cached_);
    const Manifest& m = r.manifest_;
    if (index >= m.chunks) return fail(ErrorCode::E_APP_03);
    const KeyUse key_use;
    if (auto read = detail::read_whole_file_into(r.folder_ / blob_internal::chunk_file_name(index), r.sealed_);
        !read) {
        return std::unexpected(std::move(read.error()));
    }
    // A file no longer than the nonce holds no sealed content.
    if (r.sealed_.size() <= kSealNonceSize) return fail(ErrorCode::E_APP_03);
    // The cipher is fetched at the first load and kept for later chunks of this reader.
    if (!r.cipher_) {
        auto cipher = data_key_cipher();
        if (!cipher) return std::unexpected(std::move(cipher.error()));
        r.cipher_.emplace(std::move(*cipher));
    }
    // The chunk buffer is overwritten in place (and wiped on failure), so
    // the previous chunk is gone from here on.
    r.cached_index_.reset();
    const std::string label = blob_internal::chunk_label(r.kind_, r.id_, index);
    if (auto opened = r.cipher_->open_into(r.sealed_, as_bytes(label), r.cached_); !opened) {
        return std::unexpected(std::move(opened.error()));
    }
    // The last chunk holds what remains: length 10 with chunks of 4 leaves 10 - 8 = 2 bytes for
    // index 2. The other chunks must be full.
    const std::uint64_t expected =
        index + 1 == m.chunks ? m.length - std::uint64_t{index} * m.chunkSize : std::uint64_t{m.chunkSize};
    if (r.cached_.size() != expected) {
        zeroize_free_bytes(r.cached_);
        return fail(ErrorCode::E_APP_03);
    }
    // Set only after the checks, so a chunk that failed is never served from the cache.
    r.cached_index_ = index;
    return ByteSpan(r.cached_);
}

// Reads from start up to but not including end, with end cut to the blob's length; an empty or
// reversed range gives no bytes. On failure the part already gathered is wiped and only the error
// is returned.
Result<SecureBytes> blob_read_range(BlobReader& r, std::uint64_t start, std::uint64_t end) {
    const Manifest& m = r.manifest_;
    end = std::min(end, m.length);
    SecureBytes out;
    if (start >= end) return out;
    out.reserve(static_cast<std::size_t>(end - start));
    while (start < end) {
        // With chunks of 4, the range 3 to 9 takes 1 byte from chunk 0 at offset 3, 4 from chunk 1
        // and 1 from chunk 2.
        const std::uint64_t number = start / m.chunkSize;
        if (number > UINT32_MAX) {
            zeroize_free_bytes(out);
            return fail(ErrorCode::E_APP_03);
        }
        auto chunk = blob_load_chunk(r, static_cast<std::uint32_t>(number));
        if (!chunk) {
            zeroize_free_bytes(out);
            return std::unexpected(std::move(chunk.error()));
        }
        const std::uint64_t offset = start % m.chunkSize;
        // At least 1: start is below the length and blob_load_chunk has checked the chunk's size,
        // so the offset lies inside it and the loop advances.
        const std::uint64_t n = std::min<std::uint64_t>(chunk->size() - offset, end - start);
        append_bytes(out, chunk->data() + offset, static_cast<std::size_t>(n));
        start += n;
    }
    return out;
}

void drop_opened_blob(BlobReader&& reader) noexcept { BlobReader gone(std::move(reader)); }

// ---- conversion ----

Status migrate_legacy_blob(BlobKind kind, std::string_view id) {
    // An invalid id fails here without waiting for a conversion in progress.
    if (auto folder = stored_blob_dir(kind, id); !folder) return std::unexpected(std::move(folder.error()));
    std::lock_guard lock(g_conversion_mutex);
    // No test for an existing manifest: if the single file is still there, it is converted again
    // and replaces the folder.
    return convert_locked(kind, id);
}

// Converts what it can and returns how many succeeded. A blob that fails is passed over and its
// file stays for a later pass.
std::size_t migrate_legacy_blobs() {
    std::size_t converted = 0;
    for (const BlobKind kind : {BlobKind::Audio, BlobKind::Original}) {
        const auto folder = blob_kind_folder(kind);
        DIR* dir = ::opendir(folder.c_str());
        if (dir == nullptr) continue;
        // Names are gathered before any conversion, because converting adds and removes entries in
        // the folder being listed.
        std::vector<std::string> stems;
        while (const dirent* e = ::readdir(dir)) {
            const std::string_view name(e->d_name);
            // The length test drops a file named just ".bin", which would leave an empty stem.
            // Stems that are not UUIDs are turned down later by migrate_legacy_blob.
            if (name == "." || name == ".." || name.size() <= 4 || !name.ends_with(".bin")) continue;
            const std::string_view stem = name.substr(0, name.size() - 4);
            // Symbolic links are followed: a link to a regular file counts.
            if (!utf8_valid(stem) || !regular_file_at(folder / name)) continue;
            stems.emplace_back(stem);
        }
        ::closedir(dir);
        for (const auto& stem : stems)
            if (migrate_legacy_blob(kind, stem)) ++converted;
    }
    return converted;
}

namespace testing {
void throw_in_blob_chunk_loads(bool on) { g_throw_in_chunk_loads.store(on); }
}  // namespace testing

}  // namespace dovar::storage
