/*
 * Passes keys on in sealed form: a key wrapped for the holder of an X25519 key pair, and a chain
 * link that holds an older epoch's key sealed under a key derived from the newer one. In both
 * formats a plain header with magic and epoch numbers comes first, then nonce, ciphertext and tag,
 * and the header is authenticated together with a value the opener must supply. Writer and opener
 * have to build the same header bytes and the same associated data, so they can only be changed in
 * pairs.
 */
#include "dovar/sync/crypto/wrap.hpp"

#include <algorithm>

#include "dovar/common/random.hpp"

namespace dovar::sync {
namespace {

std::unexpected<AppError> refuse() { return std::unexpected(sync_crypto_error()); }

// Header and recipient key have fixed lengths and the context comes last, so the joined bytes can
// be split in only one way.
std::vector<std::uint8_t> wrap_aad(ByteSpan header, const PublicKey32& recipient, ByteSpan context) {
    return concat_byte_slices({header, ByteSpan(recipient), context});
}

}  // namespace

Result<std::vector<std::uint8_t>> wrap_key_for_holder(const Key32& key, std::uint32_t epoch, ByteSpan context,
                                                      const PublicKey32& recipient_public) {
    // A fresh key pair for every wrap, so two wraps of the same key for the same recipient use
    // different wrap keys. The secret half is not stored; the recipient needs only the public
    // half.
    const Key32 ephemeral = random_key32();
    auto ephemeral_public = x25519_public_key(ephemeral);
    if (!ephemeral_public) return refuse();
    auto shared = x25519_shared_secret(ephemeral, recipient_public);
    if (!shared) return refuse();
    auto wrap_key = derive_wrap_key(*shared, *ephemeral_public, recipient_public);
    if (!wrap_key) return refuse();

    // Header layout: magic at 0, epoch at 4, ephemeral public key at 8, 40 bytes in all.
    std::vector<std::uint8_t> blob(40);
    std::copy(kWrapMagic.begin(), kWrapMagic.end(), blob.begin());
    put_u32_be(blob.data() + 4, epoch);
    std::copy(ephemeral_public->begin(), ephemeral_public->end(), blob.begin() + 8);
    const Nonce12 nonce = random_nonce12();
    // The whole blob serves as header here, so this must come before the nonce is appended. Any
    // change to the epoch or the ephemeral key then fails the tag.
    auto sealed = sync_aes_gcm_seal(*wrap_key, nonce, key.bytes(), wrap_aad(ByteSpan(blob), recipient_public, context));
    if (!sealed) return refuse();
    blob.insert(blob.end(), nonce.begin(), nonce.end());
    blob.insert(blob.end(), sealed->begin(), sealed->end());
    return blob;
}

Result<UnwrappedKey> unwrap_key_for_device(ByteSpan blob, const Key32& secret, ByteSpan context) {
    // The least length covers all the fixed offsets used below.
    if (!check_blob_magic(blob, kWrapMagic, kWrapBlobSize)) return refuse();
    // The recipient's public key is not in the blob; it is computed from the secret, since it
    // enters both the wrap key's salt and the associated data.
    auto own_public = x25519_public_key(secret);
    if (!own_public) return refuse();
    PublicKey32 ephemeral_public;
    std::copy_n(blob.data() + 8, 32, ephemeral_public.begin());
    auto shared = x25519_shared_secret(secret, ephemeral_public);
    if (!shared) return refuse();
    auto wrap_key = derive_wrap_key(*shared, ephemeral_public, *own_public);
    if (!wrap_key) return refuse();
    auto plain = sync_aes_gcm_open(*wrap_key, blob.subspan(40, 12), blob.subspan(52),
                                   wrap_aad(blob.first(40), *own_public, context));
    if (!plain) return refuse();
    auto key = key32_from_bytes(*plain);
    if (!key) return refuse();
    // The epoch is taken only after the tag has verified, as the header that holds it is covered
    // by that tag.
    auto epoch = read_blob_u32_be(blob, 4);
    if (!epoch) return refuse();
    return UnwrappedKey{std::move(*key), *epoch};
}

// Whoever holds the newer key can open the link and get the older key, and so work backwards one
// link at a time.
Result<std::vector<std::uint8_t>> write_chain_link(const Key32& newer_key, std::uint32_t newer_epoch,
                                                   std::uint32_t older_epoch, const Key32& older_key,
                                                   std::string_view vault_id) {
    std::vector<std::uint8_t> link(12);
    std::copy(kChainMagic.begin(), kChainMagic.end(), link.begin());
    put_u32_be(link.data() + 4, newer_epoch);
    put_u32_be(link.data() + 8, older_epoch);
    auto chain_key = derive_chain_key(newer_key, older_epoch);
    if (!chain_key) return refuse();
    const Nonce12 nonce = random_nonce12();
    // At this point `link` is just the 12-byte header, which is what open_chain_link
    // authenticates. The vault id is not stored, so a link taken to another vault does not open.
    auto sealed =
        sync_aes_gcm_seal(*chain_key, nonce, older_key.bytes(), concat_byte_slices({ByteSpan(link), as_bytes(vault_id)}));
    if (!sealed) return refuse();
    link.insert(link.end(), nonce.begin(), nonce.end());
    link.insert(link.end(), sealed->begin(), sealed->end());
    return link;
}

Result<ChainLinkKey> open_chain_link(ByteSpan link, const Key32& newer_key, std::string_view vault_id) {
    if (!check_blob_magic(link, kChainMagic, kChainLinkSize)) return refuse();
    auto newer = read_blob_u32_be(link, 4);
    // The older epoch is needed before the tag can be checked, because the chain key is derived
    // from it. A changed number gives a wrong key, and the open below fails.
    auto older = read_blob_u32_be(link, 8);
    if (!newer || !older) return refuse();
    auto chain_key = derive_chain_key(newer_key, *older);
    if (!chain_key) return refuse();
    auto plain = sync_aes_gcm_open(*chain_key, link.subspan(12, 12), link.subspan(24),
                                   concat_byte_slices({link.first(12), as_bytes(vault_id)}));
    if (!plain) return refuse();
    auto key = key32_from_bytes(*plain);
    if (!key) return refuse();
    return ChainLinkKey{std::move(*key), *newer, *older};
}

}  // namespace dovar::sync
