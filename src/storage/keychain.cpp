/*
 * Hands out 32-byte keys that live in the platform's secret store and keeps them in memory after
 * the first read. A request checks the disabled switch, then the cache, then the store, where a
 * missing item is created from random bytes as Base64 text; the decoded key enters the cache on
 * the way back. Deleting a secret wipes the cached copy before the stored one. The cache mutex is
 * released before the store is called.
 */
#include "dovar/storage/keychain.hpp"

#include <array>
#include <atomic>
#include <mutex>
#include <string>

#include "dovar/common/base64.hpp"
#include "dovar/common/random.hpp"
#include "dovar/platform/secret_store.hpp"

namespace dovar::storage {
namespace {

// Indexed by the numeric value of KeychainItem, so the order must match the enum. The names are
// also the lookup keys in the store: after a rename the old item would not be found and a new
// secret would be created.
constexpr std::array<std::string_view, 4> kItemNames = {"data-key", "installation-signing-key", "sync-device-key",
                                                        "cloud-session"};
constexpr std::size_t kSecretCount = 3;  // the 32-byte secrets come first

struct Slot {
    Key32 key;
    // The key bytes mean something only while this is true.
    bool present = false;
};

std::atomic<bool> g_disabled{false};
std::mutex g_cache_mutex;
std::array<Slot, kSecretCount> g_cache;
// Serialises the creation of missing items so that racing first uses end
// with one stored value; never held together with the cache mutex.
std::mutex g_create_mutex;

std::unexpected<AppError> keychain_failure() { return fail(ErrorCode::E_APP_04); }

std::size_t slot_of(KeychainItem item) noexcept { return static_cast<std::size_t>(item); }
bool is_secret(KeychainItem item) noexcept { return slot_of(item) < kSecretCount; }

// The stored text, creating the item when it is missing.
Result<SecureString> stored_text(platform::SecretStore& store, std::string_view name) {
    auto found = store.find(kKeychainService, name);
    // A failed lookup is not a missing item. Only an empty answer leads to creation, so a store
    // that reports an error does not get a fresh key written over an existing one.
    if (!found) return keychain_failure();
    if (*found) return std::move(**found);

    std::lock_guard create(g_create_mutex);
    // Another thread may have created it while we waited.
    found = store.find(kKeychainService, name);
    if (!found) return keychain_failure();
    if (*found) return std::move(**found);

    Key32 fresh = random_key32();
    SecureString text = base64_encode_secure(Base64::Standard, fresh.bytes());
    zeroize_key32(fresh);
    std::string label(kKeychainService);
    label.push_back(' ');
    label.append(name);
    if (!store.store(kKeychainService, name, label, text)) return keychain_failure();
    return text;
}

}  // namespace

std::string_view keychain_item_name(KeychainItem item) noexcept { return kItemNames[slot_of(item)]; }

std::optional<KeychainItem> keychain_item_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kItemNames.size(); ++i)
        if (kItemNames[i] == name) return static_cast<KeychainItem>(i);
    return std::nullopt;
}

Result<Key32> keychain_secret_32(KeychainItem item) {
    if (!is_secret(item)) return fail(ErrorCode::E_APP_01);
    if (g_disabled.load()) return keychain_failure();
    const std::size_t slot = slot_of(item);
    {
        std::lock_guard lock(g_cache_mutex);
        if (g_cache[slot].present) return g_cache[slot].key;
    }

    const auto store = platform::secret_store();
    if (!store) return keychain_failure();
    auto text = stored_text(*store, kItemNames[slot]);
    if (!text) return std::unexpected(std::move(text.error()));
    auto decoded = base64_decode_secure(Base64::Standard, text->view());
    zeroize_free_bytes(*text);
    // A stored value of the wrong length or form is reported and stays in the store; it is not
    // replaced by a new key.
    if (!decoded || decoded->size() != Key32::kSize) return keychain_failure();
    Key32 key(std::span<const std::uint8_t, Key32::kSize>(decoded->data(), Key32::kSize));
    zeroize_free_bytes(*decoded);

    std::lock_guard lock(g_cache_mutex);
    // The switch may have been turned on while the store was asked.
    if (g_disabled.load()) return keychain_failure();
    zeroize_key32(g_cache[slot].key);
    g_cache[slot].key = key;
    g_cache[slot].present = true;
    return key;
}

// Stored items are untouched, so the next request for a key reads the store again.
void clear_key_cache() noexcept {
    std::lock_guard lock(g_cache_mutex);
    for (auto& s : g_cache) {
        zeroize_key32(s.key);
        s.present = false;
    }
}

Status delete_keychain_secret(KeychainItem item) {
    auto deleted = delete_keychain_item(item);
    if (!deleted) return std::unexpected(std::move(deleted.error()));
    return {};
}

// An item that was not there gives `missing`, not an error, and delete_keychain_secret treats both
// outcomes as success. After a deletion, the next keychain_secret_32 for that item creates a new
// random value.
Result<KeychainDeletion> delete_keychain_item(KeychainItem item) {
    if (is_secret(item)) {
        if (g_disabled.load()) return keychain_failure();
        std::lock_guard lock(g_cache_mutex);
        auto& s = g_cache[slot_of(item)];
        zeroize_key32(s.key);
        s.present = false;
    }
    const auto store = platform::secret_store();
    if (!store) return keychain_failure();
    const auto erased = store->erase(kKeychainService, kItemNames[slot_of(item)]);
    if (!erased) return keychain_failure();
    return *erased ? KeychainDeletion::deleted : KeychainDeletion::missing;
}

// One way: nothing sets the flag back to false.
void disable_keychain() noexcept { g_disabled.store(true); }

bool keychain_disabled() noexcept { return g_disabled.load(); }

}  // namespace dovar::storage
