#pragma once
// Large values as blocks: the padded plaintext cut into 4 MiB pieces, each
// sealed as its own chunk blob under the block key, announced with their
// sizes and hashes and moved to and from the addresses the server gives.
//
// Chunk blob: "DUV1", epoch (u32 BE), index (u32 BE), last flag (1 byte),
// 12-byte nonce, AES-256-GCM ciphertext and tag; the 13 header bytes and the
// block id are the associated data, so a chunk opens only at its own place
// in its own block.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/bytes.hpp"
#include "dovar/common/error.hpp"
#include "dovar/common/json_value.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/sync/keys.hpp"

namespace dovar::sync {

inline constexpr std::string_view kChunkMagic = "DUV1";
inline constexpr std::size_t kChunkPiece = 4 * 1024 * 1024;
inline constexpr std::size_t kChunkHeaderSize = 13;
inline constexpr std::size_t kChunkOverhead = kChunkHeaderSize + 12 + 16;
inline constexpr std::size_t kMaxChunkBlob = kChunkPiece + kChunkOverhead;

inline constexpr std::string_view kAnnounceBlockQuery =
    "mutation($input: AnnounceBlockInput!) { announceSyncBlock(input: $input) { complete chunks { index present url } } }";
inline constexpr std::string_view kSyncBlockQuery =
    "query($id: ID!) { syncBlock(blockId: $id) { complete chunks { index present url } } }";

struct Chunk {
    std::uint64_t index = 0;
    bool present = false;
    std::optional<std::string> url;
    bool operator==(const Chunk&) const = default;
};

struct Block {
    std::vector<Chunk> chunks;
    bool operator==(const Block&) const = default;
};

// The record by which a snapshot points to its block. A bound snapshot also
// carries the registering device's signature over its seq and content, and
// that device's Ed25519 key as the server delivers it.
struct Snapshot {
    std::string id;
    std::uint64_t seq = 0;
    std::uint32_t epoch = 0;
    std::string blockId;
    std::optional<std::string> signature;
    std::optional<std::string> devicePublicKey;
    bool operator==(const Snapshot&) const = default;
};

// Value trees of server answers (a repeated key: the last counts); none
// when the shape does not fit.
std::optional<Block> read_block_value(json::Value value);
std::optional<Chunk> read_chunk_value(json::Value value);
std::optional<Snapshot> read_snapshot(json::Value value);

// The content of a padded plaintext: the 4-byte length, then that many
// bytes; what follows is ignored. E-SYNC-02 when the length does not fit.
Result<SecureBytes> unpad_plaintext(ByteSpan bytes);

// One chunk blob as upload_block writes it (for checks and test servers).
Result<std::vector<std::uint8_t>> seal_chunk(const Key32& block_key, std::string_view block_id, std::uint32_t epoch,
                                             std::uint32_t index, bool last, ByteSpan piece);

// Seals, announces and uploads the chunks the server lacks; the sum of all
// chunk blob sizes. The data must outlive the wait.
asio::awaitable<Result<std::uint64_t>> upload_block(ByteSpan data, Key32 epoch_key, std::uint32_t epoch,
                                                    std::string block_id);

// A block as it left or arrived: its size or content, and the digest of
// its sealed chunks that a content binding signs (block_digest_hex).
struct UploadedBlock {
    std::uint64_t size = 0;
    std::string digest;
};
struct DownloadedBlock {
    SecureBytes content;
    std::string digest;
};
asio::awaitable<Result<UploadedBlock>> upload_bound_block(ByteSpan data, Key32 epoch_key, std::uint32_t epoch,
                                                          std::string block_id);

// A chunk blob sealed elsewhere (a snapshot seals its chunks as it writes them).
struct SealedChunk {
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex of the blob
};
std::string chunk_sha256_hex(ByteSpan blob);
// Announces the chunks and uploads those the server lacks, each blob read
// by `read_chunk` only when it is sent.
asio::awaitable<Status> upload_sealed_chunks(std::string block_id, std::uint32_t epoch,
                                             std::vector<SealedChunk> chunks,
                                             std::function<Result<std::vector<std::uint8_t>>(std::size_t)> read_chunk);

// The block's content, checked chunk by chunk; nothing on any failure.
asio::awaitable<Result<SecureBytes>> download_block(SyncKeys keys, std::string block_id, std::uint32_t epoch);
// The same, with the digest of the chunks as they arrived.
asio::awaitable<Result<DownloadedBlock>> download_bound_block(SyncKeys keys, std::string block_id,
                                                              std::uint32_t epoch);

// A block's sealed chunks as they arrived, written one after another to a
// file: each was checked on arrival (it opens under the block key at its
// place, and the length its frame states fits), its content dropped again.
struct FetchedBlock {
    std::vector<std::uint64_t> sizes;  // of each chunk blob, in index order
    std::string digest;                // block_digest_hex of the blobs
    std::uint64_t content = 0;         // length of the framed content
};
// `on_content` sees the content of each chunk as it is checked (empty
// pieces are not passed); its error ends the fetch.
asio::awaitable<Result<FetchedBlock>> fetch_block_to_file(SyncKeys keys, std::string block_id, std::uint32_t epoch,
                                                          std::FILE* file,
                                                          std::function<Status(ByteSpan)> on_content = {});

// Opens the chunks of a fetched block again from its file, one at a time,
// and hands on their content in order: memory stays at one chunk.
Status read_fetched_content(const Key32& epoch_key, std::string_view block_id, std::FILE* file,
                            const FetchedBlock& block, const std::function<Status(ByteSpan)>& on_content);

}  // namespace dovar::sync
