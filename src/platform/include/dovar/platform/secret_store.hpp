#pragma once
// The user's secret store: one text secret per (service, account) pair. On
// Linux this is the Secret Service of the desktop session (libsecret); tests
// install an in-memory store instead.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <expected>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "dovar/common/secure.hpp"

namespace dovar::platform {

enum class SecretStoreError : std::uint8_t {
    Unavailable,  // no Secret Service, no session bus, no default collection
    Locked,       // the item exists but stays locked (no prompt possible)
    Cancelled,    // the user dismissed the unlock prompt
    NotUtf8,      // the stored secret is not UTF-8 text
    Failed,       // any other error of the store
};

std::string_view secret_store_error_text(SecretStoreError error) noexcept;

template <class T>
using SecretResult = std::expected<T, SecretStoreError>;

class SecretStore {
public:
    virtual ~SecretStore() = default;

    // The secret text, or nullopt when no item matches.
    virtual SecretResult<std::optional<SecureString>> find(std::string_view service, std::string_view account) = 0;
    // Adds the item or replaces the secret of the existing one.
    virtual SecretResult<void> store(std::string_view service, std::string_view account,
                                     std::string_view label, const SecureString& secret) = 0;
    // True when an item was removed, false when there was none.
    virtual SecretResult<bool> erase(std::string_view service, std::string_view account) = 0;
};

// The Secret Service through libsecret: the default collection, attributes
// "service" and "account", secrets read into non-pageable memory.
std::shared_ptr<SecretStore> make_libsecret_store();

// The process-wide store: the libsecret one unless another was installed
// before first use. Start-up and tests install theirs with this.
std::shared_ptr<SecretStore> secret_store();
void install_secret_store(std::shared_ptr<SecretStore> store);

// An in-memory store for tests: counts calls and fails on request.
class MemorySecretStore final : public SecretStore {
public:
    SecretResult<std::optional<SecureString>> find(std::string_view service, std::string_view account) override;
    SecretResult<void> store(std::string_view service, std::string_view account, std::string_view label,
                             const SecureString& secret) override;
    SecretResult<bool> erase(std::string_view service, std::string_view account) override;

    // The next `count` calls of any kind fail with `error`.
    void fail_next(SecretStoreError error, int count = 1);
    // Every call fails with `error` until cleared with nullopt.
    void fail_always(std::optional<SecretStoreError> error);
    // Every store call fails with `error` until cleared with nullopt.
    void fail_stores(std::optional<SecretStoreError> error);
    // Stored text that is not valid UTF-8: finds of that item fail with NotUtf8.
    void put_raw(std::string_view service, std::string_view account, std::string_view bytes);
    // Every find waits this long before answering (widens races in tests).
    void set_find_delay(std::chrono::milliseconds delay);

    std::optional<std::string> peek(std::string_view service, std::string_view account) const;
    std::optional<std::string> label_of(std::string_view service, std::string_view account) const;
    std::size_t item_count() const;

    int find_calls() const noexcept { return find_calls_.load(); }
    int store_calls() const noexcept { return store_calls_.load(); }
    int erase_calls() const noexcept { return erase_calls_.load(); }
    int calls() const noexcept { return find_calls() + store_calls() + erase_calls(); }

private:
    struct Item {
        std::string secret;
        std::string label;
        bool utf8 = true;
    };
    std::optional<SecretStoreError> take_failure();
    static std::string key(std::string_view service, std::string_view account);

    mutable std::mutex mutex_;
    std::map<std::string, Item> items_;
    std::optional<SecretStoreError> always_;
    std::optional<SecretStoreError> stores_fail_;
    std::optional<SecretStoreError> next_;
    int next_count_ = 0;
    std::chrono::milliseconds find_delay_{0};
    std::atomic<int> find_calls_{0};
    std::atomic<int> store_calls_{0};
    std::atomic<int> erase_calls_{0};
};

}  // namespace dovar::platform
