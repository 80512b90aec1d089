/*
 * Keeps secrets in a map in memory and mirrors them to one JSON file. open reads the file once;
 * from then on find answers from the map alone, while store and erase change the map and have
 * write_locked rewrite the whole file. Those three hold the mutex throughout, and a change whose
 * write fails is undone in the map, so that memory and file keep the same items.
 */
#include "file_secret_store.h"

#include <fstream>
#include <iterator>
#include <system_error>
#include <utility>

#include "dovar/common/json_value.hpp"
#include "dovar/common/json_writer.hpp"
#include "dovar/common/secure.hpp"
#include "dovar/storage/durable.hpp"

namespace dovar::harness {
namespace fs = std::filesystem;

namespace {

// The file: {"items":[{"service":…,"account":…,"label":…,"secret":…},…]}.
const std::string* text_member(const json::Value& item, std::string_view key) {
    // Null stands both for a missing member and for one that is not a string, so the caller needs
    // one test for either.
    const json::Value* v = item.find(key);
    return v ? v->as_string() : nullptr;
}

// Zeroes every text of a tree read from the file before it is released.
void wipe(json::Value& v) {
    // A value is a text, an array or an object, so at most one of these branches acts; the
    // recursion reaches the strings at any depth.
    if (std::string* s = v.as_string()) zeroize_free_bytes(*s);
    if (json::Array* a = v.as_array()) {
        for (auto& e : *a) wipe(e);
    }
    if (json::Object* o = v.as_object()) {
        for (auto& [k, e] : *o) wipe(e);
    }
}

}  // namespace

Result<std::shared_ptr<FileSecretStore>> FileSecretStore::open(fs::path path) {
    // The constructor is private, which rules out make_shared. No lock is needed in open, as
    // nobody else holds the store yet.
    std::shared_ptr<FileSecretStore> store(new FileSecretStore(std::move(path)));
    std::error_code ec;
    // A file that is simply absent leaves ec clear and gives an empty store; ec is set only when
    // the question itself could not be answered.
    if (!fs::exists(store->path_, ec)) {
        if (ec) return fail(ErrorCode::E_APP_02, ec.message());
        return store;
    }
    std::ifstream in(store->path_, std::ios::binary);
    if (!in) return fail(ErrorCode::E_APP_02, "the secret file cannot be read");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    auto tree = json::parse_value(text);
    // The raw text holds the secrets too, so it is zeroed before the parse result is looked at and
    // the early return is covered as well.
    zeroize_free_bytes(text);
    if (!tree) return fail(ErrorCode::E_APP_03);
    bool ok = tree->is_object();
    const json::Value* items = ok ? tree->find("items") : nullptr;
    const json::Array* list = items ? items->as_array() : nullptr;
    ok = list != nullptr;
    // A bad item ends the loop instead of returning, because the tree must still be wiped below.
    // If a service and account pair occurs twice, the later item wins.
    for (std::size_t i = 0; ok && i < list->size(); ++i) {
        const json::Value& item = (*list)[i];
        const std::string* service = text_member(item, "service");
        const std::string* account = text_member(item, "account");
        const std::string* label = text_member(item, "label");
        const std::string* secret = text_member(item, "secret");
        ok = service && account && label && secret;
        if (!ok) break;
        Item& slot = store->items_[{*service, *account}];
        slot.label = *label;
        slot.secret.assign(*secret);
    }
    wipe(*tree);
    if (!ok) return fail(ErrorCode::E_APP_03);
    return store;
}

platform::SecretResult<std::optional<SecureString>> FileSecretStore::find(std::string_view service,
                                                                          std::string_view account) {
    std::lock_guard lock(mutex_);
    const auto it = items_.find({std::string(service), std::string(account)});
    // An unknown item is a successful answer with an empty optional, not an error.
    if (it == items_.end()) return std::optional<SecureString>{};
    return std::optional<SecureString>(it->second.secret);
}

platform::SecretResult<void> FileSecretStore::store(std::string_view service, std::string_view account,
                                                    std::string_view label, const SecureString& secret) {
    std::lock_guard lock(mutex_);
    const Key key{std::string(service), std::string(account)};
    const auto before = items_.find(key);
    std::optional<Item> old;
    // A copy, since the next lines overwrite this very slot. An empty old means the key was new,
    // and the rollback then removes it instead of restoring it.
    if (before != items_.end()) old = before->second;
    Item& item = items_[key];
    item.label.assign(label);
    item.secret = secret;
    if (!write_locked()) {
        // The file still holds the old state; so does memory.
        if (old) {
            items_[key] = std::move(*old);
        } else {
            items_.erase(key);
        }
        return std::unexpected(platform::SecretStoreError::Failed);
    }
    return {};
}

platform::SecretResult<bool> FileSecretStore::erase(std::string_view service, std::string_view account) {
    std::lock_guard lock(mutex_);
    const auto it = items_.find({std::string(service), std::string(account)});
    // Nothing would change, so the file is not rewritten.
    if (it == items_.end()) return false;
    Item old = std::move(it->second);
    // The key is copied because it->first goes away with the erased node and the rollback needs
    // it.
    const Key key = it->first;
    items_.erase(it);
    if (!write_locked()) {
        items_[key] = std::move(old);
        return std::unexpected(platform::SecretStoreError::Failed);
    }
    return true;
}

// The caller must hold mutex_. Locking it here again would be undefined, as std::mutex is not
// recursive.
Status FileSecretStore::write_locked() const {
    SecureString text;
    json::Writer w(text);
    w.begin_object();
    w.key("items");
    w.begin_array();
    // The map is sorted by service, then account, so equal contents give the same file whatever
    // order they were stored in.
    for (const auto& [key, item] : items_) {
        w.begin_object();
        w.key("service");
        w.string(key.first);
        w.key("account");
        w.string(key.second);
        w.key("label");
        w.string(item.label);
        w.key("secret");
        w.string(item.secret.view());
        w.end_object();
    }
    w.end_array();
    w.end_object();
    fs::path temp = path_;
    // += appends to the file name itself, so items.json gives items.json.tmp in the same folder;
    // /= would add a path component.
    temp += ".tmp";
    return storage::write_file_durably(path_, temp, std::as_bytes(std::span(text.data(), text.size())), 0600);
}

}  // namespace dovar::harness
