/*
 * Puts a device that is already a vault member in front of each test: the same vault key is stored
 * locally and, wrapped for this device, on the server, with the state and journal to match. The
 * other device is no more than a key pair; its payloads are sealed, signed and appended straight
 * to the account's log, where a sync round finds them by sequence number. Reading the log back
 * goes the opposite way with the epoch-1 key. Clock, services and caches are process-wide, so they
 * are set before joining and released after the test.
 */
#pragma once
// This installation as a member of "vault-1" on the test sync server, with
// real keys, and another device that writes entries straight into the log.

#include <gtest/gtest.h>

#include <openssl/evp.h>

#include <array>
#include <memory>
#include <string>
#include <vector>

#include "dovar/account/device_code.hpp"
#include "dovar/account/signing.hpp"
#include "dovar/common/json_number.hpp"
#include "dovar/storage/signing_key.hpp"
#include "dovar/common/base64.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/uuid.hpp"
#include "dovar/knowledge/store.hpp"
#include "dovar/library/recording_types.hpp"
#include "dovar/llm/templates.hpp"
#include "dovar/platform/app_handle.hpp"
#include "dovar/sync/apply.hpp"
#include "dovar/sync/crypto/primitives.hpp"
#include "dovar/sync/crypto/wrap.hpp"
#include "dovar/sync/engine/records.hpp"
#include "dovar/sync/fields.hpp"
#include "dovar/sync/hlc.hpp"
#include "dovar/sync/journal.hpp"
#include "dovar/sync/keys.hpp"
#include "dovar/sync/payload.hpp"
#include "dovar/sync/service.hpp"
#include "dovar/sync/state.hpp"
#include "dovar/sync/status.hpp"
#include "../support/diagnostics_events.h"
#include "dovar/storage/diagnostics_testing.hpp"
#include "sync_fixture.h"
#include "sync_server_fixture.h"

namespace dovar::sync_test {

// Another device's installation key.
struct OtherDevice {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> key{EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"),
                                                            EVP_PKEY_free};
    std::array<std::uint8_t, 32> pub{};
    // Keeps the raw 32-byte public key, from which the device code and the entries' key field are
    // made. n carries the buffer size in and the written length out.
    OtherDevice() {
        std::size_t n = 32;
        EVP_PKEY_get_raw_public_key(key.get(), pub.data(), &n);
    }
    std::string code() const { return account::device_code(pub); }
    // Ed25519 takes no separate digest, hence the null type, and signs the whole text in one call.
    // The 64 signature bytes go out as URL-safe base64 without padding, the form a log entry
    // carries.
    std::string sign(std::string_view text) const {
        std::vector<std::uint8_t> sig(64);
        std::size_t n = 64;
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, key.get());
        EVP_DigestSign(ctx, sig.data(), &n, reinterpret_cast<const unsigned char*>(text.data()), text.size());
        EVP_MD_CTX_free(ctx);
        return base64_encode(Base64::UrlNoPad, sig);
    }
};

class EngineTest : public SyncServerTest {
protected:
    void SetUp() override {
        reset_sync_side();
        sync::testing::set_sync_wall_clock(&clock_);
        storage::testing::reset_diagnostics_writer();
        // Set before the services are installed, so that they do not come up with their tasks free
        // to run beside the test.
        sync::testing::hold_sync_service_tasks(true);
        sync::install_sync_services();
        // These caches live as long as the process, while the data folder belongs to the test.
        // Without clearing, values from an earlier folder could be served.
        clear_recording_type_caches();
        llm::clear_templates_cache();
        knowledge::clear_knowledge_caches();
        std::filesystem::create_directories(folder_.data() / "vorgaenge");
        std::filesystem::create_directories(folder_.data() / "profil");
        std::filesystem::create_directories(folder_.data() / "diagnose");
        join_vault();
    }
    void TearDown() override {
        sync::testing::set_apply_local_writer({});
        platform::install_app_handle(nullptr);
        sync::uninstall_sync_services();
        reset_sync_side();
        // clock_ belongs to the fixture, so the pointer to it must be gone before the fixture is.
        // The services that read the time are uninstalled first.
        sync::testing::set_sync_wall_clock(nullptr);
        sync::set_sync_progress({});
    }

    // The server holds our wrapped key; this device holds the key and a state.
    void join_vault() {
        auto secret = sync::load_sync_device_key();
        ASSERT_TRUE(secret.has_value());
        auto device_public = sync::x25519_public_key(*secret);
        ASSERT_TRUE(device_public.has_value());
        // The wrapping takes in epoch 1 and the id "vault-1". Vault, member, keys and state below
        // repeat both, and must change together with them.
        auto wrapped = sync::wrap_key_for_holder(vault_key_, 1, as_bytes(std::string_view("vault-1")), *device_public);
        ASSERT_TRUE(wrapped.has_value());
        server_.put_vault("account-1", test_support::SyncVault{"vault-1", 1, *sync::derive_key_id(vault_key_), false,
                                                               UINT64_MAX});
        server_.add_member("account-1",
                           test_support::SyncMember{"device", "device-1", sync::encode_sync_base64(*device_public),
                                                    "Laptop", {}},
                           1, sync::encode_sync_base64(*wrapped));
        // The local half: the same key under the same epoch, as if this device had unwrapped it
        // earlier.
        sync::SyncKeys keys;
        keys.vaultId = "vault-1";
        keys.epochs.emplace(1, vault_key_);
        ASSERT_TRUE(sync::save_sync_keys(keys));
        code_ = sync::this_device_code();
        ASSERT_TRUE(sync::modify_sync_state([&](sync::SyncState& s) -> Result<sync::StateChange> {
            s.vaultId = "vault-1";
            s.device = code_;
            s.epoch = 1;
            // Save tells modify_sync_state to write the changed state.
            return sync::StateChange::Save;
        }));
        ASSERT_TRUE(storage::update_settings([](storage::Settings& s) { s.sync.enabled = true; }));
        // Needs code_, and comes after the settings write, so the set-up's own writes are made
        // before the journal is switched on here.
        sync::set_sync_journal_enabled(true, code_);
    }

    sync::SyncKeys keys() const {
        auto k = sync::load_sync_keys();
        // EXPECT rather than ASSERT, because ASSERT cannot be used in a function that returns a
        // value. After a failure the caller gets empty keys. The two levels are the read's result
        // and the optional inside it.
        EXPECT_TRUE(k.has_value() && k->has_value());
        return k && *k ? **k : sync::SyncKeys{};
    }

    // A payload of the other device, appended to the log as it would push it.
    std::uint64_t remote_entry(const sync::Payload& payload, std::uint32_t epoch = 1, bool own = false) {
        const std::string id = new_uuid_v7_text();
        // Epochs other than 1 get a key filled with their own number: epoch 2 uses
        // filled_key(0x02). A test that wants such an entry to open must give this device that
        // same key.
        const Key32 key = epoch == 1 ? vault_key_ : filled_key(static_cast<std::uint8_t>(epoch));
        const std::string text = sync::payload_json_text(payload);
        // The record is sealed under the entry's id, so the same id has to appear in the signing
        // text and in the entry.
        auto record = sync::seal_record(key, epoch, id, as_bytes(text));
        EXPECT_TRUE(record.has_value());
        const std::string signing_text = sync::entry_signing_text("vault-1", id, epoch, *record);
        std::string signature = other_.sign(signing_text);
        std::string public_key = base64_encode(Base64::UrlNoPad, other_.pub);
        // Swaps only signature and public key. The payload's device and hlc stay as the caller set
        // them, so a true copy of an own push needs code_ in them as well.
        if (own) {
            // As this device's own push comes back: its key, its signature.
            signature = account::sign_with_installation_key(signing_text).value_or("");
            auto installation = storage::load_installation_signing_key();
            public_key = base64_encode(Base64::UrlNoPad, installation->public_key());
        }
        std::uint64_t seq = 0;
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            // The head is raised first and then used: with the head at 0 the entry gets 1, and the
            // head stays the highest number in the log.
            seq = ++a.head;
            json::Object e;
            e.emplace("seq", json::unsigned_number(seq));
            e.emplace("id", json::Value(id));
            e.emplace("epoch", json::unsigned_number(epoch));
            e.emplace("ciphertext", json::Value(sync::encode_sync_base64(*record)));
            e.emplace("signature", json::Value(signature));
            e.emplace("devicePublicKey", json::Value(public_key));
            a.log.push_back(std::move(e));
        });
        return seq;
    }
    // A log entry as this device would read it, opened with the epoch-1 key;
    // none for a block entry or one that does not open.
    std::optional<sync::Payload> opened_entry(const json::Object& entry) const {
        const auto text = entry.find("ciphertext");
        if (text == entry.end() || text->second.as_string() == nullptr) return std::nullopt;
        auto record = sync::decode_sync_base64(*text->second.as_string());
        if (!record) return std::nullopt;
        // Opened with the entry's own id, to which it was sealed. The signature is not looked at,
        // so an entry with a changed signature still opens here.
        auto plain = sync::open_record(vault_key_, *entry.at("id").as_string(), *record);
        if (!plain) return std::nullopt;
        auto payload = sync::read_payload_json(as_text(*plain));
        if (!payload) return std::nullopt;
        return std::move(*payload);
    }
    // Every entry of the log that opens, in seq order.
    std::vector<sync::Payload> logged_payloads() {
        std::vector<sync::Payload> out;
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            for (const auto& e : a.log) {
                // Entries sealed with another epoch's key are left out, so the result can be
                // shorter than the log.
                if (auto p = opened_entry(e)) out.push_back(std::move(*p));
            }
        });
        return out;
    }
    // Changes one stored log entry.
    void edit_entry(std::uint64_t seq, const std::function<void(json::Object&)>& edit) {
        server_.with_account("account-1", [&](test_support::SyncAccount& a) {
            for (auto& e : a.log) {
                // Edits the stored fields after sealing and signing, and neither is redone, so a
                // changed epoch or id no longer matches the signature. A number not in the log
                // changes nothing.
                if (e.at("seq").as_number()->u == seq) edit(e);
            }
        });
    }

    sync::Payload person_payload(std::string id, std::string first, std::int64_t offset = 5000) const {
        sync::Payload p;
        p.kind = "person";
        p.id = std::move(id);
        // One stamp serves the payload and all its fields. The offset decides which of two
        // payloads is later: one made with 6000 is stamped after one with the default 5000.
        p.hlc = sync::format_hlc(kCloudNow + offset, 0, other_.code());
        p.device = other_.code();
        const std::string h = p.hlc;
        // Reads p.id, as the parameter has been moved from by now.
        p.fields.emplace("id", sync::Versioned{h, json::Value(p.id)});
        p.fields.emplace("firstName", sync::Versioned{h, json::Value(std::move(first))});
        return p;
    }

    static bool shadow_of_key(std::string_view key) {
        // Holds the store's lock until the return. A store that could not be opened also answers
        // false.
        auto access = sync::lock_shadow_store();
        return access && access->map().contains(key);
    }
    std::uint64_t cursor() const {
        std::uint64_t c = 0;
        sync::view_sync_state([&](const sync::SyncState& s) { c = s.cursor; });
        return c;
    }
    std::size_t action_count(std::string_view action) const {
        // Reads the actions back from the diagnostics folder and counts those whose whole name
        // matches.
        const auto actions = test_support::ui_actions(folder_.data() / "diagnose");
        return static_cast<std::size_t>(std::ranges::count(actions, std::string(action)));
    }

    // Differs from the keys remote_entry makes for low epochs, such as 0x02 for epoch 2, so a
    // record opened under the wrong epoch's key is noticed.
    const Key32 vault_key_ = filled_key(0x42);
    OtherDevice other_;
    // Empty until join_vault has read this device's code.
    std::string code_;
};

}  // namespace dovar::sync_test
