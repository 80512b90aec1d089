#include "dovar/sync/client/blocks.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <thread>
#include <utility>

#include "dovar/common/cpus.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/crypto/primitives.hpp"

namespace dovar::sync {

constexpr auto json_record(std::type_identity<Chunk>) {
    using namespace dovar::json;
    return record("Chunk", field("index", &Chunk::index), field("present", &Chunk::present),
                  field("url", &Chunk::url, defaulted));
}

constexpr auto json_record(std::type_identity<Block>) {
    using namespace dovar::json;
    return record("Block", field("chunks", &Block::chunks));
}

constexpr auto json_record(std::type_identity<Snapshot>) {
    using namespace dovar::json;
    return record("Snapshot", field("id", &Snapshot::id), field("seq", &Snapshot::seq),
                  field("epoch", &Snapshot::epoch), field("blockId", &Snapshot::blockId));
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

constexpr std::size_t kReceiveBuffer = 512 * 1024;

// Runs work(i) for every i below count on a few threads; each chunk is
// sealed, hashed or opened on its own, and a large block has many.
template <class F>
void for_each_chunk(std::size_t count, F&& work) {
    const std::size_t threads = std::min<std::size_t>({count, usable_cpu_count(), 4});
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
    run();
}

// A range of the framed plaintext that exists only implicitly: the length
// prefix, a slice of the source, or zero fill.
struct Piece {
    ByteSpan bytes;        // empty for zero fill
    std::size_t zeros = 0;
};

std::array<std::uint8_t, kChunkHeaderSize> chunk_header(std::uint32_t epoch, std::uint32_t index, bool last) {
    std::array<std::uint8_t, kChunkHeaderSize> h{};
    std::copy(kChunkMagic.begin(), kChunkMagic.end(), h.begin());
    put_u32_be(h.data() + 4, epoch);
    put_u32_be(h.data() + 8, index);
    h[12] = last ? 1 : 0;
    return h;
}

// header, nonce, ciphertext of the pieces in order, tag.
Result<std::vector<std::uint8_t>> seal_pieces(const Key32& key, std::string_view block_id, std::uint32_t epoch,
                                              std::uint32_t index, bool last, std::span<const Piece> pieces) {
    std::size_t length = 0;
    for (const Piece& p : pieces) length += p.bytes.size() + p.zeros;
    const auto header = chunk_header(epoch, index, last);
    const Nonce12 nonce = random_nonce12();
    std::vector<std::uint8_t> blob(kChunkOverhead + length);
    std::copy(header.begin(), header.end(), blob.begin());
    std::copy(nonce.begin(), nonce.end(), blob.begin() + kChunkHeaderSize);

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, header.data(), static_cast<int>(header.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const std::uint8_t*>(block_id.data()),
                          static_cast<int>(block_id.size())) != 1) {
        return std::unexpected(sync_crypto_error());
    }
    static const std::array<std::uint8_t, 64 * 1024> kZeros{};
    std::uint8_t* out = blob.data() + kChunkHeaderSize + 12;
    for (const Piece& p : pieces) {
        if (!p.bytes.empty()) {
            if (EVP_EncryptUpdate(ctx.get(), out, &n, p.bytes.data(), static_cast<int>(p.bytes.size())) != 1) {
                return std::unexpected(sync_crypto_error());
            }
            out += n;
        }
        for (std::size_t left = p.zeros; left > 0;) {
            const std::size_t step = std::min(left, kZeros.size());
            if (EVP_EncryptUpdate(ctx.get(), out, &n, kZeros.data(), static_cast<int>(step)) != 1) {
                return std::unexpected(sync_crypto_error());
            }
            out += n;
            left -= step;
        }
    }
    if (EVP_EncryptFinal_ex(ctx.get(), out, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out + n) != 1) {
        return std::unexpected(sync_crypto_error());
    }
    return blob;
}

std::string sha256_hex(ByteSpan bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return hex_encode(ByteSpan(digest.data(), len));
}

json::Value number(std::uint64_t v) {
    json::Number n;
    n.kind = json::NumberKind::Unsigned;
    n.u = v;
    n.f = static_cast<double>(v);
    return json::Value(std::move(n));
}

struct SealedBlock {
    std::vector<std::vector<std::uint8_t>> blobs;
    std::vector<std::string> hashes;  // SHA-256 of each blob, lower-case hex
};

// Every chunk of the framed data (length prefix, data, zeros up to the
// bucket), sealed one 4 MiB piece at a time straight from the source, and
// hashed for the announcement while it is still in the cache.
Result<SealedBlock> seal_block(ByteSpan data, const Key32& block_key, std::string_view block_id,
                               std::uint32_t epoch) {
    const std::size_t framed = size_bucket_for(data.size());
    const std::size_t count = (framed + kChunkPiece - 1) / kChunkPiece;
    std::array<std::uint8_t, 4> prefix{};
    put_u32_be(prefix.data(), static_cast<std::uint32_t>(data.size()));
    const std::size_t content_end = 4 + data.size();

    SealedBlock out;
    out.blobs.resize(count);
    out.hashes.resize(count);
    std::vector<std::optional<AppError>> failures(count);
    for_each_chunk(count, [&](std::size_t i) {
        const std::size_t lo = i * kChunkPiece;
        const std::size_t hi = std::min(framed, lo + kChunkPiece);
        std::vector<Piece> pieces;
        if (lo < 4) pieces.push_back({ByteSpan(prefix).subspan(lo, std::min<std::size_t>(4, hi) - lo), 0});
        const std::size_t data_lo = std::max<std::size_t>(lo, 4);
        const std::size_t data_hi = std::min(hi, content_end);
        if (data_lo < data_hi) pieces.push_back({data.subspan(data_lo - 4, data_hi - data_lo), 0});
        const std::size_t zero_lo = std::max(lo, content_end);
        if (zero_lo < hi) pieces.push_back({{}, hi - zero_lo});
        auto blob = seal_pieces(block_key, block_id, epoch, static_cast<std::uint32_t>(i), i + 1 == count, pieces);
        if (!blob) {
            failures[i] = std::move(blob.error());
            return;
        }
        out.hashes[i] = sha256_hex(*blob);
        out.blobs[i] = std::move(*blob);
    });
    for (auto& failure : failures) {
        if (failure) return std::unexpected(std::move(*failure));
    }
    return out;
}

json::Value announcement(std::string_view block_id, std::uint32_t epoch, const std::vector<SealedChunk>& list) {
    json::Array chunks;
    chunks.reserve(list.size());
    for (const SealedChunk& c : list) {
        json::Object chunk;
        chunk.emplace("size", number(c.size));
        chunk.emplace("sha256", json::Value(c.sha256));
        chunks.emplace_back(std::move(chunk));
    }
    json::Object input;
    input.emplace("blockId", json::Value(std::string(block_id)));
    input.emplace("epoch", number(epoch));
    input.emplace("chunks", json::Value(std::move(chunks)));
    json::Object variables;
    variables.emplace("input", json::Value(std::move(input)));
    return json::Value(std::move(variables));
}

json::Value announcement(std::string_view block_id, std::uint32_t epoch, const SealedBlock& sealed) {
    std::vector<SealedChunk> list;
    list.reserve(sealed.blobs.size());
    for (std::size_t i = 0; i < sealed.blobs.size(); ++i) list.push_back({sealed.blobs[i].size(), sealed.hashes[i]});
    return announcement(block_id, epoch, list);
}

// data -> <name> as a Block; none for any other shape.
std::optional<Block> block_of(json::Value data, std::string_view name) {
    json::Object* object = data.as_object();
    if (object == nullptr) return std::nullopt;
    auto it = object->find(name);
    if (it == object->end()) return std::nullopt;
    return read_block_value(std::move(it->second));
}

Status put_chunk(const std::string& url, const std::vector<std::uint8_t>& blob) {
    auto client = sync_transfer_client(url);
    if (!client) return std::unexpected(std::move(client.error()));
    auto request = sync::request_for_url(*client, "PUT", url);
    request.header("content-type", "application/octet-stream");
    // Sent in place: a sealed blob holds no secret, and a copy of 4 MiB per
    // request would cost more than the transfer.
    request.borrowed_body(ByteSpan(blob));
    auto response = client->send(std::move(request));
    if (!response) return fail(ErrorCode::E_SYNC_01);
    auto answer = read_sync_rest_answer(*response);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

// The body of one chunk; longer than a chunk blob can be is refused while
// it arrives, so the server cannot choose how much memory this takes.
Result<std::vector<std::uint8_t>> get_chunk(const std::string& url) {
    auto client = sync_transfer_client(url);
    if (!client) return std::unexpected(std::move(client.error()));
    auto request = sync::request_for_url(*client, "GET", url);
    // One system call per few hundred KiB rather than per 16 KiB.
    request.receive_buffer(kReceiveBuffer);
    auto response = client->send(std::move(request));
    if (!response || response->status() < 200 || response->status() > 299) return fail(ErrorCode::E_SYNC_01);
    std::vector<std::uint8_t> body;
    if (const auto length = response->header("content-length")) {
        std::size_t announced = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
        if (ec == std::errc() && end == length->data() + length->size()) {
            body.reserve(std::min(announced, kMaxChunkBlob));
        }
    }
    auto read = response->read_body_into(body, kMaxChunkBlob);
    if (!read) return fail(ErrorCode::E_SYNC_01);
    if (!*read) return std::unexpected(sync_crypto_error());
    return body;
}

// Checks and opens every chunk in list order straight into one buffer,
// then drops the frame's length prefix and fill in place.
Result<SecureBytes> open_chunks(const Key32& block_key, std::string_view block_id,
                                const std::vector<std::vector<std::uint8_t>>& bodies) {
    const std::size_t count = bodies.size();
    std::size_t total = 0;
    for (std::size_t k = 0; k < count; ++k) {
        const auto& chunk = bodies[k];
        if (!check_blob_magic(chunk, kChunkMagic, kChunkOverhead)) return std::unexpected(sync_crypto_error());
        auto index = read_blob_u32_be(chunk, 8);
        if (!index || *index != k) return std::unexpected(sync_crypto_error());
        if ((chunk[12] == 1) != (k + 1 == count)) return std::unexpected(sync_crypto_error());
        total += chunk.size() - kChunkOverhead;
    }
    // The length prefix is opened apart when the first chunk holds it, so
    // that the content lands in place and need not be moved down after.
    std::array<std::uint8_t, 4> prefix{};
    const std::size_t apart = count > 0 && bodies[0].size() - kChunkOverhead >= prefix.size() ? prefix.size() : 0;
    SecureBytes joined(total - apart);
    std::vector<std::size_t> offsets(count);
    for (std::size_t k = 1; k < count; ++k) offsets[k] = offsets[k - 1] + bodies[k - 1].size() - kChunkOverhead;
    std::atomic<bool> failed{false};
    for_each_chunk(count, [&](std::size_t k) {
        if (failed) return;
        const auto& chunk = bodies[k];
        const std::size_t skip = k == 0 ? apart : 0;
        std::uint8_t* out = joined.data() + offsets[k] - (k == 0 ? 0 : apart);
        const std::size_t m = chunk.size() - kChunkOverhead;
        const std::uint8_t* nonce = chunk.data() + kChunkHeaderSize;
        const std::uint8_t* sealed = nonce + 12;
        std::array<std::uint8_t, kGcmTagSize> tag{};
        std::copy_n(sealed + m, kGcmTagSize, tag.begin());
        CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        int n = 0;
        if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, block_key.data(), nonce) != 1 ||
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, chunk.data(), static_cast<int>(kChunkHeaderSize)) != 1 ||
            EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const std::uint8_t*>(block_id.data()),
                              static_cast<int>(block_id.size())) != 1 ||
            (skip > 0 && EVP_DecryptUpdate(ctx.get(), prefix.data(), &n, sealed, static_cast<int>(skip)) != 1) ||
            (m > skip && EVP_DecryptUpdate(ctx.get(), out, &n, sealed + skip, static_cast<int>(m - skip)) != 1) ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1 ||
            EVP_DecryptFinal_ex(ctx.get(), out + (m - skip), &n) != 1) {
            failed = true;
        }
    });
    if (failed) return std::unexpected(sync_crypto_error());  // `joined` is zeroed as it goes
    std::size_t content = 0;
    if (apart > 0) {
        auto length = read_blob_u32_be(prefix, 0);
        if (!length || joined.size() < *length) return std::unexpected(sync_crypto_error());
        content = *length;
    } else {
        auto length = read_blob_u32_be(joined, 0);
        if (!length || joined.size() - 4 < *length) return std::unexpected(sync_crypto_error());
        std::memmove(joined.data(), joined.data() + 4, *length);
        content = *length;
    }
    // The fill after the content is zeroed before it is given back.
    secure_zero(joined.data() + content, joined.size() - content);
    joined.resize(content);
    return joined;
}

}  // namespace

std::optional<Block> read_block_value(json::Value value) {
    auto block = json::from_value<Block>(std::move(value));
    if (!block) return std::nullopt;
    return std::move(*block);
}

std::optional<Chunk> read_chunk_value(json::Value value) {
    auto chunk = json::from_value<Chunk>(std::move(value));
    if (!chunk) return std::nullopt;
    return std::move(*chunk);
}

std::optional<Snapshot> read_snapshot(json::Value value) {
    auto snapshot = json::from_value<Snapshot>(std::move(value));
    if (!snapshot) return std::nullopt;
    return std::move(*snapshot);
}

Result<SecureBytes> unpad_plaintext(ByteSpan bytes) {
    auto length = read_blob_u32_be(bytes, 0);
    if (!length) return std::unexpected(sync_crypto_error());
    if (bytes.size() - 4 < *length) return std::unexpected(sync_crypto_error());
    return SecureBytes(bytes.begin() + 4, bytes.begin() + 4 + *length);
}

Result<std::vector<std::uint8_t>> seal_chunk(const Key32& block_key, std::string_view block_id, std::uint32_t epoch,
                                             std::uint32_t index, bool last, ByteSpan piece) {
    const Piece one{piece, 0};
    return seal_pieces(block_key, block_id, epoch, index, last, std::span<const Piece>(&one, 1));
}

asio::awaitable<Result<std::uint64_t>> upload_block(ByteSpan data, Key32 epoch_key, std::uint32_t epoch,
                                                    std::string block_id) {
    auto sealing = run_blocking([data, &epoch_key, &block_id, epoch]() -> Result<SealedBlock> {
        auto block_key = derive_block_key(epoch_key, block_id);
        epoch_key = Key32();
        if (!block_key) return std::unexpected(std::move(block_key.error()));
        return seal_block(data, *block_key, block_id, epoch);
    });
    auto sealed = co_await std::move(sealing);
    if (!sealed) co_return std::unexpected(std::move(sealed.error()));
    std::uint64_t total = 0;
    for (const auto& blob : sealed->blobs) total += blob.size();

    auto announcing = sync_graphql(std::string(kAnnounceBlockQuery), announcement(block_id, epoch, *sealed));
    auto data_value = co_await std::move(announcing);
    if (!data_value) co_return std::unexpected(std::move(data_value.error()));
    auto block = block_of(std::move(*data_value), "announceSyncBlock");
    if (!block) co_return std::unexpected(app_error(ErrorCode::E_SYNC_08));

    // In the answer's order, one at a time; no retry: the next announcement
    // marks what already arrived as present.
    auto putting = run_blocking([&block, blobs = &sealed->blobs]() -> Status {
        for (const Chunk& chunk : block->chunks) {
            if (chunk.present) continue;
            if (chunk.index >= blobs->size()) return fail(ErrorCode::E_SYNC_08);
            if (auto put = put_chunk(chunk.url.value_or(std::string()), (*blobs)[chunk.index]); !put) return put;
        }
        return {};
    });
    auto put = co_await std::move(putting);
    if (!put) co_return std::unexpected(std::move(put.error()));
    co_return total;
}

std::string chunk_sha256_hex(ByteSpan blob) { return sha256_hex(blob); }

asio::awaitable<Status> upload_sealed_chunks(std::string block_id, std::uint32_t epoch,
                                             std::vector<SealedChunk> chunks,
                                             std::function<Result<std::vector<std::uint8_t>>(std::size_t)> read_chunk) {
    auto announcing = sync_graphql(std::string(kAnnounceBlockQuery), announcement(block_id, epoch, chunks));
    auto data_value = co_await std::move(announcing);
    if (!data_value) co_return std::unexpected(std::move(data_value.error()));
    auto block = block_of(std::move(*data_value), "announceSyncBlock");
    if (!block) co_return fail(ErrorCode::E_SYNC_08);
    auto putting = run_blocking([&]() -> Status {
        for (const Chunk& chunk : block->chunks) {
            if (chunk.present) continue;
            if (chunk.index >= chunks.size()) return fail(ErrorCode::E_SYNC_08);
            auto blob = read_chunk(static_cast<std::size_t>(chunk.index));
            if (!blob) return std::unexpected(std::move(blob.error()));
            if (auto put = put_chunk(chunk.url.value_or(std::string()), *blob); !put) return put;
        }
        return {};
    });
    co_return co_await std::move(putting);
}

asio::awaitable<Result<SecureBytes>> download_block(SyncKeys keys, std::string block_id, std::uint32_t epoch) {
    json::Object variables;
    variables.emplace("id", json::Value(block_id));
    auto asking = sync_graphql(std::string(kSyncBlockQuery), json::Value(std::move(variables)));
    auto data_value = co_await std::move(asking);
    if (!data_value) co_return std::unexpected(std::move(data_value.error()));
    auto block = block_of(std::move(*data_value), "syncBlock");
    if (!block) co_return std::unexpected(app_error(ErrorCode::E_SYNC_08));

    auto fetching = run_blocking([&block]() -> Result<std::vector<std::vector<std::uint8_t>>> {
        std::vector<std::vector<std::uint8_t>> bodies;
        bodies.reserve(block->chunks.size());
        for (const Chunk& chunk : block->chunks) {
            auto body = get_chunk(chunk.url.value_or(std::string()));
            if (!body) return std::unexpected(std::move(body.error()));
            bodies.push_back(std::move(*body));
        }
        return bodies;
    });
    auto bodies = co_await std::move(fetching);
    if (!bodies) co_return std::unexpected(std::move(bodies.error()));

    auto opening = run_blocking([&]() -> Result<SecureBytes> {
        auto it = keys.epochs.find(epoch);
        if (it == keys.epochs.end()) return std::unexpected(sync_crypto_error());
        auto block_key = derive_block_key(it->second, block_id);
        if (!block_key) return std::unexpected(std::move(block_key.error()));
        return open_chunks(*block_key, block_id, *bodies);
    });
    co_return co_await std::move(opening);
}

}  // namespace dovar::sync
