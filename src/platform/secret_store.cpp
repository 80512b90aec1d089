#include "dovar/platform/secret_store.hpp"

#include <thread>

#include "dovar/common/utf8.hpp"

namespace dovar::platform {

std::string_view secret_store_error_text(SecretStoreError error) noexcept {
    switch (error) {
    case SecretStoreError::Unavailable: return "secret store unavailable";
    case SecretStoreError::Locked: return "secret store locked";
    case SecretStoreError::Cancelled: return "unlock prompt dismissed";
    case SecretStoreError::NotUtf8: return "secret is not UTF-8 text";
    case SecretStoreError::Failed: return "secret store error";
    }
    return "secret store error";
}

namespace {

std::mutex g_store_mutex;
std::shared_ptr<SecretStore> g_store;

}  // namespace

std::shared_ptr<SecretStore> secret_store() {
    std::lock_guard lock(g_store_mutex);
    if (!g_store) g_store = make_libsecret_store();
    return g_store;
}

void install_secret_store(std::shared_ptr<SecretStore> store) {
    std::lock_guard lock(g_store_mutex);
    g_store = std::move(store);
}

// ---- in-memory store ----

std::string MemorySecretStore::key(std::string_view service, std::string_view account) {
    std::string k(service);
    k.push_back('\0');
    k.append(account);
    return k;
}

std::optional<SecretStoreError> MemorySecretStore::take_failure() {
    if (always_) return always_;
    if (next_count_ > 0) {
        --next_count_;
        return next_;
    }
    return std::nullopt;
}

SecretResult<std::optional<SecureString>> MemorySecretStore::find(std::string_view service,
                                                                 std::string_view account) {
    ++find_calls_;
    std::chrono::milliseconds delay;
    {
        std::lock_guard lock(mutex_);
        delay = find_delay_;
    }
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
    std::lock_guard lock(mutex_);
    if (auto f = take_failure()) return std::unexpected(*f);
    const auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::optional<SecureString>{};
    if (!it->second.utf8) return std::unexpected(SecretStoreError::NotUtf8);
    return std::optional<SecureString>(SecureString(it->second.secret));
}

SecretResult<void> MemorySecretStore::store(std::string_view service, std::string_view account,
                                            std::string_view label, const SecureString& secret) {
    ++store_calls_;
    std::lock_guard lock(mutex_);
    if (auto f = take_failure()) return std::unexpected(*f);
    if (stores_fail_) return std::unexpected(*stores_fail_);
    auto& item = items_[key(service, account)];
    item.secret.assign(secret.view());
    item.label.assign(label);
    item.utf8 = true;
    return {};
}

SecretResult<bool> MemorySecretStore::erase(std::string_view service, std::string_view account) {
    ++erase_calls_;
    std::lock_guard lock(mutex_);
    if (auto f = take_failure()) return std::unexpected(*f);
    return items_.erase(key(service, account)) > 0;
}

void MemorySecretStore::fail_next(SecretStoreError error, int count) {
    std::lock_guard lock(mutex_);
    next_ = error;
    next_count_ = count;
}

void MemorySecretStore::fail_always(std::optional<SecretStoreError> error) {
    std::lock_guard lock(mutex_);
    always_ = error;
}

void MemorySecretStore::fail_stores(std::optional<SecretStoreError> error) {
    std::lock_guard lock(mutex_);
    stores_fail_ = error;
}

void MemorySecretStore::put_raw(std::string_view service, std::string_view account, std::string_view bytes) {
    std::lock_guard lock(mutex_);
    auto& item = items_[key(service, account)];
    item.secret.assign(bytes);
    item.label.clear();
    item.utf8 = utf8_valid(bytes);
}

void MemorySecretStore::set_find_delay(std::chrono::milliseconds delay) {
    std::lock_guard lock(mutex_);
    find_delay_ = delay;
}

std::optional<std::string> MemorySecretStore::peek(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second.secret;
}

std::optional<std::string> MemorySecretStore::label_of(std::string_view service, std::string_view account) const {
    std::lock_guard lock(mutex_);
    const auto it = items_.find(key(service, account));
    if (it == items_.end()) return std::nullopt;
    return it->second.label;
}

std::size_t MemorySecretStore::item_count() const {
    std::lock_guard lock(mutex_);
    return items_.size();
}

}  // namespace dovar::platform
