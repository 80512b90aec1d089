#pragma once
// A snapshot: the current value of every object this device has
// synchronised, each a whole payload, and the sealed payloads it could not
// open yet, uploaded as one block under the newest epoch, registered and
// followed by a compaction of the vault. The body is built object by object
// and sealed 4 MiB at a time into a temporary file of ciphertext, so that a
// library with hours of audio never sits in memory as a whole. The caller
// holds the sync lock.

#include <asio/awaitable.hpp>

#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "dovar/common/error.hpp"
#include "dovar/sync/client/blocks.hpp"
#include "dovar/sync/crypto/sealed.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/payload.hpp"

namespace dovar::sync {

inline constexpr std::string_view kRegisterSnapshotMutation =
    "mutation($input: SnapshotInput!) { registerSnapshot(input: $input) { id seq epoch blockId } }";
inline constexpr std::string_view kCompactVaultMutation =
    "mutation($id: ID!) { compactVault(snapshotId: $id) { removedEntries removedBlocks } }";

// The most body text a snapshot block holds: its framing counts the length
// in four bytes.
inline constexpr std::uint64_t kMaxSnapshotBody = 0xFFFF'FFFFull - 4;
namespace testing {
// A smaller limit for tests; 0 restores kMaxSnapshotBody.
void set_snapshot_body_limit(std::uint64_t bytes);
}  // namespace testing

// The head passed in becomes `snapshotSeq` once the server has compacted.
// Nothing is registered, and the call still succeeds, while a recording sent
// before is queued or processing again (snapshotSeq stays and the state notes
// "snapshotDue"), or when the body would pass kMaxSnapshotBody (snapshotSeq
// becomes the head and the state notes "snapshotTooLarge").
asio::awaitable<Status> register_snapshot(SyncKeys keys, std::uint64_t head);

// The id of a recording that keeps a snapshot waiting: one the shadows know
// that is queued or processing now.
std::optional<std::string> snapshot_waits_for();

// The body's text handed on in pieces, in order.
using BodySink = std::function<Status(std::string_view)>;
// Writes the snapshot body of the current state: the shadows, the local
// stores and the sync state as register_snapshot reads them. `folders`
// seals the objects of shared locked folders.
Status write_snapshot_body(const FolderKeys& folders, const BodySink& sink);

// Seals a framed body piece by piece into a file as chunk blobs of the
// block: piece 0 waits until the length is known, the newest piece until it
// is known whether it is the last. The chunks are in index order in the
// list, not in the file.
class SnapshotChunkWriter {
public:
    SnapshotChunkWriter(const Key32& block_key, std::string block_id, std::uint32_t epoch, std::FILE* file);
    ~SnapshotChunkWriter();
    SnapshotChunkWriter(const SnapshotChunkWriter&) = delete;
    SnapshotChunkWriter& operator=(const SnapshotChunkWriter&) = delete;
    // E-APP-03 once the body would pass the limit (too_large()).
    Status append(std::string_view bytes);
    // Seals what is left and waits until the file holds every chunk.
    Status finish();
    bool too_large() const noexcept { return too_large_; }
    const std::vector<SealedChunk>& chunks() const noexcept { return chunks_; }
    const std::vector<std::uint64_t>& offsets() const noexcept { return offsets_; }

private:
    Status seal_out(SecureBytes& piece, std::uint32_t index, bool last);

    Key32 key_;
    std::string block_id_;
    std::uint32_t epoch_;
    std::FILE* file_;
    std::uint64_t limit_;  // the body never passes it, so length_ <= limit_
    SecureBytes first_;    // piece 0, its length prefix still open
    SecureBytes current_;  // the newest piece
    std::uint32_t index_ = 0;
    std::uint64_t length_ = 0;
    std::uint64_t file_end_ = 0;
    bool too_large_ = false;
    // Sealed blobs go to the file on a thread of their own, so that the
    // next piece is built while the disk takes the last one.
    struct FileQueue;
    std::unique_ptr<FileQueue> queue_;
    std::vector<SealedChunk> chunks_;
    std::vector<std::uint64_t> offsets_;
};

// "sync/snapshot-<block id>.part".
std::filesystem::path snapshot_part_path(std::string_view block_id);

}  // namespace dovar::sync
