#include "dovar/sync/engine/snapshot.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <thread>
#include <memory>
#include <set>
#include <utility>

#include "dovar/account/signing.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/json_number.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/crypto/sealed.hpp"
#include "dovar/sync/engine/collect.hpp"
#include "dovar/library/index.hpp"
#include "dovar/library/record_store.hpp"
#include "dovar/sync/engine/records.hpp"
#include "dovar/storage/blob.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/objects.hpp"
#include "dovar/sync/round.hpp"
#include "dovar/sync/state.hpp"

namespace dovar::sync {
namespace {

using storage::ObjectKind;

std::atomic<std::uint64_t> g_body_limit{kMaxSnapshotBody};

void wipe(SecureBytes& bytes) noexcept {
    secure_zero(bytes.data(), bytes.size());
    bytes.clear();
}

// What the scope rules let out for one object.
struct Scope {
    const LockedScope* locked;
    const std::set<std::string>* shared;
    const FolderKeys* folders;
};

// One object of the body. An audio object's one large value, the WAV file
// as base64 at "wav", is left empty in the payload and streamed from the
// store into its place, so that neither the file nor its text is ever held
// whole: the largest object costs no more than any other.
struct SnapshotObject {
    Payload payload;
    std::optional<storage::BlobReader> audio;
    const Key32* folder_key = nullptr;  // seals the audio's fields when set
    VersionedFields sealing;            // those fields, out of the payload
};

constexpr std::string_view kAudioMember = "wav";

// The stored WAV as standard base64, a range of whole groups of three bytes
// at a time, so that the pieces join into the text of the whole file.
Status audio_base64(storage::BlobReader& blob, const TextSink& sink) {
    constexpr std::uint64_t kRange = std::uint64_t{3} << 20;
    const std::uint64_t length = blob.manifest().length;
    for (std::uint64_t at = 0; at < length; at += kRange) {
        auto bytes = storage::blob_read_range(blob, at, std::min(length, at + kRange));
        if (!bytes) return std::unexpected(std::move(bytes.error()));
        const SecureString text = base64_encode_secure(Base64::Standard, *bytes);
        if (auto s = sink(text.view()); !s) return s;
    }
    return {};
}

// The audio object as read_local_object_fields reads it, its value left out.
Result<std::optional<SnapshotObject>> snapshot_audio(Payload p, const Shadow& shadow, const Scope& scope) {
    auto v = load_vorgang(p.id);
    if (!v || !v->hasAudio) return std::nullopt;
    auto blob = storage::open_stored_blob(storage::BlobKind::Audio, p.id);
    if (!blob) return std::unexpected(std::move(blob.error()));
    const auto sealing = locked_folder_of(ObjectKind::Audio, p.id, json::Value(), *scope.locked);
    if (sealing && !scope.shared->contains(*sealing)) return std::nullopt;
    bool streamed = false;
    for (const auto& [path, mark] : shadow.fields) {
        const bool large = path == kAudioMember;
        streamed |= large;
        p.fields.emplace(path, Versioned{mark.hlc, large ? json::Value(std::string()) : json::Value()});
        if (mark.hlc > p.hlc) p.hlc = mark.hlc;
    }
    SnapshotObject object{std::move(p), std::nullopt, nullptr, {}};
    if (sealing) {
        const auto folder_key = scope.folders->find(*sealing);
        if (folder_key == scope.folders->end()) return std::nullopt;
        object.folder_key = &folder_key->second;
        object.payload.sealed = SealedFields{*sealing, std::string()};
    }
    if (streamed) {
        object.audio = std::move(*blob);
        if (sealing) object.sealing = std::exchange(object.payload.fields, {});
    } else if (sealing) {
        // Nothing to stream: sealed as any other object.
        auto data = seal_folder_fields(object.payload.fields, *sealing, *object.folder_key);
        if (!data) return std::unexpected(std::move(data.error()));
        object.payload.fields.clear();
        object.payload.sealed->data = std::move(*data);
    }
    return object;
}

// One shadow entry as a payload; none when it is left out.
Result<std::optional<SnapshotObject>> snapshot_payload(std::string_view key, const Shadow& shadow,
                                                       const std::string& device, const Scope& scope) {
    const std::size_t colon = key.find(':');
    if (colon == std::string_view::npos) return std::nullopt;
    const auto kind = storage::object_kind_from_name(key.substr(0, colon));
    if (!kind) return std::nullopt;
    Payload p;
    p.kind = std::string(key.substr(0, colon));
    p.id = std::string(key.substr(colon + 1));
    p.device = device;
    if (shadow.deleted) {
        p.hlc = *shadow.deleted;
        p.deleted = shadow.deleted;
        return SnapshotObject{std::move(p), std::nullopt, nullptr, {}};
    }
    if (*kind == ObjectKind::Audio) return snapshot_audio(std::move(p), shadow, scope);
    auto local = read_local_object_fields(*kind, p.id);
    if (!local) return std::unexpected(std::move(local.error()));
    // Gone, or a recording still queued or processing: nothing to restore.
    if (local->state != LocalObject::State::Present) return std::nullopt;
    const auto sealing = locked_folder_of(*kind, p.id, local->value, *scope.locked);
    if (sealing && (!sealable_kind(*kind) || !scope.shared->contains(*sealing))) return std::nullopt;
    {
        FieldMap split = split_object_fields(*kind, local->value);
        local->value = json::Value();
        for (const auto& [path, mark] : shadow.fields) {
            auto at = split.find(path);
            p.fields.emplace(path, Versioned{mark.hlc, at != split.end() ? std::move(at->second) : json::Value()});
            if (mark.hlc > p.hlc) p.hlc = mark.hlc;
        }
    }
    if (sealing) {
        const auto folder_key = scope.folders->find(*sealing);
        if (folder_key == scope.folders->end()) return std::nullopt;
        auto data = seal_folder_fields(p.fields, *sealing, folder_key->second);
        if (!data) return std::unexpected(std::move(data.error()));
        p.fields.clear();
        p.sealed = SealedFields{*sealing, std::move(*data)};
    }
    return SnapshotObject{std::move(p), std::nullopt, nullptr, {}};
}

// The object's text to the sink; an audio object's text in three steps:
// what comes before its streamed text, that text, and what follows.
Status write_object(SnapshotObject& object, std::string& text, const BodySink& sink) {
    write_payload_json(object.payload, text);
    if (!object.audio) return sink(text);
    // The place of the empty text the stream fills: the sealed blob's, the
    // payload's last member, or the "wav" field's.
    std::size_t at = std::string::npos;
    if (object.folder_key != nullptr) {
        constexpr std::string_view kData = R"("data":"")";
        at = text.rfind(kData);
        if (at != std::string::npos) at += kData.size() - 1;
    } else {
        std::string marker;
        json::Writer w(marker);
        w.begin_object();
        w.key(kAudioMember);
        w.begin_object();
        w.key("h");
        w.string(object.payload.fields.at(std::string(kAudioMember)).h);
        w.key("v");
        w.string("");
        at = text.find(std::string_view(marker).substr(1));
        if (at != std::string::npos) at += marker.size() - 2;
    }
    if (at == std::string::npos) return fail(ErrorCode::E_APP_01);
    if (auto s = sink(std::string_view(text).substr(0, at)); !s) return s;
    const TextSource audio = [&](const TextSink& out) { return audio_base64(*object.audio, out); };
    if (object.folder_key != nullptr) {
        const SealedFields& sealed = *object.payload.sealed;
        if (auto s = seal_folder_fields_streamed(object.sealing, kAudioMember, audio, sealed.folder,
                                                 *object.folder_key, sink);
            !s) {
            return s;
        }
    } else if (auto s = audio(sink); !s) {
        return s;
    }
    return sink(std::string_view(text).substr(at));
}

// This device's signature over the snapshot's position and sealed content.
Result<std::string> sign_snapshot(std::string_view vault_id, std::uint64_t seq, std::uint32_t epoch,
                                  std::string_view block_id, const std::vector<SealedChunk>& chunks) {
    std::vector<std::string> hashes;
    hashes.reserve(chunks.size());
    for (const SealedChunk& c : chunks) hashes.push_back(c.sha256);
    return account::sign_with_installation_key(
        snapshot_signing_text(vault_id, seq, epoch, block_id, block_digest_hex(hashes)));
}

// The temporary file of sealed chunks, removed on every way out.
struct PartFile {
    std::filesystem::path path;
    std::FILE* file = nullptr;
    ~PartFile() {
        if (file != nullptr) std::fclose(file);
        std::error_code ec;
        if (!path.empty()) std::filesystem::remove(path, ec);
    }
};

}  // namespace

namespace testing {
void set_snapshot_body_limit(std::uint64_t bytes) { g_body_limit = bytes == 0 ? kMaxSnapshotBody : bytes; }
}  // namespace testing

std::filesystem::path snapshot_part_path(std::string_view block_id) {
    return sync_folder_path() / ("snapshot-" + std::string(block_id) + ".part");
}

std::optional<std::string> snapshot_waits_for() {
    auto index = load_index();
    if (!index) return std::nullopt;  // the body's own reads report it
    std::set<std::string> busy;
    for (const IndexEntry& e : *index) {
        if (e.status == VorgangStatus::Queued || e.status == VorgangStatus::Processing) busy.insert(e.id);
    }
    if (busy.empty()) return std::nullopt;
    auto access = lock_shadow_store();
    if (!access) return std::nullopt;
    const std::string prefix = std::string(storage::object_kind_name(ObjectKind::Recording)) + ":";
    for (const std::string& id : busy) {
        auto it = access->view().find(prefix + id);
        if (it != access->view().end() && !it->second.deleted) return id;
    }
    return std::nullopt;
}

Status write_snapshot_body(const FolderKeys& folders, const BodySink& sink) {
    std::string device;
    view_sync_state([&](const SyncState& s) { device = s.device; });
    std::vector<PendingSealed> pending;
    std::vector<json::Value> set_aside;
    view_sync_state([&](const SyncState& s) {
        pending = s.pendingSealed;
        set_aside = s.setAside;
    });
    ShadowMap shadows;
    {
        auto access = lock_shadow_store();
        if (!access) return std::unexpected(std::move(access.error()));
        shadows = access->view();
    }
    auto locked = locked_folder_scope();
    if (!locked) return std::unexpected(std::move(locked.error()));
    const std::set<std::string> shared = shared_folders_held(folders);
    const Scope scope{&*locked, &shared, &folders};

    if (auto s = sink(R"({"v":1,"objects":[)"); !s) return s;
    bool first = true;
    std::string text;
    for (const auto& [key, shadow] : shadows) {
        auto object = snapshot_payload(key, shadow, device, scope);
        if (!object) return std::unexpected(std::move(object.error()));
        if (!*object) continue;
        if (!first) text.push_back(',');
        first = false;
        auto s = write_object(**object, text, sink);
        *object = std::nullopt;
        zeroize_free_bytes(text);
        if (!s) return s;
    }
    // Other devices' payloads this one could not apply go out as they came:
    // the log that held them may be compacted, and the restoring device
    // applies them or sets them aside in turn.
    for (const json::Value& kept : set_aside) {
        if (!read_payload_value(kept)) continue;
        if (!first) text.push_back(',');
        first = false;
        json::Writer<std::string> w(text);
        w.value(kept);
        auto s = sink(text);
        zeroize_free_bytes(text);
        if (!s) return s;
    }
    if (auto s = sink(R"(],"pending":[)"); !s) return s;
    first = true;
    for (const PendingSealed& e : pending) {
        if (!first) text.push_back(',');
        first = false;
        json::Writer<std::string> w(text);
        w.begin_object();
        w.key("folderId");
        w.string(e.folderId);
        w.key("payload");
        w.value(e.payload);
        w.end_object();
        auto s = sink(text);
        zeroize_free_bytes(text);
        if (!s) return s;
    }
    return sink("]}");
}

// Ciphertext blobs on their way to the file, hashed there for the
// announcement: at most three buffers exist, so memory stays at a few
// chunks however large the body.
struct SnapshotChunkWriter::FileQueue {
    explicit FileQueue(std::FILE* file) : file(file), thread([this] { run(); }) {}
    ~FileQueue() { (void)close(); }

    // A buffer to seal into, once one is free.
    std::vector<std::uint8_t> take_buffer() {
        std::unique_lock lock(mutex);
        changed.wait(lock, [&] { return !spare.empty() || made < 3; });
        if (spare.empty()) {
            ++made;
            return {};
        }
        std::vector<std::uint8_t> b = std::move(spare.back());
        spare.pop_back();
        return b;
    }
    void put(std::vector<std::uint8_t> blob, std::uint32_t index) {
        {
            std::lock_guard lock(mutex);
            waiting.emplace_back(index, std::move(blob));
        }
        changed.notify_all();
    }
    void give_back(std::vector<std::uint8_t> blob) {
        {
            std::lock_guard lock(mutex);
            spare.push_back(std::move(blob));
        }
        changed.notify_all();
    }
    // False when a write failed.
    bool close() {
        {
            std::lock_guard lock(mutex);
            closing = true;
        }
        changed.notify_all();
        if (thread.joinable()) thread.join();
        return !failed;
    }

private:
    void run() {
        for (;;) {
            std::pair<std::uint32_t, std::vector<std::uint8_t>> next;
            {
                std::unique_lock lock(mutex);
                changed.wait(lock, [&] { return !waiting.empty() || closing; });
                if (waiting.empty()) return;
                next = std::move(waiting.front());
                waiting.pop_front();
            }
            auto& [index, blob] = next;
            std::string hash = chunk_sha256_hex(blob);
            const bool ok = !failed && std::fwrite(blob.data(), 1, blob.size(), file) == blob.size();
            {
                std::lock_guard lock(mutex);
                if (!ok) failed = true;
                hashes[index] = std::move(hash);
                spare.push_back(std::move(blob));
            }
            changed.notify_all();
        }
    }

    std::FILE* file;
    std::mutex mutex;
    std::condition_variable changed;
    std::deque<std::pair<std::uint32_t, std::vector<std::uint8_t>>> waiting;

public:
    std::map<std::uint32_t, std::string> hashes;  // read once the thread ended

private:
    std::vector<std::vector<std::uint8_t>> spare;
    std::size_t made = 0;
    bool closing = false;
    bool failed = false;
    std::thread thread;
};

SnapshotChunkWriter::SnapshotChunkWriter(const Key32& block_key, std::string block_id, std::uint32_t epoch,
                                         std::FILE* file)
    : key_(block_key), block_id_(std::move(block_id)), epoch_(epoch), file_(file), limit_(g_body_limit.load()),
      queue_(std::make_unique<FileQueue>(file)) {
    current_.reserve(kChunkPiece);
    current_.resize(4);  // the length prefix, filled in at the end
}

SnapshotChunkWriter::~SnapshotChunkWriter() = default;

// The chunk blob as seal_chunk makes it, into a buffer used again for later
// chunks: a fresh 4 MiB buffer per chunk costs more than sealing it.
Status SnapshotChunkWriter::seal_out(SecureBytes& piece, std::uint32_t index, bool last) {
    std::array<std::uint8_t, kChunkHeaderSize> header{};
    std::copy(kChunkMagic.begin(), kChunkMagic.end(), header.begin());
    put_u32_be(header.data() + 4, epoch_);
    put_u32_be(header.data() + 8, index);
    header[12] = last ? 1 : 0;
    const Nonce12 nonce = random_nonce12();
    std::vector<std::uint8_t> blob = queue_->take_buffer();
    blob.resize(kChunkOverhead + piece.size());
    std::copy(header.begin(), header.end(), blob.begin());
    std::copy(nonce.begin(), nonce.end(), blob.begin() + kChunkHeaderSize);
    std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)> ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    std::uint8_t* out = blob.data() + kChunkHeaderSize + nonce.size();
    int n = 0;
    int m = 0;
    const bool sealed =
        ctx && EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce.data()) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, header.data(), static_cast<int>(header.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const std::uint8_t*>(block_id_.data()),
                          static_cast<int>(block_id_.size())) == 1 &&
        EVP_EncryptUpdate(ctx.get(), out, &n, piece.data(), static_cast<int>(piece.size())) == 1 &&
        EVP_EncryptFinal_ex(ctx.get(), out + n, &m) == 1 &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out + n + m) == 1;
    wipe(piece);
    if (!sealed) {
        queue_->give_back(std::move(blob));
        return std::unexpected(sync_crypto_error());
    }
    if (chunks_.size() <= index) {
        chunks_.resize(index + 1);
        offsets_.resize(index + 1);
    }
    chunks_[index].size = blob.size();  // the hash comes from the file thread
    offsets_[index] = file_end_;
    file_end_ += blob.size();
    queue_->put(std::move(blob), index);
    return {};
}

Status SnapshotChunkWriter::append(std::string_view bytes) {
    if (bytes.size() > limit_ - length_) {
        too_large_ = true;
        return fail(ErrorCode::E_APP_03);
    }
    while (!bytes.empty()) {
        if (current_.size() == kChunkPiece) {
            // More follows, so the full piece is not the last.
            if (index_ == 0) {
                first_.swap(current_);
            } else if (auto s = seal_out(current_, index_, false); !s) {
                return s;
            }
            ++index_;
            current_.reserve(kChunkPiece);
        }
        const std::size_t take = std::min(kChunkPiece - current_.size(), bytes.size());
        const auto* p = reinterpret_cast<const std::uint8_t*>(bytes.data());
        current_.insert(current_.end(), p, p + take);
        bytes.remove_prefix(take);
        length_ += take;
    }
    return {};
}

Status SnapshotChunkWriter::finish() {
    const std::size_t framed = size_bucket_for(static_cast<std::size_t>(length_));
    current_.resize(framed - std::size_t{index_} * kChunkPiece, 0);
    SecureBytes& head = index_ == 0 ? current_ : first_;
    put_u32_be(head.data(), static_cast<std::uint32_t>(length_));
    if (auto s = seal_out(current_, index_, true); !s) return s;
    if (index_ > 0) {
        if (auto s = seal_out(first_, 0, false); !s) return s;
    }
    if (!queue_->close() || std::fflush(file_) != 0) return fail(ErrorCode::E_APP_02, "snapshot");
    for (auto& [index, hash] : queue_->hashes) chunks_[index].sha256 = std::move(hash);
    return {};
}

asio::awaitable<Status> register_snapshot(SyncKeys keys, std::uint64_t head) {
    emit_sync_progress({"snapshot", 0, 1});
    if (keys.epochs.empty()) co_return fail(ErrorCode::E_SYNC_06);
    // A recording sent before and being processed again holds no value the
    // others may take yet: the snapshot waits for it rather than leave it
    // out, and stays due so that the next round tries again.
    if (snapshot_waits_for()) {
        bool loaded = false;
        auto noted = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
            loaded = true;
            if (s.snapshotDue) return StateChange::Keep;
            s.snapshotDue = true;
            return StateChange::Save;
        });
        if (!noted) co_return loaded ? noted : fail(ErrorCode::E_APP_01);
        emit_sync_progress({"idle", 1, 1});
        co_return Status{};
    }
    // The folders as the round's pushes saw them: a snapshot that left out a
    // folder shared meanwhile would stand for entries that carried it.
    if (auto taken = take_stored_folder_keys(keys); !taken) co_return taken;
    const std::uint32_t epoch = keys.epochs.rbegin()->first;
    const std::string block_id = new_bound_block_id();
    if (auto made = ensure_sync_folder(); !made) co_return made;

    auto part = std::make_shared<PartFile>();
    part->path = snapshot_part_path(block_id);
    part->file = std::fopen(part->path.c_str(), "w+b");
    if (part->file == nullptr) co_return fail(ErrorCode::E_APP_02, "snapshot");

    std::vector<SealedChunk> chunks;
    std::vector<std::uint64_t> offsets;
    bool too_large = false;
    auto writing = run_blocking([&]() -> Status {
        auto block_key = derive_block_key(keys.epochs.rbegin()->second, block_id);
        if (!block_key) return std::unexpected(std::move(block_key.error()));
        SnapshotChunkWriter writer(*block_key, block_id, epoch, part->file);
        if (auto s = write_snapshot_body(keys.folders, [&](std::string_view piece) { return writer.append(piece); });
            !s) {
            too_large = writer.too_large();
            return s;
        }
        if (auto s = writer.finish(); !s) {
            too_large = writer.too_large();
            return s;
        }
        chunks = writer.chunks();
        offsets = writer.offsets();
        return {};
    });
    if (auto written = co_await std::move(writing); !written) {
        if (!too_large) co_return written;
        // The block format cannot hold this body. The round goes on; the log
        // stays whole (nothing is compacted) and the status says so. The
        // next try waits for as many new entries as any snapshot.
        bool loaded = false;
        auto noted = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
            loaded = true;
            s.snapshotSeq = head;
            s.snapshotTooLarge = true;
            s.snapshotDue = false;
            return StateChange::Save;
        });
        if (!noted) co_return loaded ? noted : fail(ErrorCode::E_APP_01);
        emit_sync_progress({"idle", 1, 1});
        co_return Status{};
    }

    auto read_chunk = [part, &chunks, &offsets](std::size_t index) -> Result<std::vector<std::uint8_t>> {
        std::vector<std::uint8_t> blob(chunks[index].size);
        if (fseeko(part->file, static_cast<off_t>(offsets[index]), SEEK_SET) != 0 ||
            std::fread(blob.data(), 1, blob.size(), part->file) != blob.size()) {
            return fail(ErrorCode::E_APP_02, "snapshot");
        }
        return blob;
    };
    auto signature = sign_snapshot(keys.vaultId, head, epoch, block_id, chunks);
    if (!signature) co_return std::unexpected(std::move(signature.error()));
    auto uploading = upload_sealed_chunks(block_id, epoch, chunks, read_chunk);
    if (auto uploaded = co_await std::move(uploading); !uploaded) co_return uploaded;

    json::Object input;
    input.emplace("seq", json::unsigned_number(head));
    input.emplace("epoch", json::unsigned_number(epoch));
    input.emplace("blockId", json::Value(block_id));
    input.emplace("signature", json::Value(std::move(*signature)));
    json::Object variables;
    variables.emplace("input", json::Value(std::move(input)));
    auto registering = sync_graphql(std::string(kRegisterSnapshotMutation), json::Value(std::move(variables)));
    auto registered = co_await std::move(registering);
    if (!registered) co_return std::unexpected(std::move(registered.error()));
    std::optional<Snapshot> snapshot;
    if (json::Object* data = registered->as_object()) {
        if (auto it = data->find("registerSnapshot"); it != data->end() && it->second.is_object()) {
            snapshot = read_snapshot(std::move(it->second));
        }
    }
    if (!snapshot) co_return fail(ErrorCode::E_SYNC_08);

    json::Object compact;
    compact.emplace("id", json::Value(snapshot->id));
    auto compacting = sync_graphql(std::string(kCompactVaultMutation), json::Value(std::move(compact)));
    if (auto compacted = co_await std::move(compacting); !compacted) co_return std::unexpected(std::move(compacted.error()));

    bool loaded = false;
    auto stored = modify_sync_state([&](SyncState& s) -> Result<StateChange> {
        loaded = true;
        s.snapshotSeq = head;
        s.reencryptEpoch = epoch;
        s.snapshotTooLarge = false;
        s.snapshotDue = false;
        return StateChange::Save;
    });
    if (!stored) co_return loaded ? stored : fail(ErrorCode::E_APP_01);
    emit_sync_progress({"idle", 1, 1});
    co_return Status{};
}

}  // namespace dovar::sync
