#pragma once
// Chunked encrypted blobs: recording audio and imported originals, stored as
// one folder per blob with sealed chunks of 262,144 bytes and a sealed
// "manifest.bin". A blob is built in "<id>.part" and appears under its final
// name only when complete.

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/storage/sealed.hpp"

namespace dovar::storage {

enum class BlobKind : std::uint8_t {
    Audio,     // "audio": a recording's WAV audio
    Original,  // "originale": an imported file as the user gave it
};

inline constexpr std::uint32_t kBlobChunkSize = 262144;
inline constexpr std::uint32_t kManifestVersion = 1;

struct Manifest {
    std::uint32_t version = kManifestVersion;
    std::string mime;
    std::string extension;
    std::uint64_t length = 0;
    std::uint32_t chunkSize = kBlobChunkSize;
    std::uint32_t chunks = 0;
    std::vector<float> peaks;

    bool operator==(const Manifest&) const = default;
};

// The kind's folder inside the data folder.
std::filesystem::path blob_kind_folder(BlobKind kind);

// F/id, or F/id.bin for the older single-file form. E-DATA-01 when the id is
// not a UUID (hyphenated or 32 hex digits). Creates nothing.
Result<std::filesystem::path> stored_blob_dir(BlobKind kind, std::string_view id, bool single_file = false);

// The sibling whose last component has ".part" appended.
std::filesystem::path part_path(const std::filesystem::path& path);

// Compact JSON of a manifest, keys in their fixed order; a non-finite peak is null.
std::string manifest_to_json(const Manifest& manifest);
// Object (keys in any order, unknown ones skipped) or array of the seven
// values; a null peak reads as 0. E-APP-03 on anything else.
Result<Manifest> manifest_from_json(std::string_view text);

// ---- writing ----

// Owned by one caller from create to finish. Releasing it unfinished
// abandons the blob: the working folder goes, the finished blob stays as it was.
class BlobWriter {
public:
    BlobWriter(BlobWriter&& other) noexcept;
    BlobWriter& operator=(BlobWriter&& other) noexcept;
    BlobWriter(const BlobWriter&) = delete;
    BlobWriter& operator=(const BlobWriter&) = delete;
    ~BlobWriter();

    const std::string& id() const noexcept { return id_; }
    BlobKind kind() const noexcept { return kind_; }
    // Bytes taken so far, chunked or still buffered.
    std::uint64_t size() const noexcept { return length_ + buffer_.size(); }

private:
    BlobWriter() = default;
    void release() noexcept;
    // Seals and writes the buffer as the next chunk.
    Status blob_writer_flush_chunk();

    friend Result<BlobWriter> blob_writer_create(const std::filesystem::path&, BlobKind, std::string_view,
                                                 std::string_view, std::string_view);
    friend Status blob_writer_write(BlobWriter&, ByteSpan);
    friend Result<Manifest> blob_writer_finish(BlobWriter&&, std::span<const float>);

    std::string id_;
    BlobKind kind_ = BlobKind::Audio;
    std::filesystem::path final_;
    std::filesystem::path work_;
    SecureBytes buffer_;
    std::string mime_;
    std::string extension_;
    std::uint64_t length_ = 0;
    std::uint32_t next_chunk_ = 0;
    bool finished_ = false;
    bool live_ = false;  // false once moved from
};

// Removes a leftover working folder and starts a new one (parents created).
Result<BlobWriter> blob_writer_create(const std::filesystem::path& final_folder, BlobKind kind, std::string_view id,
                                      std::string_view mime, std::string_view extension);
// Appends; full chunks are sealed and written at once.
Status blob_writer_write(BlobWriter& writer, ByteSpan bytes);
// Writes the last chunk and the manifest, makes them durable and puts the
// blob in place of any older one. The writer is consumed either way; when
// the final rename fails the older blob is kept.
Result<Manifest> blob_writer_finish(BlobWriter&& writer, std::span<const float> peaks);
// Abandons an unfinished blob.
void drop_blob_writer(BlobWriter&& writer) noexcept;

// ---- content facts ----

// Lower-case extension of the last path component: 1 to 8 ASCII letters or
// digits, else "bin".
std::string audio_file_extension(std::string_view file_name);
std::string_view audio_mime_for_extension(std::string_view extension);
// At most 200 peaks, each the loudest absolute sample of its bucket relative
// to the loudest overall (at least 0.01), rounded to thousandths.
std::vector<float> audio_peaks(std::span<const float> samples);

// The same peaks, fed one sample at a time when the count is known up front.
class PeakBuilder {
public:
    explicit PeakBuilder(std::uint64_t sample_count);
    void add(float sample) noexcept;
    std::vector<float> finish() const;

private:
    std::uint64_t bucket_ = 1;
    std::uint64_t seen_ = 0;
    std::vector<float> raw_;
};

// ---- reading ----

// Holds at most one decrypted chunk, zeroed when replaced or released.
// Used by one thread at a time.
class BlobReader {
public:
    BlobReader(BlobReader&&) noexcept = default;
    BlobReader& operator=(BlobReader&&) noexcept = default;
    BlobReader(const BlobReader&) = delete;
    BlobReader& operator=(const BlobReader&) = delete;
    ~BlobReader() = default;  // the chunk buffer zeroes itself

    const std::string& id() const noexcept { return id_; }
    BlobKind kind() const noexcept { return kind_; }
    const std::filesystem::path& folder() const noexcept { return folder_; }
    const Manifest& manifest() const noexcept { return manifest_; }

private:
    BlobReader() = default;
    friend Result<BlobReader> open_stored_blob(BlobKind, std::string_view);
    friend Result<ByteSpan> blob_load_chunk(BlobReader&, std::uint32_t);
    friend Result<SecureBytes> blob_read_range(BlobReader&, std::uint64_t, std::uint64_t);

    std::string id_;
    BlobKind kind_ = BlobKind::Audio;
    std::filesystem::path folder_;
    Manifest manifest_;
    std::optional<std::uint32_t> cached_index_;
    SecureBytes cached_;
    // Kept from chunk to chunk: the sealed file as read, and one cipher
    // context under the data key, made at the first chunk.
    std::vector<std::uint8_t> sealed_;
    std::optional<AesGcmCipher> cipher_;
};

// Opens a finished blob, converting a single-file one first. E-DATA-01 when
// the id is not a UUID or the blob does not exist.
Result<BlobReader> open_stored_blob(BlobKind kind, std::string_view id);
// The decrypted chunk, valid until the next load on the same reader.
Result<ByteSpan> blob_load_chunk(BlobReader& reader, std::uint32_t index);
// Bytes [start, end), end clamped to the length; empty without file access
// when start is not below the clamped end.
Result<SecureBytes> blob_read_range(BlobReader& reader, std::uint64_t start, std::uint64_t end);
void drop_opened_blob(BlobReader&& reader) noexcept;

// ---- older single-file blobs ----

// Converts F/id.bin to the chunked form and removes it.
Status migrate_legacy_blob(BlobKind kind, std::string_view id);
// The start-up pass over both kinds' folders; the number converted.
std::size_t migrate_legacy_blobs();

// Where an imported original's file name comes from (the recording record);
// until one is set, no name is known and originals get "bin".
using OriginalNameLookup = std::function<std::optional<std::string>(std::string_view id)>;
void set_original_name_lookup(OriginalNameLookup lookup);

}  // namespace dovar::storage
