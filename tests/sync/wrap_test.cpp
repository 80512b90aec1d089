/*
 * Checks that a key wrapped for one holder, or linked to a newer key, comes back only with the
 * right secret and vault name, and that refusals carry one error code. Wraps are addressed to a
 * holder's X25519 public key, while chain links lead from a newer epoch's key to an older one. The
 * tests open each kind of blob once as it was written, then bend bytes, change the length, the
 * magic, the key or the vault. A last test exchanges blobs in both directions with a Python script
 * and compares the derived keys as hex.
 */
#include "dovar/sync/crypto/wrap.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "dovar/common/json_value.hpp"
#include "dovar/common/random.hpp"
#include "sync_fixture.h"
#include "support/test_paths.h"

namespace dovar::sync {
namespace {

using sync_test::filled_key;
using sync_test::key_of;
using sync_test::unhex;

constexpr std::string_view kVault = "vault-7f3a";

// The secret is declared first because members are initialised in declaration order and the public
// key is computed from it. Each Holder gets its own random pair, so two of them stand for
// unrelated devices.
struct Holder {
    Key32 secret = random_key32();
    PublicKey32 public_key = *x25519_public_key(secret);
};

// Takes any result type, so wrapping, unwrapping and opening a link share it. The ASSERT leaves
// only this helper, which keeps error() from being read on a success, and the calling test goes
// on.
void expect_refused(const auto& result) {
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().code, "E-SYNC-02");
}

TEST(SyncWrap, WrapsOpenOnlyForTheirHolderAndVault) {
    const Holder device, other;
    const Key32 key = filled_key(0x42);
    auto a = wrap_key_for_holder(key, 7, as_bytes(kVault), device.public_key);
    auto b = wrap_key_for_holder(key, 7, as_bytes(kVault), device.public_key);
    ASSERT_TRUE(a && b);
    ASSERT_EQ(a->size(), kWrapBlobSize);
    // A new ephemeral key and nonce each time: only magic and epoch repeat.
    EXPECT_TRUE(std::equal(a->begin(), a->begin() + 8, b->begin()));
    // Compares windows of four bytes, not single ones: two random bytes are equal once in 256
    // tries, which would make the test fail at random, while four random bytes agree about once in
    // four billion.
    for (std::size_t i = 8; i < kWrapBlobSize; i += 4) {
        EXPECT_FALSE(std::equal(a->begin() + i, a->begin() + i + 4, b->begin() + i)) << i;
    }
    // Both blobs open to the same key and epoch although their bytes differ. The epoch is read
    // from the blob, as the caller passes only the secret and the vault.
    for (const auto* blob : {&*a, &*b}) {
        auto opened = unwrap_key_for_device(*blob, device.secret, as_bytes(kVault));
        ASSERT_TRUE(opened);
        EXPECT_EQ(opened->key, key);
        EXPECT_EQ(opened->epoch, 7u);
    }
    // One thing is wrong at a time, first the secret and then the vault, so each is shown to be
    // enough for a refusal.
    expect_refused(unwrap_key_for_device(*a, other.secret, as_bytes(kVault)));
    expect_refused(unwrap_key_for_device(*a, device.secret, as_bytes("vault-other")));
}

TEST(SyncWrap, EveryTamperedWrapFails) {
    const Holder device, other;
    auto blob = *wrap_key_for_holder(filled_key(1), 3, as_bytes(kVault), device.public_key);
    // Flips the lowest bit of one byte per round, on a fresh copy. The first eight bytes are
    // included, so a changed epoch has to be refused and not returned as another number.
    for (std::size_t i = 0; i < blob.size(); ++i) {
        auto bent = blob;
        bent[i] ^= 0x01;
        SCOPED_TRACE(i);
        expect_refused(unwrap_key_for_device(bent, device.secret, as_bytes(kVault)));
    }
    // The span covers 99 bytes of the intact blob, so nothing but the length is wrong. The copy
    // with one extra byte below tests the other direction: trailing data is not ignored.
    expect_refused(unwrap_key_for_device(ByteSpan(blob.data(), 99), device.secret, as_bytes(kVault)));
    auto longer = blob;
    longer.push_back(0);
    expect_refused(unwrap_key_for_device(longer, device.secret, as_bytes(kVault)));
    auto magic = blob;
    magic[3] = '2';
    expect_refused(unwrap_key_for_device(magic, device.secret, as_bytes(kVault)));
    // Differs from the real vault name in the last character only, so a comparison of a prefix
    // would not be enough to pass.
    expect_refused(unwrap_key_for_device(blob, device.secret, as_bytes("vault-7f3b")));
    expect_refused(unwrap_key_for_device(blob, other.secret, as_bytes(kVault)));
}

TEST(SyncWrap, WrappingToASmallOrderKeyFails) {
    PublicKey32 zero{};
    // The refusal comes from the wrapping call itself, with the same code as a failed opening, so
    // the caller never gets a blob for such a key.
    expect_refused(wrap_key_for_holder(filled_key(1), 1, as_bytes(kVault), zero));
}

TEST(SyncWrap, ChainLinksOpenWithTheNewerKeyOnly) {
    const Key32 newer = filled_key(5), older = filled_key(4);
    // The arguments run newer key, newer epoch, older epoch, older key. The fill bytes 5 and 4
    // match the epochs, which makes a mix-up easy to see.
    auto link = write_chain_link(newer, 5, 4, older, kVault);
    ASSERT_TRUE(link);
    ASSERT_EQ(link->size(), kChainLinkSize);
    auto opened = open_chain_link(*link, newer, kVault);
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->key, older);
    EXPECT_EQ(opened->newer_epoch, 5u);
    EXPECT_EQ(opened->older_epoch, 4u);
    // The older key does not open its own link, so links can be followed from new to old but not
    // forwards.
    expect_refused(open_chain_link(*link, older, kVault));

    // Here the highest bit of each byte is flipped. As with the wraps, this covers the epochs in
    // the link as well as the encrypted key.
    for (std::size_t i = 0; i < link->size(); ++i) {
        auto bent = *link;
        bent[i] ^= 0x80;
        SCOPED_TRACE(i);
        expect_refused(open_chain_link(bent, newer, kVault));
    }
    expect_refused(open_chain_link(ByteSpan(link->data(), 71), newer, kVault));
    auto longer = *link;
    longer.push_back(0);
    expect_refused(open_chain_link(longer, newer, kVault));
    auto magic = *link;
    magic[0] = 'X';
    expect_refused(open_chain_link(magic, newer, kVault));
    expect_refused(open_chain_link(*link, newer, "vault-other"));
}

// The same blobs and derivations from a second implementation written from
// the format's description, with the same labels.
TEST(SyncWrap, PythonAndCppAgreeOnBlobsAndDerivations) {
    // The interpreter's path is set by the build. Without one the test fails; it is not skipped.
    const std::string python = DOVAR_PYTHON3;
    ASSERT_FALSE(python.empty());
    const Holder device;
    // Each key has its own fill byte, so two keys swapped on either side show up as a wrong value.
    const Key32 epoch_key = filled_key(0x11), shared = filled_key(0x22), link_newer = filled_key(0x33),
                link_older = filled_key(0x44), to_wrap = filled_key(0x55);
    // Only a fixed input for the wrap key derivation. It does not belong to the shared value
    // above, which is a plain fill and not the outcome of a key exchange.
    const PublicKey32 eph = *x25519_public_key(filled_key(0x66));
    const auto our_vuz1 = *wrap_key_for_holder(to_wrap, 9, as_bytes(kVault), device.public_key);
    const auto our_dad1 = *write_chain_link(link_newer, 9, 8, link_older, kVault);

    // The names take the script's point of view: "their" blobs are the ones made here. Our blobs
    // carry epoch 9 and the script is asked for 12 and 13, so a blob handed back unchanged would
    // be noticed.
    const std::string request =
        std::string("{") + "\"vault_id\":\"" + std::string(kVault) + "\",\"device_secret\":\"" +
        hex_encode(device.secret.bytes()) + "\",\"epoch_key\":\"" + hex_encode(epoch_key.bytes()) +
        "\",\"block_id\":\"blk-01\",\"chain_epoch\":256,\"shared\":\"" + hex_encode(shared.bytes()) +
        "\",\"ephemeral_public\":\"" + hex_encode(eph) + "\",\"recipient_public\":\"" +
        hex_encode(device.public_key) + "\",\"their_vuz1\":\"" + hex_encode(our_vuz1) + "\",\"their_dad1\":\"" +
        hex_encode(our_dad1) + "\",\"link_newer_key\":\"" + hex_encode(link_newer.bytes()) +
        "\",\"link_older_key\":\"" + hex_encode(link_older.bytes()) + "\",\"link_newer_epoch\":12,\"wrap_key\":\"" +
        hex_encode(to_wrap.bytes()) + "\",\"wrap_epoch\":13}";
    const auto dir = std::filesystem::temp_directory_path() / ("dovar-sync-blobs-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before the command reads it.
        std::ofstream(dir / "request.json") << request;
    }
    const std::string answer_text = sync_test::run_command(python + " " + DOVAR_SYNC_BLOBS + " < " +
                                                           (dir / "request.json").string());
    // Removed before the answer is checked, so a failed ASSERT below leaves no folder behind.
    std::filesystem::remove_all(dir);
    auto parsed = json::parse_value(answer_text);
    ASSERT_TRUE(parsed) << answer_text;
    const json::Value& answer = *parsed;
    // Both helpers expect the key to be there with the right type; they dereference without
    // asking.
    auto text = [](const json::Value& v, std::string_view key) { return *v.find(key)->as_string(); };
    auto number = [](const json::Value& v, std::string_view key) { return v.find(key)->as_number()->u; };

    EXPECT_EQ(text(answer, "block_key"), hex_encode(derive_block_key(epoch_key, "blk-01")->bytes()));
    // Epoch 256 does not fit into one byte, so two sides that wrote the number's bytes in a
    // different order would derive different keys here.
    EXPECT_EQ(text(answer, "chain_key"), hex_encode(derive_chain_key(epoch_key, 256)->bytes()));
    EXPECT_EQ(text(answer, "key_id"), *derive_key_id(epoch_key));
    EXPECT_EQ(text(answer, "wrap_key"), hex_encode(derive_wrap_key(shared, eph, device.public_key)->bytes()));
    EXPECT_EQ(text(answer, "entity_key"), hex_encode(derive_entity_key(epoch_key)->bytes()));
    EXPECT_EQ(text(answer, "device_public"), hex_encode(device.public_key));

    // The script's reading of the blobs made here; the blobs it made itself are opened further
    // down.
    const json::Value& vuz1 = *answer.find("their_vuz1");
    EXPECT_EQ(text(vuz1, "key"), hex_encode(to_wrap.bytes()));
    EXPECT_EQ(number(vuz1, "epoch"), 9u);
    const json::Value& dad1 = *answer.find("their_dad1");
    EXPECT_EQ(text(dad1, "key"), hex_encode(link_older.bytes()));
    EXPECT_EQ(number(dad1, "newer"), 9u);
    EXPECT_EQ(number(dad1, "older"), 8u);

    auto opened = unwrap_key_for_device(unhex(text(answer, "our_vuz1")), device.secret, as_bytes(kVault));
    ASSERT_TRUE(opened);
    EXPECT_EQ(opened->key, to_wrap);
    EXPECT_EQ(opened->epoch, 13u);
    auto link = open_chain_link(unhex(text(answer, "our_dad1")), link_newer, kVault);
    ASSERT_TRUE(link);
    EXPECT_EQ(link->key, link_older);
    EXPECT_EQ(link->newer_epoch, 12u);
    // Only the newer epoch, 12, was in the request; the script links it to the one before, 11.
    EXPECT_EQ(link->older_epoch, 11u);
}

}  // namespace
}  // namespace dovar::sync
