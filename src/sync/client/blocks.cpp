/*
 * Transfers blocks of data to and from the sync service as chunks sealed with AES-256-GCM. For an
 * upload the data is framed with a 4-byte length and zero fill, sealed and hashed piece by piece,
 * and announced; the chunks the answer does not mark as present are then sent. For a download the
 * listed chunks are fetched and opened in order, into memory or past a callback while the sealed
 * bytes go to a file. Header and block id are authenticated with each chunk, so chunks that are
 * swapped, missing or from another block do not open. Slow work goes through run_blocking, and the
 * waiting coroutine keeps what it borrows alive.
 */
#include "dovar/sync/client/blocks.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <charconv>
#include <cstring>
#include <memory>
#include <system_error>
#include <future>
#include <thread>
#include <utility>

#include "dovar/common/cpus.hpp"
#include "dovar/common/hex.hpp"
#include "dovar/common/huge_pages.hpp"
#include "dovar/common/json_number.hpp"
#include "dovar/common/json_record.hpp"
#include "dovar/common/runtime.hpp"
#include "dovar/sync/client/graphql.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/engine/records.hpp"

namespace dovar::sync {

// A chunk may come without a url; the transfers below then pass on an empty string.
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
                  field("epoch", &Snapshot::epoch), field("blockId", &Snapshot::blockId),
                  field("signature", &Snapshot::signature, defaulted),
                  field("devicePublicKey", &Snapshot::devicePublicKey, defaulted));
}

namespace {

using CipherCtx = std::unique_ptr<EVP_CIPHER_CTX, decltype(&EVP_CIPHER_CTX_free)>;

constexpr std::size_t kReceiveBuffer = 512 * 1024;

// Runs work(i) for every i below count on a few threads; each chunk is
// sealed, hashed or opened on its own, and a large block has many.
template <class F>
void for_each_chunk(std::size_t count, F&& work) {
    // A count of 0 or 1, or a single processor, takes the plain loop with no threads started.
    const std::size_t threads = std::min<std::size_t>({count, usable_cpu_count(), 4});
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    // Shared counter: every index goes to exactly one thread, and a thread stops at the first
    // value it draws at or past count. Threads that finish early draw more, so uneven chunks
    // balance out.
    std::atomic<std::size_t> next{0};
    auto run = [&] {
        for (std::size_t i = next++; i < count; i = next++) work(i);
    };
    // Declared after next and run, and therefore destroyed first: the jthread destructors join, so
    // the call returns only when all work is done and no thread outlives what it refers to. work
    // must not throw, since an exception on a pool thread ends the process.
    std::vector<std::jthread> pool;
    pool.reserve(threads - 1);
    for (std::size_t t = 1; t < threads; ++t) pool.emplace_back(run);
    // The calling thread is one of the workers, which is why one fewer is started.
    run();
}

// A range of the framed plaintext that exists only implicitly: the length
// prefix, a slice of the source, or zero fill.
struct Piece {
    ByteSpan bytes;        // empty for zero fill
    std::size_t zeros = 0;
};

// Layout: magic at 0, epoch at 4, index at 8, both big-endian, and the last-chunk flag at 12. The
// two openers read the index and the flag at these same offsets, so a change here has to be made
// there as well.
std::array<std::uint8_t, kChunkHeaderSize> chunk_header(std::uint32_t epoch, std::uint32_t index, bool last) {
    std::array<std::uint8_t, kChunkHeaderSize> h{};
    std::copy(kChunkMagic.begin(), kChunkMagic.end(), h.begin());
    put_u32_be(h.data() + 4, epoch);
    put_u32_be(h.data() + 8, index);
    h[12] = last ? 1 : 0;
    return h;
}

std::size_t framed_length(std::span<const Piece> pieces) {
    std::size_t length = 0;
    for (const Piece& p : pieces) length += p.bytes.size() + p.zeros;
    return length;
}

// header, nonce, ciphertext of the pieces in order, tag; `blob` holds
// exactly that.
Status seal_pieces_into(std::span<std::uint8_t> blob, const Key32& key, std::string_view block_id,
                        std::uint32_t epoch, std::uint32_t index, bool last, std::span<const Piece> pieces) {
    const auto header = chunk_header(epoch, index, last);
    // All chunks of a block share one key, and GCM loses its protection when a nonce repeats under
    // a key, so every chunk draws its own. Sealing the same data twice therefore gives different
    // blobs and different hashes.
    const Nonce12 nonce = random_nonce12();
    std::copy(header.begin(), header.end(), blob.begin());
    std::copy(nonce.begin(), nonce.end(), blob.begin() + kChunkHeaderSize);

    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    // An update with a null output adds authenticated data without encrypting it. The header goes
    // first, then the block id; the openers have to feed both in the same order or the tag will
    // not match.
    if (!ctx || EVP_EncryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce.data()) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, header.data(), static_cast<int>(header.size())) != 1 ||
        EVP_EncryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const std::uint8_t*>(block_id.data()),
                          static_cast<int>(block_id.size())) != 1) {
        return std::unexpected(sync_crypto_error());
    }
    // The fill is encrypted from one shared zero buffer instead of being allocated: 150 KiB of
    // fill takes steps of 64, 64 and 22 KiB.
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
    // The tag exists only after the final call. In GCM that call writes no bytes and sets n to 0,
    // so the tag lands directly behind the ciphertext.
    if (EVP_EncryptFinal_ex(ctx.get(), out, &n) != 1 ||
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_GET_TAG, static_cast<int>(kGcmTagSize), out + n) != 1) {
        return std::unexpected(sync_crypto_error());
    }
    return {};
}

std::string sha256_hex(ByteSpan bytes) {
    std::array<std::uint8_t, 32> digest{};
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest.data(), &len, EVP_sha256(), nullptr);
    return hex_encode(ByteSpan(digest.data(), len));
}

// Every chunk blob of a block, back to back in one allocation: the blobs
// are held until the announcement answers, and one large buffer is faulted
// in far faster than many.
struct SealedBlock {
    std::unique_ptr<std::uint8_t[]> storage;
    // Views into storage. They stay valid when the struct is moved, because the allocation itself
    // does not move.
    std::vector<ByteSpan> blobs;
    std::vector<std::string> hashes;  // SHA-256 of each blob, lower-case hex
};

// Every chunk of the framed data (length prefix, data, zeros up to the
// bucket), sealed one 4 MiB piece at a time straight from the source, and
// hashed for the announcement while it is still in the cache.
Result<SealedBlock> seal_block(ByteSpan data, const Key32& block_key, std::string_view block_id,
                               std::uint32_t epoch) {
    const std::size_t framed = size_bucket_for(data.size());
    // Rounded up: a frame of 10 MiB would give chunks of 4, 4 and 2 MiB. The frame length includes
    // the 4-byte prefix.
    const std::size_t count = (framed + kChunkPiece - 1) / kChunkPiece;
    std::array<std::uint8_t, 4> prefix{};
    put_u32_be(prefix.data(), static_cast<std::uint32_t>(data.size()));
    const std::size_t content_end = 4 + data.size();

    SealedBlock out;
    // Each chunk adds its header, nonce and tag to its piece.
    const std::size_t total = framed + count * kChunkOverhead;
    out.storage.reset(new std::uint8_t[total]);  // written whole by the sealing below
    advise_huge_pages(out.storage.get(), total);
    out.blobs.resize(count);
    out.hashes.resize(count);
    // One slot per chunk, as with hashes and blobs, so the threads write to separate elements and
    // need no lock.
    std::vector<std::optional<AppError>> failures(count);
    for_each_chunk(count, [&](std::size_t i) {
        const std::size_t lo = i * kChunkPiece;
        const std::size_t hi = std::min(framed, lo + kChunkPiece);
        std::vector<Piece> pieces;
        // lo and hi are positions in the frame, where the prefix takes 0 to 3 and the data starts
        // at 4. Take 5 MiB of data in an 8 MiB frame: chunk 0 gets the prefix and the first 4 MiB
        // - 4 bytes of data; chunk 1 gets the remaining 1 MiB + 4 bytes and then 3 MiB - 4 bytes
        // of zeros.
        if (lo < 4) pieces.push_back({ByteSpan(prefix).subspan(lo, std::min<std::size_t>(4, hi) - lo), 0});
        const std::size_t data_lo = std::max<std::size_t>(lo, 4);
        const std::size_t data_hi = std::min(hi, content_end);
        if (data_lo < data_hi) pieces.push_back({data.subspan(data_lo - 4, data_hi - data_lo), 0});
        const std::size_t zero_lo = std::max(lo, content_end);
        if (zero_lo < hi) pieces.push_back({{}, hi - zero_lo});
        // The chunks before this one all carry a full piece, so blob i starts at lo plus i
        // overheads, and the threads write to ranges that do not overlap.
        const std::span<std::uint8_t> blob(out.storage.get() + lo + i * kChunkOverhead, hi - lo + kChunkOverhead);
        if (auto sealed = seal_pieces_into(blob, block_key, block_id, epoch, static_cast<std::uint32_t>(i),
                                           i + 1 == count, pieces);
            !sealed) {
            failures[i] = std::move(sealed.error());
            // Ends this chunk only; the others are still sealed, and the failure is picked up
            // after the loop.
            return;
        }
        out.hashes[i] = sha256_hex(blob);
        out.blobs[i] = blob;
    });
    // The failure with the lowest index is returned, whichever thread failed first.
    for (auto& failure : failures) {
        if (failure) return std::unexpected(std::move(*failure));
    }
    return out;
}

// Builds the variables of the announcement. No index is sent: a chunk's place in the list is its
// index, and the indexes in the answer are used that way by both uploads.
json::Value announcement(std::string_view block_id, std::uint32_t epoch, const std::vector<SealedChunk>& list) {
    json::Array chunks;
    chunks.reserve(list.size());
    for (const SealedChunk& c : list) {
        json::Object chunk;
        chunk.emplace("size", json::unsigned_number(c.size));
        chunk.emplace("sha256", json::Value(c.sha256));
        chunks.emplace_back(std::move(chunk));
    }
    json::Object input;
    input.emplace("blockId", json::Value(std::string(block_id)));
    input.emplace("epoch", json::unsigned_number(epoch));
    input.emplace("chunks", json::Value(std::move(chunks)));
    json::Object variables;
    variables.emplace("input", json::Value(std::move(input)));
    return json::Value(std::move(variables));
}

// The sizes announced are those of the sealed blobs, overhead included.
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
    // The member is moved out of the object, which is why data is taken by value.
    return read_block_value(std::move(it->second));
}

// The request borrows the blob, so its bytes must stay in place until send has returned.
Status put_chunk(const std::string& url, ByteSpan blob) {
    auto client = sync_transfer_client(url);
    if (!client) return std::unexpected(std::move(client.error()));
    auto request = sync::request_for_url(*client, "PUT", url);
    request.header("content-type", "application/octet-stream");
    // Sent in place: a sealed blob holds no secret, and a copy of 4 MiB per
    // request would cost more than the transfer.
    request.borrowed_body(blob);
    auto response = client->send(std::move(request));
    if (!response) return fail(ErrorCode::E_SYNC_01);
    auto answer = read_sync_rest_answer(*response);
    if (!answer) return std::unexpected(std::move(answer.error()));
    return {};
}

// The body of one chunk into `body` (emptied first, its capacity kept);
// longer than a chunk blob can be is refused while it arrives, so the server
// cannot choose how much memory this takes.
Status get_chunk(const std::string& url, std::vector<std::uint8_t>& body) {
    body.clear();
    auto client = sync_transfer_client(url);
    if (!client) return std::unexpected(std::move(client.error()));
    auto request = sync::request_for_url(*client, "GET", url);
    // One system call per few hundred KiB rather than per 16 KiB.
    request.receive_buffer(kReceiveBuffer);
    auto response = client->send(std::move(request));
    if (!response || response->status() < 200 || response->status() > 299) return fail(ErrorCode::E_SYNC_01);
    // The announced length is just a hint for reserving memory once. It is used if the whole
    // header parses as a number and exceeds the present capacity, and it is capped at
    // kMaxChunkBlob, so a false value costs at most one chunk's worth of memory.
    if (const auto length = response->header("content-length")) {
        std::size_t announced = 0;
        const auto [end, ec] = std::from_chars(length->data(), length->data() + length->size(), announced);
        if (ec == std::errc() && end == length->data() + length->size() && announced > body.capacity()) {
            body.reserve(std::min(announced, kMaxChunkBlob));
            advise_huge_pages(body.data(), body.capacity());
        }
    }
    // Two layers of result: the outer one reports a failed transfer, the inner one a body longer
    // than the limit.
    auto read = response->read_body_into(body, kMaxChunkBlob);
    if (!read) return fail(ErrorCode::E_SYNC_01);
    if (!*read) return std::unexpected(sync_crypto_error());
    return {};
}

// Checks and opens the chunks of a block one by one as they arrive, in list
// order, into the content. The frame's length prefix, in the first chunk,
// sizes the content; the fill after it is opened in the chunk's own buffer
// (its tag must still be checked) and zeroed there.
class ChunkOpener {
public:
    // The key and the block id are kept by reference and must outlive the opener.
    ChunkOpener(const Key32& block_key, std::string_view block_id, std::size_t count)
        : key_(block_key), block_id_(block_id), count_(count) {}

    // Has to be called for k = 0, 1, 2 and so on without gaps, since chunk 0 sets the content
    // length and the others append. Decrypts the content part into the result and the fill in
    // place, then checks the tag over both. After an error the opener must be given up.
    Status open(std::size_t k, std::vector<std::uint8_t>& chunk) {
        if (!check_blob_magic(chunk, kChunkMagic, kChunkOverhead)) return std::unexpected(sync_crypto_error());
        auto index = read_blob_u32_be(chunk, 8);
        // The position in the list has to equal the sealed index, so a reordered or repeated chunk
        // is refused before anything is decrypted.
        if (!index || *index != k) return std::unexpected(sync_crypto_error());
        // The flag must be set on the last listed chunk and on no other. If a block of three is
        // listed with two, chunk 1 is last in the list but not flagged, and opening stops.
        if ((chunk[12] == 1) != (k + 1 == count_)) return std::unexpected(sync_crypto_error());
        const std::size_t m = chunk.size() - kChunkOverhead;
        // The whole prefix in the first chunk, as every writer puts it.
        if (k == 0 && m < prefix_.size()) return std::unexpected(sync_crypto_error());
        const std::uint8_t* nonce = chunk.data() + kChunkHeaderSize;
        std::uint8_t* sealed = chunk.data() + kChunkHeaderSize + 12;
        std::array<std::uint8_t, kGcmTagSize> tag{};
        std::copy_n(sealed + m, kGcmTagSize, tag.begin());
        // Clears the decrypted fill on every way out. The size stays 0 until the range is known,
        // so the early returns clear nothing.
        struct ZeroFill {
            std::uint8_t* at;
            std::size_t size = 0;
            ~ZeroFill() { secure_zero(at, size); }
        } fill{sealed};

        CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
        int n = 0;
        // A length of 0 counts as success without a call, as for a first chunk that holds nothing
        // but the prefix.
        const auto update = [&](std::uint8_t* out, const std::uint8_t* in, std::size_t size) {
            return size == 0 || EVP_DecryptUpdate(ctx.get(), out, &n, in, static_cast<int>(size)) == 1;
        };
        if (!ctx || EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key_.data(), nonce) != 1 ||
            !update(nullptr, chunk.data(), kChunkHeaderSize) ||
            !update(nullptr, reinterpret_cast<const std::uint8_t*>(block_id_.data()), block_id_.size())) {
            return std::unexpected(sync_crypto_error());
        }
        std::size_t done = 0;
        if (k == 0) {
            // GCM decrypts as a stream, so the first 4 bytes can be opened alone and the later
            // calls carry on from there. The calls must follow the order of the ciphertext.
            if (!update(prefix_.data(), sealed, prefix_.size())) return std::unexpected(sync_crypto_error());
            done = prefix_.size();
            // Not yet authentic: it only sizes the buffer, within what the
            // listed chunks can hold at most, and is checked at the end.
            const std::uint32_t length = read_blob_u32_be(prefix_, 0).value_or(0);
            // The most the chunks can hold is the rest of this one plus a full piece for each
            // other. With three chunks and a full first piece of 4 MiB, that is 12 MiB - 4 bytes.
            if (length > (m - done) + (count_ - 1) * kChunkPiece) return std::unexpected(sync_crypto_error());
            content_ = length;
            try {
                // Reserved in full once, so the later resizes do not reallocate and move content
                // that is already decrypted.
                out_.reserve(content_);
            } catch (const std::bad_alloc&) {
                return std::unexpected(sync_crypto_error());
            }
            advise_huge_pages(out_.data(), content_);
        }
        // out_ does not grow beyond content_, so the difference cannot wrap. Once the content is
        // complete this is 0 and the rest of the chunk is fill.
        const std::size_t into_content = std::min(m - done, content_ - out_.size());
        const std::size_t at = out_.size();
        out_.resize(at + into_content);
        // The bytes enter out_ before the tag has been checked, so they count as content only once
        // this call has succeeded.
        if (!update(out_.data() + at, sealed + done, into_content)) return std::unexpected(sync_crypto_error());
        done += into_content;
        // Set before decrypting, so that the fill is cleared even when the tag check fails.
        fill.at = sealed + done;
        fill.size = m - done;
        // The expected tag has to be set before the final call, which compares it and fails on a
        // mismatch.
        if (!update(sealed + done, sealed + done, m - done) ||
            EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) != 1 ||
            EVP_DecryptFinal_ex(ctx.get(), sealed + m, &n) != 1) {
            return std::unexpected(sync_crypto_error());
        }
        return {};
    }

    // The content once every chunk opened; the length prefix must not
    // reach past the data.
    Result<SecureBytes> finish() {
        // Compares lengths and nothing else, so it must not be called after open has failed. It
        // refuses a block without chunks and one whose chunks held less than the prefix promised.
        if (count_ == 0 || out_.size() != content_) return std::unexpected(sync_crypto_error());
        return std::move(out_);
    }

private:
    const Key32& key_;
    std::string_view block_id_;
    std::size_t count_;
    // Decrypted length prefix, filled from chunk 0.
    std::array<std::uint8_t, 4> prefix_{};
    std::size_t content_ = 0;
    SecureBytes out_;  // zeroed on release, whether or not it is handed out
};

// Where a block's content stands while its chunks are opened in order.
struct ContentFrame {
    // Taken from the prefix in chunk 0; delivered then grows towards it and does not pass it. Use
    // one frame per block, starting from zero.
    std::uint64_t length = 0;
    std::uint64_t delivered = 0;
};

// Checks and opens chunk `k` of `count` in its own buffer; the content it
// carries, valid until the buffer changes. The fill after the content is
// left as it opened (zeros from every writer).
Result<ByteSpan> open_chunk_in_place(const Key32& key, std::string_view block_id, std::size_t k, std::size_t count,
                                     std::vector<std::uint8_t>& chunk, ContentFrame& frame) {
    // Same header rules as in ChunkOpener, but the whole chunk is decrypted and its tag checked
    // before the length is read, so the length is authentic by the time it is used.
    if (!check_blob_magic(chunk, kChunkMagic, kChunkOverhead)) return std::unexpected(sync_crypto_error());
    auto index = read_blob_u32_be(chunk, 8);
    if (!index || *index != k) return std::unexpected(sync_crypto_error());
    if ((chunk[12] == 1) != (k + 1 == count)) return std::unexpected(sync_crypto_error());
    const std::size_t m = chunk.size() - kChunkOverhead;
    if (k == 0 && m < 4) return std::unexpected(sync_crypto_error());
    const std::uint8_t* nonce = chunk.data() + kChunkHeaderSize;
    std::uint8_t* sealed = chunk.data() + kChunkHeaderSize + 12;
    std::array<std::uint8_t, kGcmTagSize> tag{};
    std::copy_n(sealed + m, kGcmTagSize, tag.begin());
    CipherCtx ctx(EVP_CIPHER_CTX_new(), &EVP_CIPHER_CTX_free);
    int n = 0;
    const bool opened =
        ctx && EVP_DecryptInit_ex(ctx.get(), EVP_aes_256_gcm(), nullptr, key.data(), nonce) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, chunk.data(), static_cast<int>(kChunkHeaderSize)) == 1 &&
        EVP_DecryptUpdate(ctx.get(), nullptr, &n, reinterpret_cast<const std::uint8_t*>(block_id.data()),
                          static_cast<int>(block_id.size())) == 1 &&
        (m == 0 || EVP_DecryptUpdate(ctx.get(), sealed, &n, sealed, static_cast<int>(m)) == 1) &&
        EVP_CIPHER_CTX_ctrl(ctx.get(), EVP_CTRL_GCM_SET_TAG, static_cast<int>(kGcmTagSize), tag.data()) == 1 &&
        EVP_DecryptFinal_ex(ctx.get(), sealed + m, &n) == 1;
    if (!opened) {
        // The buffer now holds output that failed authentication, so it is cleared before the
        // error is returned.
        secure_zero(sealed, m);
        return std::unexpected(sync_crypto_error());
    }
    std::size_t done = 0;
    if (k == 0) {
        frame.length = read_blob_u32_be(ByteSpan(sealed, 4), 0).value_or(0);
        // A length beyond what the listed chunks can carry is refused at the first chunk, before
        // any content is handed out.
        if (frame.length > (m - 4) + (count - 1) * kChunkPiece) return std::unexpected(sync_crypto_error());
        done = 4;
    }
    // With a length of 10 and a first chunk of m = 16, done is 4, so 10 of the remaining 12 bytes
    // are content and 2 are fill. Chunks after the content has ended give an empty span.
    const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(m - done, frame.length - frame.delivered));
    frame.delivered += take;
    return ByteSpan(sealed + done, take);
}

// The block's record as the cloud lists it, chunks and all.
asio::awaitable<Result<Block>> query_block(const std::string& block_id) {
    json::Object variables;
    variables.emplace("id", json::Value(block_id));
    auto asking = sync_graphql(std::string(kSyncBlockQuery), json::Value(std::move(variables)));
    auto data_value = co_await std::move(asking);
    if (!data_value) co_return std::unexpected(std::move(data_value.error()));
    auto block = block_of(std::move(*data_value), "syncBlock");
    // An answer without a readable "syncBlock" is reported as E_SYNC_08, apart from the request's
    // own errors.
    if (!block) co_return std::unexpected(app_error(ErrorCode::E_SYNC_08));
    co_return std::move(*block);
}

// The key of a block sealed under the vault's key of that epoch.
Result<Key32> epoch_block_key(const SyncKeys& keys, std::uint32_t epoch, std::string_view block_id) {
    // An epoch missing from the keys is a crypto error; no other epoch is tried.
    auto it = keys.epochs.find(epoch);
    if (it == keys.epochs.end()) return std::unexpected(sync_crypto_error());
    return derive_block_key(it->second, block_id);
}

}  // namespace

// A value that does not decode gives nothing, and the decoder's error is dropped.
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
    // Reading the prefix needs 4 bytes, so the subtraction cannot wrap here. The bytes 00 00 00 02
    // 61 62 00 00 give 61 62; whatever follows the content is ignored without being checked for
    // zeros.
    if (bytes.size() - 4 < *length) return std::unexpected(sync_crypto_error());
    return SecureBytes(bytes.begin() + 4, bytes.begin() + 4 + *length);
}

// Seals piece exactly as given: adding the length prefix and the fill, and setting index and last
// to fit the whole block, is up to the caller.
Result<std::vector<std::uint8_t>> seal_chunk(const Key32& block_key, std::string_view block_id, std::uint32_t epoch,
                                             std::uint32_t index, bool last, ByteSpan piece) {
    const Piece one{piece, 0};
    const std::span<const Piece> pieces(&one, 1);
    std::vector<std::uint8_t> blob(kChunkOverhead + framed_length(pieces));
    if (auto sealed = seal_pieces_into(blob, block_key, block_id, epoch, index, last, pieces); !sealed) {
        return std::unexpected(std::move(sealed.error()));
    }
    return blob;
}

asio::awaitable<Result<std::uint64_t>> upload_block(ByteSpan data, Key32 epoch_key, std::uint32_t epoch,
                                                    std::string block_id) {
    auto uploading = upload_bound_block(data, std::move(epoch_key), epoch, std::move(block_id));
    auto uploaded = co_await std::move(uploading);
    if (!uploaded) co_return std::unexpected(std::move(uploaded.error()));
    // The total of the sealed blobs, so it is larger than the data passed in.
    co_return uploaded->size;
}

// data is a view, so its bytes must stay valid until the coroutine has finished sealing. Nothing
// is sent before all chunks are sealed, because the announcement lists the hash of every one.
asio::awaitable<Result<UploadedBlock>> upload_bound_block(ByteSpan data, Key32 epoch_key, std::uint32_t epoch,
                                                          std::string block_id) {
    // The references point to parameters in the coroutine frame, which stays alive while the
    // sealing is awaited.
    auto sealing = run_blocking([data, &epoch_key, &block_id, epoch]() -> Result<SealedBlock> {
        auto block_key = derive_block_key(epoch_key, block_id);
        // The epoch key is replaced as soon as the block key has been derived, before the long
        // sealing begins.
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
            // The index comes from the server's answer, so it is checked before it selects a blob.
            if (chunk.index >= blobs->size()) return fail(ErrorCode::E_SYNC_08);
            if (auto put = put_chunk(chunk.url.value_or(std::string()), (*blobs)[chunk.index]); !put) return put;
        }
        return {};
    });
    auto put = co_await std::move(putting);
    if (!put) co_return std::unexpected(std::move(put.error()));
    // The digest covers all chunk hashes in index order, including those of chunks that were
    // already present and not sent.
    co_return UploadedBlock{total, block_digest_hex(sealed->hashes)};
}

std::string chunk_sha256_hex(ByteSpan blob) { return sha256_hex(blob); }

// Uploads chunks that are sealed already. read_chunk is called on the blocking side, just for
// chunks the answer lists as not present, so one blob is held at a time. It must return the very
// bytes whose size and hash stand in chunks, since nothing here compares them again.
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
            // The index is checked before read_chunk sees it.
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
    auto downloading = download_bound_block(std::move(keys), std::move(block_id), epoch);
    auto downloaded = co_await std::move(downloading);
    if (!downloaded) co_return std::unexpected(std::move(downloaded.error()));
    // Keeps the content and drops the digest.
    co_return std::move(downloaded->content);
}

asio::awaitable<Result<DownloadedBlock>> download_bound_block(SyncKeys keys, std::string block_id,
                                                              std::uint32_t epoch) {
    auto querying = query_block(block_id);
    auto block = co_await std::move(querying);
    if (!block) co_return std::unexpected(std::move(block.error()));

    // Each chunk is opened while the next one arrives: two buffers, one
    // being received into and one being opened.
    auto fetching = run_blocking([&]() -> Result<DownloadedBlock> {
        // Derived before the first transfer, so an unknown epoch fails without fetching a chunk.
        auto block_key = epoch_block_key(keys, epoch, block_id);
        if (!block_key) return std::unexpected(std::move(block_key.error()));
        const std::size_t count = block->chunks.size();
        ChunkOpener opener(*block_key, block_id, count);
        // Hashed as they arrived, before opening changes the fill in place.
        std::vector<std::string> hashes(count);
        // The hash must come first, since open overwrites part of the buffer.
        const auto hash_and_open = [&opener, &hashes](std::size_t k, std::vector<std::uint8_t>& buffer) {
            hashes[k] = sha256_hex(buffer);
            return opener.open(k, buffer);
        };
        std::array<std::vector<std::uint8_t>, 2> buffers;
        // Declared after the opener, the hashes and the buffers, so it is destroyed before them.
        // The future of a std::async task waits in its destructor, so an early return does not
        // leave a task working on freed memory.
        std::future<Status> opening;
        // Waits for the opening in progress. get empties the future, so with nothing pending, or
        // after a chunk was opened inline, this reports success.
        const auto opened = [&]() -> Status { return opening.valid() ? opening.get() : Status{}; };
        for (std::size_t k = 0; k < count; ++k) {
            // Chunk k arrives in buffer k % 2 while chunk k - 1 is opened in the other. Chunk 2
            // reuses buffer 0, which is free by then because the round of chunk 1 waited for chunk
            // 0. That wait also keeps the opener to one chunk at a time, in order.
            auto& buffer = buffers[k % 2];
            auto got = get_chunk(block->chunks[k].url.value_or(std::string()), buffer);
            // Failures in list order: the chunk before this one first.
            if (auto before = opened(); !before) return std::unexpected(std::move(before.error()));
            if (!got) return std::unexpected(std::move(got.error()));
            try {
                opening = std::async(std::launch::async, [&hash_and_open, &buffer, k] { return hash_and_open(k, buffer); });
            } catch (const std::system_error&) {
                // std::async throws when no thread can be started; the chunk is then opened here,
                // slower but with the same result.
                if (auto now = hash_and_open(k, buffer); !now) return std::unexpected(std::move(now.error()));
            }
        }
        if (auto last = opened(); !last) return std::unexpected(std::move(last.error()));
        auto content = opener.finish();
        if (!content) return std::unexpected(std::move(content.error()));
        return DownloadedBlock{std::move(*content), block_digest_hex(hashes)};
    });
    co_return co_await std::move(fetching);
}

// Stores the sealed chunks in file as they arrive and passes the decrypted content to on_content,
// if there is one. Each part is authentic when handed over, but that the block is complete is
// known only at the end, so the receiver must not treat what it got as final until this returns
// success. The sizes in the result are what read_fetched_content needs to find the chunks again.
asio::awaitable<Result<FetchedBlock>> fetch_block_to_file(SyncKeys keys, std::string block_id, std::uint32_t epoch,
                                                          std::FILE* file, std::function<Status(ByteSpan)> on_content) {
    auto querying = query_block(block_id);
    auto block = co_await std::move(querying);
    if (!block) co_return std::unexpected(std::move(block.error()));

    auto fetching = run_blocking([&]() -> Result<FetchedBlock> {
        auto block_key = epoch_block_key(keys, epoch, block_id);
        if (!block_key) return std::unexpected(std::move(block_key.error()));
        const std::size_t count = block->chunks.size();
        if (count == 0) return std::unexpected(sync_crypto_error());
        FetchedBlock out;
        std::vector<std::string> hashes;
        ContentFrame frame;
        std::vector<std::uint8_t> buffer;
        // Covers every way out, the early returns included. It is declared after buffer and so
        // runs before the vector is freed.
        struct Wipe {
            std::vector<std::uint8_t>& b;
            ~Wipe() { secure_zero(b.data(), b.size()); }
        } wipe{buffer};
        for (std::size_t k = 0; k < count; ++k) {
            if (auto got = get_chunk(block->chunks[k].url.value_or(std::string()), buffer); !got) {
                return std::unexpected(std::move(got.error()));
            }
            // Hashing and writing come before opening, which decrypts in the same buffer. In the
            // other order the digest would be wrong and plaintext would reach the file.
            hashes.push_back(sha256_hex(buffer));
            if (std::fwrite(buffer.data(), 1, buffer.size(), file) != buffer.size()) {
                return fail(ErrorCode::E_APP_02, "snapshot");
            }
            out.sizes.push_back(buffer.size());
            auto content = open_chunk_in_place(*block_key, block_id, k, count, buffer, frame);
            if (!content) return std::unexpected(std::move(content.error()));
            if (on_content && !content->empty()) {
                if (auto s = on_content(*content); !s) return std::unexpected(std::move(s.error()));
            }
            // Cleared now because get_chunk empties the vector: if the next chunk were shorter,
            // the guard would cover its size alone and leave the end of this one in memory.
            secure_zero(buffer.data(), buffer.size());
        }
        // Catches a block whose prefix promises more than its chunks delivered.
        if (frame.delivered != frame.length) return std::unexpected(sync_crypto_error());
        // fwrite may only have filled the stream's buffer, so a full disk can first show up here.
        if (std::fflush(file) != 0) return fail(ErrorCode::E_APP_02, "snapshot");
        out.digest = block_digest_hex(hashes);
        out.content = frame.length;
        return out;
    });
    co_return co_await std::move(fetching);
}

// Decrypts again from the file that fetch_block_to_file wrote, without the network. Takes the
// epoch key itself rather than the key set. on_content must hold a function, as it is called
// without a test, and as with the fetch its content is final only once this returns success.
Status read_fetched_content(const Key32& epoch_key, std::string_view block_id, std::FILE* file,
                            const FetchedBlock& block, const std::function<Status(ByteSpan)>& on_content) {
    auto block_key = derive_block_key(epoch_key, block_id);
    if (!block_key) return std::unexpected(std::move(block_key.error()));
    // Writing left the position at the end of the file. The chunks lie back to back from the
    // start, so reading them in order needs no other seek.
    if (std::fseek(file, 0, SEEK_SET) != 0) return fail(ErrorCode::E_APP_02, "snapshot");
    const std::size_t count = block.sizes.size();
    ContentFrame frame;
    std::vector<std::uint8_t> buffer;
    struct Wipe {
        std::vector<std::uint8_t>& b;
        ~Wipe() { secure_zero(b.data(), b.size()); }
    } wipe{buffer};
    for (std::size_t k = 0; k < count; ++k) {
        // Limits the allocation below to the size of one chunk.
        if (block.sizes[k] > kMaxChunkBlob) return std::unexpected(sync_crypto_error());
        buffer.resize(static_cast<std::size_t>(block.sizes[k]));
        // A short read means the file no longer matches the recorded sizes. It is reported as a
        // file error, whereas altered bytes of the right length fail at the tag check.
        if (std::fread(buffer.data(), 1, buffer.size(), file) != buffer.size()) {
            return fail(ErrorCode::E_APP_02, "snapshot");
        }
        auto content = open_chunk_in_place(*block_key, block_id, k, count, buffer, frame);
        if (!content) return std::unexpected(std::move(content.error()));
        if (!content->empty()) {
            if (auto s = on_content(*content); !s) return s;
        }
        secure_zero(buffer.data(), buffer.size());
    }
    // With no recorded sizes both values are 0, so an empty list succeeds here, while the fetch
    // refuses a block without chunks.
    if (frame.delivered != frame.length) return std::unexpected(sync_crypto_error());
    return {};
}

}  // namespace dovar::sync
